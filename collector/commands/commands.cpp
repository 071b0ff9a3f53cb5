#include "collector/commands/commands.hpp"

#include <signal.h>
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "collector/auth/password.hpp"
#include "collector/auth/sodium_start.hpp"
#include "collector/commands/export_format.hpp"
#include "collector/config/config.hpp"
#include "collector/http/server.hpp"
#include "collector/store/store.hpp"

namespace netcheck::collector {

namespace {

constexpr int kFailed = 1;
constexpr int kBadUsage = 2;
constexpr std::string_view kName = "netcheck-collector: ";

// The exit lists as read, with the generation that names them.
struct LoadedLists {
  std::shared_ptr<const ExitLines> lines;
  std::string generation;        // their texts' hash, in hex
  std::vector<std::string> log;  // the lines to log: warnings, missing default files
  std::string error;             // one line; `lines` is unset
};

// Reads the configured exit lists, or the probe zone's ACLs when none are
// configured (of those, the missing ones are no error: a collector without
// the zone on its machine labels every exit unknown). The generation hashes
// each line's text, so that collectors with the same lists agree on it.
LoadedLists loadLists(const Config& config) {
  std::array<std::filesystem::path, 4> files;
  if (config.exitLists) {
    for (std::size_t i = 0; i < files.size(); ++i)
      files[i] = (*config.exitLists)[i];
  } else {
    files = aclFiles(std::string(kDefaultAclDirectory));
  }
  LoadedLists loaded;
  std::vector<std::string> missing;
  std::vector<ExitListText> lists;
  crypto_generichash_state hash;
  crypto_generichash_init(&hash, nullptr, 0, crypto_generichash_BYTES);
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].empty())
      continue;
    std::error_code notThere;
    if (!config.exitLists && !std::filesystem::exists(files[i], notThere)) {
      missing.push_back(files[i].string());
      continue;
    }
    std::ifstream in(files[i], std::ios::binary);
    std::ostringstream text;
    if (in.is_open())
      text << in.rdbuf();
    std::error_code notFile;
    if (!in.is_open() || in.bad() || !std::filesystem::is_regular_file(files[i], notFile)) {
      loaded.error = files[i].string() + ": cannot be read";
      return loaded;
    }
    lists.push_back({kLines[i].line, files[i].string(), text.str()});
    // Each text after its line's name and its length: no two sets of lists
    // hash alike by moving bytes from one list to the next.
    const std::string head =
        std::string(kLines[i].name) + ' ' + std::to_string(lists.back().text.size()) + '\n';
    crypto_generichash_update(&hash, reinterpret_cast<const unsigned char*>(head.data()),
                              head.size());
    crypto_generichash_update(&hash,
                              reinterpret_cast<const unsigned char*>(lists.back().text.data()),
                              lists.back().text.size());
  }
  auto lines = std::make_shared<ExitLines>();
  const ExitListsResult result = lines->parse(lists);
  if (!result.errors.empty()) {
    loaded.error = result.errors.front();
    if (result.errors.size() > 1)
      loaded.error += " (and " + std::to_string(result.errors.size() - 1) + " more)";
    return loaded;
  }
  std::array<unsigned char, crypto_generichash_BYTES> digest{};
  crypto_generichash_final(&hash, digest.data(), digest.size());
  std::array<char, crypto_generichash_BYTES * 2 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  loaded.lines = std::move(lines);
  loaded.generation = hex.data();
  for (const std::string& warning : result.warnings)
    loaded.log.push_back("exit lists: " + warning);
  if (!missing.empty()) {
    std::string line = "exit lists: no ";
    for (std::size_t i = 0; i < missing.size(); ++i)
      line += (i == 0 ? "" : ", ") + missing[i];
    loaded.log.push_back(line + "; those lines' exits are unknown");
  }
  return loaded;
}

// Relabels the store's records in a thread of its own, again whenever
// asked, so that the server and the signals are never kept waiting for it.
class Relabeller {
 public:
  Relabeller(Store& store, std::ostream& err, std::mutex& errMutex)
      : store_(store), err_(err), errMutex_(errMutex), thread_([this] { run(); }) {}
  Relabeller(const Relabeller&) = delete;
  Relabeller& operator=(const Relabeller&) = delete;

