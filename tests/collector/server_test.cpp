/*
 * Runs a real Server against a FakeStore and talks to it over plain sockets. RawClient sends bytes
 * exactly as written, gathers everything received and splits it into answers by Content-Length.
 * ServerTest starts a server on a free loopback port with short deadlines, and expectServing
 * proves after a failure that new uploads still work. The tests cover storing, refusals, slow
 * peers, the connection cap, the shared body budget and shutdown. FakeStore's modes decide whether
 * an upload is stored, rejected or held, which lets a test stop a request halfway and look at the
 * server meanwhile.
 */
#include "collector/http/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <string_view>
#include <thread>

#include "common/client_data.hpp"
#include "tests/support/fake_store.hpp"
#include "tests/support/test_support.hpp"

namespace netcheck::collector {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;
using Steady = std::chrono::steady_clock;

// Short deadlines, so that the slow-peer cases take a moment.
constexpr std::chrono::milliseconds kTestTimeout = 600ms;

// A connection to the server, byte for byte: what a test writes is what the
// server reads, with no HTTP library in between to tidy it up.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The result is only recorded, because the shutdown test expects a connection to fail.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  explicit RawClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies the terminating NUL as well, so the path must be shorter than sun_path.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  // Closing the socket is how a test gives up its connection; the connection cap test relies on
  // it.
  ~RawClient() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  // False once the server has closed its end.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // send may take only part of the bytes, hence the loop. Without MSG_NOSIGNAL, writing to a
      // connection the server has closed would raise SIGPIPE and end the whole test program.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0)
        return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until the server closes the connection (true) or `timeout` ends.
  bool readUntilClosed(std::chrono::milliseconds timeout) {
    // A fixed end time: bytes that keep trickling in do not extend the wait.
    const auto deadline = Steady::now() + timeout;
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
      if (left <= 0ms)
        return false;
      pollfd entry{fd_, POLLIN, 0};
      // Covers both a timeout and an interrupted poll; the loop then looks at the time left again.
      if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0)
        continue;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      // 0 is an orderly close and a negative value an error such as a reset. Both mean that the
      // server has dropped the connection.
      if (n <= 0)
        return true;
      received_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Reads until `count` whole answers are in (or `timeout` ends); returns
  // whether they are.
  bool readAnswers(std::size_t count, std::chrono::milliseconds timeout) {
    const auto deadline = Steady::now() + timeout;
    // `count` is the total since the connection was opened, not the number of new answers: after
    // reading one, a test asks for 2 to get the next. Bytes beyond that total stay in received_.
    while (answers().size() < count) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
      if (left <= 0ms)
        return false;
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0)
        continue;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      // The server may close right after its last answer, so a close still succeeds if enough
      // answers are complete.
      if (n <= 0)
        return answers().size() >= count;
      received_.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }

  struct Answer {
    int status = 0;
    std::string head;
    std::string body;
  };

  // The whole answers received so far.
  std::vector<Answer> answers() const {
    std::vector<Answer> out;
    // Parses the whole buffer from the start on each call and changes nothing, so a partly
    // received answer simply appears in a later call.
    std::string_view rest = received_;
    while (true) {
      const auto end = rest.find("\r\n\r\n");
      if (end == std::string_view::npos || rest.substr(0, 9).size() < 9)
        return out;
      Answer answer;
      answer.head = std::string(rest.substr(0, end));
      // "HTTP/1.1 " takes 9 characters, so the three digits of the status start at index 9.
      answer.status = std::atoi(answer.head.substr(9, 3).c_str());
      // An answer without Content-Length is taken to have no body.
      std::size_t length = 0;
      const auto at = answer.head.find("Content-Length: ");
      // The 16 added below is the length of "Content-Length: ", which leaves strtoul at the first
      // digit.
      if (at != std::string::npos)
        length = std::strtoul(answer.head.c_str() + at + 16, nullptr, 10);
      // The body is not complete yet: 4 is the blank line after the head. The answer is left out
      // until the rest arrives.
      if (rest.size() < end + 4 + length)
        return out;
      answer.body = std::string(rest.substr(end + 4, length));
      out.push_back(answer);
      rest.remove_prefix(end + 4 + length);
    }
  }

  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
};

