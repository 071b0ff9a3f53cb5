/*
 * Decides which carrier line a probe result shows and which line an exit address belongs to, so
 * that the two can be compared. Exit lists are read from files, parsed into ranges, checked for
 * special and overlapping ranges, and stored as a map from network key to line plus the distinct
 * prefix lengths in use. A lookup builds one key per stored length and takes the earliest line in
 * view order among the matches. IPv4-mapped addresses are made IPv4 before they are stored or
 * looked up, so both forms meet the same ranges.
 */
#include "common/record_lines.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <tuple>

#include "common/answer_text.hpp"
#include "common/text.hpp"

namespace netcheck {

namespace {

// One range of a list, and where it was listed.
struct ListedRange {
  IPAddress network;  // IPv4 addresses held as 4 bytes, never mapped
  int prefixLength = 0;
  Line line = Line::mobile;
  std::string where;  // "FILE:LINE"
};

// `address` with an IPv4-mapped IPv6 address made IPv4.
IPAddress unmapped(const IPAddress& address) {
  if (const auto v4 = asIPv4(address))
    return IPAddress::v4(*v4);
  return address;
}

// Whether the first `prefixLength` bits of `a` and `b` agree.
bool samePrefix(const IPAddress& a, const IPAddress& b, int prefixLength) {
  for (int bit = 0; bit < prefixLength; ++bit) {
    // Bits count from the top of each byte: bit 9 is in byte 1 under mask 0x40.
    const int mask = 0x80 >> (bit % 8);
    if ((a.bytes[bit / 8] & mask) != (b.bytes[bit / 8] & mask))
      return false;
  }
  return true;
}

// The first `prefixLength` bits of `address`, with its size and the length:
// equal for two addresses exactly when both are in that network.
std::string networkKey(const IPAddress& address, int prefixLength) {
  std::string key(address.size + 2, '\0');
  key[0] = static_cast<char>(address.size);
  key[1] = static_cast<char>(prefixLength);
  for (int bit = 0; bit < prefixLength; ++bit) {
    if (address.bytes[bit / 8] & (0x80 >> (bit % 8)))
      key[2 + bit / 8] = static_cast<char>(key[2 + bit / 8] | (0x80 >> (bit % 8)));
  }
  return key;
}

// Whether the bits of `address` past `prefixLength` are all zero.
bool noHostBits(const IPAddress& address, int prefixLength) {
  for (int bit = prefixLength; bit < static_cast<int>(address.size) * 8; ++bit) {
    if (address.bytes[bit / 8] & (0x80 >> (bit % 8)))
      return false;
  }
  return true;
}

struct Special {
  IPAddress network;
  int prefixLength;
};

IPAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return IPAddress::v4({a, b, c, d});
}

// The twelve bytes not given are zero, which is enough for prefixes of up to 32 bits.
IPAddress v6(std::uint8_t a, std::uint8_t b, std::uint8_t c = 0, std::uint8_t d = 0) {
  return IPAddress::v6({a, b, c, d});
}

// Built on the first call and shared afterwards. Entries must have no host bits set and must be
// IPv4 or IPv6 proper, never mapped, because they are compared with unmapped networks.
const std::vector<Special>& specialRanges() {
  static const std::vector<Special> ranges{
      {v4(0, 0, 0, 0), 8},
      {v4(10, 0, 0, 0), 8},
      {v4(100, 64, 0, 0), 10},
      {v4(127, 0, 0, 0), 8},
      {v4(169, 254, 0, 0), 16},
      {v4(172, 16, 0, 0), 12},
      {v4(192, 0, 0, 0), 24},
      {v4(192, 0, 2, 0), 24},
      {v4(192, 168, 0, 0), 16},
      {v4(198, 18, 0, 0), 15},
      {v4(198, 51, 100, 0), 24},
      {v4(203, 0, 113, 0), 24},
      {v4(224, 0, 0, 0), 3},             // multicast and reserved, broadcast included
      {v6(0x20, 0x01, 0x0d, 0xb8), 32},  // documentation
      {v6(0x3f, 0xff), 20},              // documentation
  };
  return ranges;
}

// Whether every address of `network`/`prefixLength` is special.
bool insideSpecial(const IPAddress& network, int prefixLength) {
  // The mask keeps the top three bits, and 0x20 is their value in 2000::/3. A shorter prefix could
  // contain that block, as ::/2 does, so it is not judged here.
  if (network.size == 16 && prefixLength >= 3 && (network.bytes[0] & 0xe0) != 0x20)
    return true;  // outside 2000::/3
  return std::any_of(specialRanges().begin(), specialRanges().end(), [&](const Special& s) {
    return s.network.size == network.size && s.prefixLength <= prefixLength &&
           samePrefix(s.network, network, s.prefixLength);
  });
}

// "FILE:LINE"
std::string where(const std::string& file, std::size_t line) {
  return file + ":" + std::to_string(line);
}

std::string rangeText(const ListedRange& range) {
  return formatIPAddress(range.network) + "/" + std::to_string(range.prefixLength);
}

// "'ENTRY' PROBLEM", appended piece by piece: GCC 12 at -O3 warns falsely
// (-Wrestrict) on a chain of + that starts from a literal.
std::string quoted(std::string_view entry, std::string_view problem) {
  std::string text = "'";
  text += entry;
  text += "' ";
  text += problem;
  return text;
}

// A range as listed: CIDR or a bare address; nullopt and `why` otherwise.
std::optional<ListedRange> parseRange(std::string_view entry, std::string& why) {
  const auto slash = entry.find('/');
  const auto address = parseIPAddress(entry.substr(0, slash));
  if (!address || entry.find_first_of(" \t") != std::string_view::npos) {
    why = quoted(entry, "is not an address range");
    return std::nullopt;
  }
  ListedRange range;
  range.network = unmapped(*address);
  const int bits = static_cast<int>(range.network.size) * 8;
  // A bare address is a range of one: 32 bits for IPv4, 128 for IPv6.
  range.prefixLength = bits;
  if (slash != std::string_view::npos) {
    // A mapped address keeps its IPv6 prefix length, counted past ::ffff:0:0/96.
    const int offset = static_cast<int>(address->size - range.network.size) * 8;
    const auto digits = entry.substr(slash + 1);
    int length = -1;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
        (digits.size() > 1 && digits[0] == '0') || length - offset < 0 || length - offset > bits) {
      why = quoted(entry, "has no valid prefix length");
      return std::nullopt;
    }
    range.prefixLength = length - offset;
  }
  if (!noHostBits(range.network, range.prefixLength)) {
    why = quoted(entry, "has host bits set");
    return std::nullopt;
  }
  return range;
}