  // Waits for a relabelling under way to end.
  ~Relabeller() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  void request() {
    {
      std::lock_guard lock(mutex_);
      pending_ = true;
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return pending_ || stopping_; });
      if (stopping_)
        return;
      pending_ = false;
      lock.unlock();
      const auto relabelled = store_.relabelExitLines();
      {
        std::lock_guard errLock(errMutex_);
        if (relabelled)
          err_ << kName << "exit lists: relabelled " << *relabelled << " records\n" << std::flush;
        else
          err_ << kName << store_.lastError() << '\n' << std::flush;
      }
      lock.lock();
    }
  }

  Store& store_;
  std::ostream& err_;
  std::mutex& errMutex_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool pending_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: started once the members it reads are
};

// Waits for SIGTERM or SIGINT, reading the exit lists again on each SIGHUP.
// The three are blocked before the server's threads start (they inherit
// the mask), so only this wait takes them.
int serve(const Invocation& invocation, std::ostream& err) {
  OpenResult opened = openStore(invocation.config.database, SchemaAccess::useAsIs);
  if (!opened.store) {
    err << kName << opened.error << '\n';
    return kFailed;
  }
  if (!startSodium()) {
    err << kName << "libsodium cannot start (no randomness source)\n";
    return kFailed;
  }
  const LoadedLists lists = loadLists(invocation.config);
  if (!lists.lines) {
    err << kName << "exit lists: " << lists.error << '\n';
    return kFailed;
  }
  for (const std::string& line : lists.log)
    err << kName << line << '\n';
  err << kName << "exit lists: generation " << lists.generation << '\n';
  opened.store->useExitLines(lists.lines, lists.generation);

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  ServerSettings settings;
  settings.listen = invocation.config.listen;
  settings.trustedProxies = TrustedProxies(invocation.config.trustedProxies);
  settings.maxConnections = invocation.config.maxConnections;
  const auto defaultLists = aclFiles(std::string(kDefaultAclDirectory));
  for (std::size_t i = 0; i < settings.exitListFiles.size(); ++i)
    settings.exitListFiles[i] =
        invocation.config.exitLists ? (*invocation.config.exitLists)[i] : defaultLists[i].string();
  Server::Started started = Server::start(settings, *opened.store);
  if (!started.server) {
    err << kName << "listen: " << started.error << '\n';
    return kFailed;
  }
  err << kName << "serving on " << formatListenAddress(settings.listen) << '\n' << std::flush;
  std::mutex errMutex;
  int signal = 0;
  {
    Relabeller relabeller(*opened.store, err, errMutex);
    relabeller.request();
    while (sigwait(&stopSignals, &signal) == 0 && signal == SIGHUP) {
      const LoadedLists reloaded = loadLists(invocation.config);
      std::lock_guard lock(errMutex);
      if (!reloaded.lines) {
        err << kName << "exit lists: " << reloaded.error << "; keeping the lists before\n"
            << std::flush;
        continue;
      }
      for (const std::string& line : reloaded.log)
        err << kName << line << '\n';
      err << kName << "exit lists: generation " << reloaded.generation << '\n' << std::flush;
      opened.store->useExitLines(reloaded.lines, reloaded.generation);
      relabeller.request();
    }
    std::lock_guard lock(errMutex);
    err << kName << "stopping (" << (signal == SIGTERM ? "SIGTERM" : "SIGINT") << ")\n"
        << std::flush;
  }
  started.server->stop();
  started.server.reset();
  opened.store.reset();
  return 0;
}

int migrate(const Invocation& invocation, std::ostream& err) {
  const OpenResult opened = openStore(invocation.config.database, SchemaAccess::upgrade);
  if (!opened.store) {
    err << kName << opened.error << '\n';
    return kFailed;
  }
  err << kName << "the database's schema is up to date\n";
  return 0;
}

int purge(const Invocation& invocation, std::ostream& out, std::ostream& err) {
  const OpenResult opened = openStore(invocation.config.database, SchemaAccess::useAsIs);
  if (!opened.store) {
    err << kName << opened.error << '\n';
    return kFailed;
  }
  const auto deleted = opened.store->purgeBefore(invocation.purgeBefore);
  if (!deleted) {
    err << kName << "purge failed; nothing was deleted\n";
    return kFailed;
  }
  out << "deleted " << *deleted << " uploads\n";
  return 0;
}

int exportRecords(const Invocation& invocation, std::ostream& out, std::ostream& err) {
  const OpenResult opened = openStore(invocation.config.database, SchemaAccess::useAsIs);
  if (!opened.store) {
    err << kName << opened.error << '\n';
    return kFailed;
  }
  writeExportHead(out, invocation.exportFormat);
  const bool read = opened.store->forEach([&](const StoredUpload& stored) {
    writeUpload(out, invocation.exportFormat, stored);
    return static_cast<bool>(out);
  });
  out.flush();
  if (!read || !out) {
    err << kName << (read ? "cannot write the export" : "reading the database failed") << '\n';
    return kFailed;
  }
  return 0;
}