ClientData sampleRecord() {
  ClientData record;
  record.School = "北京市第一中学";
  record.LocalIP = "192.168.1.20";
  record.PublicIP = "203.0.113.7";
  record.ConfiguredDNS = "192.168.1.1, 114.114.114.114";
  record.InterfacesInfo = "en0|192.168.1.20|192.168.1.1,114.114.114.114";
  record.Routes = "Routing tables\n\nInternet:\ndefault 192.168.1.1 UGScg en0\n";
  record.OutboundIF = "en0 (192.168.1.20)";
  record.C4Result = "221.0.0.130 (联通)";
  return record;
}

// Must stay above kBadRequests, whose entries are built from it while globals are initialised.
const std::string kRecord = encodeClientData(sampleRecord());

// A request as the program sends it, the body's length written for it.
std::string upload(std::string_view body, std::string_view extraHeaders = "",
                   std::string_view type = "application/json") {
  std::string request = "POST /api/client_submit HTTP/1.1\r\nHost: collector.school.example\r\n";
  request += "Accept: */*\r\nContent-Type: ";
  request += type;
  request += "\r\n";
  // Each extra header must end in CRLF. They go before the computed Content-Length, so a case can
  // add a second length or host without replacing the first.
  request += extraHeaders;
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  request += body;
  return request;
}

const std::string kAddressRequest =
    "GET /api/ip HTTP/1.1\r\nHost: collector.school.example\r\nAccept: */*\r\n\r\n";

class ServerTest : public testing::Test {
 protected:
  void SetUp() override { start({}); }

  void start(ServerSettings settings) {
    // Lets a test call start() again with other settings: the running server goes away before its
    // successor is created. The store stays, along with what it holds.
    server_.reset();
    // Port 0 has the system pick a free port, which tests read back through port().
    settings.listen = parseListenAddress("127.0.0.1:0").listen.value();
    // Overwrites whatever timeouts the caller passed, as well as listen above and threads below.
    // Other settings are kept.
    settings.timeouts.header = settings.timeouts.body = settings.timeouts.keepAlive = kTestTimeout;
    settings.timeouts.shutdownGrace = 2 * kTestTimeout;
    settings.threads = 2;
    // An ASSERT failing here leaves only start(). From SetUp, GoogleTest then skips the test body.
    auto started = Server::start(settings, store_);
    ASSERT_TRUE(started.server) << started.error;
    server_ = std::move(started.server);
  }

  // One upload over a new connection, answered 200 and stored.
  void expectServing() {
    // Compares with the count before, so this can be called after a test has stored uploads of its
    // own.
    const auto before = store_.stored().size();
    RawClient client(server_->port());
    ASSERT_TRUE(client.send(upload(kRecord)));
    ASSERT_TRUE(client.readAnswers(1, test::slack(test::Slack::kSteps)));
    EXPECT_EQ(client.answers()[0].status, 200);
    EXPECT_EQ(store_.stored().size(), before + 1);
  }

  // Declared before server_, so it is destroyed after it: the server holds on to the store while
  // it runs.
  test::FakeStore store_;
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, StoresTheUploadWithWhatTheServerSaw) {
  RawClient client(server_->port());
  // Taken before sending, so the stored time must lie between this moment and the check at the
  // end.
  const auto before = Clock::now();
  ASSERT_TRUE(client.send(upload(kRecord)));
  ASSERT_TRUE(client.readAnswers(1, test::slack(test::Slack::kSteps)));
  const auto answer = client.answers()[0];
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "ok");
  const auto stored = store_.stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].body, kRecord);
  EXPECT_EQ(stored[0].record.School, "北京市第一中学");
  EXPECT_EQ(stored[0].record.PublicIP, "203.0.113.7");
  EXPECT_EQ(stored[0].callerAddress, "127.0.0.1");
  EXPECT_EQ(stored[0].host, "collector.school.example");
  EXPECT_GE(stored[0].receivedAt, before);
  EXPECT_LE(stored[0].receivedAt, Clock::now());
}

