#include "agent/server/http_session.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <utility>

#include "agent/ip_address.hpp"
#include "agent/server/response_head.hpp"
#include "agent/system/host_lookup.hpp"
#include "agent/text.hpp"
#ifdef NETCHECK_FIND_TRUST_STORE
#include "agent/server/trust_store.hpp"
#endif

namespace netcheck {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;
using UrlHandle = std::unique_ptr<CURLU, UrlCleanup>;
using CurlText = std::unique_ptr<char, CurlFree>;

constexpr long kMaxRedirects = 10;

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

bool appendHeader(HeaderList& list, const std::string& line) {
  curl_slist* head = curl_slist_append(list.get(), line.c_str());
  if (head == nullptr) {
    return false;  // the list is unchanged
  }
  (void)list.release();  // `head` is the same list, extended
  list.reset(head);
  return true;
}

bool initLibcurl() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// The running library, which may be older or newer than the headers.
LibcurlBuild runningLibcurl() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  LibcurlBuild build;
  build.version = info->version_num;
  build.http2 = (info->features & CURL_VERSION_HTTP2) != 0;
  build.asyncResolver = (info->features & CURL_VERSION_ASYNCHDNS) != 0;
  build.aresResolver = info->age >= CURLVERSION_SECOND && info->ares != nullptr;
  return build;
}

// The plan for the running library, narrowed to what these headers can name.
LibcurlPlan sessionPlan(std::optional<LibcurlPlan::Lookup> lookup) {
  LibcurlPlan plan = planFor(runningLibcurl());
#if LIBCURL_VERSION_NUM < 0x075500  // 7.85.0
  plan.protocols = LibcurlPlan::Protocols::bitMask;
#endif
#if LIBCURL_VERSION_NUM < 0x075700  // 7.87.0
  if (plan.lookup == LibcurlPlan::Lookup::libcurlQuickExit)
    plan.lookup = LibcurlPlan::Lookup::ownBounded;
#endif
  if (lookup)
    plan.lookup = *lookup;
  return plan;
}

// Sets options and remembers the first one libcurl refused.
class OptionSetter {
 public:
  explicit OptionSetter(CURL* easy) : easy_(easy) {}

  template <typename Value>
  void operator()(CURLoption option, Value value) {
    if (result_ == CURLE_OK) {
      result_ = curl_easy_setopt(easy_, option, value);
    }
  }

  CURLcode result() const { return result_; }

 private:
  CURL* easy_;
  CURLcode result_ = CURLE_OK;
};

