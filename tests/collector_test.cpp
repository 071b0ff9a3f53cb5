#include "agent/server/collector.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "agent/base/limits.hpp"
#include "agent/run.hpp"
#include "agent/server/http_session.hpp"
#include "tests/support/collector_server.hpp"
#include "tests/support/test_support.hpp"

namespace netcheck {
namespace {

using test::CollectorServer;
using test::RefusingPort;
using test::ScopedEnv;
using test::TestCertificates;
using ::testing::MatchesRegex;

const char* const kNeedsNghttpd = "needs nghttpd (Debian package nghttp2-server)";

const char* const kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                       "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Every test talks to its own stand-in on loopback, with the proxy variables
// of the environment out of the way (and put back afterwards).
class CollectorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string missing = test::missingCollectorTools();
    if (!missing.empty()) {
      skipReason_ = new std::string("needs " + missing);
      return;
    }
    certificates_ = new TestCertificates();
  }

  static void TearDownTestSuite() {
    delete certificates_;
    certificates_ = nullptr;
    delete skipReason_;
    skipReason_ = nullptr;
  }

  void SetUp() override {
    if (skipReason_ != nullptr) {
      NETCHECK_SKIP_UNLESS_CI(*skipReason_);
    }
    ASSERT_TRUE(certificates_->ok()) << "make_certs.sh failed";
    for (const char* name : kProxyVariables) {
      withoutProxies_.emplace_back(name, std::nullopt);
    }
  }

  // A running stand-in, or a fatal failure.
  std::unique_ptr<CollectorServer> start(CollectorServer::Options options = {}) {
    auto server = std::make_unique<CollectorServer>(*certificates_, options);
    EXPECT_TRUE(server->ok()) << server->log();
    return server;
  }

  static CollectorOptions trustTestCA() {
    CollectorOptions options;
    options.caFile = certificates_->file("ca.pem").string();
    return options;
  }

  Collector collectorFor(const CollectorServer& server) {
    return Collector(server.baseURL(), trustTestCA());
  }

  // The upload with its outcome as the run shows it.
  static std::string uploadOutput(Collector& collector, const ClientData& data) {
    return "正在上报至服务器...\n" + renderUploadOutcome(collector.upload(data));
  }

  static inline TestCertificates* certificates_ = nullptr;
  static inline std::string* skipReason_ = nullptr;
  std::deque<ScopedEnv> withoutProxies_;
};

ClientData sampleRecord() {
  return ClientData{
      .School = "一中",
      .LocalIP = "192.168.1.20",
      .PublicIP = "203.0.113.7",
      .ConfiguredDNS = "192.168.1.1, 8.8.8.8",
      .InterfacesInfo = "en0: 192.168.1.20",
      .Routes = "default 192.168.1.1 UGScg en0",
      .OutboundIF = "en0 (192.168.1.20)",
      .C4Result = "112.0.0.139 (移动)",
  };
}

TEST_F(CollectorTest, PublicIPIsTheAddressTheServerSaw) {
  auto server = start();
  ASSERT_TRUE(server->ok());
  Collector collector = collectorFor(*server);
  EXPECT_EQ(collector.getPublicIP(), "127.0.0.1");

  server->stop();
  const auto requests = server->query("SELECT method, path, content_type, body FROM requests");
  ASSERT_TRUE(requests.has_value());
  ASSERT_EQ(requests->size(), 1u);
  EXPECT_EQ((*requests)[0]["method"], "GET");
  EXPECT_EQ((*requests)[0]["path"], "/api/ip");
}

TEST_F(CollectorTest, BaseURLWithTrailingSlashesReachesTheSameEndpoints) {
  auto server = start();
  ASSERT_TRUE(server->ok());
  const std::string base = "https://localhost:" + std::to_string(server->port());
  for (const std::string& url : {base, base + "/", base + "///"}) {
    Collector collector(url, trustTestCA());
    EXPECT_EQ(collector.getPublicIP(), "127.0.0.1") << url;
    EXPECT_EQ(uploadOutput(collector, sampleRecord()),
              "正在上报至服务器...\n上报成功！感谢您的配合。\n")
        << url;
  }
  server->stop();
  const auto paths = server->query("SELECT DISTINCT path FROM requests ORDER BY path");
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(paths->dump(), R"([{"path":"/api/client_submit"},{"path":"/api/ip"}])");
}

