#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace netcheck::standin {

// A directory removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Whether `program` is an executable file in a directory of PATH.
bool onPath(const std::string& program);

// What the stand-in needs and the machine may lack ("python3, openssl"), or
// empty when everything is there.
std::string missingStandInTools();

// Certificates made by testbed/make_certs.sh for localhost, 127.0.0.1 and ::1.
class TestCertificates {
 public:
  TestCertificates();

  bool ok() const { return ok_; }
  std::filesystem::path file(const std::string& name) const { return dir_.path() / name; }

 private:
  TempDir dir_;
  bool ok_ = false;
};

// testbed/collector_standin.py on 127.0.0.1 and a free port, for one test.
// The destructor stops it (SIGTERM, then SIGKILL after a bounded wait),
// reaps it and removes its files.
class CollectorStandIn {
 public:
  struct Options {
    std::string certificate = "server";  // "server" or "untrusted"
    std::vector<std::string> respond;    // ENDPOINT=ANSWER
  };

  CollectorStandIn(const TestCertificates& certificates, const Options& options);
  ~CollectorStandIn();
  CollectorStandIn(const CollectorStandIn&) = delete;
  CollectorStandIn& operator=(const CollectorStandIn&) = delete;

  // Whether it came up; `log()` says why not.
  bool ok() const { return port_ != 0; }
  int port() const { return port_; }
  // https://localhost:PORT/
  std::string baseURL() const;
  std::string log() const;

  // Stops the server so that everything it recorded is final.
  void stop();

  // The rows of one SQL query on its database, as JSON objects; BLOB
  // columns come back as hexadecimal text. Nullopt when the query failed.
  std::optional<nlohmann::json> query(const std::string& sql) const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Bytes from hexadecimal text ("6f6b" -> "ok").
std::string fromHex(const std::string& hex);

// A loopback port where nothing listens and nothing will while it lives:
// the socket is bound but never listens, so connecting is refused.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// nghttpd on 127.0.0.1 and a free port: TLS with the test certificates and
// HTTP/2 only (a client that does not negotiate h2 gets no answer), serving
// `files` (path below the root -> content) for GET and POST alike. The
// destructor stops and reaps it and removes its files.
class Http2Server {
 public:
  Http2Server(const TestCertificates& certificates,
              const std::map<std::string, std::string>& files);
  ~Http2Server();
  Http2Server(const Http2Server&) = delete;
  Http2Server& operator=(const Http2Server&) = delete;

  bool ok() const { return port_ != 0; }
  // https://localhost:PORT/
  std::string baseURL() const;
  std::string log() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace netcheck::standin
