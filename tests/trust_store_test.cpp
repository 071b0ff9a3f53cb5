#include "agent/server/trust_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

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

// Each location's roots are read before libcurl sees them: one that cannot
// be read at once, in full and small enough, is passed over for the next.
class FindTrustRootsTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()) << "no temporary directory"; }

  std::string bundle(const std::string& name, const std::string& content) {
    EXPECT_TRUE(test::writeFile(dir_ / name, content)) << name;
    return (dir_ / name).string();
  }

  // A file of `size` bytes that takes no room on disk.
  std::string sparse(const std::string& name, std::uintmax_t size) {
    const auto path = dir_ / name;
    std::ofstream(path).close();
    std::filesystem::resize_file(path, size);
    return path.string();
  }

  test::TempDir dir_;
};

TEST_F(FindTrustRootsTest, TakesTheFirstUsableLocation) {
  const std::string roots = "-----BEGIN CERTIFICATE-----\nroots\n-----END CERTIFICATE-----\n";
  const auto fifo = dir_ / "fifo.pem";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(dir_ / "certs");
  const TrustStore good{Kind::file, bundle("good.pem", roots)};
  const TrustStore fifoFile{Kind::file, fifo.string()};
  const TrustStore atLimit{Kind::file, sparse("8mib.pem", kMaxTrustBundle)};
  const TrustStore overLimit{Kind::file, sparse("over.pem", kMaxTrustBundle + 1)};
  const TrustStore missing{Kind::file, (dir_ / "missing.pem").string()};
  const TrustStore directory{Kind::directory, (dir_ / "certs").string()};
  const TrustStore fileAsDirectory{Kind::directory, good.path};
  const TrustStore directoryAsFile{Kind::file, directory.path};
  const struct {
    const char* name;
    std::vector<TrustStore> candidates;
    std::optional<TrustStore> found;
    std::size_t bundleSize;
  } cases[] = {
      {"a bundle", {missing, good, directory}, good, roots.size()},
      {"a FIFO is passed over at once", {fifoFile, good}, good, roots.size()},
      {"over 8 MiB is passed over", {overLimit, good}, good, roots.size()},
      {"8 MiB is taken", {atLimit, good}, atLimit, kMaxTrustBundle},
      {"a directory", {missing, fifoFile, directory}, directory, 0},
      {"the wrong kind is passed over", {directoryAsFile, fileAsDirectory}, std::nullopt, 0},
      {"none usable", {missing, fifoFile, overLimit}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const std::optional<TrustRoots> found = findTrustRoots(c.candidates);
    EXPECT_LT(std::chrono::steady_clock::now() - start, test::slack(std::chrono::seconds(2)))
        << c.name;
    ASSERT_EQ(found.has_value(), c.found.has_value()) << c.name;
    if (found) {
      EXPECT_EQ(found->store, *c.found) << c.name;
      EXPECT_EQ(found->bundle.size(), c.bundleSize) << c.name;
    }
  }
  EXPECT_EQ(findTrustRoots(std::vector{good})->bundle, roots);
}

}  // namespace
}  // namespace netcheck
