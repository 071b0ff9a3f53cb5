// The copies of the carrier-line table (common/lines.hpp) outside C++: the
// probe zone's BIND configuration, the operators' guide, the test bed and
// the benchmark's script. Each is read from the source tree and every row
// that disagrees with the table fails, named by file and line.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/carrier.hpp"
#include "common/ip_address.hpp"
#include "common/lines.hpp"
#include "tests/support/test_support.hpp"

namespace netcheck {
namespace {

using Row = std::vector<std::string>;

struct SourceFile {
  std::string path;  // relative to the source tree
  std::vector<std::string> lines;
};

SourceFile readSource(const std::string& path) {
  SourceFile file{path, {}};
  std::istringstream text(test::readFile(test::sourcePath(path)));
  for (std::string line; std::getline(text, line);)
    file.lines.push_back(line);
  EXPECT_FALSE(file.lines.empty()) << path << ": cannot be read";
  return file;
}

std::string shown(const Row& row) {
  std::string text;
  for (const auto& cell : row)
    text += (text.empty() ? "" : " | ") + cell;
  return text;
}

// Every match of `pattern` in `file`, several on a line included, must
// give the groups of `expected`, in order and no more.
void expectRows(const SourceFile& file, const std::string& pattern,
                const std::vector<Row>& expected, const std::string& what) {
  const std::regex re(pattern);
  std::size_t row = 0;
  for (std::size_t number = 0; number < file.lines.size(); ++number) {
    const auto& line = file.lines[number];
    for (std::sregex_iterator it(line.begin(), line.end(), re), end; it != end; ++it, ++row) {
      const Row found((*it).begin() + 1, (*it).end());
      if (row >= expected.size()) {
        ADD_FAILURE() << file.path << ":" << number + 1 << ": " << what << ": '" << shown(found)
                      << "' is not in the table";
      } else if (found != expected[row]) {
        ADD_FAILURE() << file.path << ":" << number + 1 << ": " << what << ": '" << shown(found)
                      << "', the table has '" << shown(expected[row]) << "'";
      }
    }
  }
  for (; row < expected.size(); ++row)
    ADD_FAILURE() << file.path << ": " << what << ": '" << shown(expected[row]) << "' is missing";
}

std::vector<Row> column(const std::vector<std::string>& values) {
  std::vector<Row> rows;
  for (const auto& value : values)
    rows.push_back({value});
  return rows;
}

std::vector<std::string> names() {
  std::vector<std::string> out;
  for (const auto& info : kLines)
    out.emplace_back(info.name);
  return out;
}

std::vector<std::string> namesAndUnknown() {
  auto out = names();
  out.emplace_back(kUnknownViewName);
  return out;
}

std::string syntheticRangeText() {
  return formatIPv4(kSyntheticRange.network) + "/" + std::to_string(kSyntheticRange.prefixLength);
}

// The files of `directory` (in the source tree), by name.
std::set<std::string> filesIn(const std::string& directory) {
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(test::sourcePath(directory)))
    out.insert(entry.path().filename().string());
  return out;
}

TEST(LinesTable, NamedConfHasOneViewPerLineInTableOrder) {
  const auto conf = readSource("deploy/bind9/named.conf.netcheck");
  std::vector<Row> acls, views, comments, clients, zones;
  for (const auto& info : kLines) {
    const std::string name(info.name);
    comments.push_back({std::string(info.label), std::string(info.marker)});
    clients.push_back({"netcheck-" + name});
  }
  clients.push_back({"any"});
  expectRows(conf, R"re(^include "/etc/bind/netcheck/acl/([^"]*)\.conf";)re", column(names()),
             "ACL include");
  expectRows(conf, R"re(^view "netcheck-([^"]*)")re", column(namesAndUnknown()), "view");
  expectRows(conf, R"re(^// (\S+): (\S+)$)re", comments, "view comment");
  expectRows(conf, R"re(match-clients \{ ([^;]*); \};)re", clients, "match-clients");
  expectRows(conf, R"re(file "/etc/bind/netcheck/zones/probe\.([^"]*)\.db";)re",
             column(namesAndUnknown()), "zone file");
}

TEST(LinesTable, ZoneFilesAnswerEachLinesMarker) {
  std::set<std::string> expectedFiles;
  for (const auto& name : namesAndUnknown()) {
    const auto path = "deploy/bind9/zones/probe." + name + ".db";
    expectedFiles.insert("probe." + name + ".db");
    const auto zone = readSource(path);
    const auto line = lineNamed(name);
    const std::string answer(line ? lineInfo(*line).marker : kUnknownViewAnswer);
    const std::string label(lineLabel(line));
    // The answer the zone gives is labelled as its comment says.
    EXPECT_EQ(getIPISP(answer), label) << path;
    expectRows(zone, R"re(^@\s+IN\s+A\s+(\S+)$)re", {{answer}}, "the answer");
    expectRows(zone, R"re(netcheck shows( it as)? "([^"]*)")re",
               {{line ? "" : " it as", answer + " (" + label + ")"}}, "the shown answer");
    if (line) {
      expectRows(zone, R"re(resolvers in acl/([^ ]*)\.conf \(the view netcheck-([^)]*)\))re",
                 {{name, name}}, "the view");
      expectRows(zone, R"re(the (\S+) line's marker)re", {{label}}, "the line");
    }
  }
  EXPECT_EQ(filesIn("deploy/bind9/zones"), expectedFiles);
}

TEST(LinesTable, AclFilesAndTheirWriterNameEachLine) {
  std::set<std::string> expectedFiles;
  std::vector<Row> writerLines;
  for (const auto& info : kLines) {
    const std::string name(info.name);
    expectedFiles.insert(name + ".conf");
    writerLines.push_back({name, std::string(info.label)});
    const auto acl = readSource("deploy/bind9/acl/" + name + ".conf");
    expectRows(acl, R"re(^acl "([^"]*)")re", {{"netcheck-" + name}}, "ACL name");
    expectRows(acl, R"re(^// Resolvers on the (\S+) line)re", {{std::string(info.label)}}, "label");
    expectRows(acl, R"re(cidr_to_acl\.py (\S+) -o acl/(\S+)\.conf)re", {{name, name}},
               "how it is written");
  }
  EXPECT_EQ(filesIn("deploy/bind9/acl"), expectedFiles);
  expectRows(readSource("deploy/bind9/cidr_to_acl.py"),
             R"re((?:^LINES = \{|, )"([^"]*)": "([^"]*)")re", writerLines, "LINES");
}

TEST(LinesTable, OperatorsGuideShowsTheTable) {
  const auto guide = readSource("docs/operators.md");
  std::vector<Row> markers;
  std::vector<std::string> labels;
  for (const auto& info : kLines) {
    markers.push_back({std::string(info.marker), std::string(info.label)});
    labels.emplace_back(info.label);
  }
  ASSERT_EQ(kTextRules.size(), 2u) << "the guide's row of text rules reads for two";
  expectRows(guide, R"re(^\| `(\d+\.\d+\.\d+\.\d+)` \| (\S+) \|$)re", markers, "marker row");
  expectRows(guide, R"re(^\| any address in `([^`]*)` \| (\S+) \|$)re",
             {{syntheticRangeText(), std::string(lineLabel(kSyntheticRange.line))}}, "range row");
  expectRows(guide, R"re(^\| any answer whose text holds `([^`]*)` or `([^`]*)` .*\| (\S+) \|$)re",
             {{std::string(kTextRules[0].fragment), std::string(kTextRules[1].fragment),
               std::string(lineLabel(kTextRules[0].line))}},
             "text rule row");
  expectRows(guide, R"re(^\| anything else \| (\S+) \|$)re", {{std::string(kUnknownLabel)}},
             "last row");
  expectRows(guide, R"re(counts for (\S+) first, then (\S+), (\S+), (\S+)\.)re", {labels},
             "view order");
  expectRows(guide, R"re(^\| `acl/(\w+)\.conf`, `(\w+)\.conf`, `(\w+)\.conf`, `(\w+)\.conf` \|)re",
             {names()}, "ACL files");
  std::string zoneLoop;
  for (const auto& name : namesAndUnknown())
    zoneLoop += (zoneLoop.empty() ? "" : " ") + name;
  expectRows(guide, R"re(^for line in ([a-z ]+); do$)re", {{zoneLoop}}, "zone files");
}

TEST(LinesTable, TestBedServesEachLinesMarker) {
  const auto world = readSource("testbed/probeworld.py");
  std::vector<Row> lines;
  std::string order;
  for (const auto& info : kLines) {
    std::string upper(info.name);
    for (auto& c : upper)
      c = static_cast<char>(c - 'a' + 'A');
    lines.push_back({upper, std::string(info.marker), std::string(info.label)});
    order += (order.empty() ? "" : ", ") + upper;
  }
  expectRows(world, R"re(^([A-Z]+) = CarrierLine\("[^"]*", "([^"]*)", "([^"]*)"\)$)re", lines,
             "CarrierLine");
  expectRows(world, R"re(^CARRIER_LINES = \((.*)\)$)re", {{order}}, "CARRIER_LINES");
}

// The benchmark's awk copy of the classifier: its label(a) function, read
// as a list of "if (COND) return LABEL" rules, must label a set of answers
// as getIPISP does.
TEST(LinesTable, BenchmarkScriptLabelsAsTheProgram) {
  const auto script = readSource("bench/baseline.sh");
  struct Rule {
    std::size_t line;
    std::vector<std::regex> patterns;
    std::vector<std::string> equals;
    std::string label;
  };
  std::vector<Rule> rules;
  const std::regex ruleLine(R"re(^\s*if \((.*)\) return "([^"]*)"$)re");
  const std::regex lastLine(R"re(^\s*return "([^"]*)"$)re");
  const std::regex condition(R"re(a ~ /([^/]*)/|a == "([^"]*)")re");
  std::string fallback;
  std::size_t functionLine = 0;
  for (std::size_t number = 0; number < script.lines.size(); ++number) {
    const auto& text = script.lines[number];
    if (text.find("function label(a) {") != std::string::npos)
      functionLine = number + 1;
    if (!functionLine || !fallback.empty())
      continue;
    std::smatch m;
    if (std::regex_match(text, m, lastLine)) {
      fallback = m[1];
    } else if (std::regex_match(text, m, ruleLine)) {
      Rule rule{number + 1, {}, {}, m[2]};
      const std::string cond = m[1];
      for (std::sregex_iterator it(cond.begin(), cond.end(), condition), end; it != end; ++it) {
        if ((*it)[1].matched)
          rule.patterns.emplace_back((*it)[1].str(), std::regex::extended);
        else
          rule.equals.push_back((*it)[2]);
      }
      rules.push_back(std::move(rule));
    }
  }
  ASSERT_NE(functionLine, 0u) << script.path << ": no function label(a)";
  ASSERT_FALSE(rules.empty()) << script.path << ":" << functionLine << ": no rules";

  std::vector<std::string> answers{"198.17.255.255", "198.18.0.0",  "198.19.255.255", "198.20.0.0",
                                   "2409:c614::1",   "2001:db8::1", "192.0.2.1"};
  for (const auto& info : kLines)
    answers.emplace_back(info.marker);
  for (const auto& rule : kTextRules)
    answers.push_back("2409:" + std::string(rule.fragment) + "::1");
  for (const auto& answer : answers) {
    std::string label = fallback;
    std::size_t decided = 0;
    for (const auto& rule : rules) {
      bool holds = false;
      for (const auto& pattern : rule.patterns)
        holds = holds || std::regex_search(answer, pattern);
      for (const auto& text : rule.equals)
        holds = holds || answer == text;
      if (holds) {
        label = rule.label;
        decided = rule.line;
        break;
      }
    }
    if (label != getIPISP(answer)) {
      ADD_FAILURE() << script.path << ":" << (decided ? decided : functionLine) << ": label(\""
                    << answer << "\") gives " << label << ", the program " << getIPISP(answer);
    }
  }
}

}  // namespace
}  // namespace netcheck