// https only, for requests and for redirects. Refused, it fails the session.
void setProtocols(OptionSetter& set, LibcurlPlan::Protocols protocols) {
#if LIBCURL_VERSION_NUM >= 0x075500  // 7.85.0
  if (protocols == LibcurlPlan::Protocols::text) {
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    return;
  }
#else
  (void)protocols;
#endif
  // The only way before 7.85.0; newer headers mark it deprecated.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
  set(CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
  set(CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}

#ifdef NETCHECK_FIND_TRUST_STORE
// This libcurl has no roots built in: it gets the system's from the first
// standard place that has them. Where there is none it gets none, so every
// certificate fails verification.
void setSystemTrustStore(OptionSetter& set) {
  const std::optional<TrustStore> store = findTrustStore();
  if (!store) {
    return;
  }
  const bool file = store->kind == TrustStore::Kind::file;
  set(CURLOPT_CAINFO, file ? store->path.c_str() : nullptr);
  set(CURLOPT_CAPATH, file ? nullptr : store->path.c_str());
}
#endif

// The options every request of a session shares. May move `plan` to the
// program's own lookup when libcurl refuses to leave its resolver behind.
CURLcode configureSession(CURL* easy, char* errorBuffer, const std::string& caFile,
                          LibcurlPlan& plan) {
  OptionSetter set(easy);
  set(CURLOPT_ERRORBUFFER, errorBuffer);
  set(CURLOPT_WRITEFUNCTION, &writeBody);
  set(CURLOPT_HEADERFUNCTION, &readHeader);
  // A proxy's answer to CONNECT is not the server's response.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  setProtocols(set, plan.protocols);
  if (plan.http2) {
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  }
  if (!caFile.empty()) {
    set(CURLOPT_CAINFO, caFile.c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  } else {
#if defined(__APPLE__) && defined(CURLSSLOPT_NATIVE_CA)
    // Trust the Keychain as well where this libcurl can (see README, macOS).
    // A TLS backend that cannot ignores the bit or refuses it; either way the
    // CA bundle stays in force, so the answer is not checked.
    if (plan.nativeCA) {
      (void)curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
      (void)curl_easy_setopt(easy, CURLOPT_PROXY_SSL_OPTIONS,
                             static_cast<long>(CURLSSLOPT_NATIVE_CA));
    }
#endif
#ifdef NETCHECK_FIND_TRUST_STORE
    setSystemTrustStore(set);
#endif
  }
#if LIBCURL_VERSION_NUM >= 0x075700  // 7.87.0
  if (plan.lookup == LibcurlPlan::Lookup::libcurlQuickExit &&
      curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L) != CURLE_OK) {
    plan.lookup = LibcurlPlan::Lookup::ownBounded;
  }
#endif
  return set.result();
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

// libcurl reads a proxy for an https URL from these; the proxy then looks
// the server's name up, and libcurl only the proxy's.
bool proxyInEnvironment() {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0')
      return true;
  }
  return false;
}

// The host name and port `url` connects to; nullopt for an address literal,
// which needs no lookup, and for a URL libcurl will refuse by itself.
std::optional<std::pair<std::string, std::string>> namedHost(const std::string& url) {
  const UrlHandle handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  char* host = nullptr;
  char* port = nullptr;
  const CURLUcode hostCode = curl_url_get(handle.get(), CURLUPART_HOST, &host, 0);
  const CurlText ownedHost(host);
  const CURLUcode portCode = curl_url_get(handle.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
  const CurlText ownedPort(port);
  if (hostCode != CURLUE_OK || portCode != CURLUE_OK || host[0] == '[' ||
      parseIPAddress(host).has_value())
    return std::nullopt;
  return std::pair{std::string(host), std::string(port)};
}

// "host:port:addr,[v6addr],...", as CURLOPT_RESOLVE reads it.
std::string resolveEntry(const std::string& host, const std::string& port,
                         const std::vector<IPAddress>& addresses) {
  std::string entry = host + ":" + port + ":";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0)
      entry += ",";
    // Appended piece by piece: GCC 12 at -O3 takes `"[" + text` for an
    // overlapping copy (-Wrestrict), which -Werror turns into a failed build.
    const bool bracketed = addresses[i].size == 16 && !asIPv4(addresses[i]);
    if (bracketed)
      entry += "[";
    entry += formatIPAddress(addresses[i]);
    if (bracketed)
      entry += "]";
  }
  return entry;
}

milliseconds remaining(milliseconds limit, Clock::duration spent) {
  if (limit.count() == 0)
    return limit;  // none set
  const auto left = limit - std::chrono::duration_cast<milliseconds>(spent);
  return std::max(left, milliseconds(1));
}

// What one request may still spend, and the server's addresses when they
// are handed to libcurl for it.
struct Exchange {
  milliseconds timeout;
  milliseconds connectTimeout;
  HeaderList resolve;  // CURLOPT_RESOLVE entries; empty: libcurl looks the name up
};

// Looking the name up is part of connecting: the connect limit bounds it
// when that is set and the tighter one; zero when neither is set.
milliseconds lookupLimit(const Exchange& exchange) {
  const milliseconds connect = exchange.connectTimeout;
  const milliseconds whole = exchange.timeout;
  return connect.count() > 0 && (whole.count() == 0 || connect < whole) ? connect : whole;
}

}  // namespace

struct HttpSession::Handle {
  EasyHandle easy;
  // libcurl writes the detail of a failure here; it lives beside the handle.
  char errorBuffer[CURL_ERROR_SIZE] = {};
  LibcurlPlan plan;
  // "host:port" whose addresses libcurl holds from CURLOPT_RESOLVE.
  std::set<std::string> handedOver;

