/*
 * Gives tests real servers to talk to, each a child process on the loopback address with a
 * temporary directory of its own. TestCertificates comes first, since both servers are started
 * with its files. A server's constructor then spawns the program, polls until it is ready and
 * keeps its port; the destructor ends the process. Server output goes to a log file that a test
 * can read back. A constructor that cannot start its server returns early and leaves the port as
 * it was, so a test has to check for that itself.
 */
#include "tests/collector_standin.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

// POSIX leaves this declaration to the program. It is passed on so that the children run with the
// tests' own environment, PATH included.
extern char** environ;

namespace netcheck::standin {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Goes up two levels: /src/tests/data becomes /src, and the result is /src/testbed. The macro must
// not end in a slash, as the first parent_path() would then strip only that.
fs::path testbedDir() {
  // NETCHECK_TEST_DATA_DIR is <source>/tests/data.
  return fs::path(NETCHECK_TEST_DATA_DIR).parent_path().parent_path() / "testbed";
}

}  // namespace

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  // Without PATH in the environment the two usual directories are searched.
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty entry, as between two colons, is skipped here, although a shell takes it as the
    // current directory.
    if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

namespace {

// Starts `argv` with stdin from /dev/null and stdout and stderr appended to
// `output` (or, with `pipeFd`, stdout to the write end of that pipe).
pid_t spawn(const std::vector<std::string>& argv, const fs::path& output, int pipeFd = -1) {
  // The child carries these out in the order they are added: descriptor 2 has to be open on
  // `output` before descriptor 1 can become a copy of it.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  if (pipeFd >= 0) {
    // The copy made by dup2 does not inherit close-on-exec, so the child keeps its standard output
    // although capture() marks both pipe ends.
    posix_spawn_file_actions_adddup2(&actions, pipeFd, 1);
  } else {
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
  }
  // These pointers lead into the strings of `argv`, which outlive the call. The list has to end in
  // a null pointer.
  std::vector<char*> args;
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  pid_t pid = -1;
  // The error comes back as the return value, not in errno. A program that cannot be run may also
  // show up as a child that exits with 127, which the callers see as an early end.
  const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

// Waits for `pid` until `deadline`; true with its wait status once it ended.
std::optional<int> reap(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    // An error such as ECHILD, when there is no such child to wait for, also ends the wait, with
    // the status still 0. Only an interrupted call is tried again.
    if (done == pid || (done < 0 && errno != EINTR)) {
      return status;
    }
    // Checked after waitpid, so a deadline of now still makes one attempt; waitUntilReady uses
    // that as a check that does not block.
    if (Clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// Needs a pid above 0, because kill takes 0 and negative numbers as groups of processes. The child
// gets 5 seconds to end by itself before SIGKILL, and is reaped in both cases so that no zombie
// stays.
void terminate(pid_t pid) {
  ::kill(pid, SIGTERM);
  if (!reap(pid, Clock::now() + 5s)) {
    ::kill(pid, SIGKILL);
    reap(pid, Clock::now() + 5s);
  }
}

// Runs `argv` to its end (at most 20 s) and returns its standard output when
// it exits with status 0.
std::optional<std::string> capture(const std::vector<std::string>& argv, const fs::path& log) {
  int fds[2];
  if (::pipe(fds) != 0) {
    return std::nullopt;
  }
  // Only the child gets the write end, as its standard output.
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  // The parent closes its own write end right after this; while it stayed open, read would never
  // report the end of the output.
  const pid_t pid = spawn(argv, log, fds[1]);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  const auto deadline = Clock::now() + 20s;
  std::string out;
  // The output is read before the child is reaped: a child that fills the pipe blocks until
  // someone reads, and would never end. One deadline covers both the reading and the wait.
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      break;
    }
    char buffer[4096];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) {
      break;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  const std::optional<int> status = reap(pid, deadline);
  if (!status) {
    terminate(pid);
    return std::nullopt;
  }
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return std::nullopt;
  }
  return out;
}

// Polls `ready` until it holds or `limit` passes; false at once when the
// process `pid` ends first (then reaped, and `pid` set to -1).
bool waitUntilReady(pid_t& pid, Clock::duration limit, const std::function<bool()>& ready) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (ready()) {
      return true;
    }
    // Tests whether there is a status, not its value, so an exit with 0 counts as an early end
    // too. Setting `pid` to -1 keeps the owner from signalling a number the system may have given
    // to another process.
    if (reap(pid, Clock::now())) {
      pid = -1;
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A file that cannot be opened gives an empty string.
std::string readText(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Binding to port 0 lets the kernel choose, and getsockname tells which port it was. Returns 0
// when any step fails.
int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    return 0;
  }
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

bool acceptsConnections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    return false;
  }
  const sockaddr_in address = loopback(port);
  const bool connected =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Prints one JSON array with an object for each row. JSON has no bytes, so blobs become hex, which
// fromHex turns back. Of two columns with the same name only the later stays, so a join needs
// aliases. A statement without a result has no description, hence the empty list.
constexpr const char* kQueryScript = R"(import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
cursor = db.execute(sys.argv[2])
names = [c[0] for c in cursor.description or []]
rows = [{n: (v.hex() if isinstance(v, bytes) else v) for n, v in zip(names, row)}
        for row in cursor]
print(json.dumps(rows))
)";

}  // namespace

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "netcheck-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in `pattern`. On failure path_ stays empty, which
  // the constructors below test for.
  if (::mkdtemp(pattern.data()) != nullptr) {
    path_ = pattern;
  }
}

