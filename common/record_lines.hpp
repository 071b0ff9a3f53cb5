#pragma once

// The two lines of an uploaded record: the line the school's DNS reaches,
// read from the probe result, and the line its exit address belongs to,
// looked up in the operator's lists of each line's address ranges. Pure
// functions of texts and addresses, apart from readExitLists and
// loadExitLines.

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/ip_address.hpp"
#include "common/lines.hpp"

namespace netcheck {

// What a probe result says of the DNS line.
enum class DnsOutcome {
  line,     // every answer is labelled with the one line in `DnsLine::line`
  unknown,  // every answer is labelled 未知
  mixed,    // answers of two lines, or of a line and 未知
  failed,   // the lookup failed, found no answer, or the text is not a probe result
};

struct DnsLine {
  DnsOutcome outcome = DnsOutcome::failed;
  std::optional<Line> line;  // set exactly when outcome is DnsOutcome::line

  bool operator==(const DnsLine&) const = default;
};

// The DNS line of a record's probe result (its "c4_result"), from the
// answers' labels as the program wrote them (common/answer_text.hpp).
DnsLine dnsLine(std::string_view probeResult);

// Whether `address` can never be a school's exit to the Internet: private,
// shared (100.64.0.0/10), loopback, link-local, unspecified, documentation,
// benchmarking, multicast and reserved IPv4; for IPv6 everything outside
// 2000::/3 and the documentation ranges inside it. An IPv4-mapped address
// counts as its IPv4 address.
bool isSpecialAddress(const IPAddress& address);

// One line's exit list as read: its file's name (for messages) and text.
// The text is either a BIND ACL as deploy/bind9/cidr_to_acl.py writes it
// (acl "netcheck-NAME" { RANGE; ... };) or a plain list of one range a
// line; "//" and "#" start comments. A range is CIDR (IPv4 or IPv6) or a
// bare address (one host).
struct ExitListText {
  Line line;
  std::string file;
  std::string text;
};

class ExitLines;

// The outcome of reading the exit lists. `errors` (each "FILE:LINE: what")
// refuse the whole set: a range with host bits set, an entry that is no
// range, an ACL named for another line. `warnings` keep it: overlapping
// ranges (the first in view order takes the overlap, as BIND's views do)
// and ranges that can never match (private and reserved ones).
struct ExitListsResult {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

// Each line's list of exit address ranges. Empty (every exit unknown) until
// parsed.
class ExitLines {
 public:
  // Parses `lists` (any order, at most one per line; a line without one has
  // no ranges). On errors `*this` is left as it was.
  ExitListsResult parse(const std::vector<ExitListText>& lists);

  // The line whose list holds `address`, the lines tried in view order;
  // nullopt for a special address (isSpecialAddress) and one in no list.
  std::optional<Line> exitLine(const IPAddress& address) const;

 private:
  // Each listed network under its key (networkKey): the line first in view
  // order that lists it. A lookup tries each prefix length listed, so it
  // costs a few hash lookups however long the lists are.
  std::unordered_map<std::string, Line> networks_;
  std::vector<std::pair<std::size_t, int>> lengths_;  // (address size, prefix length)
};

// Whether a list file that is not there is an error or leaves its line
// without a list.
enum class MissingList { refused, passedOver };

// The exit list files as read, each once: the texts to parse (and to name
// the lists by, for a collector that tells sets of lists apart), the files
// passed over and the ones that could not be read ("FILE: cannot be read").
struct ExitListFiles {
  std::vector<ExitListText> lists;  // in kLines order
  std::vector<std::string> missing;
  std::vector<std::string> errors;
};

// Reads the files of each line's exit list: `files[i]` for kLines[i], an
// empty path for a line without a list.
ExitListFiles readExitLists(const std::array<std::filesystem::path, 4>& files, MissingList missing);

// readExitLists, missing files refused, then parse. Unreadable files are
// errors, as in parse.
ExitListsResult loadExitLines(ExitLines& lines, const std::array<std::filesystem::path, 4>& files);

// The files loadExitLines reads when no other lists are configured: the
// probe zone's ACLs, DIRECTORY/acl/NAME.conf.
std::array<std::filesystem::path, 4> aclFiles(const std::filesystem::path& directory);

// Both lines known and different. An unknown, mixed or failed DNS line, or
// an unknown exit, is never a mismatch.
bool mismatch(const DnsLine& dns, std::optional<Line> exit);

}  // namespace netcheck
