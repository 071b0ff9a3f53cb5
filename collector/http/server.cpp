// The only file that includes Beast: keep it so (see CMakeLists.txt).
#include "collector/http/server.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "collector/admin/app.hpp"
#include "collector/intake/public_address.hpp"
#include "collector/intake/record_check.hpp"

namespace netcheck::collector {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;
using ErrorCode = beast::error_code;

constexpr std::string_view kIPPath = "/api/ip";
constexpr std::string_view kSubmitPath = "/api/client_submit";
// Everything under it is the console's.
constexpr std::string_view kConsolePath = "/admin";

bool isConsolePath(std::string_view path) {
  return path.starts_with(kConsolePath) &&
         (path.size() == kConsolePath.size() || path[kConsolePath.size()] == '/');
}

// After a refusal the server stops sending and reads (and drops) what the
// peer still sends for a moment before closing, so that the peer reads the
// answer rather than a reset.
constexpr std::chrono::milliseconds kLingerTimeout{1000};
constexpr std::size_t kLingerBytes = std::size_t{1} << 20;
// How often stop() looks whether every connection has ended.
constexpr std::chrono::milliseconds kStopPoll{10};
// After a failed accept (out of descriptors, say), the next one waits this
// long rather than spinning.
constexpr std::chrono::milliseconds kAcceptRetry{100};

void logLine(const std::string& line) {
  const std::string text = "netcheck-collector: " + line + "\n";
  // One write per line keeps lines of several threads apart.
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text.data(), text.size());
}

// The threads that answer console requests, whose store calls block, off
// the connections' threads: a few of them and a bounded queue.
class WorkerPool {
 public:
  WorkerPool(unsigned threads, std::size_t queueMax) : queueMax_(queueMax) {
    for (unsigned i = 0; i < threads; ++i)
      threads_.emplace_back([this] { run(); });
  }
  ~WorkerPool() { stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when the queue is full or the pool has stopped.
  bool tryPost(std::function<void()> job) {
    const std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= queueMax_)
      return false;
    queue_.push_back(std::move(job));
    wake_.notify_one();
    return true;
  }

  // Lets the jobs under way end, drops the queued ones, joins the threads.
  void stop() {
    std::deque<std::function<void()>> dropped;
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
      dropped.swap(queue_);
      wake_.notify_all();
    }
    dropped.clear();
    for (auto& thread : threads_)
      thread.join();
    threads_.clear();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_)
          return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
    }
  }

  const std::size_t queueMax_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// A worker's wait for one write of an export on the connection's thread:
// the export makes its next piece only once the last has gone out (or the
// connection has failed), so it never runs ahead of its reader.
class WriteGate {
 public:
  // Called on the connection's thread when the write has ended.
  void finish(bool ok) {
    const std::lock_guard lock(mutex_);
    done_ = true;
    ok_ = ok;
    wake_.notify_all();
  }

  // Whether the write succeeded; false too once `abandoned` is set (the
  // server stopped its threads, so the write will never end).
  bool wait(const std::atomic<bool>& abandoned) {
    std::unique_lock lock(mutex_);
    while (!done_) {
      if (abandoned.load())
        return false;
      wake_.wait_for(lock, std::chrono::milliseconds(10));
    }
    done_ = false;
    return ok_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  bool ok_ = false;
};

class Session;

// What the connections and the store's completions share with the server.
struct Shared {
  Shared(const ServerSettings& s, Store& st)
      : settings(s), store(st), console(st, s.exitListFiles) {}

  const ServerSettings settings;
  Store& store;
  Console console;
  // Runs the console's requests; set once the server has started it.
  WorkerPool* workers = nullptr;
  // Set when the connections' threads have ended: a worker waiting for a
  // write gives up.
  std::atomic<bool> abandoned{false};
  std::atomic<std::size_t> live{0};
  std::atomic<bool> stopping{false};
  // The bytes of upload bodies held (settings.maxBodyBytesInFlight at most).
  std::atomic<std::size_t> bodyBytes{0};