struct PublicIPCase {
  const char* name;
  const char* respond;  // ip=ANSWER
  const char* want;
};

void PrintTo(const PublicIPCase& c, std::ostream* out) {
  *out << c.name;
}

class CollectorPublicIPTest : public CollectorTest,
                              public ::testing::WithParamInterface<PublicIPCase> {};

// What reaches the decoder, and only from a 200: how the body is read is
// decodePublicIP's, whose cases are in public_ip_test.cpp.
TEST_P(CollectorPublicIPTest, DecodesOnlyA200Answer) {
  auto server = start({.respond = {GetParam().respond}});
  ASSERT_TRUE(server->ok());
  Collector collector = collectorFor(*server);
  EXPECT_EQ(collector.getPublicIP(), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, CollectorPublicIPTest,
    ::testing::Values(
        PublicIPCase{"Plain", R"(ip=body:{"ip":"203.0.113.7"})", "203.0.113.7"},
        PublicIPCase{"NotJSON", "ip=body:<html>203.0.113.7</html>", ""},
        PublicIPCase{"NotFoundWithAddress", R"(ip=status:404:{"ip":"203.0.113.7"})", ""},
        PublicIPCase{"Created", R"(ip=status:201:{"ip":"203.0.113.7"})", ""},
        PublicIPCase{"ServerError", "ip=status:500:busy", ""},
        PublicIPCase{"RedirectFollowed", "ip=redirect:/api/ip?moved", "127.0.0.1"},
        PublicIPCase{"RedirectToPlainHTTPRefused", "ip=redirect:http://localhost/api/ip", ""},
        PublicIPCase{"ClosedWithoutAnswer", "ip=close", ""}),
    test::CaseName());

TEST_F(CollectorTest, PublicIPGivesUpAtItsLimit) {
  auto server = start({.respond = {"ip=silent"}});
  ASSERT_TRUE(server->ok());
  Collector collector = collectorFor(*server);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(collector.getPublicIP(), "");
  // Tight enough that a wait for the upload's longer connect limit fails.
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            kPublicIPTimeout + test::slack(test::Slack::kSteps));
}

struct UploadCase {
  const char* name;
  std::optional<const char*> respond;  // submit=ANSWER
  const char* want;
  // What the stand-in's contract check must find, when the answer provokes
  // a request that the contract does not allow.
  std::optional<const char*> violation = std::nullopt;
};

void PrintTo(const UploadCase& c, std::ostream* out) {
  *out << c.name;
}

class CollectorUploadTest : public CollectorTest,
                            public ::testing::WithParamInterface<UploadCase> {};

