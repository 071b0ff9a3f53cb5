#include "tests/support/test_support.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace netcheck::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::error_code error;
  const fs::path base = fs::temp_directory_path(error);
  std::string pattern = ((error ? fs::path("/tmp") : base) / "netcheck-test-XXXXXX").string();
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

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    saved_ = old;
  }
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (saved_) {
    ::setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  return out.good();
}

int openDescriptorCount() {
#if defined(__linux__)
  std::error_code error;
  int count = 0;
  for (fs::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return error ? -1 : count;
#else
  return -1;
#endif
}

bool inCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

double slackScale() {
  const char* text = std::getenv("NETCHECK_TEST_SLACK_SCALE");
  if (text == nullptr || *text == '\0') {
    return 1.0;
  }
  char* end = nullptr;
  const double scale = std::strtod(text, &end);
  return *end == '\0' && std::isfinite(scale) && scale > 0 ? scale : 1.0;
}

std::chrono::milliseconds slack(Slack tier) {
  using std::chrono::milliseconds;
  milliseconds allowance{0};
  switch (tier) {
    case Slack::kStep:
      allowance = milliseconds(500);
      break;
    case Slack::kSteps:
      allowance = milliseconds(2000);
      break;
    case Slack::kRun:
      allowance = milliseconds(5000);
      break;
    case Slack::kLong:
      allowance = milliseconds(10000);
      break;
  }
  const double scale = slackScale();
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(std::ceil(allowance.count() * scale)));
}

fs::path sourcePath(const std::string& name) {
  return fs::path(NETCHECK_SOURCE_DIR) / name;
}

fs::path testbedPath(const std::string& name) {
  return fs::path(NETCHECK_SOURCE_DIR) / "testbed" / name;
}

fs::path testDataPath(const std::string& name) {
  return fs::path(NETCHECK_SOURCE_DIR) / "tests" / "data" / name;
}

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace netcheck::test