  // The connections, to close the idle ones on stop().
  std::mutex sessionsMutex;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;

  // Uploads the store holds: the server ends only after each has come back.
  std::mutex pendingMutex;
  std::condition_variable pendingDone;
  std::size_t pending = 0;
};

// One connection: requests read one after another (pipelined ones from the
// buffer), each answered before the next is read. Every read and write has
// a deadline; a connection that misses one is closed without an answer.
class Session : public std::enable_shared_from_this<Session> {
 public:
  virtual ~Session() {
    {
      const std::lock_guard lock(shared_->sessionsMutex);
      shared_->sessions.erase(this);
    }
    releaseBody();
    shared_->live.fetch_sub(1);
  }

  void start() {
    {
      const std::lock_guard lock(shared_->sessionsMutex);
      shared_->sessions.emplace(this, weak_from_this());
    }
    asio::dispatch(executor(), [self = shared_from_this()] { self->readHeader(); });
  }

  // On stop(): a connection waiting for its next request is closed now.
  void closeIfIdle() {
    if (idle_ && buffer_.size() == 0)
      cancel();
  }

  virtual asio::any_io_executor executor() = 0;

 protected:
  Session(std::shared_ptr<Shared> shared, std::optional<IPAddress> peer)
      : shared_(std::move(shared)), peer_(std::move(peer)) {}

  // The stream's parts, for the stream type of the connection.
  virtual void expiresAfter(std::chrono::milliseconds timeout) = 0;
  virtual void asyncReadHeader(std::function<void(ErrorCode)> handler) = 0;
  virtual void asyncReadBody(std::function<void(ErrorCode)> handler) = 0;
  virtual void asyncWrite(std::function<void(ErrorCode)> handler) = 0;
  // A streamed answer: its head (streamHead_, chunked), then its chunks.
  virtual void asyncWriteStreamHead(std::function<void(ErrorCode)> handler) = 0;
  virtual void asyncWriteChunk(std::string_view piece, std::function<void(ErrorCode)> handler) = 0;
  virtual void asyncWriteLastChunk(std::function<void(ErrorCode)> handler) = 0;
  virtual void asyncDrain(std::function<void(ErrorCode, std::size_t)> handler) = 0;
  virtual void shutdownSend() = 0;
  virtual void cancel() = 0;
  virtual void close() = 0;

  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
  http::response<http::empty_body> streamHead_;
  std::vector<char> drain_;

 private:
  void readHeader() {
    releaseBody();
    if (shared_->stopping.load()) {
      close();
      return;
    }
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    parser_->body_limit(kMaxRecordBody);
    expiresAfter(first_ ? shared_->settings.timeouts.header : shared_->settings.timeouts.keepAlive);
    idle_ = !first_;
    asyncReadHeader([self = shared_from_this()](ErrorCode ec) { self->onHeader(ec); });
  }

  void onHeader(ErrorCode ec) {
    idle_ = false;
    if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted ||
        ec == asio::error::connection_reset) {
      close();
      return;
    }
    if (ec == beast::error::timeout) {
      if (first_ || buffer_.size() > 0)
        logLine("closed " + peerText() + ": no complete request headers in time");
      close();
      return;
    }
    first_ = false;
    if (ec == http::error::body_limit) {
      refuse(http::status::payload_too_large, "the record is larger than the server takes");
      return;
    }
    if (ec == http::error::header_limit) {
      refuse(http::status::request_header_fields_too_large, "the request headers are too large");
      return;
    }
    if (ec) {
      refuse(http::status::bad_request, "malformed request");
      return;
    }
    const auto& request = parser_->get();
    if (request.version() != 11) {
      refuse(http::status::http_version_not_supported, "only HTTP/1.1 is served");
      return;
    }
    if (request.count(http::field::host) != 1 || request[http::field::host].empty()) {
      refuse(http::status::bad_request, "a request needs one Host header");
      return;
    }
    const std::string_view target = request.target();
    const std::string_view path = target.substr(0, target.find('?'));
    const bool console = isConsolePath(path);
    if (target != kIPPath && target != kSubmitPath && !console) {
      refuse(http::status::not_found, "no such path");
      return;
    }
    std::vector<std::string_view> realIP;
    const auto [from, to] = request.equal_range(kRealIPHeader);
    for (auto field = from; field != to; ++field)
      realIP.push_back(field->value());
    const CallerAddress caller = callerAddress(peer_, realIP, shared_->settings.trustedProxies);
    if (!caller.error.empty()) {
      refuse(http::status::bad_request, caller.error);
      return;
    }
    caller_ = caller.address;

