#include "agent/server/http_session.hpp"

#include <curl/curl.h>
#include <netdb.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "agent/server/curl_handles.hpp"
#include "agent/server/plan_options.hpp"
#include "agent/server/response_head.hpp"
#include "agent/server/server_lookup.hpp"
#include "agent/server/socket_watchdog.hpp"
#include "agent/system/worker.hpp"
#include "common/text.hpp"

namespace netcheck {
namespace {

using Clock = std::chrono::steady_clock;

struct BodySink {
  std::string data;
  bool full = false;  // the limit was reached and the transfer stopped there
};

// Keeps the body up to kMaxResponseBody and then stops the transfer; the
// caller tells that stop from a failure by `full`.
std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* sink = static_cast<BodySink*>(userdata);
  const std::size_t length = size * count;
  const std::size_t room = kMaxResponseBody - sink->data.size();
  try {
    if (length > room) {
      sink->data.append(data, room);
      sink->full = true;
      return 0;
    }
    sink->data.append(data, length);
    return length;
  } catch (...) {
    return 0;  // out of memory: the transfer fails
  }
}

struct HeaderSink {
  ResponseHead head;
  bool stopOnSuccess = false;
  bool stopped = false;  // ended at a final 200's headers, as asked
};

// Follows the responses' headers; stops the transfer once a final 200's
// headers are in when the body is not wanted.
std::size_t readHeader(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* sink = static_cast<HeaderSink*>(userdata);
  const std::size_t length = size * count;
  if (sink->head.onLine(std::string_view(data, length)) && sink->stopOnSuccess &&
      sink->head.finalStatus() == 200) {
    sink->stopped = true;
    return 0;
  }
  return length;
}

// curl_global_init() has nothing to be handed.
struct LibcurlStart {};

// nullopt once libcurl is set up, else its text for the failure.
std::optional<std::string> startLibcurl(const LibcurlStart&) {
  const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) {
    return std::string(curl_easy_strerror(code));
  }
  return std::nullopt;
}

// The text of a start-up that did not finish on its worker.
std::string unfinishedStart(WorkerEnd end) {
  switch (end) {
    case WorkerEnd::timedOut:
      return "libcurl could not be set up: its TLS library's start-up did not finish in time";
    case WorkerEnd::threw:
      return std::strerror(ENOMEM);
    case WorkerEnd::finished:
    case WorkerEnd::notStarted:
      break;
  }
  return gai_strerror(EAI_SYSTEM);  // no thread to bound the start-up
}

// Sets libcurl up once, within `limit`; nullopt when it is ready, else why
// not. Its TLS library reads start-up files (a configuration file, a key log)
// that may never end: a FIFO holds open() for good. So the set-up runs on a
// worker that is left behind at the limit, and every later exchange fails
// at once with the same text rather than touching a library half set up.
std::optional<std::string> initLibcurl(std::chrono::milliseconds limit) {
  static std::mutex mutex;
  static std::optional<std::optional<std::string>> outcome;
  const std::lock_guard<std::mutex> lock(mutex);
  if (!outcome) {
    WorkerOutcome<std::optional<std::string>> started =
        workWithin(&startLibcurl, LibcurlStart{}, limit);
    outcome = started.end == WorkerEnd::finished
                  ? std::move(started.result)
                  : std::optional<std::string>(unfinishedStart(started.end));
  }
  return *outcome;
}

#if LIBCURL_VERSION_NUM >= 0x075000  // 7.80.0
// Called once a request's connection is set up (or reused), before the
// request goes out: the connect limit no longer holds.
int onConnected(void* watchdog, char*, char*, int, int) {
  if (watchdog != nullptr) {
    static_cast<ExchangeWatchdog*>(watchdog)->connected();
  }
  return CURL_PREREQFUNC_OK;
}
#endif

// Has libcurl call onConnected() once a request's connection is set up;
// false where it cannot (before 7.80.0): an exchange's watchdog then never
// hears of the connection and keeps only the whole limit.
bool callWhenConnected(CURL* easy) {
#if LIBCURL_VERSION_NUM >= 0x075000  // 7.80.0
  return curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &onConnected) == CURLE_OK;
#else
  (void)easy;
  return false;
#endif
}

