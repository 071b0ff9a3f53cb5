#include "agent/version.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/build_config.hpp"
#include "tests/support/test_support.hpp"

namespace netcheck {
namespace {

struct CommandLineCase {
  const char* name;
  std::vector<const char*> argv;
  bool version;
};

class IsVersionRequestTest : public testing::TestWithParam<CommandLineCase> {};

TEST_P(IsVersionRequestTest, OnlyTheOneArgumentAsksForTheVersion) {
  EXPECT_EQ(isVersionRequest(GetParam().argv), GetParam().version);
}

const CommandLineCase kCommandLineCases[] = {
    {"Exactly", {"netcheck", "--version"}, true},
    {"NoArguments", {"netcheck"}, false},
    {"NotEvenTheName", {}, false},
    {"FollowedByMore", {"netcheck", "--version", "x"}, false},
    {"AfterAnother", {"netcheck", "x", "--version"}, false},
    {"ShortForm", {"netcheck", "-v"}, false},
    {"OtherCase", {"netcheck", "--Version"}, false},
    {"Prefix", {"netcheck", "--versions"}, false},
    {"WithValue", {"netcheck", "--version="}, false},
    {"NameIsVersion", {"--version"}, false},
};

INSTANTIATE_TEST_SUITE_P(CommandLines, IsVersionRequestTest, testing::ValuesIn(kCommandLineCases),
                         test::CaseName());

const VersionFacts kFacts{
    .version = "1.0.0",
    .serverBaseURL = "https://collector.school.example:8443/",
    .probeDomain = "probe.school.example",
    .platform = "linux-aarch64",
    .libcurl = "8.5.0",
    .tls = "mbedTLS/2.28.8",
    .cares = "1.27.0",
};

TEST(RenderVersionTest, OneLinePerFactInOrder) {
  EXPECT_EQ(renderVersion(kFacts),
            "netcheck 1.0.0\n"
            "server: https://collector.school.example:8443/\n"
            "probe domain: probe.school.example\n"
            "platform: linux-aarch64\n"
            "libcurl: 8.5.0\n"
            "TLS: mbedTLS/2.28.8\n"
            "c-ares: 1.27.0\n");
}

TEST(RenderVersionTest, LibcurlWithoutTLSSaysSo) {
  VersionFacts facts = kFacts;
  facts.tls = "";
  const std::string text = renderVersion(facts);
  EXPECT_NE(text.find("\nTLS: none\n"), std::string::npos) << text;
}

TEST(ThisProgramsVersionTest, CarriesTheBuildSettingsAndTheRunningLibraries) {
  const VersionFacts facts = thisProgramsVersion();
  EXPECT_EQ(facts.version, kVersion);
  EXPECT_EQ(facts.serverBaseURL, kServerBaseURL);
  EXPECT_EQ(facts.probeDomain, kProbeDomain);
  EXPECT_NE(facts.platform, "unknown");
  // The libraries linked in answer with their own versions.
  EXPECT_FALSE(facts.libcurl.empty());
  EXPECT_FALSE(facts.cares.empty());
}

}  // namespace
}  // namespace netcheck