    if (console) {
      onConsoleHeader();
      return;
    }
    if (target == kIPPath) {
      if (request.method() != http::verb::get) {
        refuse(http::status::method_not_allowed, "use GET");
        return;
      }
      if (!parser_->is_done()) {
        refuse(http::status::bad_request, "this request takes no body");
        return;
      }
      answer(http::status::ok, publicAddressAnswer(caller_), "application/json");
      return;
    }
    if (request.method() != http::verb::post) {
      refuse(http::status::method_not_allowed, "use POST");
      return;
    }
    if (parser_->chunked() || !parser_->content_length()) {
      refuse(http::status::length_required, "send the record with a Content-Length, not chunked");
      return;
    }
    if (*parser_->content_length() > kMaxRecordBody) {
      refuse(http::status::payload_too_large, "the record is larger than the server takes");
      return;
    }
    if (!isJSONContentType(request[http::field::content_type])) {
      refuse(http::status::unsupported_media_type, "the record must be sent as application/json");
      return;
    }
    if (!reserveBody(static_cast<std::size_t>(*parser_->content_length()))) {
      refuse(http::status::service_unavailable,
             "the server holds as many records as it takes at once; try again shortly",
             kBodyBudgetRetryAfter);
      return;
    }
    expiresAfter(shared_->settings.timeouts.body);
    asyncReadBody([self = shared_from_this()](ErrorCode readError) { self->onBody(readError); });
  }

  void onBody(ErrorCode ec) {
    if (ec == beast::error::timeout) {
      logLine("closed " + peerText() + ": the record did not arrive in time");
      close();
      return;
    }
    if (ec) {
      if (ec != http::error::end_of_stream && ec != asio::error::operation_aborted &&
          ec != asio::error::connection_reset && ec != http::error::partial_message)
        refuse(http::status::bad_request, "malformed request");
      else
        close();
      return;
    }
    auto& request = parser_->get();
    RecordCheck check = checkRecord(request.body(), request[http::field::content_type]);
    if (check.refusal != Refusal::none) {
      refuse(static_cast<http::status>(check.refusal), check.reason);
      return;
    }
    Upload upload;
    // Moved, not copied: the body's reservation stands for one copy.
    upload.body = std::move(request.body());
    upload.record = std::move(check.record);
    upload.receivedAt = Clock::now();
    upload.callerAddress = caller_;
    upload.host = std::string(request[http::field::host]);
    {
      const std::lock_guard lock(shared_->pendingMutex);
      ++shared_->pending;
    }
    // Nothing is read or written until the store has answered; the answer
    // comes on a store thread and goes back to the connection's executor.
    expiresAfter(std::chrono::milliseconds::max());
    shared_->store.submit(std::move(upload), [self = shared_from_this()](PutStatus status) {
      auto shared = self->shared_;
      asio::post(self->executor(), [self, status] { self->onStored(status); });
      const std::lock_guard lock(shared->pendingMutex);
      --shared->pending;
      shared->pendingDone.notify_all();
    });
  }