// The watchdog onConnected() tells; null: none.
void setConnectedWatchdog(CURL* easy, ExchangeWatchdog* watchdog) {
#if LIBCURL_VERSION_NUM >= 0x075000  // 7.80.0
  (void)curl_easy_setopt(easy, CURLOPT_PREREQDATA, static_cast<void*>(watchdog));
#else
  (void)easy;
  (void)watchdog;
#endif
}

HttpResponse failure(CURLcode code, const char* errorBuffer) {
  HttpResponse response;
  // Some TLS libraries end their text with a line break, or give several lines.
  response.error = singleLine(
      errorBuffer != nullptr && errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code));
  return response;
}

HttpResponse failure(std::string text) {
  HttpResponse response;
  response.error = std::move(text);
  return response;
}

}  // namespace

struct HttpSession::Handle {
  // Declared before the handle, which closes its sockets through it.
  SocketRegistry sockets;
  EasyHandle easy;
  // libcurl writes the detail of a failure here; it lives beside the handle.
  char errorBuffer[CURL_ERROR_SIZE] = {};
  // The program's own lookups, where the plan has them.
  std::optional<BoundedServerLookup> ownLookup;
  // Whether libcurl tells when a connection is set up (callWhenConnected).
  bool hearsOfConnection = false;

  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  // A connection left in libcurl's pool (kept alive for the next request)
  // is closed by the handle's clean-up, and closing TLS reads from the peer
  // where no limit is watched: a peer that keeps sending records the TLS
  // library skips would hold it for good. Shut down first, every read there
  // sees the end of the stream at once.
  ~Handle() { (void)sockets.cutAll(); }

  // Makes the handle, once libcurl is set up (initLibcurl), and gives it
  // the options every request shares, as planned for the running libcurl.
  // CURLE_OK, or what failed.
  CURLcode open(LibcurlPlan plan, const std::string& caFile);

  // The first half of an exchange: where the plan has the program look
  // names up itself, looks them up within `limits` and hands them to
  // libcurl in `resolve`. The failure response when a lookup fails;
  // nullopt to go on.
  std::optional<HttpResponse> lookUpServer(const std::string& url, ExchangeLimits& limits,
                                           HeaderList& resolve);

  // The second half: the transfer itself, within what `limits` leave.
  HttpResponse transfer(const HttpRequest& request, const ExchangeLimits& limits,
                        const HeaderList& resolve);

  // The response of a transfer that ended with `code`, from what the
  // callbacks kept.
  HttpResponse outcome(CURLcode code, BodySink& body, const HeaderSink& head);
};

CURLcode HttpSession::Handle::open(LibcurlPlan plan, const std::string& caFile) {
  easy.reset(curl_easy_init());
  if (!easy) {
    return CURLE_FAILED_INIT;
  }
  if (const CURLcode attached = sockets.attach(easy.get()); attached != CURLE_OK) {
    return attached;
  }
  hearsOfConnection = callWhenConnected(easy.get());
  OptionSetter set(easy.get());
  set(CURLOPT_ERRORBUFFER, errorBuffer);
  set(CURLOPT_WRITEFUNCTION, &writeBody);
  set(CURLOPT_HEADERFUNCTION, &readHeader);
  if (set.result() != CURLE_OK) {
    return set.result();
  }
  const CURLcode applied = applyPlan(easy.get(), plan, caFile);
  if (plan.lookup == LibcurlPlan::Lookup::ownBounded) {
    ownLookup.emplace(plan.libcurlVersion);
  }
  return applied;
}

std::optional<HttpResponse> HttpSession::Handle::lookUpServer(const std::string& url,
                                                              ExchangeLimits& limits,
                                                              HeaderList& resolve) {
  if (!ownLookup) {
    return std::nullopt;
  }
  if (std::optional<std::string> failed = ownLookup->lookUp(url, limits, resolve)) {
    return failure(std::move(*failed));
  }
  return std::nullopt;
}

