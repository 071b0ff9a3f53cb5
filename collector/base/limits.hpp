#pragma once

// Every limit of the collection server, in one place: how long it waits for
// each part of a request, how much it reads, how many it serves at once.
// The server uses these by name and nothing else holds a copy of a number.

#include <chrono>
#include <cstddef>

#include "agent/base/limits.hpp"

namespace netcheck::collector {

// -- time ---------------------------------------------------------------------
// Nothing is read without a deadline: a peer that sends too slowly (or not at
// all) loses its connection when the deadline passes, whatever it has sent.

// The request line and headers, from the moment the server waits for them on
// a new connection. The program's whole upload may take kUploadTimeout, its
// connection kUploadConnectTimeout of it; its headers come in one write.
inline constexpr std::chrono::milliseconds kHeaderTimeout{10000};
// The body, from the end of the headers: the program sends the whole record
// right after them, within its own limit for the whole upload.
inline constexpr std::chrono::milliseconds kBodyTimeout = kUploadTimeout;
// A kept-alive connection waiting for its next request (the program sends
// its upload over the connection of its address request, after the routing
// table and the probe, which take up to kRoutesTimeout + kProbeTimeout +
// kProbeHandOver); past this the connection is closed.
inline constexpr std::chrono::milliseconds kKeepAliveTimeout{20000};
static_assert(kKeepAliveTimeout >= kRoutesTimeout + kProbeTimeout + kProbeHandOver,
              "the upload reuses the address request's connection");
// Writing one answer; answers are short.
inline constexpr std::chrono::milliseconds kWriteTimeout{10000};
// On SIGTERM or SIGINT: how long requests under way may take to finish once
// the server stops taking connections; then the rest are cut.
inline constexpr std::chrono::milliseconds kShutdownGrace{10000};

// -- size ---------------------------------------------------------------------

// The request line and headers together. The program sends five short
// headers (about 150 bytes with a long host name); nginx adds a few.
inline constexpr std::size_t kMaxHeaderBytes = std::size_t{8} << 10;

// The record's encoder writes each input byte as at most 6 bytes
// ("\u00xx" for a control byte, "\ufffd" for a byte outside UTF-8).
inline constexpr std::size_t kEscapedBytesPerByte = 6;
// The text form of one address with its separator: an IPv6 address is at
// most 45 characters, a zone and ", " on top stay within 64.
inline constexpr std::size_t kAddressTextBytes = 64;
// An interface's name: 15 bytes on Linux, similar on a Mac; 64 is far beyond.
inline constexpr std::size_t kInterfaceNameBytes = 64;
// The members the run bounds by address counts, as the program caps them:
// every interface entry with its addresses and nameservers, and the
// configured nameservers.
inline constexpr std::size_t kMaxInventoryBytes =
    kMaxInterfaceEntries * (kEscapedBytesPerByte * kInterfaceNameBytes +
                            (kMaxInterfaceAddresses + kMaxNameservers) * kAddressTextBytes) +
    kMaxNameservers * kAddressTextBytes;
// The rest: the two single addresses, the outbound interface, the probe's
// answers (one DNS answer's worth) and the JSON around the members.
inline constexpr std::size_t kMaxRecordRestBytes = std::size_t{64} << 10;
// The largest upload taken: the longest school name and routing table the
// program reads, each byte at its worst escape, plus the inventory at its
// caps and the rest. Anything the program can send fits; a larger body is
// answered 413 before it is read.
inline constexpr std::size_t kMaxRecordBody =
    kEscapedBytesPerByte * (kMaxInputLine + kRoutesMaxOutput) + kMaxInventoryBytes +
    kMaxRecordRestBytes;

// -- load ---------------------------------------------------------------------

// Connections served at once unless the configuration says otherwise; past
// the cap a new connection is closed as soon as it is accepted.
inline constexpr std::size_t kDefaultMaxConnections = 1024;
// Threads that run the connections: one per CPU, at most this many. The
// work per request is small; the store's commits run on its own threads.
inline constexpr unsigned kMaxServerThreads = 8;
// Upload bodies held at once, all connections together: a body's declared
// length is taken from this budget before the body is read and given back
// once the store has answered for it (or it is refused or cut). Each of the
// connections may hold a body of up to kMaxRecordBody, some 12 GiB at the
// default connection cap; with the budget, a request whose body does not fit
// is answered 503 unread. Behind nginx, which reads each body whole and then
// sends it at loopback speed, a body is held for moments: 256 MiB is about
// twenty of the largest records at once, or a hundred thousand of the usual
// few kilobytes.
inline constexpr std::size_t kMaxBodyBytesInFlight = std::size_t{256} << 20;
static_assert(kMaxBodyBytesInFlight >= kMaxRecordBody, "the largest record fits alone");
// The Retry-After of that 503: a hint, since the bodies held come in (or
// are cut) and are stored within moments behind nginx.
inline constexpr std::chrono::seconds kBodyBudgetRetryAfter{5};

// The longest name of a console account, in bytes.
inline constexpr std::size_t kAccountNameMaxBytes = 64;

// -- the console ----------------------------------------------------------------

// The largest form body the console reads (application/x-www-form-urlencoded
// only). Its largest form, adding an account, holds a name, a password of up
// to 1 KiB (3 bytes each when percent-encoded), a role, an action and the
// CSRF token: 16 KiB is several times that. A larger body is answered 413
// unread.
inline constexpr std::size_t kMaxFormBodyBytes = std::size_t{16} << 10;
// Threads that answer console requests, whose store calls block: each
// request runs on one of them, off the connections' threads. An export
// holds its thread until it has been written out.
inline constexpr unsigned kConsoleWorkers = 4;
// Console requests waiting for a worker; one more is answered 503 at once.
inline constexpr std::size_t kMaxQueuedConsoleRequests = 64;
// The Retry-After of that 503.
inline constexpr std::chrono::seconds kConsoleBusyRetryAfter{2};
// An export is written in chunks of about this size, one at a time: the
// next is made only once the last has been written to the connection, so
// an export holds no more than this much however slow its reader.
inline constexpr std::size_t kExportChunkBytes = std::size_t{64} << 10;

}  // namespace netcheck::collector