TEST_F(ServerTest, AnswersTheAddressThenTakesTheUploadOnOneConnection) {
  RawClient client(server_->port());
  ASSERT_TRUE(client.send(kAddressRequest));
  ASSERT_TRUE(client.readAnswers(1, test::slack(test::Slack::kSteps)));
  ASSERT_TRUE(client.send(upload(kRecord)));
  ASSERT_TRUE(client.readAnswers(2, test::slack(test::Slack::kSteps)));
  const auto answers = client.answers();
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_EQ(answers[0].body, R"({"ip":"127.0.0.1"})");
  EXPECT_NE(answers[0].head.find("Content-Type: application/json"), std::string::npos);
  EXPECT_EQ(answers[1].status, 200);
  EXPECT_EQ(store_.stored().size(), 1u);
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  RawClient client(server_->port());
  // All three requests leave in one send, so the server has to find where each body ends and start
  // the next request right there.
  ASSERT_TRUE(client.send(upload(kRecord) + kAddressRequest + upload(kRecord)));
  ASSERT_TRUE(client.readAnswers(3, test::slack(test::Slack::kSteps)));
  const auto answers = client.answers();
  EXPECT_EQ(answers[0].body, "ok");
  EXPECT_EQ(answers[1].body, R"({"ip":"127.0.0.1"})");
  EXPECT_EQ(answers[2].body, "ok");
  EXPECT_EQ(store_.stored().size(), 2u);
}

TEST_F(ServerTest, TrustedProxyNamesTheCaller) {
  ServerSettings settings;
  settings.trustedProxies = TrustedProxies({parseIPAddress("127.0.0.1").value()});
  start(settings);
  RawClient client(server_->port());
  // The two requests share a connection but name different callers, so the address must be read
  // for each request. X-Forwarded-For carries another address to show that X-Real-IP is the one
  // used.
  ASSERT_TRUE(
      client.send("GET /api/ip HTTP/1.1\r\nHost: h\r\nX-Forwarded-For: 192.0.2.1\r\nX-Real-IP: "
                  "203.0.113.7\r\n\r\n" +
                  upload(kRecord, "X-Real-IP: 203.0.113.8\r\n")));
  ASSERT_TRUE(client.readAnswers(2, test::slack(test::Slack::kSteps)));
  EXPECT_EQ(client.answers()[0].body, R"({"ip":"203.0.113.7"})");
  const auto stored = store_.stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].callerAddress, "203.0.113.8");
}

struct BadRequest {
  const char* name;
  std::string request;
  int status;
};

// A record with `from` replaced by `to`.
std::string recordWith(std::string_view from, std::string_view to) {
  std::string body = kRecord;
  return body.replace(body.find(from), from.size(), to);
}

