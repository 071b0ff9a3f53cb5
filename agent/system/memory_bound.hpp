#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace netcheck {

// The VmData figure of a /proc/PID/status text, in bytes: the memory that
// RLIMIT_DATA counts (the heap, private writable mappings, thread stacks).
// nullopt when the text has none.
std::optional<std::size_t> dataBytesFromStatus(std::string_view status);

// Bounds the memory the process can still take on, for the workers a run
// may leave behind: a TLS library's start-up or a name lookup reading a
// file that never ends (glibc and OpenSSL read a line of any length) would
// otherwise grow the process until the run ends. Threads started from now
// on get stacks of kWorkerStackBytes, and the data may grow by
// kMaxDataGrowth past what it is now: beyond that an allocation fails, and
// the read that wanted it with it. Only on Linux, and not in a build with
// AddressSanitizer (its shadow memory counts as data); elsewhere, or when
// the figure cannot be read or is over kMaxDataAtStart (the process is not
// the program alone: valgrind runs it), nothing changes. With glibc, whose
// name service switch aborts when memory runs out as it reads
// /etc/nsswitch.conf, the program's own lookups (lookup_interposer.cpp)
// keep glibc from that file unless it is a small regular file, so the bound
// holds whatever the file is; a binary without them (a test's) gets no
// bound while the file is anything else. Whether the bound is set.
bool boundMemory();

}  // namespace netcheck
