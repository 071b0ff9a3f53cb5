#pragma once

// A PostgreSQL server of a test's own: a fresh cluster in a temporary
// directory, listening on a Unix socket there and on no network address.
// Run as an unprivileged user (postgres, else nobody) when the test runs as
// root, since the server refuses root. Stopped and removed with the object,
// also when the test fails.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"

namespace netcheck::test {

class PostgresServer {
 public:
  PostgresServer();
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // Whether the machine has PostgreSQL's server programs; why not in missing().
  bool available() const { return missing_.empty(); }
  const std::string& missing() const { return missing_; }

  // Makes the cluster on the first call, then starts the server and waits
  // (bounded) until it takes connections. False when it could not; the
  // server's log is in log().
  bool start();
  // Stops it (fast shutdown: open connections are ended); true when it is
  // down.
  bool stop();

  // Halts every process of the server (SIGSTOP), so that connections are
  // taken by the kernel and never answered, or lets them go on again.
  bool freeze();
  bool thaw();

  // The store location of its database "postgres".
  std::string url() const;
  std::filesystem::path log() const { return dir_ / "server.log"; }

 private:
  std::vector<pid_t> processes() const;
  // `program` of the server's programs, run as the server's user.
  std::optional<std::string> run(const std::string& program, std::vector<std::string> args);

  TempDir dir_;
  std::filesystem::path bin_;
  std::string missing_;
  std::optional<std::pair<uid_t, gid_t>> user_;  // whom to run as, when root
  bool initialised_ = false;
  bool running_ = false;
  bool frozen_ = false;
};

}  // namespace netcheck::test
