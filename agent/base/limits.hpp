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
// costs one try and a second twice as long; 1.34 (the static build) takes
// off a random part of up to half of that second. Measured at a silent nameserver in the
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

// A name lookup answered without glibc's name service switch (when its file
// could outgrow the memory bound; agent/system/fallback_resolver.hpp): the
// longest glibc's own resolver waits with its default options, 5 s a try,
// two tries at each of three nameservers. The exchanges that wait for the
// lookup give up at their own, shorter limits and leave it behind.
inline constexpr std::chrono::milliseconds kFallbackLookupLimit{30000};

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
// The trust store. libcurl loads the roots inside the first connection,
// where no time limit reaches, so only these caps bound that time. OpenSSL
// 3.0 loads roots in worse than linear time: on a loaded two-CPU machine
// curl (the same libcurl and OpenSSL) took 0.5 s to connect with the
// system's 144 roots, 1.1 s with 500, 2.4 s with 1,000, 9.6 s with 4,000
// and 35 s with 8,000. With 500 roots a whole run in the test bed took
// 0.45 s (0.15 s with one root) on the ordinary build and 0.15 s on the
// static one (mbedTLS). So the certificate cap is what bounds the time; the
// byte cap keeps reading and parsing short, and lies below the 8,000,000
// bytes libcurl takes for a blob.
//
// The most certificates a bundle (or a directory, all its files together)
// may hold; a real system has about 150.
inline constexpr std::size_t kMaxTrustCertificates = 500;
// The largest trust bundle taken, and the most a directory's files may add
// up to. A system's own bundle is about 0.2 MiB.
inline constexpr std::size_t kMaxTrustBundle = std::size_t{2} << 20;
// A hashed directory: the entries looked at (a real one has a few hundred),
// and the largest file of it taken (one root, perhaps with its text form).
inline constexpr std::size_t kMaxTrustDirectoryEntries = 2048;
inline constexpr std::size_t kMaxTrustDirectoryFile = std::size_t{16} << 10;
// Redirects followed by one request.
inline constexpr long kMaxRedirects = 10;

static_assert(kMaxTrustBundle < 8000000, "libcurl refuses a larger blob");

// -- memory -------------------------------------------------------------------

// A worker left behind at its limit (the TLS library's start-up, a name
// lookup) may go on reading a file that never ends: glibc and OpenSSL read
// a line of any length. The process's data (heap, private mappings, thread
// stacks) may grow by this much past what it holds as the run starts; an
// allocation beyond fails, and the runaway read with it. Measured on the
// ordinary build in the test bed: 0.7 MiB of data as main() starts (8 MiB
// resident with the shared libraries), 1.1 MiB more by the end of a normal
// run (12.7 MiB resident at the peak) and 9.1 MiB more with the enormous
// inventory (glibc's resolver keeps every nameserver line of a 1 MiB
// resolver file; 19.0 MiB resident). With a resolver file or an
// OPENSSL_CONF of one endless line the peak was 19.1 and 18.1 MiB, within
// the bound the hostile suite holds such runs to (a normal run's peak and
// 8 MiB).
inline constexpr std::size_t kMaxDataGrowth = std::size_t{10} << 20;
// The bound is relative to what the program holds as it starts, a few
// hundred KiB; more data than this at the start is not the program's own
// (valgrind's memcheck holds some 85 MiB in the same process) and the bound
// is not set.
inline constexpr std::size_t kMaxDataAtStart = std::size_t{32} << 20;
// The largest name service switch file glibc's lookups may read: glibc
// aborts when memory runs out while it reads that file, so a larger one (or
// one that is no regular file) is never left to it, and the program's lookups
// go without it. A real one is a kilobyte.
inline constexpr std::size_t kNsswitchConfMaxBytes = std::size_t{64} << 10;
// The stack of each thread started during the run (glibc would give each
// one as much as the main thread's, 8 MiB, all of it counted as data).
inline constexpr std::size_t kWorkerStackBytes = std::size_t{256} << 10;

// -- the inventory --------------------------------------------------------------
// Each cap lies far above any real machine, so a real record never loses a
// part; they bound what a runaway resolver file or interface list can make
// of the record, the report and the memory that holds them.

// Nameservers taken from the resolver file, in file order. glibc uses the
// first three; a Mac writes the nameservers of its primary service, a
// handful. Without a cap a resolver file at kResolvConfMaxBytes would give
// some 74,000 of them.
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
