#include "agent/server/trust_store.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/support/test_support.hpp"

namespace netcheck {
namespace {

using Kind = TrustStore::Kind;

// `exists` for a machine that has exactly `present`.
auto machineWith(std::set<std::string> present) {
  return [present = std::move(present)](const TrustStore& candidate) {
    return present.count(candidate.path) != 0;
  };
}

struct PickCase {
  const char* name;
  std::set<std::string> present;
  std::optional<TrustStore> expected;
};

class PickTrustStoreTest : public testing::TestWithParam<PickCase> {};

TEST_P(PickTrustStoreTest, TakesTheFirstStandardPlacePresent) {
  const PickCase& c = GetParam();
  EXPECT_EQ(pickTrustStore(trustStoreCandidates(), machineWith(c.present)), c.expected);
}

const TrustStore kDebian{Kind::file, "/etc/ssl/certs/ca-certificates.crt"};
const TrustStore kFedora{Kind::file, "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"};
const TrustStore kRhel6{Kind::file, "/etc/pki/tls/certs/ca-bundle.crt"};
const TrustStore kSuse{Kind::file, "/etc/ssl/ca-bundle.pem"};
const TrustStore kAlpine{Kind::file, "/etc/ssl/cert.pem"};
const TrustStore kArch{Kind::file, "/etc/ca-certificates/extracted/tls-ca-bundle.pem"};
const TrustStore kHashedDir{Kind::directory, "/etc/ssl/certs"};
const TrustStore kPkiDir{Kind::directory, "/etc/pki/tls/certs"};

INSTANTIATE_TEST_SUITE_P(
    Machines, PickTrustStoreTest,
    testing::Values(
        PickCase{"Debian", {kDebian.path, kHashedDir.path}, kDebian},
        PickCase{"Fedora", {kFedora.path, kRhel6.path, kPkiDir.path, kHashedDir.path}, kFedora},
        PickCase{"Rhel6", {kRhel6.path, kPkiDir.path}, kRhel6},
        PickCase{"OpenSuse", {kSuse.path, kHashedDir.path}, kSuse},
        PickCase{"Alpine", {kAlpine.path, kDebian.path}, kDebian},
        PickCase{"AlpineBundleOnly", {kAlpine.path}, kAlpine},
        PickCase{"ArchWithoutLinks", {kArch.path}, kArch},
        PickCase{"HashedDirectoryOnly", {kHashedDir.path}, kHashedDir},
        PickCase{"PkiDirectoryOnly", {kPkiDir.path}, kPkiDir},
        PickCase{"Nothing", {}, std::nullopt},
        PickCase{"UnrelatedFilesOnly",
                 {"/etc/ssl/openssl.cnf", "/usr/share/ca-certificates"},
                 std::nullopt}),
    test::CaseName());

TEST(TrustStoreCandidatesTest, EveryBundleFileComesBeforeAnyDirectory) {
  bool directorySeen = false;
  for (const TrustStore& candidate : trustStoreCandidates()) {
    if (candidate.kind == Kind::directory) {
      directorySeen = true;
    } else {
      EXPECT_FALSE(directorySeen) << candidate.path << " is tried after a directory";
    }
  }
}

}  // namespace
}  // namespace netcheck