TEST_P(CollectorUploadTest, PrintsTheOutcome) {
  CollectorServer::Options options;
  if (GetParam().respond) {
    options.respond.push_back(*GetParam().respond);
  }
  if (GetParam().violation) {
    options.expectViolations.push_back(*GetParam().violation);
  }
  auto server = start(options);
  ASSERT_TRUE(server->ok());
  Collector collector = collectorFor(*server);
  EXPECT_EQ(uploadOutput(collector, sampleRecord()), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, CollectorUploadTest,
    ::testing::Values(
        UploadCase{"Stored", std::nullopt, "正在上报至服务器...\n上报成功！感谢您的配合。\n"},
        UploadCase{"Created", "submit=status:201:created",
                   "正在上报至服务器...\n上报失败, 服务端返回异常状态码: 201, 信息: created\n"},
        UploadCase{"Busy", "submit=status:500:busy",
                   "正在上报至服务器...\n上报失败, 服务端返回异常状态码: 500, 信息: busy\n"},
        UploadCase{"EmptyBody", "submit=status:503",
                   "正在上报至服务器...\n上报失败, 服务端返回异常状态码: 503, 信息: \n"},
        // A redirect (302 here) keeps the POST and the record: stored at
        // the new address, which answers 200.
        UploadCase{"RedirectedStillPosts", "submit=redirect:/api/client_submit?moved",
                   "正在上报至服务器...\n上报成功！感谢您的配合。\n"},
        // Redirected to an address that answers a GET with 200, the record
        // must not count as stored: it is posted there and refused.
        UploadCase{"RedirectedToAnotherEndpoint", "submit=redirect:/api/ip?moved",
                   "正在上报至服务器...\n上报失败, 服务端返回异常状态码: 405, 信息: method not "
                   "allowed\n\n",
                   "POST /api/ip: no such operation in the contract"}),
    test::CaseName());

TEST_F(CollectorTest, UploadSendsTheRecordAsJSON) {
  auto server = start();
  ASSERT_TRUE(server->ok());
  Collector collector = collectorFor(*server);
  const ClientData record = sampleRecord();
  uploadOutput(collector, record);

  server->stop();
  const auto requests =
      server->query("SELECT method, path, content_type, hex(body) AS body, status FROM requests");
  ASSERT_TRUE(requests.has_value());
  ASSERT_EQ(requests->size(), 1u);
  const nlohmann::json& request = (*requests)[0];
  EXPECT_EQ(request["method"], "POST");
  EXPECT_EQ(request["path"], "/api/client_submit");
  EXPECT_EQ(request["content_type"], "application/json");
  EXPECT_EQ(test::fromHex(request["body"].get<std::string>()), encodeClientData(record));
  EXPECT_EQ(request["status"], 200);

  const auto records = server->query("SELECT school, routes, c4_result FROM records");
  ASSERT_TRUE(records.has_value());
  EXPECT_EQ(records->dump(),
            nlohmann::json::parse(R"json([{"school":"一中","routes":"default 192.168.1.1 UGScg en0",
                                      "c4_result":"112.0.0.139 (移动)"}])json")
                .dump());
}

TEST_F(CollectorTest, BothRequestsShareOneConnection) {
  auto server = start();
  ASSERT_TRUE(server->ok());
  Collector collector = collectorFor(*server);
  EXPECT_EQ(collector.getPublicIP(), "127.0.0.1");
  EXPECT_EQ(uploadOutput(collector, sampleRecord()),
            "正在上报至服务器...\n上报成功！感谢您的配合。\n");

  server->stop();
  const auto connections = server->query("SELECT COUNT(*) AS n FROM connections");
  const auto requests = server->query("SELECT DISTINCT connection_id FROM requests");
  ASSERT_TRUE(connections.has_value() && requests.has_value());
  EXPECT_EQ((*connections)[0]["n"], 1);
  EXPECT_EQ(requests->size(), 1u);
}

// libcurl asks for HTTP/2 through ALPN; nghttpd speaks nothing else, so both
// exchanges succeeding shows they went over HTTP/2.
TEST_F(CollectorTest, SpeaksHTTP2WhenTheServerOffersIt) {
  if (!test::onPath("nghttpd")) {
    NETCHECK_SKIP_UNLESS_CI(kNeedsNghttpd);
  }
  const test::Http2Server server(
      *certificates_, {{"api/ip", R"({"ip":"203.0.113.9"})"}, {"api/client_submit", "ok"}});
  ASSERT_TRUE(server.ok()) << server.log();
  Collector collector(server.baseURL(), trustTestCA());
  EXPECT_EQ(collector.getPublicIP(), "203.0.113.9");
  EXPECT_EQ(uploadOutput(collector, sampleRecord()),
            "正在上报至服务器...\n上报成功！感谢您的配合。\n");
}

