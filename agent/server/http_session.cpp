#include "agent/server/http_session.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <utility>

#include "agent/ip_address.hpp"
#include "agent/server/response_head.hpp"
#include "agent/server/server_lookup.hpp"
#include "agent/server/trust_store.hpp"
#include "agent/system/host_lookup.hpp"
#include "agent/text.hpp"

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
#if LIBCURL_VERSION_NUM < 0x074d00  // 7.77.0
  plan.rootsInMemory = false;
#endif
#if LIBCURL_VERSION_NUM < 0x073400  // 7.52.0
  plan.proxyRoots = false;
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

// Trust exactly the roots in `file` or `directory` (either may be null; both
// null: no roots, so every certificate fails), for the server and for an
// HTTPS proxy alike.
void setRootPaths(OptionSetter& set, const LibcurlPlan& plan, const char* file,
                  const char* directory) {
  set(CURLOPT_CAINFO, file);
  set(CURLOPT_CAPATH, directory);
#if LIBCURL_VERSION_NUM >= 0x073400  // 7.52.0
  if (plan.proxyRoots) {
    set(CURLOPT_PROXY_CAINFO, file);
    set(CURLOPT_PROXY_CAPATH, directory);
  }
#else
  (void)plan;
#endif
}

#ifndef __APPLE__
// libcurl is not left to open its own roots: a path built into it is opened
// unchecked, inside the first connection, where a FIFO would hold it for
// good. The program takes the first usable standard location and hands it
// over, a bundle as the bytes it read where this libcurl takes them. Where
// there is none, libcurl gets none, so every certificate fails verification.
void setSystemRoots(OptionSetter& set, const LibcurlPlan& plan) {
  const std::optional<TrustRoots> roots = findTrustRoots();
  if (!roots) {
    setRootPaths(set, plan, nullptr, nullptr);
    return;
  }
  const char* path = roots->store.path.c_str();
  if (roots->store.kind == TrustStore::Kind::directory) {
    setRootPaths(set, plan, nullptr, path);
    return;
  }
#if LIBCURL_VERSION_NUM >= 0x074d00  // 7.77.0
  if (plan.rootsInMemory) {
    setRootPaths(set, plan, nullptr, nullptr);
    // Copied by libcurl: the bytes need not outlive this call.
    curl_blob blob{.data = const_cast<char*>(roots->bundle.data()),
                   .len = roots->bundle.size(),
                   .flags = CURL_BLOB_COPY};
    set(CURLOPT_CAINFO_BLOB, &blob);
    set(CURLOPT_PROXY_CAINFO_BLOB, &blob);
    return;
  }
#endif
  setRootPaths(set, plan, path, nullptr);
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
#if LIBCURL_VERSION_NUM >= 0x073400  // 7.52.0
  if (plan.proxyRoots) {
    set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  }
#endif
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  setProtocols(set, plan.protocols);
  if (plan.http2) {
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  }
  if (!caFile.empty()) {
    setRootPaths(set, plan, caFile.c_str(), nullptr);
  } else {
#ifdef __APPLE__
    // Apple's libcurl keeps its own roots, for the proxy too (see README,
    // macOS): the system's bundle, which it opens itself.
#if defined(CURLSSLOPT_NATIVE_CA)
    // Trust the Keychain as well where this libcurl can. A TLS backend that
    // cannot ignores the bit or refuses it; either way the CA bundle stays
    // in force, so the answer is not checked.
    if (plan.nativeCA) {
      (void)curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
      (void)curl_easy_setopt(easy, CURLOPT_PROXY_SSL_OPTIONS,
                             static_cast<long>(CURLSSLOPT_NATIVE_CA));
    }
#endif
#else
    setSystemRoots(set, plan);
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

// The host (an IPv6 address in brackets) and port `url` connects to;
// nullopt for a URL libcurl will refuse by itself.
std::optional<NamedHost> urlHost(const std::string& url) {
  const UrlHandle handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  char* host = nullptr;
  char* port = nullptr;
  const CURLUcode hostCode = curl_url_get(handle.get(), CURLUPART_HOST, &host, 0);
  const CurlText ownedHost(host);
  const CURLUcode portCode = curl_url_get(handle.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
  const CurlText ownedPort(port);
  if (hostCode != CURLUE_OK || portCode != CURLUE_OK)
    return std::nullopt;
  return NamedHost{.host = host, .port = port};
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

  // Takes time spent before the transfer off both limits.
  void spend(Clock::duration spent) {
    timeout = remaining(timeout, spent);
    connectTimeout = remaining(connectTimeout, spent);
  }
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
  unsigned libcurlVersion = 0;  // the running library's
  // "host:port" whose addresses libcurl holds from CURLOPT_RESOLVE.
  std::set<std::string> handedOver;

  // Sets libcurl up, makes the handle and gives it the options every
  // request shares. CURLE_OK, or what failed.
  CURLcode open(const std::string& caFile, std::optional<LibcurlPlan::Lookup> lookup);

  // The first half of an exchange. Where libcurl's own lookups cannot be
  // bounded, looks up here, within the exchange's limits, every name libcurl
  // would look up for `url`: the proxy's it takes from the environment, and
  // the server's unless that proxy looks it up. Hands the addresses to
  // libcurl in `exchange.resolve` and takes the time spent off the limits.
  // Once handed over, a name is not looked up again. A name libcurl meets
  // later, in a redirect to another host, is libcurl's to look up. The
  // failure response when a lookup fails; nullopt to go on.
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
  libcurlVersion = runningLibcurl().version;
  return configureSession(easy.get(), errorBuffer, caFile, plan);
}

std::optional<HttpResponse> HttpSession::Handle::lookUpServer(const std::string& url,
                                                              Exchange& exchange) {
  if (plan.lookup != LibcurlPlan::Lookup::ownBounded) {
    return std::nullopt;
  }
  const std::optional<NamedHost> server = urlHost(url);
  const milliseconds limit = lookupLimit(exchange);
  if (!server || limit.count() == 0) {
    return std::nullopt;
  }
  const std::optional<Proxy> proxy = proxyFromEnvironment(
      server->host, libcurlVersion,
      [](const char* name) { return static_cast<const char*>(std::getenv(name)); });

  const auto start = Clock::now();
  for (const NamedHost& name : namesToLookUp(*server, proxy)) {
    const std::string key = name.host + ":" + name.port;
    if (handedOver.count(key) != 0) {
      continue;
    }
    const HostLookup lookup = lookupHostWithin(name.host, remaining(limit, Clock::now() - start));
    // libcurl's own texts for the same failures.
    if (lookup.timedOut) {
      return failure("Resolving timed out after " + std::to_string(limit.count()) +
                     " milliseconds");
    }
    if (lookup.error || lookup.addresses.empty()) {
      const bool ofProxy = proxy && proxy->host == name.host && proxy->port == name.port;
      return failure((ofProxy ? "Could not resolve proxy: " : "Could not resolve host: ") +
                     name.host);
    }
    if (!appendHeader(exchange.resolve, resolveEntry(name.host, name.port, lookup.addresses))) {
      return failure(CURLE_OUT_OF_MEMORY, nullptr);
    }
    handedOver.insert(key);
  }
  exchange.spend(Clock::now() - start);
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
    // Setting the session up (finding and reading the roots) is part of the
    // first exchange, and spends its time.
    const auto began = Clock::now();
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
    exchange.spend(Clock::now() - began);
    if (auto failed = handle_->lookUpServer(request.url, exchange)) {
      return std::move(*failed);
    }
    return handle_->transfer(request, exchange);
  } catch (...) {
    return failure(CURLE_OUT_OF_MEMORY, nullptr);
  }
}

}  // namespace netcheck
