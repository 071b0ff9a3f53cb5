// Address text in both directions: any 16 bytes written in RFC 5952 form read
// back as the same bytes, and any text given to the parser, the carrier
// classifier, the probe result's reader and the exit lists' parser.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/carrier.hpp"
#include "common/ip_address.hpp"
#include "common/lines.hpp"
#include "common/record_lines.hpp"

namespace {

using netcheck::IPAddress;
using netcheck::IPv6Bytes;

void check(bool ok) {
  if (!ok)
    std::abort();
}

// The longest run of zero groups, the first on a tie; length 0 when no run
// is two groups or longer.
struct ZeroRun {
  int start = -1;
  int length = 0;
};

ZeroRun longestZeroRun(const IPv6Bytes& bytes) {
  ZeroRun best;
  int runStart = -1;
  for (int i = 0; i <= 8; ++i) {
    const bool zero = i < 8 && bytes[2 * i] == 0 && bytes[2 * i + 1] == 0;
    if (zero && runStart < 0)
      runStart = i;
    if (!zero && runStart >= 0) {
      if (i - runStart >= 2 && i - runStart > best.length)
        best = {runStart, i - runStart};
      runStart = -1;
    }
  }
  return best;
}

// Hex groups of `part` ("" gives none), each 1 to 4 lower-case digits
// without leading zeros.
int countGroups(std::string_view part) {
  if (part.empty())
    return 0;
  int groups = 0;
  std::size_t pos = 0;
  while (true) {
    const std::size_t end = part.find(':', pos);
    const std::string_view group = part.substr(pos, end - pos);
    check(!group.empty() && group.size() <= 4);
    check(group.size() == 1 || group[0] != '0');
    for (char c : group)
      check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    ++groups;
    if (end == std::string_view::npos)
      return groups;
    pos = end + 1;
  }
}

void checkRfc5952(const IPv6Bytes& bytes) {
  const std::string text = netcheck::formatIPv6(bytes);
  const auto back = netcheck::parseIPAddress(text);
  check(back && back->size == 16 && back->bytes == bytes);
  if (netcheck::asIPv4(IPAddress::v6(bytes))) {
    check(text.rfind("::ffff:", 0) == 0);
    return;
  }
  const ZeroRun run = longestZeroRun(bytes);
  const std::size_t gap = text.find("::");
  if (run.length == 0) {
    check(gap == std::string::npos);
    check(countGroups(text) == 8);
    return;
  }
  check(gap != std::string::npos);
  const int before = countGroups(std::string_view(text).substr(0, gap));
  const int after = countGroups(std::string_view(text).substr(gap + 2));
  check(before == run.start);
  check(before + after == 8 - run.length);
}

void checkParsedText(std::string_view text) {
  const auto parsed = netcheck::parseIPAddress(text);
  if (!parsed)
    return;
  check(parsed->size == 4 || parsed->size == 16);
  const auto again = netcheck::parseIPAddress(netcheck::formatIPAddress(*parsed));
  check(again.has_value());
  check(netcheck::asIPv4(*again) == netcheck::asIPv4(*parsed));
  if (!netcheck::asIPv4(*parsed))
    check(again->size == 16 && again->bytes == parsed->bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string label = netcheck::getIPISP(text);
  check(netcheck::lineLabelled(label) || label == netcheck::kUnknownLabel);
  checkParsedText(text);
  // A stored record's probe result, as the collection server reads it.
  const auto dns = netcheck::dnsLine(text);
  check(dns.line.has_value() == (dns.outcome == netcheck::DnsOutcome::line));
  netcheck::ExitLines exits;
  if (exits.parse({{netcheck::Line::unicom, "list", std::string(text)}}).errors.empty())
    (void)exits.exitLine(IPAddress::v4({36, 1, 2, 3}));
  if (size >= 16) {
    IPv6Bytes bytes;
    std::memcpy(bytes.data(), data, bytes.size());
    checkRfc5952(bytes);
  }
  return 0;
}