TEST_F(CollectorTest, RefusedConnectionIsAConnectionError) {
  RefusingPort nobody;
  ASSERT_NE(nobody.port(), 0);
  Collector collector("https://127.0.0.1:" + std::to_string(nobody.port()) + "/", trustTestCA());
  EXPECT_EQ(collector.getPublicIP(), "");
  EXPECT_THAT(uploadOutput(collector, sampleRecord()),
              MatchesRegex("正在上报至服务器\\.\\.\\.\n"
                           "上报失败: 连接服务器错误 \\(.*[Cc]onnect.*\\)\n"));
}

TEST_F(CollectorTest, CertificateFromAnotherCAFailsBothRequests) {
  auto server = start({.certificate = "untrusted", .respond = {}});
  ASSERT_TRUE(server->ok());
  Collector collector = collectorFor(*server);
  EXPECT_EQ(collector.getPublicIP(), "");
  EXPECT_THAT(uploadOutput(collector, sampleRecord()),
              MatchesRegex("正在上报至服务器\\.\\.\\.\n"
                           "上报失败: 连接服务器错误 \\(.*certificate.*\\)\n"));

  server->stop();
  const auto requests = server->query("SELECT COUNT(*) AS n FROM requests");
  ASSERT_TRUE(requests.has_value());
  EXPECT_EQ((*requests)[0]["n"], 0);
}

// The program's own setting trusts the system's roots, which never include
// a CA made by a test.
TEST_F(CollectorTest, DefaultTrustIgnoresTheTestCA) {
  auto server = start();
  ASSERT_TRUE(server->ok());
  Collector collector(server->baseURL());
  EXPECT_EQ(collector.getPublicIP(), "");
  EXPECT_THAT(uploadOutput(collector, sampleRecord()),
              MatchesRegex("正在上报至服务器\\.\\.\\.\n"
                           "上报失败: 连接服务器错误 \\(.*certificate.*\\)\n"));
}

TEST_F(CollectorTest, ProxyVariablesAreHonouredForHTTPS) {
  auto server = start();
  ASSERT_TRUE(server->ok());
  RefusingPort deadProxy;
  ASSERT_NE(deadProxy.port(), 0);
  const std::string proxyPort = std::to_string(deadProxy.port());
  const std::string proxy = "http://127.0.0.1:" + proxyPort;
  const std::string viaProxy = ".*port " + proxyPort + ".*";
  struct Case {
    std::map<std::string, std::string> environment;
    bool throughProxy;
  };
  for (const Case& c : {
           Case{{{"HTTPS_PROXY", proxy}}, true},
           Case{{{"https_proxy", proxy}}, true},
           Case{{{"ALL_PROXY", proxy}}, true},
           Case{{{"HTTPS_PROXY", proxy}, {"NO_PROXY", "localhost"}}, false},
           Case{{{"https_proxy", proxy}, {"no_proxy", "*"}}, false},
           // Plain-HTTP proxy settings never carry an https request.
           Case{{{"HTTP_PROXY", proxy}}, false},
           Case{{{"http_proxy", proxy}}, false},
       }) {
    const std::string label = c.environment.begin()->first;
    std::deque<ScopedEnv> environment;
    for (const auto& [name, value] : c.environment) {
      environment.emplace_back(name, value);
    }
    Collector collector = collectorFor(*server);
    if (c.throughProxy) {
      // The refusal comes from the proxy's port, not the server's.
      EXPECT_EQ(collector.getPublicIP(), "") << label;
      EXPECT_THAT(uploadOutput(collector, sampleRecord()),
                  MatchesRegex(".*上报失败: 连接服务器错误 \\(" + viaProxy + "\\)\n"))
          << label;
    } else {
      EXPECT_EQ(collector.getPublicIP(), "127.0.0.1") << label;
    }
  }
}

