#include "agent/server/trust_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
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

// One root, as a hashed directory or a bundle holds it: a self-signed
// certificate that a TLS library parses.
std::string pemRoot() {
  return "-----BEGIN CERTIFICATE-----\n"
         "MIIBkTCCATegAwIBAgIUDC1DUPxxTpcO1jYPqT0G9p434tAwCgYIKoZIzj0EAwIw\n"
         "HTEbMBkGA1UEAwwSbmV0Y2hlY2stdGVzdC1yb290MCAXDTI2MTIxNzIzNTU0NloY\n"
         "DzIxMjYxMTIzMjM1NTQ2WjAdMRswGQYDVQQDDBJuZXRjaGVjay10ZXN0LXJvb3Qw\n"
         "WTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAAT+8ZbUiQP0dvVw4FMTB14njA9X7BXq\n"
         "Aka5KZuhI9RPwgDOuoed2nhbZuciQH/LkEVFIC1+5NcTQzMNa2xtlWPCo1MwUTAd\n"
         "BgNVHQ4EFgQUqofu+gaxoPFFAAcCCD0Pniid8LAwHwYDVR0jBBgwFoAUqofu+gax\n"
         "oPFFAAcCCD0Pniid8LAwDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNIADBF\n"
         "AiEApaoXBivNZIBLS5tVHNyL6WGQZDNYoVVxP4/v3POOL54CIGvRppEcaOtodR6P\n"
         "Qx32AKK5E/lyqOmvmGrRPQa5rTFK\n"
         "-----END CERTIFICATE-----\n";
}

// `count` roots one after another.
std::string pemRoots(std::size_t count) {
  std::string roots;
  for (std::size_t i = 0; i < count; ++i) {
    roots += pemRoot();
  }
  return roots;
}

// A block labelled as a certificate that holds none.
const std::string kGarbageCertificate =
    "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";

// The root under the old label that OpenSSL loads as well.
std::string oldLabelRoot() {
  std::string root = pemRoot();
  for (std::size_t at = root.find("CERTIFICATE-----"); at != std::string::npos;
       at = root.find("CERTIFICATE-----", at + 21)) {
    root.insert(at, "X509 ");
  }
  return root;
}

TEST(TrustStoreTextTest, SplitsBlocksAndParsesCertificates) {
  // Blocks by their own BEGIN and END lines: a CR LF kept, text between
  // skipped, an unfinished block at the end dropped.
  const std::string text = "# comment\n-----BEGIN X509 CRL-----\nx\n-----END X509 CRL-----\r\n" +
                           pemRoot() + "-----BEGIN CERTIFICATE-----\nunfinished\n";
  std::vector<std::pair<std::string, std::string>> blocks;
  for (auto block = nextPemBlock(text); block; block = nextPemBlock(block->rest)) {
    blocks.emplace_back(block->label, block->text);
  }
  EXPECT_EQ(blocks, (std::vector<std::pair<std::string, std::string>>{
                        {"X509 CRL", "-----BEGIN X509 CRL-----\nx\n-----END X509 CRL-----\r\n"},
                        {"CERTIFICATE", pemRoot()}}));

  const struct {
    const char* name;
    std::string pem;
    std::size_t certificates;
    std::string kept;
  } cases[] = {
      {"nothing", "", 0, ""},
      {"roots", pemRoots(3), 3, pemRoots(3)},
      {"the old label", oldLabelRoot() + pemRoot(), 2, oldLabelRoot() + pemRoot()},
      {"a key and a list are no roots",
       "-----BEGIN PRIVATE KEY-----\nx\n-----END PRIVATE KEY-----\n"
       "-----BEGIN X509 CRL-----\nx\n-----END X509 CRL-----\n",
       0, ""},
      // Without a line break after the last END line, one is added.
      {"no final line break", pemRoot().substr(0, pemRoot().size() - 1), 1, pemRoot()},
      // The TLS library refuses a block that holds no certificate; by its
      // label alone it is one.
      {"a bad block among roots", pemRoot() + kGarbageCertificate + pemRoot(),
       rootsParsedByTLSLibrary() ? 2u : 3u,
       rootsParsedByTLSLibrary() ? pemRoots(2) : pemRoot() + kGarbageCertificate + pemRoot()},
  };
  for (const auto& c : cases) {
    const ParsedRoots parsed = parseRoots(c.pem, kMaxTrustCertificates);
    EXPECT_EQ(parsed.certificates, c.certificates) << c.name;
    EXPECT_EQ(parsed.pem, c.kept) << c.name;
  }
  // Past the room, one more is counted and the text stops at the room.
  const ParsedRoots over = parseRoots(pemRoots(5), 3);
  EXPECT_EQ(over.certificates, 4u);
  EXPECT_EQ(over.pem, pemRoots(3));
}