  // A console request: a form's body read (small, and a form only), then
  // the request handed to a worker.
  void onConsoleHeader() {
    const auto& request = parser_->get();
    if (request.method() != http::verb::post) {
      if (!parser_->is_done()) {
        answerConsole(consoleRefusal(400, "this request takes no body"));
        return;
      }
      dispatchConsole();
      return;
    }
    if (parser_->chunked() || !parser_->content_length()) {
      answerConsole(consoleRefusal(411, "send the form with a Content-Length, not chunked"));
      return;
    }
    if (*parser_->content_length() > kMaxFormBodyBytes) {
      answerConsole(consoleRefusal(413, "the form is larger than the server takes"));
      return;
    }
    if (!isFormContentType(request[http::field::content_type])) {
      answerConsole(consoleRefusal(415, "forms are sent as application/x-www-form-urlencoded"));
      return;
    }
    expiresAfter(shared_->settings.timeouts.body);
    asyncReadBody([self = shared_from_this()](ErrorCode ec) {
      if (ec == beast::error::timeout) {
        logLine("closed " + self->peerText() + ": the form did not arrive in time");
        self->close();
      } else if (ec) {
        self->close();
      } else {
        self->dispatchConsole();
      }
    });
  }

  void dispatchConsole() {
    auto& request = parser_->get();
    ConsoleRequest console;
    console.method = std::string(request.method_string());
    console.target = std::string(request.target());
    const auto [from, to] = request.equal_range(http::field::cookie);
    for (auto cookie = from; cookie != to; ++cookie) {
      if (!console.cookies.empty())
        console.cookies += "; ";
      console.cookies += cookie->value();
    }
    console.contentType = std::string(request[http::field::content_type]);
    console.body = std::move(request.body());
    console.caller = caller_;
    // Nothing is read or written until the worker has answered; the answer
    // comes back to the connection's executor.
    expiresAfter(std::chrono::milliseconds::max());
    const bool queued =
        shared_->workers &&
        shared_->workers->tryPost([self = shared_from_this(), console = std::move(console)] {
          self->runConsole(console);
        });
    if (!queued) {
      ConsoleResponse busy = consoleRefusal(503, "the console is busy; try again shortly");
      busy.headers.emplace_back("Retry-After", std::to_string(kConsoleBusyRetryAfter.count()));
      answerConsole(std::move(busy));
    }
  }

  // On a worker.
  void runConsole(const ConsoleRequest& request) {
    ConsoleResponse response = shared_->console.handle(request);
    if (!response.stream) {
      asio::post(executor(), [self = shared_from_this(), response = std::move(response)]() mutable {
        self->answerConsole(std::move(response));
      });
      return;
    }
    // Streamed: each piece is written out before the next is made.
    auto gate = std::make_shared<WriteGate>();
    const auto stream = std::move(response.stream);
    asio::post(executor(), [self = shared_from_this(), response = std::move(response), gate] {
      self->writeStreamHead(response, gate);
    });
    if (!gate->wait(shared_->abandoned))
      return;
    const bool complete = stream([&](std::string_view piece) {
      asio::post(executor(), [self = shared_from_this(), piece, gate] {
        self->expiresAfter(self->shared_->settings.timeouts.write);
        self->asyncWriteChunk(piece, [gate](ErrorCode ec) { gate->finish(!ec); });
      });
      return gate->wait(shared_->abandoned);
    });
    asio::post(executor(), [self = shared_from_this(), complete] { self->endStream(complete); });
  }

  void writeStreamHead(const ConsoleResponse& response, const std::shared_ptr<WriteGate>& gate) {
    streamHead_ = {};
    streamHead_.version(11);
    streamHead_.result(static_cast<http::status>(response.status));
    for (const auto& [name, value] : response.headers)
      streamHead_.insert(name, value);
    streamHead_.keep_alive(keepAliveAfterConsole());
    streamHead_.chunked(true);
    expiresAfter(shared_->settings.timeouts.write);
    asyncWriteStreamHead([gate](ErrorCode ec) { gate->finish(!ec); });
  }