// The status decides an upload: a 200 is a success as soon as its headers
// are in, however slowly (or never) its body follows.
TEST_F(CollectorTest, UploadAnswered200WithASlowBodySucceedsAtOnce) {
  auto server = start({.respond = {"submit=trickle:200:stored, thank you"}});
  ASSERT_TRUE(server->ok());
  Collector collector = collectorFor(*server);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(uploadOutput(collector, sampleRecord()),
            "正在上报至服务器...\n上报成功！感谢您的配合。\n");
  // The body takes far longer to arrive; only the upload's limit would end it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, test::slack(test::Slack::kRun));
  server->stop();
  const auto schools = server->query("SELECT school FROM records");
  ASSERT_TRUE(schools.has_value());
  EXPECT_EQ(schools->dump(), R"([{"school":"一中"}])");
}

// Another status keeps its meaning when the limit cuts the body short: the
// answer is there, with what of the body came.
TEST_F(CollectorTest, BodyCutShortByTheLimitKeepsItsStatus) {
  auto server = start({.respond = {"submit=trickle:500:overloaded"}});
  ASSERT_TRUE(server->ok());
  HttpSession session(thisProgramsPlan(), certificates_->file("ca.pem").string());
  HttpRequest request;
  request.method = HttpRequest::Method::post;
  request.url = server->baseURL() + "api/client_submit";
  request.contentType = "application/json";
  request.body = encodeClientData(ClientData{});
  request.timeout = std::chrono::milliseconds(2500);
  request.successBody = HttpRequest::SuccessBody::skip;
  const HttpResponse response = session.perform(request);
  EXPECT_FALSE(response.error.has_value()) << *response.error;
  EXPECT_EQ(response.status, 500);
  ASSERT_TRUE(response.bodyError.has_value());
  EXPECT_THAT(*response.bodyError, MatchesRegex(".*[Tt]imed? ?out.*"));
  EXPECT_FALSE(response.body.empty());
  EXPECT_LT(response.body.size(), std::string("overloaded").size());
  EXPECT_EQ(std::string("overloaded").rfind(response.body, 0), 0u) << response.body;
}

// Bytes that differ from their neighbours, so that a piece taken from the
// wrong place shows.
std::string patternedBytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>('a' + i % 23);
  }
  return bytes;
}

// A response body is held up to kMaxResponseBody bytes; the rest is not
// read, and the answer stands with what was.
TEST_F(CollectorTest, ResponseBodyIsCutAtTheCap) {
  if (!test::onPath("nghttpd")) {
    NETCHECK_SKIP_UNLESS_CI(kNeedsNghttpd);
  }
  const std::string large = patternedBytes(3 * kMaxResponseBody);
  const struct {
    const char* path;
    std::size_t size;
  } cases[] = {
      {"exact", kMaxResponseBody},
      {"one-over", kMaxResponseBody + 1},
      {"three-times", 3 * kMaxResponseBody},
  };
  std::map<std::string, std::string> files;
  for (const auto& c : cases) {
    files[c.path] = large.substr(0, c.size);
  }
  const test::Http2Server server(*certificates_, files);
  ASSERT_TRUE(server.ok()) << server.log();
  HttpSession session(thisProgramsPlan(), certificates_->file("ca.pem").string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HttpRequest request;
    request.url = server.baseURL() + c.path;
    request.timeout = std::chrono::seconds(20);
    const HttpResponse response = session.perform(request);
    EXPECT_FALSE(response.error.has_value()) << *response.error;
    EXPECT_FALSE(response.bodyError.has_value()) << *response.bodyError;
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body.size(), kMaxResponseBody);
    // Compared without printing a mebibyte on failure.
    EXPECT_TRUE(response.body == large.substr(0, kMaxResponseBody));
  }
}

