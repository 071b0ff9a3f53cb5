#pragma once

// Every limit of one run, in one place: how long each step may wait and how
// much it may read. The steps use these by name; the build writes them out
// for the end-to-end suites (tests/e2e/write_limits.cpp), so that nothing else
// holds a copy of a number.

#include <chrono>
#include <cstddef>

namespace netcheck {

// -- time ---------------------------------------------------------------------

// The public-address request: the whole exchange, the server's name lookup,
// TLS, redirects and the body included. No separate connect limit.
inline constexpr std::chrono::milliseconds kPublicIPTimeout{5000};

// The upload: setting up the connection, the server's name lookup included.
inline constexpr std::chrono::milliseconds kUploadConnectTimeout{10000};
// The upload: the whole exchange, its connect limit included.
inline constexpr std::chrono::milliseconds kUploadTimeout{30000};

// netstat: from its start until its output is complete; then its whole
// process group is killed.
inline constexpr std::chrono::milliseconds kRoutesTimeout{10000};

// The probe's stub resolver: the first try of a query at its nameserver.
// The second lasts one to two times as long, as the c-ares version decides:
// 1.18 (Debian 12, the ordinary build) doubles it, so a silent nameserver
// costs 1.5 s + 3 s; 1.34 (the static build) takes off a random part of up
// to half, so 1.5 s + 1.5 to 3 s. Measured at a silent nameserver in the
// test bed (the hostile suite checks the range).
inline constexpr std::chrono::milliseconds kProbeTryTimeout{1500};
inline constexpr int kProbeTries = 2;
// The probe's whole lookup, the stub resolver's set-up included, and the
// system resolver's lookup when there is no probe nameserver. Bounds the
// lookup where a c-ares version retries differently.
inline constexpr std::chrono::milliseconds kProbeTimeout{5000};
// How long the probe waits past kProbeTimeout for its worker to hand over
// what it has; the worker itself stops at kProbeTimeout.
inline constexpr std::chrono::milliseconds kProbeHandOver{250};

// -- size ---------------------------------------------------------------------

// The school name: far longer than any, and keeps an endless line (a pipe
// from /dev/zero, say) from holding the run or filling memory.
inline constexpr std::size_t kMaxInputLine = std::size_t{64} << 10;
// The resolver file: far beyond any real resolver configuration; keeps a
// runaway file from filling memory.
inline constexpr std::size_t kResolvConfMaxBytes = std::size_t{1} << 20;
// netstat's output: it prints a few kilobytes; an endless writer is given up
// here, long before kRoutesTimeout.
inline constexpr std::size_t kRoutesMaxOutput = std::size_t{1} << 20;
// A response body is held in memory up to this size; the rest is not read.
inline constexpr std::size_t kMaxResponseBody = std::size_t{1} << 20;
// The largest trust bundle taken. A system's own is about 0.2 MiB; libcurl
// loads a bundle inside the first connection, where no time limit reaches,
// and a much larger one would take longer than the exchange may last.
inline constexpr std::size_t kMaxTrustBundle = std::size_t{8} << 20;
// Redirects followed by one request.
inline constexpr long kMaxRedirects = 10;

// -- the inventory --------------------------------------------------------------
// Each cap lies far above any real machine, so a real record never loses a
// part; they bound what a runaway resolver file or interface list can make
// of the record, the report and the memory that holds them.

// Nameservers taken from the resolver file, in file order. glibc uses the
// first three; a Mac writes the nameservers of its primary service, a
// handful. Without a cap the 1 MiB file would give some 74,000 of them.
inline constexpr std::size_t kMaxNameservers = 64;
// Interface entries of the inventory, in the order the system lists them:
// a desktop has a few, a host with many bridges or tunnels some dozens.
inline constexpr std::size_t kMaxInterfaceEntries = 256;
// IPv4 addresses kept per interface entry: one or two on a real machine.
inline constexpr std::size_t kMaxInterfaceAddresses = 256;

// -- one run ------------------------------------------------------------------

// The longest one run can wait once the school name is in, every step
// waiting for its whole limit, one after another: the public address,
// netstat, the probe with its hand-over, the upload. The inventory does not
// wait (the resolver file is read only when it is a regular file, and the
// outbound address is a UDP connect, which sends nothing). The README states
// this figure.
inline constexpr std::chrono::milliseconds kRunWorstCase{50250};
static_assert(kPublicIPTimeout + kRoutesTimeout + kProbeTimeout + kProbeHandOver + kUploadTimeout ==
                  kRunWorstCase,
              "the README's worst case of one run is the sum of the step limits");
// The upload's connect limit lies inside its whole limit, which the sum counts.
static_assert(kUploadConnectTimeout <= kUploadTimeout);
// The stub resolver's own two tries (the second at most twice as long) end
// before the lookup is cut.
static_assert(kProbeTries == 2 && kProbeTryTimeout + 2 * kProbeTryTimeout <= kProbeTimeout);

}  // namespace netcheck