  // The last chunk when the export is whole; else the connection is cut,
  // so that the reader cannot take a part for the whole.
  void endStream(bool complete) {
    if (!complete) {
      close();
      return;
    }
    expiresAfter(shared_->settings.timeouts.write);
    asyncWriteLastChunk([self = shared_from_this()](ErrorCode ec) {
      if (ec)
        self->close();
      else if (self->streamHead_.keep_alive())
        self->readHeader();
      else
        self->linger();
    });
  }

  bool keepAliveAfterConsole() const {
    return parser_ && parser_->is_done() && parser_->get().keep_alive() &&
           !shared_->stopping.load();
  }

  // Whether the request under way (its head read) is the console's.
  bool underConsole() const {
    if (!parser_ || !parser_->is_header_done())
      return false;
    const std::string_view target = parser_->get().target();
    return isConsolePath(target.substr(0, target.find('?')));
  }

  void answerConsole(ConsoleResponse response, bool keep = true) {
    if (!response.refusal.empty())
      logLine("refused " + std::to_string(response.status) + " to " + peerText() + ": " +
              response.refusal);
    const bool keepAlive = keep && keepAliveAfterConsole();
    response_ = {};
    response_.version(11);
    response_.result(static_cast<http::status>(response.status));
    for (const auto& [name, value] : response.headers)
      response_.insert(name, value);
    response_.body() = std::move(response.body);
    response_.keep_alive(keepAlive);
    response_.prepare_payload();
    expiresAfter(shared_->settings.timeouts.write);
    asyncWrite([self = shared_from_this(), keepAlive](ErrorCode ec) {
      if (ec)
        self->close();
      else if (keepAlive)
        self->readHeader();
      else
        self->linger();
    });
  }

  void onStored(PutStatus status) {
    releaseBody();
    if (status == PutStatus::stored) {
      answer(http::status::ok, "ok", "text/plain; charset=utf-8");
      return;
    }
    refuse(http::status::service_unavailable, "the server cannot store records now");
  }

  // Answers and, unless the request allows and the server is not stopping,
  // closes the connection after. A Retry-After header goes with a nonzero
  // `retryAfter`.
  void answer(http::status status, std::string body, std::string_view type, bool keep = true,
              std::chrono::seconds retryAfter = std::chrono::seconds::zero()) {
    const bool keepAlive = keep && parser_ && parser_->is_done() && parser_->get().keep_alive() &&
                           !shared_->stopping.load();
    response_ = {};
    response_.version(11);
    response_.result(status);
    response_.set(http::field::content_type, type);
    if (retryAfter > std::chrono::seconds::zero())
      response_.set(http::field::retry_after, std::to_string(retryAfter.count()));
    response_.body() = std::move(body);
    response_.keep_alive(keepAlive);
    response_.prepare_payload();
    expiresAfter(shared_->settings.timeouts.write);
    asyncWrite([self = shared_from_this(), keepAlive](ErrorCode ec) {
      if (ec) {
        self->close();
      } else if (keepAlive) {
        self->readHeader();
      } else {
        self->linger();
      }
    });
  }

  void refuse(http::status status, const std::string& reason,
              std::chrono::seconds retryAfter = std::chrono::seconds::zero()) {
    logLine("refused " + std::to_string(static_cast<unsigned>(status)) + " to " + peerText() +
            ": " + reason);
    // A body read and refused is dropped now, not when the connection ends.
    if (parser_)
      std::string().swap(parser_->get().body());
    releaseBody();
    if (underConsole()) {
      // With the console's headers, as all its answers.
      ConsoleResponse response = consoleRefusal(static_cast<int>(status), reason);
      response.refusal.clear();  // logged above
      if (retryAfter > std::chrono::seconds::zero())
        response.headers.emplace_back("Retry-After", std::to_string(retryAfter.count()));
      answerConsole(std::move(response), false);
      return;
    }
    answer(status, reason, "text/plain; charset=utf-8", false, retryAfter);
  }

