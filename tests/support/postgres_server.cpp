#include "tests/support/postgres_server.hpp"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tests/support/process.hpp"

namespace netcheck::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Debian keeps each major version's server programs in a folder of its own
// (/usr/lib/postgresql/N/bin); the newest there, else those on PATH.
fs::path serverPrograms() {
  std::error_code error;
  fs::path best;
  int bestVersion = 0;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", error)) {
    const int version = std::atoi(entry.path().filename().c_str());
    if (version > bestVersion && fs::exists(entry.path() / "bin" / "initdb")) {
      bestVersion = version;
      best = entry.path() / "bin";
    }
  }
  return best;
}

// How long a step of the server's may take: initdb, a start, a stop.
std::chrono::milliseconds stepLimit() {
  return 30s + slack(Slack::kLong);
}

}  // namespace

PostgresServer::PostgresServer() {
  bin_ = serverPrograms();
  if (bin_.empty() && !onPath("initdb")) {
    missing_ = "PostgreSQL's server programs (initdb, pg_ctl) are not installed";
    return;
  }
  if (dir_.path().empty()) {
    missing_ = "no temporary directory";
    return;
  }
  if (::geteuid() == 0) {
    const passwd* account = ::getpwnam("postgres");
    if (account == nullptr) {
      account = ::getpwnam("nobody");
    }
    if (account == nullptr) {
      missing_ =
          "running as root, with neither a postgres nor a nobody account to run the server as";
      return;
    }
    user_ = std::make_pair(account->pw_uid, account->pw_gid);
    if (::chown(dir_.path().c_str(), account->pw_uid, account->pw_gid) != 0) {
      missing_ = "cannot hand the temporary directory to the server's user";
    }
  }
}

PostgresServer::~PostgresServer() {
  thaw();
  if (running_ && !stop()) {
    run("pg_ctl", {"-D", (dir_ / "data").string(), "-m", "immediate", "-w", "-t", "30", "stop"});
  }
}

std::optional<std::string> PostgresServer::run(const std::string& program,
                                               std::vector<std::string> args) {
  std::vector<std::string> argv;
  if (user_) {
    argv = {"setpriv", "--reuid=" + std::to_string(user_->first),
            "--regid=" + std::to_string(user_->second), "--clear-groups"};
  }
  argv.push_back(bin_.empty() ? program : (bin_ / program).string());
  argv.insert(argv.end(), args.begin(), args.end());
  return runCommand(argv, dir_ / "commands.log", stepLimit());
}

bool PostgresServer::start() {
  if (!available() || running_) {
    return false;
  }
  const std::string data = (dir_ / "data").string();
  if (!initialised_) {
    // No sync: a test's cluster need not outlive a power cut.
    initialised_ = run("initdb", {"-D", data, "-U", "postgres", "-A", "trust", "-E", "UTF8",
                                  "--locale=C", "--no-sync"})
                       .has_value();
    if (!initialised_) {
      return false;
    }
  }
  const std::string options = "-c listen_addresses='' -k " + dir_.path().string() + " -p 5432";
  running_ =
      run("pg_ctl", {"-D", data, "-l", log().string(), "-w", "-t", "30", "-o", options, "start"})
          .has_value();
  if (!running_) {
    // A start that timed out may have left a server behind.
    run("pg_ctl", {"-D", data, "-m", "immediate", "-w", "-t", "30", "stop"});
  }
  return running_;
}

bool PostgresServer::stop() {
  if (!running_) {
    return true;
  }
  running_ =
      !run("pg_ctl", {"-D", (dir_ / "data").string(), "-m", "fast", "-w", "-t", "30", "stop"})
           .has_value();
  return !running_;
}

// The server's processes: the postmaster first, then its children (each
// backend is a process group of its own, so no group holds them all).
std::vector<pid_t> PostgresServer::processes() const {
  const pid_t server = std::atoi(readFile(dir_ / "data" / "postmaster.pid").c_str());
  if (server <= 0) {
    return {};
  }
  std::vector<pid_t> all = {server};
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string stat = readFile(entry.path() / "stat");
    // pid (comm) state ppid ...: comm may hold spaces, so read after ')'.
    const std::size_t end = stat.rfind(')');
    int parent = 0;
    if (end != std::string::npos && std::sscanf(stat.c_str() + end + 1, " %*c %d", &parent) == 1 &&
        parent == server) {
      all.push_back(std::atoi(entry.path().filename().c_str()));
    }
  }
  return all;
}

bool PostgresServer::freeze() {
  const std::vector<pid_t> all = processes();
  frozen_ = running_ && !all.empty();
  for (const pid_t pid : all) {
    frozen_ = ::kill(pid, SIGSTOP) == 0 && frozen_;
  }
  return frozen_;
}

bool PostgresServer::thaw() {
  if (!frozen_) {
    return true;
  }
  bool thawed = true;
  const std::vector<pid_t> all = processes();
  for (auto pid = all.rbegin(); pid != all.rend(); ++pid) {
    thawed = ::kill(*pid, SIGCONT) == 0 && thawed;
  }
  frozen_ = !thawed || all.empty();
  return !frozen_;
}

std::string PostgresServer::url() const {
  return "postgresql:///postgres?host=" + dir_.path().string() + "&port=5432&user=postgres";
}

}  // namespace netcheck::test
