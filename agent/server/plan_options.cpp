#include "agent/server/plan_options.hpp"

#include "agent/base/limits.hpp"
#include "agent/server/curl_handles.hpp"
#include "agent/server/trust_store.hpp"

// Below, a LIBCURL_VERSION_NUM guard only keeps an option's name out of a
// build whose headers lack it; planFor() never plans such an option there.

namespace netcheck {
namespace {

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

// Verification of the server, and of an HTTPS proxy where libcurl has them.
void setVerification(OptionSetter& set, const LibcurlPlan& plan) {
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
#if LIBCURL_VERSION_NUM >= 0x073400  // 7.52.0
  if (plan.proxyRoots) {
    set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  }
#else
  (void)plan;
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

// Hands one location's roots to libcurl: the bytes read where this libcurl
// takes them, else the path. CURLE_OK, or the option libcurl refused.
CURLcode handRootsOver(CURL* easy, const LibcurlPlan& plan, const TrustRoots& roots) {
  OptionSetter set(easy);
#if LIBCURL_VERSION_NUM >= 0x074d00  // 7.77.0
  if (plan.rootsInMemory) {
    setRootPaths(set, plan, nullptr, nullptr);
    // Copied by libcurl: the bytes need not outlive this call.
    curl_blob blob{.data = const_cast<char*>(roots.bundle.data()),
                   .len = roots.bundle.size(),
                   .flags = CURL_BLOB_COPY};
    set(CURLOPT_CAINFO_BLOB, &blob);
    set(CURLOPT_PROXY_CAINFO_BLOB, &blob);
    return set.result();
  }
#endif
  const char* path = roots.store.path.c_str();
  if (roots.store.kind == TrustStore::Kind::directory) {
    setRootPaths(set, plan, nullptr, path);
  } else {
    setRootPaths(set, plan, path, nullptr);
  }
  return set.result();
}

// libcurl is not left to open its own roots: a path built into it is opened
// unchecked, inside the first connection, where a FIFO would hold it for
// good. The program takes the first standard location that is usable and
// that libcurl accepts, and hands it over, as the bytes it read where this
// libcurl takes them: so a directory is read by the program, within its
// caps, and never by the TLS library. Where there is none, libcurl gets no
// roots, so every certificate fails verification.
void setSystemRoots(OptionSetter& set, CURL* easy, const LibcurlPlan& plan) {
  const auto handOver = [easy, &plan](const TrustRoots& roots) {
    return handRootsOver(easy, plan, roots) == CURLE_OK;
  };
  if (!findTrustRoots(trustStoreCandidates(), handOver)) {
    setRootPaths(set, plan, nullptr, nullptr);
  }
}

// Apple's libcurl keeps its own roots, for the proxy too (see README,
// macOS): the system's bundle, which it opens itself. It trusts the
// Keychain as well where the plan says it can. A TLS backend that cannot
// ignores the bit or refuses it; either way the bundle stays in force, so
// the answer is not checked.
void addNativeRoots(CURL* easy, const LibcurlPlan& plan) {
#if LIBCURL_VERSION_NUM >= 0x074700  // 7.71.0
  if (plan.nativeCA) {
    (void)curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    (void)curl_easy_setopt(easy, CURLOPT_PROXY_SSL_OPTIONS,
                           static_cast<long>(CURLSSLOPT_NATIVE_CA));
  }
#else
  (void)easy;
  (void)plan;
#endif
}

// Asks libcurl to leave its resolver thread behind at the limit; false when
// it refuses.
bool setQuickExit(CURL* easy) {
#if LIBCURL_VERSION_NUM >= 0x075700  // 7.87.0
  return curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L) == CURLE_OK;
#else
  (void)easy;
  return false;
#endif
}

}  // namespace

CURLcode applyPlan(CURL* easy, LibcurlPlan& plan, const std::string& caFile) {
  OptionSetter set(easy);
  // A proxy's answer to CONNECT is not the server's response.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_NOSIGNAL, 1L);
  setVerification(set, plan);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  setProtocols(set, plan.protocols);
  if (plan.http2) {
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  }
  if (!caFile.empty()) {
    setRootPaths(set, plan, caFile.c_str(), nullptr);
  } else if (plan.systemRoots == LibcurlPlan::SystemRoots::handedOver) {
    setSystemRoots(set, easy, plan);
  } else {
    addNativeRoots(easy, plan);
  }
  if (plan.lookup == LibcurlPlan::Lookup::libcurlQuickExit && !setQuickExit(easy)) {
    plan = withoutQuickExit(plan);
  }
  return set.result();
}

}  // namespace netcheck