TEST(TrustStoreTextTest, HashedNames) {
  for (const char* name : {"9d66eef0.0", "9d66eef0.12", "00000000.1"}) {
    EXPECT_TRUE(isHashedName(name)) << name;
  }
  for (const char* name : {"9d66eef0.r0", "9d66eef0.", "9D66EEF0.0", "9d66eef.0", "9d66eef00.0",
                           "ca-certificates.crt", "ISRG_Root_X1.pem", ".", ".."}) {
    EXPECT_FALSE(isHashedName(name)) << name;
  }
}

TEST_F(FindTrustRootsTest, TakesTheFirstUsableLocation) {
  const std::string roots = pemRoot();
  const auto fifo = dir_ / "fifo.pem";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(dir_ / "certs");
  ASSERT_TRUE(test::writeFile(dir_ / "certs" / "9d66eef0.0", roots));
  std::filesystem::create_directory(dir_ / "empty");
  const TrustStore good{Kind::file, bundle("good.pem", roots)};
  const TrustStore fifoFile{Kind::file, fifo.string()};
  const TrustStore overLimit{Kind::file, sparse("over.pem", kMaxTrustBundle + 1)};
  const std::string padded = pemRoot() + std::string(kMaxTrustBundle - pemRoot().size(), '\n');
  const TrustStore garbageAmongRoots{Kind::file,
                                     bundle("garbage-among.pem", kGarbageCertificate + roots)};
  const TrustStore onlyGarbage{Kind::file, bundle("garbage.pem", kGarbageCertificate)};
  const TrustStore atLimit{Kind::file, bundle("at-limit.pem", padded)};
  const TrustStore empty{Kind::file, bundle("empty.pem", "")};
  const TrustStore noCertificate{Kind::file, bundle("key.pem", "-----BEGIN PRIVATE KEY-----\n")};
  const TrustStore mostRoots{Kind::file, bundle("most.pem", pemRoots(kMaxTrustCertificates))};
  const TrustStore tooManyRoots{Kind::file,
                                bundle("too-many.pem", pemRoots(kMaxTrustCertificates + 1))};
  // Over the cap only with the blocks under the old label.
  std::string relabelled = pemRoots(kMaxTrustCertificates);
  for (int i = 0; i < 5; ++i) {
    relabelled += oldLabelRoot();
  }
  const TrustStore tooManyOldLabels{Kind::file, bundle("old-labels.pem", relabelled)};
  const TrustStore missing{Kind::file, (dir_ / "missing.pem").string()};
  const TrustStore directory{Kind::directory, (dir_ / "certs").string()};
  const TrustStore emptyDirectory{Kind::directory, (dir_ / "empty").string()};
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
      {"over the size cap is passed over", {overLimit, good}, good, roots.size()},
      {"at the size cap is taken", {atLimit, good}, atLimit, roots.size()},
      {"an empty bundle is passed over", {empty, good}, good, roots.size()},
      {"a bundle without a certificate is passed over", {noCertificate, good}, good, roots.size()},
      {"the most roots are taken",
       {mostRoots, good},
       mostRoots,
       pemRoots(kMaxTrustCertificates).size()},
      {"too many roots are passed over", {tooManyRoots, good}, good, roots.size()},
      {"too many under any label are passed over", {tooManyOldLabels, good}, good, roots.size()},
      // Only the certificates are handed over: a bad block costs itself.
      {"a bad block is left out",
       {garbageAmongRoots, good},
       garbageAmongRoots,
       rootsParsedByTLSLibrary() ? roots.size() : kGarbageCertificate.size() + roots.size()},
      {"a bundle of bad blocks is passed over",
       {onlyGarbage, good},
       rootsParsedByTLSLibrary() ? good : onlyGarbage,
       rootsParsedByTLSLibrary() ? roots.size() : kGarbageCertificate.size()},
      {"a directory is read", {missing, fifoFile, directory}, directory, roots.size()},
      {"a directory without roots is passed over", {emptyDirectory, good}, good, roots.size()},
      {"the wrong kind is passed over", {directoryAsFile, fileAsDirectory}, std::nullopt, 0},
      {"none usable", {missing, fifoFile, overLimit, empty}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const std::optional<TrustRoots> found = findTrustRoots(c.candidates);
    EXPECT_LT(std::chrono::steady_clock::now() - start, test::slack(test::Slack::kSteps)) << c.name;
    ASSERT_EQ(found.has_value(), c.found.has_value()) << c.name;
    if (found) {
      EXPECT_EQ(found->store, *c.found) << c.name;
      EXPECT_EQ(found->bundle.size(), c.bundleSize) << c.name;
    }
  }
  EXPECT_EQ(findTrustRoots(std::vector{good})->bundle, roots);
}