// Strips a "//" or "#" comment and the white space around what is left.
std::string_view withoutComment(std::string_view line) {
  // With neither mark in the line both searches give npos, and substr then keeps the whole line.
  const auto comment = std::min(line.find("//"), line.find('#'));
  return trimSpace(line.substr(0, comment));
}

// The ranges of one list, appended to `out`; errors to `result`.
void parseList(const ExitListText& list, std::vector<ListedRange>& out, ExitListsResult& result) {
  const std::string aclName = "netcheck-" + std::string(lineInfo(list.line).name);
  std::istringstream lines(list.text);
  std::string raw;
  std::size_t number = 0;
  while (std::getline(lines, raw)) {
    ++number;
    std::string_view line = withoutComment(raw);
    if (line.starts_with("acl ")) {
      const auto open = line.find('"');
      const auto close = line.find('"', open + 1);
      // The quoted name must match the list's line, which catches files given in each other's
      // place. Only the rest of this line is skipped after the error; the lines below are still
      // parsed.
      if (open == std::string_view::npos || close == std::string_view::npos ||
          line.substr(open + 1, close - open - 1) != aclName) {
        result.errors.push_back(where(list.file, number) + ": not the ACL \"" + aclName + "\"");
        continue;
      }
      line = trimSpace(line.substr(close + 1));
    }
    // What is left holds ranges, each ended by ";" in an ACL, and the
    // ACL's braces.
    while (!line.empty()) {
      // Without a ";" the rest of the line is one entry, which is how plain lists work.
      const auto end = std::min(line.find(';'), line.size());
      const auto entry = trimSpace(line.substr(0, end));
      // The minimum matters when no ";" was found: end + 1 would then go past the end of the view.
      line.remove_prefix(std::min(end + 1, line.size()));
      if (entry.empty() || entry == "{" || entry == "}")
        continue;
      std::string why;
      auto range = parseRange(entry.starts_with("{") ? trimSpace(entry.substr(1)) : entry, why);
      if (!range) {
        result.errors.push_back(where(list.file, number) + ": " + why);
        continue;
      }
      range->line = list.line;
      range->where = where(list.file, number);
      out.push_back(std::move(*range));
    }
  }
}