// The public address is read from the capped body: a long answer whose
// address comes first still gives it, one whose address lies past the cap
// gives none.
TEST_F(CollectorTest, PublicIPIsReadFromTheCappedBody) {
  if (!test::onPath("nghttpd")) {
    NETCHECK_SKIP_UNLESS_CI(kNeedsNghttpd);
  }
  const std::string member = R"("ip":"203.0.113.9")";
  // {"pad":"xx..x","ip":"203.0.113.9"} of exactly `size` bytes.
  const auto paddedBefore = [&](std::size_t size) {
    const std::size_t frame = std::string(R"({"pad":"",})").size() + member.size();
    return R"({"pad":")" + std::string(size - frame, 'x') + R"(",)" + member + "}";
  };
  const struct {
    const char* base;
    std::string body;
    const char* want;
  } cases[] = {
      {"first", "{" + member + "}" + std::string(2 * kMaxResponseBody, ' '), "203.0.113.9"},
      {"at-the-cap", paddedBefore(kMaxResponseBody), "203.0.113.9"},
      // Only the closing brace lies past the cap: the object is cut open.
      {"past-the-cap", paddedBefore(kMaxResponseBody + 1), ""},
      {"far-past-the-cap", paddedBefore(3 * kMaxResponseBody), ""},
  };
  std::map<std::string, std::string> files;
  for (const auto& c : cases) {
    files[std::string(c.base) + "/api/ip"] = c.body;
  }
  ASSERT_EQ(cases[1].body.size(), kMaxResponseBody);
  ASSERT_EQ(cases[2].body.size(), kMaxResponseBody + 1);
  const test::Http2Server server(*certificates_, files);
  ASSERT_TRUE(server.ok()) << server.log();
  for (const auto& c : cases) {
    Collector collector(server.baseURL() + c.base + "/", trustTestCA());
    EXPECT_EQ(collector.getPublicIP(), c.want) << c.base;
  }
}

// The public address needs the whole body: one cut short gives no address.
TEST_F(CollectorTest, PublicIPWithASlowBodyIsEmptyAtItsLimit) {
  auto server = start({.respond = {R"(ip=trickle:200:{"ip":"203.0.113.7"})"}});
  ASSERT_TRUE(server->ok());
  Collector collector = collectorFor(*server);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(collector.getPublicIP(), "");
  const auto spent = std::chrono::steady_clock::now() - started;
  // libcurl may end a grain of its clock early.
  EXPECT_GE(spent, kPublicIPTimeout - std::chrono::milliseconds(100));
  EXPECT_LT(spent, kPublicIPTimeout + test::slack(test::Slack::kSteps));
}

const char* lookupName(LibcurlPlan::Lookup lookup) {
  switch (lookup) {
    case LibcurlPlan::Lookup::libcurl:
      return "Libcurl";
    case LibcurlPlan::Lookup::libcurlQuickExit:
      return "LibcurlQuickExit";
    case LibcurlPlan::Lookup::ownBounded:
      return "OwnBounded";
  }
  return "Unknown";
}

class CollectorLookupTest : public CollectorTest,
                            public ::testing::WithParamInterface<LibcurlPlan::Lookup> {
 protected:
  Collector collectorWithLookup(const std::string& baseURL) {
    CollectorOptions options = trustTestCA();
    options.plan = thisProgramsPlan();
    options.plan->lookup = GetParam();
    return Collector(baseURL, options);
  }
};

// Every way of bounding the lookup still finds the server by name (here
// from the hosts file) and keeps both exchanges working.
TEST_P(CollectorLookupTest, ReachesTheServerByName) {
  auto server = start();
  ASSERT_TRUE(server->ok());
  Collector collector = collectorWithLookup(server->baseURL());
  EXPECT_EQ(collector.getPublicIP(), "127.0.0.1");
  EXPECT_EQ(uploadOutput(collector, sampleRecord()),
            "正在上报至服务器...\n上报成功！感谢您的配合。\n");
}