  // Sets libcurl up, makes the handle and gives it the options every
  // request shares. CURLE_OK, or what failed.
  CURLcode open(const std::string& caFile, std::optional<LibcurlPlan::Lookup> lookup);

  // The first half of an exchange. Where libcurl's own lookup of the
  // server's name cannot be bounded (and no proxy looks it up instead),
  // looks it up here within the exchange's limits, hands the addresses to
  // libcurl in `exchange.resolve` and takes the time spent off the limits.
  // Once handed over, a name is not looked up again. The failure response
  // when the lookup fails; nullopt to go on.
  std::optional<HttpResponse> lookUpServer(const std::string& url, Exchange& exchange);

  // The second half: the transfer itself, within what `exchange` leaves.
  HttpResponse transfer(const HttpRequest& request, const Exchange& exchange);

  // The response of a transfer that ended with `code`, from what the
  // callbacks kept.
  HttpResponse outcome(CURLcode code, BodySink& body, const HeaderSink& head);
};

CURLcode HttpSession::Handle::open(const std::string& caFile,
                                   std::optional<LibcurlPlan::Lookup> lookup) {
  if (!initLibcurl()) {
    return CURLE_FAILED_INIT;
  }
  easy.reset(curl_easy_init());
  if (!easy) {
    return CURLE_FAILED_INIT;
  }
  plan = sessionPlan(lookup);
  return configureSession(easy.get(), errorBuffer, caFile, plan);
}

std::optional<HttpResponse> HttpSession::Handle::lookUpServer(const std::string& url,
                                                              Exchange& exchange) {
  if (plan.lookup != LibcurlPlan::Lookup::ownBounded || proxyInEnvironment()) {
    return std::nullopt;
  }
  const auto target = namedHost(url);
  const milliseconds limit = lookupLimit(exchange);
  if (!target || limit.count() == 0) {
    return std::nullopt;
  }
  const auto& [host, port] = *target;
  if (handedOver.count(host + ":" + port) != 0) {
    return std::nullopt;
  }

  const auto start = Clock::now();
  const HostLookup lookup = lookupHostWithin(host, limit);
  // libcurl's own texts for the same two failures.
  if (lookup.timedOut) {
    return failure("Resolving timed out after " + std::to_string(limit.count()) + " milliseconds");
  }
  if (lookup.error || lookup.addresses.empty()) {
    return failure("Could not resolve host: " + host);
  }
  if (!appendHeader(exchange.resolve, resolveEntry(host, port, lookup.addresses))) {
    return failure(CURLE_OUT_OF_MEMORY, nullptr);
  }
  const auto spent = Clock::now() - start;
  exchange.timeout = remaining(exchange.timeout, spent);
  exchange.connectTimeout = remaining(exchange.connectTimeout, spent);
  handedOver.insert(host + ":" + port);
  return std::nullopt;
}

HttpResponse HttpSession::Handle::transfer(const HttpRequest& request, const Exchange& exchange) {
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
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_RESOLVE, exchange.resolve.get());
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(exchange.timeout.count()));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(exchange.connectTimeout.count()));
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
  const CURLcode code = curl_easy_perform(handle);
  forgetLists();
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

HttpSession::HttpSession(std::string caFile, std::optional<LibcurlPlan::Lookup> lookup)
    : caFile_(std::move(caFile)), lookup_(lookup) {}

HttpSession::~HttpSession() = default;

HttpResponse HttpSession::perform(const HttpRequest& request) noexcept {
  try {
    if (!handle_) {
      auto handle = std::make_unique<Handle>();
      const CURLcode opened = handle->open(caFile_, lookup_);
      if (opened != CURLE_OK) {
        return failure(opened, nullptr);
      }
      handle_ = std::move(handle);
    }
    Exchange exchange{
        .timeout = request.timeout, .connectTimeout = request.connectTimeout, .resolve = {}};
    if (auto failed = handle_->lookUpServer(request.url, exchange)) {
      return std::move(*failed);
    }
    return handle_->transfer(request, exchange);
  } catch (...) {
    return failure(CURLE_OUT_OF_MEMORY, nullptr);
  }
}

}  // namespace netcheck