// Each entry breaks one rule of an otherwise good request. OverTheCap sends a single byte of its
// body, so 413 has to come from the declared length. PostAddress swaps the 18 characters of
// "/api/client_submit" after "POST ". SmuggledRequestInBody carries a complete request as its
// body; it must be judged as a bad record and not answered as a second request.
const BadRequest kBadRequests[] = {
    {"InvalidJSON", upload("{\"school\":"), 400},
    {"ExtraMember", upload(recordWith("}", ",\"x\":\"\"}")), 400},
    {"MissingMember", upload(recordWith(",\"c4_result\":\"221.0.0.130 (联通)\"", "")), 400},
    {"DuplicateMember", upload(recordWith("}", ",\"school\":\"x\"}")), 400},
    {"WrongType", upload(recordWith("\"192.168.1.20\"", "192")), 400},
    {"InvalidUTF8", upload(recordWith("北京", "\xe5\x8c")), 400},
    {"NotTheByteForm", upload(recordWith(",", ", ")), 400},
    {"NulInBody", upload(recordWith("北京", "\0"sv)), 400},
    {"NulInHeader", upload(kRecord, "X-A: a\0b\r\n"sv), 400},
    {"WrongContentType", upload(kRecord, "", "text/plain"), 415},
    {"OverTheCap",
     "POST /api/client_submit HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
     "Content-Length: " +
         std::to_string(kMaxRecordBody + 1) + "\r\n\r\n{",
     413},
    {"Chunked",
     "POST /api/client_submit HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
     "Transfer-Encoding: chunked\r\n\r\n" +
         [] {
           // Chunk sizes are written in hexadecimal, so a 300-byte record would get "12c". The
           // chunked body is well formed, which leaves the missing length as the only reason to
           // refuse.
           char size[16];
           std::snprintf(size, sizeof size, "%zx", kRecord.size());
           return std::string(size) + "\r\n" + kRecord + "\r\n0\r\n\r\n";
         }(),
     411},
    {"ChunkedAndLength", upload(kRecord, "Transfer-Encoding: chunked\r\n"), 400},
    {"TwoLengths", upload(kRecord, "Content-Length: 5\r\n"), 400},
    {"NoContentLength",
     "POST /api/client_submit HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n\r\n" +
         kRecord,
     411},
    {"NoHost",
     "POST /api/client_submit HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(kRecord.size()) + "\r\n\r\n" + kRecord,
     400},
    {"TwoHosts", upload(kRecord, "Host: other\r\n"), 400},
    {"HTTP10",
     "POST /api/client_submit HTTP/1.0\r\nHost: h\r\nContent-Type: application/json\r\n"
     "Content-Length: " +
         std::to_string(kRecord.size()) + "\r\n\r\n" + kRecord,
     505},
    {"AbsurdHeader", upload(kRecord, "X-Big: " + std::string(kMaxHeaderBytes, 'a') + "\r\n"), 431},
    {"NotARequest", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 400},
    {"UnknownPath", "GET /api/other HTTP/1.1\r\nHost: h\r\n\r\n", 404},
    {"GetSubmit", "GET /api/client_submit HTTP/1.1\r\nHost: h\r\n\r\n", 405},
    {"PostAddress", upload(kRecord).replace(5, 18, "/api/ip"), 405},
    {"SmuggledRequestInBody", upload("GET /api/ip HTTP/1.1\r\nHost: h\r\n\r\n"), 400},
};

// WithParamInterface and not TestWithParam, which would bring in testing::Test a second time
// beside ServerTest.
class ServerRefuses : public ServerTest, public testing::WithParamInterface<BadRequest> {};

TEST_P(ServerRefuses, StoresNothingAndKeepsServing) {
  const BadRequest& c = GetParam();
  RawClient client(server_->port());
  ASSERT_TRUE(client.connected());
  // The result is ignored, because the server may refuse and close before it has taken the whole
  // request.
  client.send(c.request);
  // Waiting for the close, not just for an answer, makes the count below final: bytes left after a
  // refused request must not produce a second answer.
  EXPECT_TRUE(client.readUntilClosed(test::slack(test::Slack::kSteps)))
      << "the server kept the connection open";
  const auto answers = client.answers();
  ASSERT_EQ(answers.size(), 1u) << client.received();
  EXPECT_EQ(answers[0].status, c.status) << answers[0].body;
  EXPECT_NE(answers[0].head.find("Content-Type: text/plain"), std::string::npos);
  EXPECT_EQ(answers[0].body.find('\n'), std::string::npos);
  EXPECT_FALSE(answers[0].body.empty());
  EXPECT_TRUE(store_.stored().empty());
  expectServing();
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerRefuses, testing::ValuesIn(kBadRequests), test::CaseName());