  // Takes the declared length of this request's body from the budget shared
  // by every connection; false when the bodies held leave no room for it.
  bool reserveBody(std::size_t bytes) {
    const std::size_t budget = shared_->settings.maxBodyBytesInFlight;
    std::size_t held = shared_->bodyBytes.load();
    do {
      if (bytes > budget - held)
        return false;
    } while (!shared_->bodyBytes.compare_exchange_weak(held, held + bytes));
    reserved_ = bytes;
    return true;
  }

  // Gives this request's reservation back, once its body is stored, dropped
  // or refused.
  void releaseBody() {
    if (reserved_ == 0)
      return;
    shared_->bodyBytes.fetch_sub(reserved_);
    reserved_ = 0;
  }

  void linger() {
    shutdownSend();
    expiresAfter(kLingerTimeout);
    drain_.resize(64 << 10);
    drainSome();
  }

  void drainSome() {
    asyncDrain([self = shared_from_this()](ErrorCode ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ >= kLingerBytes)
        self->close();
      else
        self->drainSome();
    });
  }

  std::string peerText() const {
    if (!caller_.empty())
      return caller_;
    return peer_ ? formatIPAddress(*peer_) : "the Unix socket";
  }

  std::shared_ptr<Shared> shared_;
  std::optional<IPAddress> peer_;
  std::string caller_;
  bool first_ = true;
  bool idle_ = false;
  std::size_t drained_ = 0;
  std::size_t reserved_ = 0;  // of Shared::bodyBytes, for the request under way
};

template <class Protocol>
class StreamSession final : public Session {
 public:
  using Stream = beast::basic_stream<Protocol>;

  StreamSession(typename Protocol::socket socket, std::shared_ptr<Shared> shared,
                std::optional<IPAddress> peer)
      : Session(std::move(shared), std::move(peer)), stream_(std::move(socket)) {}

  asio::any_io_executor executor() override { return stream_.get_executor(); }

 private:
  void expiresAfter(std::chrono::milliseconds timeout) override {
    if (timeout == std::chrono::milliseconds::max())
      stream_.expires_never();
    else
      stream_.expires_after(timeout);
  }
  void asyncReadHeader(std::function<void(ErrorCode)> handler) override {
    http::async_read_header(stream_, buffer_, *parser_,
                            [h = std::move(handler)](ErrorCode ec, std::size_t) { h(ec); });
  }
  void asyncReadBody(std::function<void(ErrorCode)> handler) override {
    http::async_read(stream_, buffer_, *parser_,
                     [h = std::move(handler)](ErrorCode ec, std::size_t) { h(ec); });
  }
  void asyncWrite(std::function<void(ErrorCode)> handler) override {
    http::async_write(stream_, response_,
                      [h = std::move(handler)](ErrorCode ec, std::size_t) { h(ec); });
  }
  void asyncWriteStreamHead(std::function<void(ErrorCode)> handler) override {
    serializer_.emplace(streamHead_);
    http::async_write_header(stream_, *serializer_,
                             [h = std::move(handler)](ErrorCode ec, std::size_t) { h(ec); });
  }
  void asyncWriteChunk(std::string_view piece, std::function<void(ErrorCode)> handler) override {
    chunk_.emplace(http::make_chunk(asio::const_buffer(piece.data(), piece.size())));
    asio::async_write(stream_, *chunk_,
                      [h = std::move(handler)](ErrorCode ec, std::size_t) { h(ec); });
  }
  void asyncWriteLastChunk(std::function<void(ErrorCode)> handler) override {
    lastChunk_.emplace(http::make_chunk_last());
    asio::async_write(stream_, *lastChunk_,
                      [h = std::move(handler)](ErrorCode ec, std::size_t) { h(ec); });
  }
  void asyncDrain(std::function<void(ErrorCode, std::size_t)> handler) override {
    stream_.async_read_some(asio::buffer(drain_), std::move(handler));
  }
  void shutdownSend() override {
    ErrorCode ignored;
    stream_.socket().shutdown(Protocol::socket::shutdown_send, ignored);
  }
  void cancel() override { stream_.cancel(); }
  void close() override {
    ErrorCode ignored;
    stream_.socket().close(ignored);
  }