// One warning per range that lies inside an earlier one (in address order):
// ranges nest or are apart, so the widest open one is the one to test.
void warnOverlaps(const std::vector<ListedRange>& ranges, ExitListsResult& result) {
  std::vector<const ListedRange*> sorted;
  for (const auto& range : ranges)
    sorted.push_back(&range);
  const auto order = [](const ListedRange* a, const ListedRange* b) {
    return std::tie(a->network.size, a->network.bytes, a->prefixLength) <
           std::tie(b->network.size, b->network.bytes, b->prefixLength);
  };
  std::stable_sort(sorted.begin(), sorted.end(), order);
  const ListedRange* outer = nullptr;
  for (const auto* range : sorted) {
    if (outer && outer->network.size == range->network.size &&
        samePrefix(outer->network, range->network, outer->prefixLength)) {
      std::string warning = range->where + ": " + rangeText(*range) + " overlaps " +
                            rangeText(*outer) + " of " + outer->where;
      if (outer->line != range->line) {
        // Line values follow view order, so the smaller one is the line that exitLine would return
        // for the shared addresses.
        const Line first = std::min(outer->line, range->line);
        warning +=
            "; the " + std::string(lineInfo(first).label) + " list, first in view order, takes it";
      }
      result.warnings.push_back(std::move(warning));
      // outer stays as it is, since the wider range may hold the next one as well.
      continue;
    }
    outer = range;
  }
}

}  // namespace

// A single address is tested as a range of full length, 32 or 128 bits.
bool isSpecialAddress(const IPAddress& address) {
  const IPAddress plain = unmapped(address);
  return insideSpecial(plain, static_cast<int>(plain.size) * 8);
}

// Reduces a probe line to one outcome. A text that does not parse, one with no answers, or a label
// that is neither a line's nor kUnknownLabel counts as failed. Answers must all agree to give a
// line: two different lines are mixed, and so is one line together with an unknown answer.
DnsLine dnsLine(std::string_view probeResult) {
  const auto answers = parseProbeAnswers(probeResult);
  if (!answers || answers->empty())
    return {DnsOutcome::failed, std::nullopt};
  bool unknown = false;
  std::optional<Line> seen;
  for (const auto& answer : *answers) {
    const auto line = lineLabelled(answer.label);
    if (!line && answer.label != kUnknownLabel)
      return {DnsOutcome::failed, std::nullopt};
    // Only noted for now, because whether this means unknown or mixed depends on the other answers
    // too.
    if (!line)
      unknown = true;
    else if (seen && *seen != *line)
      return {DnsOutcome::mixed, std::nullopt};
    else
      seen = line;
  }
  if (seen && unknown)
    return {DnsOutcome::mixed, std::nullopt};
  if (seen)
    return {DnsOutcome::line, seen};
  return {DnsOutcome::unknown, std::nullopt};
}