TempDir::~TempDir() {
  if (!path_.empty()) {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
}

std::string missingStandInTools() {
  std::string missing;
  for (const char* tool : {"python3", "openssl"}) {
    if (!onPath(tool)) {
      // With both tools missing the result is "python3, openssl"; with none missing it is empty.
      missing += missing.empty() ? tool : std::string(", ") + tool;
    }
  }
  return missing;
}

TestCertificates::TestCertificates() {
  ok_ = !dir_.path().empty() && capture({"bash", (testbedDir() / "make_certs.sh").string(),
                                         dir_.path().string(), "localhost", "127.0.0.1", "::1"},
                                        dir_.path() / "make_certs.log")
                                    .has_value();
}

CollectorStandIn::CollectorStandIn(const TestCertificates& certificates, const Options& options) {
  if (dir_.path().empty()) {
    return;
  }
  // The server is given port 0 and reports the address it got through this file, so its appearance
  // is also the sign that it is ready.
  const fs::path ready = dir_.path() / "ready";
  std::vector<std::string> argv = {
      "python3",  (testbedDir() / "collector_standin.py").string(),
      "--listen", "127.0.0.1:0",
      "--cert",   certificates.file(options.certificate + ".pem").string(),
      "--key",    certificates.file(options.certificate + ".key").string(),
      "--db",     (dir_.path() / "db.sqlite").string(),
      "--ready",  ready.string(),
  };
  for (const std::string& answer : options.respond) {
    argv.push_back("--respond");
    argv.push_back(answer);
  }
  pid_ = spawn(argv, dir_.path() / "server.log");
  if (pid_ < 0) {
    return;
  }
  waitUntilReady(pid_, 15s, [&] {
    std::ifstream in(ready);
    std::string address;
    if (!(in >> address)) {
      return false;
    }
    const std::size_t colon = address.rfind(':');
    port_ = colon == std::string::npos ? 0 : std::atoi(address.c_str() + colon + 1);
    return true;
  });
}

CollectorStandIn::~CollectorStandIn() {
  stop();
}

// Can be called more than once, and the destructor calls it again. The directory stays until the
// object goes, so log() and query() still work after a stop.
void CollectorStandIn::stop() {
  if (pid_ > 0) {
    terminate(pid_);
    pid_ = -1;
  }
}

std::string CollectorStandIn::baseURL() const {
  return "https://localhost:" + std::to_string(port_) + "/";
}

std::string CollectorStandIn::log() const {
  return readText(dir_.path() / "server.log");
}

// The statement goes to Python as an argument of its own, with no shell between, so its quotes
// need no escaping. A failing statement gives no value and leaves its traceback in query.log.
// Output that is not JSON gives a discarded value instead of an exception.
std::optional<nlohmann::json> CollectorStandIn::query(const std::string& sql) const {
  const std::optional<std::string> out =
      capture({"python3", "-c", kQueryScript, (dir_.path() / "db.sqlite").string(), sql},
              dir_.path() / "query.log");
  if (!out) {
    return std::nullopt;
  }
  return nlohmann::json::parse(*out, nullptr, /*allow_exceptions=*/false);
}

std::string fromHex(const std::string& hex) {
  std::string bytes;
  // Takes two digits at a time: "4a0b" gives the bytes 0x4a and 0x0b. A single digit left at the
  // end is dropped.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Binds a port but never listens on it, so connections are refused, while the open socket keeps
// others from taking the port. Close-on-exec keeps spawned children from holding it after the
// destructor.
RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) {
    return;
  }
  ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port_ = ntohs(address.sin_port);
  }
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

Http2Server::Http2Server(const TestCertificates& certificates,
                         const std::map<std::string, std::string>& files) {
  if (dir_.path().empty()) {
    return;
  }
  const fs::path root = dir_.path() / "root";
  // The paths must be relative: joining an absolute one would replace `root` and write outside the
  // temporary directory.
  for (const auto& [path, content] : files) {
    fs::create_directories((root / path).parent_path());
    std::ofstream(root / path, std::ios::binary) << content;
  }
  // A port that was free a moment ago; nghttpd cannot report the one it got.
  const int port = freeLoopbackPort();
  if (port == 0) {
    return;
  }
  pid_ = spawn({"nghttpd", "--address=127.0.0.1", "--htdocs=" + root.string(), std::to_string(port),
                certificates.file("server.key").string(), certificates.file("server.pem").string()},
               dir_.path() / "server.log");
  if (pid_ < 0) {
    return;
  }
  // nghttpd writes no ready file, so a successful connection is the sign. port_ is set only then.
  if (waitUntilReady(pid_, 10s, [port] { return acceptsConnections(port); })) {
    port_ = port;
  }
}

// This body runs before the members are destroyed, so the server has ended before its directory is
// removed.
Http2Server::~Http2Server() {
  if (pid_ > 0) {
    terminate(pid_);
  }
}

std::string Http2Server::baseURL() const {
  return "https://localhost:" + std::to_string(port_) + "/";
}

std::string Http2Server::log() const {
  return readText(dir_.path() / "server.log");
}

}  // namespace netcheck::standin