// A peer that sends its request a byte at a time, never finishing, loses its
// connection at the deadline, whatever it has sent.
TEST_F(ServerTest, SlowPeersAreCutAtTheDeadline) {
  // The 4 keeps the blank line, so in the second case the head is complete and only the body is
  // slow.
  const std::string headersOnly = upload(kRecord).substr(0, upload(kRecord).find("\r\n\r\n") + 4);
  struct Slow {
    const char* name;
    std::string sentAtOnce;
  };
  for (const Slow& slow : {Slow{"headers", "POST /api/client_submit HTTP/1.1\r\n"},
                           Slow{"body", headersOnly + kRecord.substr(0, 10)}}) {
    SCOPED_TRACE(slow.name);
    RawClient client(server_->port());
    const auto begun = Steady::now();
    ASSERT_TRUE(client.send(slow.sentAtOnce));
    bool cut = false;
    // Ends the loop even if the server never cuts the connection; `cut` then stays false.
    while (Steady::now() - begun < kTestTimeout + test::slack(test::Slack::kSteps)) {
      // Sends one byte about every 50 ms, far more often than the 600 ms deadline. A timeout that
      // restarted with each byte would never fire. Either a failed send or a close counts as the
      // cut.
      if (!client.send("a") || client.readUntilClosed(50ms)) {
        cut = true;
        break;
      }
    }
    EXPECT_TRUE(cut);
    EXPECT_LT(Steady::now() - begun, kTestTimeout + test::slack(test::Slack::kSteps));
    // The connection must not be cut early either.
    EXPECT_GE(Steady::now() - begun, kTestTimeout);
  }
  EXPECT_TRUE(store_.stored().empty());
  expectServing();
}

TEST_F(ServerTest, ConnectionsPastTheCapAreClosedAtOnce) {
  ServerSettings settings;
  settings.maxConnections = 2;
  start(settings);
  // Held by pointer so that the test can close this connection halfway through.
  auto first = std::make_unique<RawClient>(server_->port());
  RawClient second(server_->port());
  // Both are taken once an answer comes back over each.
  ASSERT_TRUE(first->send(kAddressRequest));
  ASSERT_TRUE(second.send(kAddressRequest));
  ASSERT_TRUE(first->readAnswers(1, test::slack(test::Slack::kSteps)));
  ASSERT_TRUE(second.readAnswers(1, test::slack(test::Slack::kSteps)));

  RawClient third(server_->port());
  third.send(kAddressRequest);
  EXPECT_TRUE(third.readUntilClosed(test::slack(test::Slack::kStep)));
  // Beyond the cap there is no status at all, only a close.
  EXPECT_TRUE(third.answers().empty());

  first.reset();
  // The freed place is taken again (the server notices the close first).
  bool served = false;
  const auto deadline = Steady::now() + test::slack(test::Slack::kSteps);
  // Tries with fresh connections, as one that comes before the server has noticed the close is
  // still over the cap and gets dropped.
  while (!served && Steady::now() < deadline) {
    RawClient again(server_->port());
    again.send(kAddressRequest);
    served = again.readAnswers(1, 200ms);
  }
  EXPECT_TRUE(served);
}

TEST_F(ServerTest, StorageThatCannotCommitIs503) {
  store_.setMode(test::FakeStore::Mode::unavailable);
  RawClient client(server_->port());
  ASSERT_TRUE(client.send(upload(kRecord)));
  ASSERT_TRUE(client.readAnswers(1, test::slack(test::Slack::kSteps)));
  EXPECT_EQ(client.answers()[0].status, 503);
  EXPECT_TRUE(store_.stored().empty());
  // The same server must recover by itself once the store works again.
  store_.setMode(test::FakeStore::Mode::store);
  expectServing();
}

