#include "agent/server/http_session.hpp"

#include <curl/curl.h>

#include <utility>

#include "agent/text.hpp"

#ifdef NETCHECK_FIND_TRUST_STORE
#include "agent/server/trust_store.hpp"
#endif

namespace netcheck {
namespace {

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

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

}  // namespace

struct HttpSession::Handle {
  EasyHandle easy;
  // libcurl writes the detail of a failure here; it lives beside the handle.
  char errorBuffer[CURL_ERROR_SIZE] = {};
};

HttpSession::HttpSession(std::string caFile) : caFile_(std::move(caFile)) {}

HttpSession::~HttpSession() = default;

namespace {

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

// The options every request of a session shares.
CURLcode configureSession(CURL* easy, char* errorBuffer, const std::string& caFile) {
  OptionSetter set(easy);
  set(CURLOPT_ERRORBUFFER, errorBuffer);
  set(CURLOPT_WRITEFUNCTION, &writeBody);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
#if LIBCURL_VERSION_NUM >= 0x075500  // 7.85.0
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
#else
  set(CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
  set(CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
#endif
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  if (!caFile.empty()) {
    set(CURLOPT_CAINFO, caFile.c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  } else {
#if defined(__APPLE__) && defined(CURLSSLOPT_NATIVE_CA)
    // Trust the Keychain as well where this libcurl can (see README, macOS).
    // A build that cannot ignores the bit or refuses it; either way the CA
    // bundle stays in force, so the answer is not checked.
    (void)curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    (void)curl_easy_setopt(easy, CURLOPT_PROXY_SSL_OPTIONS,
                           static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
#ifdef NETCHECK_FIND_TRUST_STORE
    setSystemTrustStore(set);
#endif
  }
  return set.result();
}

HttpResponse failure(CURLcode code, const char* errorBuffer) {
  HttpResponse response;
  // Some TLS libraries end their text with a line break, or give several lines.
  response.error = singleLine(
      errorBuffer != nullptr && errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code));
  return response;
}

}  // namespace

HttpResponse HttpSession::perform(const HttpRequest& request) noexcept {
  try {
    if (!handle_) {
      if (!initLibcurl()) {
        return failure(CURLE_FAILED_INIT, nullptr);
      }
      auto handle = std::make_unique<Handle>();
      handle->easy.reset(curl_easy_init());
      if (!handle->easy) {
        return failure(CURLE_FAILED_INIT, nullptr);
      }
      const CURLcode configured =
          configureSession(handle->easy.get(), handle->errorBuffer, caFile_);
      if (configured != CURLE_OK) {
        return failure(configured, nullptr);
      }
      handle_ = std::move(handle);
    }
    CURL* easy = handle_->easy.get();

    HeaderList headers;
    BodySink sink;
    OptionSetter set(easy);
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
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout.count()));
    set(CURLOPT_WRITEDATA, static_cast<void*>(&sink));
    if (set.result() != CURLE_OK) {
      (void)curl_easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
      return failure(set.result(), nullptr);
    }

    handle_->errorBuffer[0] = '\0';
    const CURLcode code = curl_easy_perform(easy);
    // The header list dies with this call; the handle must not keep it.
    (void)curl_easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && sink.full)) {
      return failure(code, handle_->errorBuffer);
    }
    HttpResponse response;
    (void)curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(sink.data);
    return response;
  } catch (...) {
    return failure(CURLE_OUT_OF_MEMORY, nullptr);
  }
}

}  // namespace netcheck