// One line of `in` without its line end, or nothing at its end; a line
// longer than any password taken is cut just past kPasswordMaxBytes, which
// the check then refuses.
std::optional<std::string> readLine(std::istream& in) {
  std::string line;
  char c = 0;
  while (in.get(c) && c != '\n') {
    if (line.size() <= kPasswordMaxBytes) {
      line += c;
    }
  }
  if (line.empty() && c != '\n') {
    return std::nullopt;
  }
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  return line;
}

// One line typed on the terminal of descriptor 0 after `prompt` (on
// `err`), not echoed; nothing when the terminal cannot be set so.
std::optional<std::string> readHidden(const std::string& prompt, std::ostream& err) {
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) {
    return std::nullopt;
  }
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  // Echo off before the prompt: what is typed after it is never shown.
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) {
    return std::nullopt;
  }
  err << prompt << std::flush;
  std::string line;
  char c = 0;
  ssize_t got = 0;
  while ((got = ::read(STDIN_FILENO, &c, 1)) == 1 && c != '\n') {
    if (line.size() <= kPasswordMaxBytes) {
      line += c;
    }
  }
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  if (got != 1) {
    return std::nullopt;
  }
  return line;
}

int userAdd(const Invocation& invocation, std::istream& in, bool inIsTerminal, std::ostream& out,
            std::ostream& err) {
  const std::string& name = invocation.accountName;
  OpenResult opened = openStore(invocation.config.database, SchemaAccess::useAsIs);
  if (!opened.store) {
    err << kName << opened.error << '\n';
    return kFailed;
  }
  Store& store = *opened.store;
  // Refused before a password is typed for nothing.
  const auto existing = store.findAccount(name);
  if (!existing) {
    err << kName << store.lastError() << '\n';
    return kFailed;
  }
  if (*existing) {
    err << kName << "user add: the account \"" << name << "\" exists already\n";
    return kFailed;
  }
  std::optional<std::string> password;
  if (inIsTerminal) {
    password = readHidden("password for " + name + ": ", err);
    const std::optional<std::string> again =
        password ? readHidden("the same password again: ", err) : std::nullopt;
    if (!password || !again) {
      err << kName << "user add: cannot read the password from the terminal\n";
      return kFailed;
    }
    if (*again != *password) {
      err << kName << "user add: the two passwords differ; nothing was added\n";
      return kFailed;
    }
  } else {
    password = readLine(in);
    if (!password) {
      err << kName << "user add: no password on standard input\n";
      return kFailed;
    }
  }
  if (!passwordAcceptable(*password)) {
    err << kName << "user add: a password is " << kPasswordMinBytes << " to " << kPasswordMaxBytes
        << " bytes long\n";
    return kFailed;
  }
  const std::optional<std::string> hash = hashPassword(*password);
  if (!hash) {
    err << kName << "user add: cannot hash the password (libsodium failed or memory is short)\n";
    return kFailed;
  }
  switch (store.addAccount(name, invocation.accountRole, *hash, Clock::now())) {
    case AccountChange::done:
      out << "added the account \"" << name << "\" (" << invocation.accountRole << ")\n";
      return 0;
    case AccountChange::exists:
      err << kName << "user add: the account \"" << name << "\" exists already\n";
      return kFailed;
    case AccountChange::notFound:
    case AccountChange::failed:
      break;
  }
  err << kName << store.lastError() << '\n';
  return kFailed;
}

}  // namespace

int runCollector(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  return runCollector(arguments, std::cin, ::isatty(STDIN_FILENO) == 1, out, err);
}

int runCollector(const std::vector<std::string>& arguments, std::istream& in, bool inIsTerminal,
                 std::ostream& out, std::ostream& err) {
  const ParsedInvocation parsed = parseInvocation(arguments);
  if (!parsed.invocation) {
    err << kName << parsed.error << '\n';
    return kBadUsage;
  }
  const Invocation& invocation = *parsed.invocation;
  switch (invocation.command) {
    case Command::help:
      out << usageText();
      return 0;
    case Command::version:
      out << "netcheck-collector " << NETCHECK_COLLECTOR_VERSION << '\n';
      return 0;
    case Command::serve:
      return serve(invocation, err);
    case Command::migrate:
      return migrate(invocation, err);
    case Command::purge:
      return purge(invocation, out, err);
    case Command::exportRecords:
      return exportRecords(invocation, out, err);
    case Command::userAdd:
      return userAdd(invocation, in, inIsTerminal, out, err);
  }
  return kFailed;
}

}  // namespace netcheck::collector
