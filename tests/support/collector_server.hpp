#pragma once

// The servers the collector client's tests talk to, all on loopback:
// testbed/collector_standin.py, nghttpd, and a port where nothing listens.

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/system/unique_fd.hpp"
#include "tests/support/process.hpp"
#include "tests/support/test_support.hpp"

namespace netcheck::test {

// What the collector stand-in needs and the machine may lack ("python3,
// openssl, Python's yaml and jsonschema"), or empty when everything is there.
std::string missingCollectorTools();

// Certificates made by testbed/make_certs.sh for localhost, 127.0.0.1 and ::1.
class TestCertificates {
 public:
  TestCertificates();

  bool ok() const { return ok_; }
  std::filesystem::path file(const std::string& name) const { return dir_ / name; }

 private:
  TempDir dir_;
  bool ok_ = false;
};

// testbed/collector_standin.py on 127.0.0.1 and a free port, for one test.
// The stand-in holds every request to the collection server's contract
// (docs/collector-api.yaml); the destructor stops it, fails the test unless
// what the contract did not allow is exactly `expectViolations`, and
// removes its files.
class CollectorServer {
 public:
  struct Options {
    std::string certificate = "server";  // "server" or "untrusted"
    std::vector<std::string> respond;    // ENDPOINT=ANSWER
    // Violations a test provokes on purpose, in order ("METHOD PATH: ...").
    std::vector<std::string> expectViolations = {};
  };

  CollectorServer(const TestCertificates& certificates, const Options& options);
  ~CollectorServer();
  CollectorServer(const CollectorServer&) = delete;
  CollectorServer& operator=(const CollectorServer&) = delete;

  // Whether it came up; `log()` says why not.
  bool ok() const { return port_ != 0; }
  int port() const { return port_; }
  // https://localhost:PORT/
  std::string baseURL() const;
  std::string log() const;

  // Stops the server so that everything it recorded is final.
  void stop() { process_.stop(); }

  // The rows of one SQL query on its database, as JSON objects; BLOB
  // columns come back as hexadecimal text. Nullopt when the query failed.
  std::optional<nlohmann::json> query(const std::string& sql) const;

  // What the contract did not allow in the requests so far, one line each;
  // nullopt when the database cannot be read.
  std::optional<std::vector<std::string>> violations() const;

 private:
  TempDir dir_;
  StandInProcess process_;
  int port_ = 0;
  std::vector<std::string> expectViolations_;
};

// Bytes from hexadecimal text ("6f6b" -> "ok").
std::string fromHex(const std::string& hex);

// A TCP socket bound to 127.0.0.1 and a free port, not listening yet;
// an invalid descriptor and port 0 when that fails.
struct LoopbackSocket {
  UniqueFd fd;
  int port = 0;
};
LoopbackSocket bindLoopback();

// A loopback port where nothing listens and nothing will while it lives:
// the socket is bound but never listens, so connecting is refused.
class RefusingPort {
 public:
  int port() const { return socket_.port; }

 private:
  LoopbackSocket socket_ = bindLoopback();
};

// nghttpd on 127.0.0.1 and a free port: TLS with the test certificates and
// HTTP/2 only (a client that does not negotiate h2 gets no answer), serving
// `files` (path below the root -> content) for GET and POST alike. The
// destructor stops it and removes its files.
class Http2Server {
 public:
  Http2Server(const TestCertificates& certificates,
              const std::map<std::string, std::string>& files);

  bool ok() const { return port_ != 0; }
  // https://localhost:PORT/
  std::string baseURL() const;
  std::string log() const;

 private:
  TempDir dir_;
  StandInProcess process_;
  int port_ = 0;
};

}  // namespace netcheck::test