// With a proxy the server's name is the proxy's business, whatever the way
// of looking names up here. (That no lookup is made is shown in the test bed,
// where a name that resolves nowhere can be used safely.)
TEST_P(CollectorLookupTest, LeavesTheServersNameToTheProxy) {
  RefusingPort deadProxy;
  ASSERT_NE(deadProxy.port(), 0);
  const std::string proxyPort = std::to_string(deadProxy.port());
  const ScopedEnv proxy("HTTPS_PROXY", "http://127.0.0.1:" + proxyPort);
  Collector collector = collectorWithLookup("https://localhost:1/");
  EXPECT_EQ(collector.getPublicIP(), "");
  EXPECT_THAT(uploadOutput(collector, sampleRecord()),
              MatchesRegex(".*上报失败: 连接服务器错误 \\(.*port " + proxyPort + ".*\\)\n"));
}

INSTANTIATE_TEST_SUITE_P(Ways, CollectorLookupTest,
                         ::testing::Values(LibcurlPlan::Lookup::libcurl,
                                           LibcurlPlan::Lookup::libcurlQuickExit,
                                           LibcurlPlan::Lookup::ownBounded),
                         [](const ::testing::TestParamInfo<LibcurlPlan::Lookup>& row) {
                           return std::string(lookupName(row.param));
                         });

// A peer that answers the ClientHello with one TLS record, sent again and
// again for as long as the client reads: records a TLS library skips
// inside one handshake call without giving libcurl control back.
class TlsRecordFlood {
 public:
  explicit TlsRecordFlood(std::string record) : record_(std::move(record)) {
    if (::listen(socket_.fd.get(), 4) == 0) {
      thread_ = std::thread([this] { serve(); });
    }
  }
  ~TlsRecordFlood() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  TlsRecordFlood(const TlsRecordFlood&) = delete;
  TlsRecordFlood& operator=(const TlsRecordFlood&) = delete;

  int port() const { return thread_.joinable() ? socket_.port : 0; }

 private:
  // Serves one connection at a time until stopped; polls so that it stops.
  void serve() {
    std::string burst;
    while (burst.size() < 16384) {
      burst += record_;
    }
    while (!stop_) {
      pollfd listening{.fd = socket_.fd.get(), .events = POLLIN, .revents = 0};
      if (::poll(&listening, 1, 50) <= 0) {
        continue;
      }
      const UniqueFd peer(::accept(socket_.fd.get(), nullptr, nullptr));
      char hello[4096];
      if (!peer.valid() || ::recv(peer.get(), hello, sizeof hello, 0) <= 0) {
        continue;
      }
      while (!stop_ && ::send(peer.get(), burst.data(), burst.size(), MSG_NOSIGNAL) > 0) {
      }
    }
  }

  std::string record_;
  test::LoopbackSocket socket_ = test::bindLoopback();
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// Whatever records the peer sends, the exchange ends at its connect limit:
// its sockets are cut under the TLS library, so it sees the stream end.
TEST_F(CollectorTest, EndlessTlsRecordsEndAtTheLimit) {
  const struct {
    const char* name;
    const char* record;
  } floods[] = {
      {"warning alerts", "1503030002015a"},
      {"ChangeCipherSpec", "140303000101"},
      {"HelloRequest", "16030300040000000000"},
  };
  const std::chrono::milliseconds limit{1000};
  for (const auto& flood : floods) {
    TlsRecordFlood peer(test::fromHex(flood.record));
    ASSERT_NE(peer.port(), 0) << flood.name;
    HttpSession session(thisProgramsPlan(), trustTestCA().caFile);
    HttpRequest request;
    request.url = "https://127.0.0.1:" + std::to_string(peer.port()) + "/api/ip";
    // The whole limit lies beyond the bound below at every slack scale.
    request.timeout = limit + 2 * test::slack(test::Slack::kSteps);
    request.connectTimeout = limit;
    const auto start = std::chrono::steady_clock::now();
    const HttpResponse response = session.perform(request);
    EXPECT_LT(std::chrono::steady_clock::now() - start, limit + test::slack(test::Slack::kSteps))
        << flood.name;
    EXPECT_TRUE(response.error.has_value()) << flood.name;
    EXPECT_EQ(response.status, 0) << flood.name;
  }
}

}  // namespace
}  // namespace netcheck