  Stream stream_;
  std::optional<http::response_serializer<http::empty_body>> serializer_;
  std::optional<http::chunk_body<asio::const_buffer>> chunk_;
  std::optional<http::chunk_last<http::chunk_crlf>> lastChunk_;
};

std::optional<IPAddress> peerAddress(const tcp::socket& socket) {
  ErrorCode ec;
  const auto endpoint = socket.remote_endpoint(ec);
  if (ec)
    return std::nullopt;
  return addressFromSockaddr(endpoint.data());
}

std::optional<IPAddress> peerAddress(const local::socket&) {
  return std::nullopt;
}

// Takes connections until closed; past the connection cap a new one is
// closed as soon as it is taken.
template <class Protocol>
class Listener : public std::enable_shared_from_this<Listener<Protocol>> {
 public:
  Listener(asio::io_context& context, typename Protocol::acceptor acceptor,
           std::shared_ptr<Shared> shared)
      : context_(context),
        acceptor_(std::move(acceptor)),
        retry_(acceptor_.get_executor()),
        shared_(std::move(shared)) {}

  void run() {
    acceptor_.async_accept(
        asio::make_strand(context_),
        [self = this->shared_from_this()](ErrorCode ec, typename Protocol::socket socket) {
          self->onAccept(ec, std::move(socket));
        });
  }

  void close() {
    asio::post(acceptor_.get_executor(), [self = this->shared_from_this()] {
      ErrorCode ignored;
      self->acceptor_.close(ignored);
      self->retry_.cancel();
    });
  }

 private:
  void onAccept(ErrorCode ec, typename Protocol::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open())
      return;
    if (ec) {
      logLine("accept failed: " + ec.message());
      retry_.expires_after(kAcceptRetry);
      retry_.async_wait([self = this->shared_from_this()](ErrorCode waitError) {
        if (!waitError)
          self->run();
      });
      return;
    }
    if (shared_->live.fetch_add(1) >= shared_->settings.maxConnections) {
      shared_->live.fetch_sub(1);
      logLine("closed a connection at once: " + std::to_string(shared_->settings.maxConnections) +
              " connections are open (max_connections)");
      ErrorCode ignored;
      socket.close(ignored);
    } else {
      auto peer = peerAddress(socket);
      std::make_shared<StreamSession<Protocol>>(std::move(socket), shared_, std::move(peer))
          ->start();
    }
    run();
  }

  asio::io_context& context_;
  typename Protocol::acceptor acceptor_;
  asio::steady_timer retry_;
  std::shared_ptr<Shared> shared_;
};

template <class Protocol>
std::optional<typename Protocol::acceptor> openAcceptor(asio::io_context& context,
                                                        const typename Protocol::endpoint& endpoint,
                                                        std::string& error) {
  // On a strand of its own: stop() closes it from another thread.
  typename Protocol::acceptor acceptor(asio::make_strand(context));
  ErrorCode ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec && std::is_same_v<Protocol, tcp>)
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec)
    acceptor.bind(endpoint, ec);
  if (!ec)
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = ec.message();
    return std::nullopt;
  }
  return acceptor;
}

}  // namespace

struct Server::Impl {
  asio::io_context context;
  // Keeps the threads running while a connection waits for the store and
  // has no operation under way (after stop() has closed the listener, say).
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::shared_ptr<Shared> shared;
  std::unique_ptr<WorkerPool> workers;
  std::shared_ptr<Listener<tcp>> tcpListener;
  std::shared_ptr<Listener<local>> unixListener;
  std::vector<std::thread> threads;
  std::uint16_t port = 0;
  bool stopped = false;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  stop();
}

std::uint16_t Server::port() const {
  return impl_->port;
}