TEST_F(ServerTest, AnswersOnlyOnceTheStoreHasCommitted) {
  store_.setMode(test::FakeStore::Mode::hold);
  RawClient client(server_->port());
  ASSERT_TRUE(client.send(upload(kRecord)));
  // Without this wait, the silence checked next could merely mean that the upload had not reached
  // the store.
  ASSERT_TRUE(store_.waitForHeld(1, test::slack(test::Slack::kSteps)));
  // Longer than every deadline of the server: a held upload is not cut.
  EXPECT_FALSE(client.readUntilClosed(kTestTimeout + 200ms));
  EXPECT_TRUE(client.received().empty());
  store_.release();
  ASSERT_TRUE(client.readAnswers(1, test::slack(test::Slack::kSteps)));
  EXPECT_EQ(client.answers()[0].status, 200);
}

TEST_F(ServerTest, StopFinishesTheRequestUnderWayAndClosesIdleOnes) {
  store_.setMode(test::FakeStore::Mode::hold);
  // Gets its answer first, so it is a kept-alive connection with no request under way when the
  // stop begins.
  RawClient idle(server_->port());
  ASSERT_TRUE(idle.send(kAddressRequest));
  ASSERT_TRUE(idle.readAnswers(1, test::slack(test::Slack::kSteps)));
  RawClient busy(server_->port());
  ASSERT_TRUE(busy.send(upload(kRecord)));
  ASSERT_TRUE(store_.waitForHeld(1, test::slack(test::Slack::kSteps)));

  // stop() has to run on another thread, since this one must release the held upload. If an
  // assertion below ends the test early, the destructor of `stopped` still waits for stop() to
  // return.
  auto stopped = std::async(std::launch::async, [&] { server_->stop(); });
  EXPECT_TRUE(idle.readUntilClosed(test::slack(test::Slack::kStep)));
  store_.release();
  ASSERT_TRUE(busy.readAnswers(1, test::slack(test::Slack::kSteps)));
  EXPECT_EQ(busy.answers()[0].status, 200);
  // Tells the client that the connection will not be reused, although the request did not ask for
  // that.
  EXPECT_NE(busy.answers()[0].head.find("Connection: close"), std::string::npos);
  EXPECT_EQ(stopped.wait_for(test::slack(test::Slack::kSteps)), std::future_status::ready);
  // The port no longer accepts connections once stop() has returned.
  RawClient late(server_->port());
  EXPECT_FALSE(late.connected());
}

