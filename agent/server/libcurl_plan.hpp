#pragma once

namespace netcheck {

// What the running libcurl is, as curl_version_info() tells it.
struct LibcurlBuild {
  unsigned version = 0;  // 0xXXYYZZ, as LIBCURL_VERSION_NUM
  bool http2 = false;    // CURL_VERSION_HTTP2
  // CURL_VERSION_ASYNCHDNS: lookups run beside the transfer, in a thread of
  // libcurl's or through c-ares. Without it a lookup blocks the transfer.
  bool asyncResolver = false;
  // The asynchronous resolver is c-ares, as some distributions build it
  // (the program's own static libcurl uses threads).
  bool aresResolver = false;
};

// How a session sets libcurl up, chosen from the running library rather
// than from the headers it was built with: the program runs against every
// libcurl from 7.64.1 (macOS 11) on, and an option that library lacks fails
// every request with CURLE_UNKNOWN_OPTION.
struct LibcurlPlan {
  // https-only for requests and redirects: CURLOPT_PROTOCOLS_STR and
  // CURLOPT_REDIR_PROTOCOLS_STR from 7.85.0, the bit masks before.
  enum class Protocols { bitMask, text };
  // How a name lookup is kept inside the exchange's limit.
  enum class Lookup {
    // libcurl's resolver stops with the transfer's limit on its own.
    libcurl,
    // libcurl's resolver thread is left behind at the limit (CURLOPT_QUICK_EXIT,
    // 7.87.0) instead of being waited for until getaddrinfo gives up.
    libcurlQuickExit,
    // No such option: the program looks the name up itself within the limit
    // and hands the addresses over with CURLOPT_RESOLVE.
    ownBounded,
  };

  Protocols protocols = Protocols::text;
  Lookup lookup = Lookup::libcurl;
  bool http2 = false;  // ask for HTTP/2 over TLS (CURL_HTTP_VERSION_2TLS)
  // CURLSSLOPT_NATIVE_CA (7.71.0): the platform's own trust store as well.
  bool nativeCA = false;
  // Roots the program found are handed over as bytes (CURLOPT_CAINFO_BLOB,
  // 7.77.0) rather than as a path that libcurl would open again later.
  bool rootsInMemory = false;
  // An HTTPS proxy's certificate is checked against the same roots as the
  // server's (CURLOPT_PROXY_CAINFO and the like, 7.52.0, with HTTPS proxies).
  bool proxyRoots = false;
};

inline constexpr unsigned kLibcurlProtocolsText = 0x075500;  // 7.85.0
inline constexpr unsigned kLibcurlQuickExit = 0x075700;      // 7.87.0
inline constexpr unsigned kLibcurlNativeCA = 0x074700;       // 7.71.0
inline constexpr unsigned kLibcurlRootsInMemory = 0x074d00;  // 7.77.0
inline constexpr unsigned kLibcurlProxyRoots = 0x073400;     // 7.52.0

LibcurlPlan planFor(const LibcurlBuild& build);

}  // namespace netcheck