Server::Started Server::start(const ServerSettings& settings, Store& store) {
  auto impl = std::make_unique<Impl>();
  impl->shared = std::make_shared<Shared>(settings, store);
  impl->workers = std::make_unique<WorkerPool>(kConsoleWorkers, kMaxQueuedConsoleRequests);
  impl->shared->workers = impl->workers.get();
  std::string error;
  const std::string where = formatListenAddress(settings.listen);
  if (!settings.listen.unixPath.empty()) {
    // A socket left behind by an earlier run is replaced; any other file
    // is left alone (bind then fails).
    struct stat info {};
    if (::lstat(settings.listen.unixPath.c_str(), &info) == 0 && S_ISSOCK(info.st_mode))
      ::unlink(settings.listen.unixPath.c_str());
    auto acceptor =
        openAcceptor<local>(impl->context, local::endpoint(settings.listen.unixPath), error);
    if (!acceptor)
      return {nullptr, "cannot listen on " + where + ": " + error};
    impl->unixListener =
        std::make_shared<Listener<local>>(impl->context, std::move(*acceptor), impl->shared);
    impl->unixListener->run();
  } else {
    tcp::endpoint endpoint;
    if (settings.listen.address.size == 4) {
      asio::ip::address_v4::bytes_type bytes{};
      std::copy_n(settings.listen.address.bytes.begin(), 4, bytes.begin());
      endpoint = tcp::endpoint(asio::ip::address_v4(bytes), settings.listen.port);
    } else {
      asio::ip::address_v6::bytes_type bytes{};
      std::copy_n(settings.listen.address.bytes.begin(), 16, bytes.begin());
      endpoint = tcp::endpoint(asio::ip::address_v6(bytes), settings.listen.port);
    }
    auto acceptor = openAcceptor<tcp>(impl->context, endpoint, error);
    if (!acceptor)
      return {nullptr, "cannot listen on " + where + ": " + error};
    impl->port = acceptor->local_endpoint().port();
    impl->tcpListener =
        std::make_shared<Listener<tcp>>(impl->context, std::move(*acceptor), impl->shared);
    impl->tcpListener->run();
  }
  unsigned threads = settings.threads;
  if (threads == 0)
    threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxServerThreads);
  for (unsigned i = 0; i < threads; ++i)
    impl->threads.emplace_back([context = &impl->context] { context->run(); });
  return {std::unique_ptr<Server>(new Server(std::move(impl))), {}};
}

void Server::stop() {
  Impl& impl = *impl_;
  if (impl.stopped)
    return;
  impl.stopped = true;
  impl.shared->stopping.store(true);
  if (impl.tcpListener)
    impl.tcpListener->close();
  if (impl.unixListener)
    impl.unixListener->close();
  std::vector<std::shared_ptr<Session>> sessions;
  {
    const std::lock_guard lock(impl.shared->sessionsMutex);
    for (const auto& [session, weak] : impl.shared->sessions) {
      if (auto alive = weak.lock())
        sessions.push_back(std::move(alive));
    }
  }
  // Outside the lock: the last reference may go here, and a connection's
  // end takes the lock.
  for (auto& session : sessions)
    asio::post(session->executor(), [session] { session->closeIfIdle(); });
  sessions.clear();
  const auto deadline =
      std::chrono::steady_clock::now() + impl.shared->settings.timeouts.shutdownGrace;
  while (impl.shared->live.load() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(kStopPoll);
  impl.context.stop();
  for (auto& thread : impl.threads)
    thread.join();
  // A worker waiting for a write that will never end gives up; the
  // console's requests under way end (their store calls are bounded).
  impl.shared->abandoned.store(true);
  impl.workers->stop();
  // The store calls back into connections it still holds; they must find
  // the context in place.
  std::unique_lock lock(impl.shared->pendingMutex);
  impl.shared->pendingDone.wait(lock, [&] { return impl.shared->pending == 0; });
  if (!impl.shared->settings.listen.unixPath.empty())
    ::unlink(impl.shared->settings.listen.unixPath.c_str());
}

}  // namespace netcheck::collector