// Replaces the stored table with the ranges of the given lists. The order of steps matters: with
// any error it returns before the members are touched, so the earlier table stays in use. Warnings
// do not stop the replacement.
ExitListsResult ExitLines::parse(const std::vector<ExitListText>& lists) {
  ExitListsResult result;
  std::vector<ListedRange> ranges;
  // The outer loop puts the ranges in view order however the caller ordered the lists; several
  // lists for one line are all taken.
  for (const auto& info : kLines) {
    for (const auto& list : lists) {
      if (list.line == info.line)
        parseList(list, ranges, result);
    }
  }
  if (!result.errors.empty())
    return result;
  for (const auto& range : ranges) {
    if (insideSpecial(range.network, range.prefixLength))
      result.warnings.push_back(range.where + ": " + rangeText(range) +
                                " is private or reserved, and exits there are never labelled");
  }
  warnOverlaps(ranges, result);
  networks_.clear();
  lengths_.clear();
  for (const auto& range : ranges) {
    const auto [slot, added] =
        networks_.try_emplace(networkKey(range.network, range.prefixLength), range.line);
    // The same network may be listed for two lines; the one earlier in view order keeps it, as it
    // would in BIND.
    if (!added)
      slot->second = std::min(slot->second, range.line);
    // Each size and length pair is kept once, so a lookup costs one map search per distinct pair
    // and not one per range.
    const std::pair<std::size_t, int> length{range.network.size, range.prefixLength};
    if (std::find(lengths_.begin(), lengths_.end(), length) == lengths_.end())
      lengths_.push_back(length);
  }
  return result;
}

std::optional<Line> ExitLines::exitLine(const IPAddress& address) const {
  const IPAddress plain = unmapped(address);
  if (isSpecialAddress(plain))
    return std::nullopt;
  std::optional<Line> found;
  for (const auto& [size, prefixLength] : lengths_) {
    if (size != plain.size)
      continue;
    const auto slot = networks_.find(networkKey(plain, prefixLength));
    if (slot != networks_.end() && (!found || slot->second < *found))
      found = slot->second;
  }
  return found;
}

ExitListFiles readExitLists(const std::array<std::filesystem::path, 4>& files,
                            MissingList missing) {
  ExitListFiles read;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // An empty path means that no list was given for this line, which is neither an error nor a
    // missing file.
    if (files[i].empty())
      continue;
    std::error_code notThere;
    if (missing == MissingList::passedOver && !std::filesystem::exists(files[i], notThere)) {
      read.missing.push_back(files[i].string());
      continue;
    }
    std::ifstream in(files[i], std::ios::binary);
    std::ostringstream text;
    if (in.is_open())
      text << in.rdbuf();
    std::error_code notFile;
    // On some systems a directory can be opened like a file, so opening alone proves too little.
    // An empty regular file passes and gives a list with empty text.
    if (!in.is_open() || in.bad() || !std::filesystem::is_regular_file(files[i], notFile)) {
      read.errors.push_back(files[i].string() + ": cannot be read");
      continue;
    }
    // The position in files chooses the line, so the paths must come in the order of kLines, as
    // aclFiles gives them.
    read.lists.push_back({kLines[i].line, files[i].string(), std::move(text).str()});
  }
  return read;
}

// All the given files must be readable before anything is parsed; otherwise lines keeps what it
// held.
ExitListsResult loadExitLines(ExitLines& lines, const std::array<std::filesystem::path, 4>& files) {
  const ExitListFiles read = readExitLists(files, MissingList::refused);
  if (!read.errors.empty())
    return {read.errors, {}};
  return lines.parse(read.lists);
}

std::array<std::filesystem::path, 4> aclFiles(const std::filesystem::path& directory) {
  std::array<std::filesystem::path, 4> files;
  for (std::size_t i = 0; i < files.size(); ++i)
    files[i] = directory / "acl" / (std::string(kLines[i].name) + ".conf");
  return files;
}

// Needs a definite line on both sides: telecom against mobile is a mismatch, but a mixed, unknown
// or failed probe, or an exit in no list, is not.
bool mismatch(const DnsLine& dns, std::optional<Line> exit) {
  return dns.outcome == DnsOutcome::line && exit && dns.line != exit;
}

}  // namespace netcheck
