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

// Which libcurl the program is built against, as far as it changes the
// options: the only difference is who holds the system's trusted roots.
enum class LibcurlKind {
  // Apple's own (macOS), which keeps its own roots for the server and for
  // an HTTPS proxy and can add the Keychain's.
  appleSystem,
  // A Linux distribution's libcurl or the static programs' own. Either one
  // gets the roots from the program: a path built into it would be opened
  // unchecked inside the first connection (see setSystemRoots). What else
  // differs between them the running library reports (LibcurlBuild).
  handedRoots,
};

// The kind this program is built as.
inline constexpr LibcurlKind kThisLibcurlKind =
#ifdef __APPLE__
    LibcurlKind::appleSystem;
#else
    LibcurlKind::handedRoots;
#endif

// How a session sets libcurl up: every choice that depends on libcurl's
// version, its features or the platform, made once (planFor). An option
// needs both the headers the program is built with, to name it, and the
// running library, to take it: the program runs against every libcurl from
// 7.64.1 (macOS 11) on, possibly older than its headers, and an option that
// library lacks fails every request with CURLE_UNKNOWN_OPTION.
struct LibcurlPlan {
  // https-only for requests and redirects: CURLOPT_PROTOCOLS_STR and
  // CURLOPT_REDIR_PROTOCOLS_STR from 7.85.0, the bit masks before.
  enum class Protocols { bitMask, text };
  // How a name lookup is kept inside the exchange's limit.
  enum class Lookup {
    // libcurl's resolver stops with the transfer's limit on its own.
    libcurl,
    // libcurl's resolver thread is left behind at the limit (CURLOPT_QUICK_EXIT,
    // 7.87.0) instead of being waited for until getaddrinfo gives up. A
    // library that refuses the option after all gets ownBounded
    // (withoutQuickExit).
    libcurlQuickExit,
    // No such option: the program looks the name up itself within the limit
    // and hands the addresses over with CURLOPT_RESOLVE.
    ownBounded,
  };
  // Where the roots come from when the session is given no CA file.
  enum class SystemRoots {
    libcurlOwn,  // libcurl's built-in ones (Apple's)
    handedOver,  // the program finds them (findTrustRoots) and hands them over
  };

  Protocols protocols = Protocols::text;
  Lookup lookup = Lookup::libcurl;
  bool http2 = false;  // ask for HTTP/2 over TLS (CURL_HTTP_VERSION_2TLS)
  SystemRoots systemRoots = SystemRoots::handedOver;
  // CURLSSLOPT_NATIVE_CA (7.71.0) with libcurl's own roots: the platform's
  // trust store as well, for the server and an HTTPS proxy.
  bool nativeCA = false;
  // Roots the program found are handed over as bytes (CURLOPT_CAINFO_BLOB,
  // 7.77.0) rather than as a path that libcurl would open again later.
  bool rootsInMemory = false;
  // An HTTPS proxy's certificate is checked against the same roots as the
  // server's (CURLOPT_PROXY_CAINFO and the like, 7.52.0, with HTTPS proxies).
  bool proxyRoots = false;
  // The running library's version (0xXXYYZZ): the program reads the proxy
  // settings as that libcurl reads them, where it looks names up itself.
  unsigned libcurlVersion = 0;
};

inline constexpr unsigned kLibcurlProtocolsText = 0x075500;  // 7.85.0
inline constexpr unsigned kLibcurlQuickExit = 0x075700;      // 7.87.0
inline constexpr unsigned kLibcurlNativeCA = 0x074700;       // 7.71.0
inline constexpr unsigned kLibcurlRootsInMemory = 0x074d00;  // 7.77.0
inline constexpr unsigned kLibcurlProxyRoots = 0x073400;     // 7.52.0

// The plan for a program built with the headers of `headerVersion`
// (LIBCURL_VERSION_NUM), running against `running`, built as `kind`.
LibcurlPlan planFor(unsigned headerVersion, const LibcurlBuild& running, LibcurlKind kind);

// The plan once libcurl has refused CURLOPT_QUICK_EXIT (a build whose
// version has it but that leaves it out): the program's own bounded lookup.
LibcurlPlan withoutQuickExit(LibcurlPlan plan);

// The running library, which may be older or newer than the headers.
LibcurlBuild runningLibcurl();

// The plan for this program and the running library. Reads only what the
// library was built with: libcurl need not be set up yet.
LibcurlPlan thisProgramsPlan();

}  // namespace netcheck
