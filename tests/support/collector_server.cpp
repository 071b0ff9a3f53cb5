#include "tests/support/collector_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

namespace netcheck::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int freeLoopbackPort() {
  return bindLoopback().port;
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

constexpr const char* kQueryScript = R"(import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
cursor = db.execute(sys.argv[2])
names = [c[0] for c in cursor.description or []]
rows = [{n: (v.hex() if isinstance(v, bytes) else v) for n, v in zip(names, row)}
        for row in cursor]
print(json.dumps(rows))
)";

}  // namespace

std::string missingCollectorTools() {
  std::string missing;
  for (const char* tool : {"python3", "openssl"}) {
    if (!onPath(tool)) {
      missing += missing.empty() ? tool : std::string(", ") + tool;
    }
  }
  if (missing.empty()) {
    // The stand-in holds every request to the contract with these modules.
    const TempDir dir;
    if (!runCommand({"python3", "-c", "import yaml, jsonschema"}, dir / "import.log", 20s)) {
      missing = "Python's yaml and jsonschema (python3-yaml, python3-jsonschema)";
    }
  }
  return missing;
}

TestCertificates::TestCertificates() {
  ok_ = !dir_.path().empty() && runCommand({"bash", testbedPath("make_certs.sh").string(),
                                            dir_.path().string(), "localhost", "127.0.0.1", "::1"},
                                           dir_ / "make_certs.log", 20s)
                                    .has_value();
}

CollectorServer::CollectorServer(const TestCertificates& certificates, const Options& options)
    : expectViolations_(options.expectViolations) {
  if (dir_.path().empty()) {
    return;
  }
  const fs::path ready = dir_ / "ready";
  std::vector<std::string> argv = {
      "python3",  testbedPath("collector_standin.py").string(),
      "--listen", "127.0.0.1:0",
      "--cert",   certificates.file(options.certificate + ".pem").string(),
      "--key",    certificates.file(options.certificate + ".key").string(),
      "--db",     (dir_ / "db.sqlite").string(),
      "--ready",  ready.string(),
  };
  for (const std::string& answer : options.respond) {
    argv.push_back("--respond");
    argv.push_back(answer);
  }
  if (!process_.start(argv, dir_ / "server.log")) {
    return;
  }
  process_.waitUntilReady(15s, [&] {
    std::istringstream in(readFile(ready));
    std::string address;
    if (!(in >> address)) {
      return false;
    }
    const std::size_t colon = address.rfind(':');
    port_ = colon == std::string::npos ? 0 : std::atoi(address.c_str() + colon + 1);
    return true;
  });
}

CollectorServer::~CollectorServer() {
  if (!ok()) {
    return;
  }
  stop();
  const std::optional<std::vector<std::string>> found = violations();
  EXPECT_TRUE(found.has_value()) << "the stand-in's violations cannot be read: " << log();
  if (found) {
    EXPECT_EQ(*found, expectViolations_)
        << "requests the collection server's contract (docs/collector-api.yaml) does not allow";
  }
}

std::string CollectorServer::baseURL() const {
  return "https://localhost:" + std::to_string(port_) + "/";
}

std::string CollectorServer::log() const {
  return readFile(dir_ / "server.log");
}

std::optional<nlohmann::json> CollectorServer::query(const std::string& sql) const {
  const std::optional<std::string> out = runCommand(
      {"python3", "-c", kQueryScript, (dir_ / "db.sqlite").string(), sql}, dir_ / "query.log", 20s);
  if (!out) {
    return std::nullopt;
  }
  return nlohmann::json::parse(*out, nullptr, /*allow_exceptions=*/false);
}

std::optional<std::vector<std::string>> CollectorServer::violations() const {
  const std::optional<nlohmann::json> rows = query("SELECT problem FROM violations ORDER BY id");
  if (!rows || !rows->is_array()) {
    return std::nullopt;
  }
  std::vector<std::string> problems;
  for (const nlohmann::json& row : *rows) {
    problems.push_back(row.value("problem", ""));
  }
  return problems;
}

std::string fromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

LoopbackSocket bindLoopback() {
  LoopbackSocket bound;
  bound.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (!bound.fd.valid() ||
      ::bind(bound.fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(bound.fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return LoopbackSocket{};
  }
  bound.port = ntohs(address.sin_port);
  return bound;
}

Http2Server::Http2Server(const TestCertificates& certificates,
                         const std::map<std::string, std::string>& files) {
  if (dir_.path().empty()) {
    return;
  }
  const fs::path root = dir_ / "root";
  for (const auto& [path, content] : files) {
    fs::create_directories((root / path).parent_path());
    if (!writeFile(root / path, content)) {
      return;
    }
  }
  // A port that was free a moment ago; nghttpd cannot report the one it got.
  const int port = freeLoopbackPort();
  if (port == 0) {
    return;
  }
  if (!process_.start(
          {"nghttpd", "--address=127.0.0.1", "--htdocs=" + root.string(), std::to_string(port),
           certificates.file("server.key").string(), certificates.file("server.pem").string()},
          dir_ / "server.log")) {
    return;
  }
  if (process_.waitUntilReady(10s, [port] { return acceptsConnections(port); })) {
    port_ = port;
  }
}

std::string Http2Server::baseURL() const {
  return "https://localhost:" + std::to_string(port_) + "/";
}

std::string Http2Server::log() const {
  return readFile(dir_ / "server.log");
}

}  // namespace netcheck::test