TEST_F(FindTrustRootsTest, RootsLibcurlRefusesArePassedOver) {
  const TrustStore first{Kind::file, bundle("first.pem", pemRoot())};
  const TrustStore second{Kind::file, bundle("second.pem", pemRoot())};
  std::vector<std::string> offered;
  const std::optional<TrustRoots> found =
      findTrustRoots(std::vector{first, second}, [&offered, &first](const TrustRoots& roots) {
        offered.push_back(roots.store.path);
        return roots.store != first;
      });
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->store, second);
  EXPECT_EQ(offered, (std::vector{first.path, second.path}));
}

// A hashed directory is read by the program, entry by entry: what cannot be
// read at once, in full and small, or holds no root, is skipped.
TEST_F(FindTrustRootsTest, HashedDirectorySkipsWhatItCannotTake) {
  const auto certs = dir_ / "certs";
  std::filesystem::create_directories(certs / "sub");
  std::filesystem::create_directory(certs / "0000000a.0");  // a directory
  ASSERT_TRUE(test::writeFile(certs / "00000001.0", pemRoot()));
  ASSERT_TRUE(test::writeFile(certs / "00000002.0", pemRoot()));
  ASSERT_TRUE(test::writeFile(dir_ / "elsewhere.pem", pemRoot()));
  std::filesystem::create_symlink(dir_ / "elsewhere.pem", certs / "00000003.0");
  ASSERT_EQ(::mkfifo((certs / "00000004.0").c_str(), 0600), 0);
  std::filesystem::create_symlink("00000005.0", certs / "00000005.0");  // a loop
  std::filesystem::create_symlink(dir_ / "missing.pem", certs / "00000006.0");
  ASSERT_TRUE(test::writeFile(certs / "00000007.0", "no root here\n"));
  // Larger than a file is taken: a sparse one, and a bundle kept beside.
  std::ofstream((certs / "00000008.0").string()).close();
  std::filesystem::resize_file(certs / "00000008.0", std::uintmax_t{2} << 30);
  ASSERT_TRUE(test::writeFile(certs / "00000009.0", pemRoots(kMaxTrustDirectoryFile / 40)));
  ASSERT_GT(std::filesystem::file_size(certs / "00000009.0"), kMaxTrustDirectoryFile);
  ASSERT_TRUE(test::writeFile(certs / "ca-certificates.crt", pemRoot()));
  ASSERT_TRUE(test::writeFile(certs / "00000001.r0", pemRoot()));
  // A bad block, alone in its file or beside a root: only the root is taken.
  ASSERT_TRUE(test::writeFile(certs / "0000000b.0", kGarbageCertificate));
  ASSERT_TRUE(test::writeFile(certs / "0000000c.0", kGarbageCertificate + oldLabelRoot()));

  const auto start = std::chrono::steady_clock::now();
  const std::optional<std::string> roots = readHashedDirectory(certs.string());
  EXPECT_LT(std::chrono::steady_clock::now() - start, test::slack(test::Slack::kSteps));
  ASSERT_TRUE(roots.has_value());
  const std::string bad = rootsParsedByTLSLibrary() ? "" : kGarbageCertificate;
  EXPECT_EQ(*roots, pemRoots(3) + bad + bad + oldLabelRoot());
  EXPECT_FALSE(readHashedDirectory((dir_ / "missing").string()).has_value());
}

TEST_F(FindTrustRootsTest, HashedDirectoryStopsAtTheCertificateCap) {
  const auto hashed = [](std::size_t i) {
    char name[16];
    std::snprintf(name, sizeof name, "%08zx.0", i);
    return std::string(name);
  };
  // More roots than are taken, one a file.
  const auto many = dir_ / "many";
  std::filesystem::create_directory(many);
  for (std::size_t i = 0; i < kMaxTrustCertificates + 10; ++i) {
    ASSERT_TRUE(test::writeFile(many / hashed(i), pemRoot()));
  }
  const std::optional<std::string> taken = readHashedDirectory(many.string());
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(parseRoots(*taken, kMaxTrustCertificates).certificates, kMaxTrustCertificates);
  EXPECT_TRUE(loadTrustStore(TrustStore{Kind::directory, many.string()}).has_value());
}

}  // namespace
}  // namespace netcheck
