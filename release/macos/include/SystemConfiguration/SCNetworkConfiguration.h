/* The two reachability flags c-ares tests in the resolver list that macOS's
 * configd hands out (ares_sysconfig_mac.c); Zig's Darwin headers lack the
 * SystemConfiguration framework. Values of SCNetworkReachabilityFlags as in
 * Apple's SystemConfiguration documentation (SCNetwork.h, SCNetworkReachability.h):
 * Reachable is bit 1, ConnectionOnTraffic bit 3. Only the constants are needed:
 * c-ares loads the DNS configuration functions from libSystem at run time, so
 * the program never links the framework. */
#ifndef NETCHECK_MACOS_SCNETWORKCONFIGURATION_H
#define NETCHECK_MACOS_SCNETWORKCONFIGURATION_H

enum {
  kSCNetworkFlagsReachable = 1u << 1,
  kSCNetworkReachabilityFlagsReachable = 1u << 1,
  kSCNetworkReachabilityFlagsConnectionOnTraffic = 1u << 3
};

#endif