// The bodies held share one budget: a request whose declared body does not
// fit is refused with 503 and Retry-After before its body is read, and the
// budget comes back once the body held has been stored.
TEST(ServerBodyBudget, RequestPastTheBudgetIs503UntilTheHeldBodyIsStored) {
  test::FakeStore store;
  store.setMode(test::FakeStore::Mode::hold);
  // Leaves the timeouts at their defaults. Under the fixture's 600 ms, the unfinished upload could
  // be cut while the test is still looking for the refused one.
  ServerSettings settings;
  settings.listen = parseListenAddress("127.0.0.1:0").listen.value();
  settings.threads = 2;
  // For a record of 400 bytes this is 600: the first takes 400, and the 200 left do not fit a
  // second.
  settings.maxBodyBytesInFlight = kRecord.size() * 3 / 2;  // one record, not two
  auto started = Server::start(settings, store);
  ASSERT_TRUE(started.server) << started.error;
  const std::uint16_t port = started.server->port();
  const auto wait = test::slack(test::Slack::kSteps);

  // Two uploads, each short of its body's last bytes: the one whose head is
  // read second is refused, the other waits for the rest of its body.
  const std::string request = upload(kRecord);
  const std::size_t cut = request.size() - 10;
  RawClient a(port);
  RawClient b(port);
  ASSERT_TRUE(a.send(request.substr(0, cut)));
  ASSERT_TRUE(b.send(request.substr(0, cut)));
  RawClient* refused = nullptr;
  // Either upload may be read first, so both are polled in short turns until one has an answer.
  for (const auto deadline = Steady::now() + wait; !refused && Steady::now() < deadline;) {
    for (RawClient* client : {&a, &b}) {
      if (client->readAnswers(1, 20ms))
        refused = client;
    }
  }
  ASSERT_NE(refused, nullptr) << "neither was refused";
  RawClient& reading = refused == &a ? b : a;
  const auto answer = refused->answers()[0];
  EXPECT_EQ(answer.status, 503);
  // The leading CRLF makes the match start at the beginning of a header line.
  EXPECT_NE(answer.head.find("\r\nRetry-After: " + std::to_string(kBodyBudgetRetryAfter.count())),
            std::string::npos)
      << answer.head;
  EXPECT_FALSE(answer.body.empty());
  EXPECT_EQ(answer.body.find('\n'), std::string::npos);
  EXPECT_TRUE(refused->readUntilClosed(wait));
  // The accepted upload must not have been answered yet, as its last 10 bytes are still to come.
  EXPECT_TRUE(reading.received().empty());

  // The rest of the body: the upload goes to the store, which holds it, and
  // its body's share stays taken until the store answers.
  ASSERT_TRUE(reading.send(request.substr(cut)));
  // Non-fatal checks from here to release(): an early return would destroy the server while the
  // store still holds an upload.
  EXPECT_TRUE(store.waitForHeld(1, wait));
  RawClient late(port);
  EXPECT_TRUE(late.send(upload(kRecord)));
  EXPECT_TRUE(late.readAnswers(1, wait));
  // Avoids indexing an empty list if no answer came; 0 then fails the comparison.
  EXPECT_EQ(late.answers().empty() ? 0 : late.answers()[0].status, 503);
  store.release();
  ASSERT_TRUE(reading.readAnswers(1, wait));
  EXPECT_EQ(reading.answers()[0].status, 200);

  // Given back: the next upload is taken, on the kept connection and on a
  // new one.
  store.setMode(test::FakeStore::Mode::store);
  ASSERT_TRUE(reading.send(request));
  // The first answer on this connection is still counted, so the new one makes 2.
  ASSERT_TRUE(reading.readAnswers(2, wait));
  EXPECT_EQ(reading.answers()[1].status, 200);
  RawClient again(port);
  ASSERT_TRUE(again.send(request));
  ASSERT_TRUE(again.readAnswers(1, wait));
  EXPECT_EQ(again.answers()[0].status, 200);
  // Two uploads from the kept connection and one from `again`; the two refused ones left nothing
  // behind.
  EXPECT_EQ(store.stored().size(), 3u);
}

TEST(ServerOnUnixSocket, TakesTheCallerFromTheProxy) {
  // Declared first and therefore destroyed last, after the server that has its socket in this
  // directory.
  test::TempDir dir;
  test::FakeStore store;
  ServerSettings settings;
  settings.listen = parseListenAddress("unix:" + (dir / "http.sock").string()).listen.value();
  auto started = Server::start(settings, store);
  ASSERT_TRUE(started.server) << started.error;

  // No trusted proxy is configured, yet X-Real-IP counts: a Unix socket peer has no IP address of
  // its own to use.
  RawClient named((dir / "http.sock").string());
  ASSERT_TRUE(named.send(upload(kRecord, "X-Real-IP: 203.0.113.9\r\n")));
  ASSERT_TRUE(named.readAnswers(1, test::slack(test::Slack::kSteps)));
  EXPECT_EQ(named.answers()[0].status, 200);
  ASSERT_EQ(store.stored().size(), 1u);
  EXPECT_EQ(store.stored()[0].callerAddress, "203.0.113.9");

  RawClient unnamed((dir / "http.sock").string());
  ASSERT_TRUE(unnamed.send(kAddressRequest));
  ASSERT_TRUE(unnamed.readAnswers(1, test::slack(test::Slack::kSteps)));
  // With neither a peer address nor the header there is no caller to name, so the request is
  // refused.
  EXPECT_EQ(unnamed.answers()[0].status, 400);

  started.server->stop();
  // Stopping also removes the socket file, checked here while the directory still exists.
  EXPECT_FALSE(std::filesystem::exists(dir / "http.sock"));
}

}  // namespace
}  // namespace netcheck::collector