HttpResponse HttpSession::Handle::transfer(const HttpRequest& request, const ExchangeLimits& limits,
                                           const HeaderList& resolve) {
  CURL* handle = easy.get();
  HeaderList headers;
  BodySink body;
  HeaderSink head;
  head.stopOnSuccess = request.successBody == HttpRequest::SuccessBody::skip;
  OptionSetter set(handle);
  set(CURLOPT_URL, request.url.c_str());
  if (request.method == HttpRequest::Method::post) {
    // No "Expect: 100-continue" round trip before the body.
    if (!appendHeader(headers, "Content-Type: " + request.contentType) ||
        !appendHeader(headers, "Expect:")) {
      return failure(CURLE_OUT_OF_MEMORY, nullptr);
    }
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(CURLOPT_POSTFIELDS, request.body.data());
    // A redirect keeps the POST and its body, whatever its status: turned
    // into a GET (libcurl's default for 301, 302 and 303), the body would be
    // dropped, and a 200 to that GET would read as the body's success.
    set(CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_RESOLVE, resolve.get());
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout.count()));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connectTimeout.count()));
  set(CURLOPT_WRITEDATA, static_cast<void*>(&body));
  set(CURLOPT_HEADERDATA, static_cast<void*>(&head));
  // The lists die with this call; the handle must not keep them.
  const auto forgetLists = [handle] {
    (void)curl_easy_setopt(handle, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    (void)curl_easy_setopt(handle, CURLOPT_RESOLVE, static_cast<curl_slist*>(nullptr));
  };
  if (set.result() != CURLE_OK) {
    forgetLists();
    return failure(set.result(), nullptr);
  }

  errorBuffer[0] = '\0';
  CURLcode code = CURLE_OK;
  bool cut = false;
  try {
    // Zero is no limit, as for libcurl.
    std::optional<ExchangeWatchdog> watchdog;
    if (limits.timeout.count() > 0) {
      watchdog.emplace(sockets, limits.timeout,
                       hearsOfConnection ? limits.connectTimeout : std::chrono::milliseconds{0});
      setConnectedWatchdog(handle, &*watchdog);
    } else {
      sockets.admit();  // after an earlier exchange's cut
    }
    code = curl_easy_perform(handle);
    setConnectedWatchdog(handle, nullptr);
    cut = watchdog && watchdog->fired();
  } catch (...) {
    // No thread to watch the exchange: it is not started unbounded.
    forgetLists();
    return failure(CURLE_FAILED_INIT, nullptr);
  }
  forgetLists();
  if (cut && code != CURLE_OK && code != CURLE_OPERATION_TIMEDOUT) {
    // The sockets were cut under libcurl: whatever else it says (the stream
    // ended, say), time ran out. Its own word for a timeout is kept, and a
    // failure before any socket was open (a lookup) was not the cut's doing.
    code = CURLE_OPERATION_TIMEDOUT;
    errorBuffer[0] = '\0';
  }
  return outcome(code, body, head);
}

HttpResponse HttpSession::Handle::outcome(CURLcode code, BodySink& body, const HeaderSink& head) {
  const bool stoppedOnPurpose = code == CURLE_WRITE_ERROR && (body.full || head.stopped);
  HttpResponse response;
  if (code != CURLE_OK && !stoppedOnPurpose) {
    if (!head.head.finalStatus()) {
      return failure(code, errorBuffer);
    }
    // The answer came; only its body fell short.
    response.status = *head.head.finalStatus();
    response.bodyError = failure(code, errorBuffer).error;
    response.body = std::move(body.data);
    return response;
  }
  (void)curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(body.data);
  return response;
}

HttpSession::HttpSession(LibcurlPlan plan, std::string caFile)
    : plan_(plan), caFile_(std::move(caFile)) {}

HttpSession::~HttpSession() = default;

HttpResponse HttpSession::perform(const HttpRequest& request) noexcept {
  try {
    // Setting the session up (finding and reading the roots) is part of the
    // first exchange, and spends its time.
    const auto began = Clock::now();
    if (!handle_) {
      if (std::optional<std::string> failed = initLibcurl(request.timeout)) {
        return failure(std::move(*failed));
      }
      auto handle = std::make_unique<Handle>();
      const CURLcode opened = handle->open(plan_, caFile_);
      if (opened != CURLE_OK) {
        return failure(opened, nullptr);
      }
      handle_ = std::move(handle);
    }
    ExchangeLimits limits{.timeout = request.timeout, .connectTimeout = request.connectTimeout};
    limits.spend(Clock::now() - began);
    HeaderList resolve;  // CURLOPT_RESOLVE entries; empty: libcurl looks the name up
    if (auto failed = handle_->lookUpServer(request.url, limits, resolve)) {
      return std::move(*failed);
    }
    return handle_->transfer(request, limits, resolve);
  } catch (...) {
    return failure(CURLE_OUT_OF_MEMORY, nullptr);
  }
}

}  // namespace netcheck
