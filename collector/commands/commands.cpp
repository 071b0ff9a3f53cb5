/*
 * Carries out the collector's command line: runCollector parses the arguments and hands the
 * invocation to one function for each command or group of commands. Those that need the database
 * open a store, do their work through it and turn the outcome into an exit status, with results on
 * `out` and messages on `err`. serve is the long-running one: it keeps a server and a Relabeller
 * on the same store until a signal ends it, then takes them down before the store they use.
 */
#include "collector/commands/commands.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "collector/auth/password.hpp"
#include "collector/auth/sodium_start.hpp"
#include "collector/commands/exit_lists.hpp"
#include "collector/commands/export_format.hpp"
#include "collector/config/config.hpp"
#include "collector/console/record_view.hpp"
#include "collector/http/server.hpp"
#include "collector/store/store.hpp"

namespace netcheck::collector {

namespace {

// kBadUsage is for arguments that do not parse; a command that was understood but could not be
// carried out gives kFailed.
constexpr int kFailed = 1;
constexpr int kBadUsage = 2;
constexpr std::string_view kName = "netcheck-collector: ";

// The exit lists as configured, their log lines written to `err`; nullopt
// once `err` says why they cannot be used.
std::optional<LoadedExitLists> loadExitListsLogged(const Config& config, std::ostream& err) {
  // For the places where unusable lists end the command. The reload in serve calls loadExitLists
  // itself, as it must hold errMutex while writing and goes on with the old lists after a failure.
  LoadedExitLists lists = loadExitLists(config);
  if (!lists.lines) {
    err << kName << "exit lists: " << lists.error << '\n';
    return std::nullopt;
  }
  for (const std::string& line : lists.log)
    err << kName << line << '\n';
  return lists;
}

// Relabels the store's records in a thread of its own, again whenever
// asked, so that the server and the signals are never kept waiting for it.
class Relabeller {
 public:
  // The store, the stream and its mutex are held by reference and must outlive this object. Others
  // who write to `err` while it lives must hold errMutex too.
  Relabeller(Store& store, std::ostream& err, std::mutex& errMutex)
      : store_(store), err_(err), errMutex_(errMutex), thread_([this] { run(); }) {}
  // The thread has captured `this`, so the object must stay where it was built.
  Relabeller(const Relabeller&) = delete;
  Relabeller& operator=(const Relabeller&) = delete;

  // Stops a relabelling under way after its batch, and waits for that.
  ~Relabeller() {
    // Two signals are needed: the stop token reaches a relabelling under way, while stopping_ ends
    // the wait of an idle thread. The flag is set under the mutex, so the change cannot slip in
    // between the thread's test of it and its sleep.
    stop_.request_stop();
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  // Returns without waiting for the work. Requests made while one is pending merge into a single
  // pass, since pending_ is a flag and not a count.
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
      // The predicate catches a request made before the thread first got here, whose notify woke
      // nobody. Stopping is tested before pending work, so a request still waiting at shutdown is
      // dropped.
      wake_.wait(lock, [&] { return pending_ || stopping_; });
      if (stopping_)
        return;
      // Cleared before the pass and not after it: a request that arrives during the pass sets it
      // again and gets a pass of its own, with the lists set by then.
      pending_ = false;
      // Released for the length of the pass, or request() and the destructor would wait for the
      // whole relabelling.
      lock.unlock();
      const auto relabelled = store_.relabelExitLines(stop_.get_token());
      {
        // errMutex_ is taken while mutex_ is free. serve calls request(), which locks mutex_,
        // while holding errMutex; taking the two in the opposite order here could deadlock.
        std::lock_guard errLock(errMutex_);
        if (!relabelled)
          err_ << kName << store_.lastError() << '\n' << std::flush;
        else if (stop_.stop_requested())
          err_ << kName << "exit lists: relabelled " << *relabelled
               << " records, then stopped; the next start relabels the rest\n"
               << std::flush;
        else
          err_ << kName << "exit lists: relabelled " << *relabelled << " records\n" << std::flush;
      }
      lock.lock();
    }
  }

  Store& store_;
  std::ostream& err_;
  std::mutex& errMutex_;
  std::mutex mutex_;
  std::condition_variable wake_;
  // Both flags are read and written under mutex_.
  bool pending_ = false;
  bool stopping_ = false;
  // Needs no lock of its own: a stop_source may be used from several threads at once.
  std::stop_source stop_;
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
  const std::optional<LoadedExitLists> lists = loadExitListsLogged(invocation.config, err);
  if (!lists)
    return kFailed;
  err << kName << "exit lists: generation " << lists->generation << '\n';
  // Set before the server starts, so that no request meets the store without its exit lists.
  opened.store->useExitLines(lists->lines, lists->generation);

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
  settings.exitListFiles = exitListFiles(invocation.config);
  Server::Started started = Server::start(settings, *opened.store);
  if (!started.server) {
    err << kName << "listen: " << started.error << '\n';
    return kFailed;
  }
  err << kName << "serving on " << formatListenAddress(settings.listen) << '\n' << std::flush;
  std::mutex errMutex;
  int signal = 0;
  {
    // This scope ends before the server and the store are taken down, because the relabelling
    // thread uses the store until the destructor has joined it.
    Relabeller relabeller(*opened.store, err, errMutex);
    // The first pass runs on every start, which is how records left over by a stopped relabelling
    // get their turn.
    relabeller.request();
    // SIGHUP goes round the loop; SIGTERM and SIGINT, the others in the set, leave it.
    while (sigwait(&stopSignals, &signal) == 0 && signal == SIGHUP) {
      // Read before errMutex is taken, so that slow files do not hold up the relabeller's
      // messages.
      const LoadedExitLists reloaded = loadExitLists(invocation.config);
      std::lock_guard lock(errMutex);
      if (!reloaded.lines) {
        err << kName << "exit lists: " << reloaded.error << "; keeping the lists before\n"
            << std::flush;
        // No relabelling is asked for: the store still has the lists its records were being
        // labelled with.
        continue;
      }
      for (const std::string& line : reloaded.log)
        err << kName << line << '\n';
      err << kName << "exit lists: generation " << reloaded.generation << '\n' << std::flush;
      // The new lists go in before the request, so that the pass it wakes finds them.
      opened.store->useExitLines(reloaded.lines, reloaded.generation);
      relabeller.request();
    }
    // Declared after the relabeller, so it is released first. The relabeller's destructor waits
    // for a thread that may need errMutex for its last message, and holding the lock until then
    // would deadlock.
    std::lock_guard lock(errMutex);
    err << kName << "stopping (" << (signal == SIGTERM ? "SIGTERM" : "SIGINT") << ")\n"
        << std::flush;
  }
  // The server works on a reference to the store, so it is stopped and destroyed before the store
  // goes.
  started.server->stop();
  started.server.reset();
  opened.store.reset();
  return 0;
}

int migrate(const Invocation& invocation, std::ostream& err) {
  // The one command that opens the database with SchemaAccess::upgrade; the others take the schema
  // as it is.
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
  // An empty result is a failure, whereas a count of zero is a success and is printed as "deleted
  // 0 uploads".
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
  // The console's forms label each record's exit with the lists serve
  // reads; the raw one needs none.
  std::shared_ptr<const ExitLines> lines = std::make_shared<ExitLines>();
  // For the raw format `lines` stays the empty ExitLines made above, so that `*lines` below refers
  // to an object in either case.
  if (invocation.exportFormat != ExportFormat::raw) {
    if (!startSodium()) {
      err << kName << "libsodium cannot start (no randomness source)\n";
      return kFailed;
    }
    const std::optional<LoadedExitLists> loaded = loadExitListsLogged(invocation.config, err);
    if (!loaded)
      return kFailed;
    lines = loaded->lines;
  }
  writeExportHead(out, invocation.exportFormat);
  // The callback returns the stream's state, which turns false at a failed write, so that the walk
  // can end there instead of reading on for output that is lost.
  const bool read = opened.store->forEach([&](const StoredUpload& stored) {
    writeUpload(out, invocation.exportFormat, stored, *lines);
    return static_cast<bool>(out);
  });
  // Buffered output may fail as late as this flush, so the stream is checked after it and before
  // success is reported.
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
  // Bytes past the cut are still read and dropped, so that the whole line is consumed.
  while (in.get(c) && c != '\n') {
    if (line.size() <= kPasswordMaxBytes) {
      line += c;
    }
  }
  // `c` tells a blank line from the end of input: after a blank line it holds '\n' and the result
  // is an empty string, which is left to the length check; with nothing read it is still 0.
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
  // The line end is still echoed, so that the next message starts on a line of its own.
  quiet.c_lflag |= ECHONL;
  // Echo off before the prompt: what is typed after it is never shown.
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) {
    return std::nullopt;
  }
  err << prompt << std::flush;
  std::string line;
  char c = 0;
  ssize_t got = 0;
  // Reads the descriptor directly and byte by byte, past any buffer of std::cin, and takes nothing
  // beyond the line end.
  while ((got = ::read(STDIN_FILENO, &c, 1)) == 1 && c != '\n') {
    if (line.size() <= kPasswordMaxBytes) {
      line += c;
    }
  }
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  // The input ended or failed before a line end. What was typed so far is not taken as a password;
  // the terminal's settings have been put back by now.
  if (got != 1) {
    return std::nullopt;
  }
  return line;
}

// The password typed for `name` (see runCollector), checked and hashed;
// nothing, and one line on `err`, when it cannot be read or taken. `what`
// names the command in the messages, `nothing` what did not happen.
std::optional<std::string> newPasswordHash(const std::string& what, const std::string& name,
                                           std::istream& in, bool inIsTerminal,
                                           std::string_view nothing, std::ostream& err) {
  std::optional<std::string> password;
  // Typed unseen, a password is asked for twice to catch a slip; piped input is one line, read
  // once. The second prompt is left out when the first could not be read.
  if (inIsTerminal) {
    password = readHidden("password for " + name + ": ", err);
    const std::optional<std::string> again =
        password ? readHidden("the same password again: ", err) : std::nullopt;
    if (!password || !again) {
      err << kName << what << ": cannot read the password from the terminal\n";
      return std::nullopt;
    }
    if (*again != *password) {
      err << kName << what << ": the two passwords differ; " << nothing << '\n';
      return std::nullopt;
    }
  } else {
    password = readLine(in);
    if (!password) {
      err << kName << what << ": no password on standard input\n";
      return std::nullopt;
    }
  }
  if (!passwordAcceptable(*password)) {
    err << kName << what << ": a password is " << kPasswordMinBytes << " to " << kPasswordMaxBytes
        << " bytes long\n";
    return std::nullopt;
  }
  std::optional<std::string> hash = hashPassword(*password);
  if (!hash)
    err << kName << what << ": cannot hash the password (libsodium failed or memory is short)\n";
  return hash;
}

// The store of `invocation`, or null with the reason on `err`.
std::unique_ptr<Store> openAccounts(const Invocation& invocation, std::ostream& err) {
  OpenResult opened = openStore(invocation.config.database, SchemaAccess::useAsIs);
  if (!opened.store)
    err << kName << opened.error << '\n';
  // The move is needed because the member of a local is not moved by return on its own. After a
  // failure it hands on the null pointer.
  return std::move(opened.store);
}

// The exit status of an account's change, its failure said on `err`.
int changed(AccountChange change, Store& store, const std::string& what, const std::string& name,
            std::ostream& err) {
  // The three settled outcomes return from the switch. `failed` leaves it for the store's own
  // message, so `store` must be the one that gave `change`.
  switch (change) {
    case AccountChange::done:
      return 0;
    case AccountChange::exists:
      err << kName << what << ": the account \"" << name << "\" exists already\n";
      return kFailed;
    case AccountChange::notFound:
      err << kName << what << ": no account \"" << name << "\"\n";
      return kFailed;
    case AccountChange::failed:
      break;
  }
  err << kName << store.lastError() << '\n';
  return kFailed;
}

int userAdd(const Invocation& invocation, std::istream& in, bool inIsTerminal, std::ostream& out,
            std::ostream& err) {
  const std::string& name = invocation.accountName;
  const std::unique_ptr<Store> store = openAccounts(invocation, err);
  if (!store)
    return kFailed;
  // Refused before a password is typed for nothing.
  const auto existing = store->findAccount(name);
  // Two layers: the outer optional is empty when the lookup itself failed, the inner one when no
  // account has the name.
  if (!existing)
    return changed(AccountChange::failed, *store, "user add", name, err);
  if (*existing)
    return changed(AccountChange::exists, *store, "user add", name, err);
  const std::optional<std::string> hash =
      newPasswordHash("user add", name, in, inIsTerminal, "nothing was added", err);
  if (!hash)
    return kFailed;
  // The name may have been taken by another process while the password was typed, so the answer of
  // addAccount is judged as well, `exists` included.
  const int status = changed(store->addAccount(name, invocation.accountRole, *hash, Clock::now()),
                             *store, "user add", name, err);
  if (status == 0)
    out << "added the account \"" << name << "\" (" << invocation.accountRole << ")\n";
  return status;
}

// A new password, and every session of the account ended: whoever knew the
// old one is logged out.
int userPasswd(const Invocation& invocation, std::istream& in, bool inIsTerminal, std::ostream& out,
               std::ostream& err) {
  const std::string& name = invocation.accountName;
  const std::unique_ptr<Store> store = openAccounts(invocation, err);
  if (!store)
    return kFailed;
  const auto existing = store->findAccount(name);
  // Tells a failed lookup from a missing account before a password is asked for. The account found
  // also gives the id whose sessions are ended below.
  if (!existing || !*existing)
    return changed(existing ? AccountChange::notFound : AccountChange::failed, *store,
                   "user passwd", name, err);
  const std::optional<std::string> hash =
      newPasswordHash("user passwd", name, in, inIsTerminal, "nothing was changed", err);
  if (!hash)
    return kFailed;
  if (const int status = changed(store->setAccountPassword(name, *hash, Clock::now()), *store,
                                 "user passwd", name, err);
      status != 0)
    return status;
  // Ended after the password has changed: in the other order, a login with the old password in
  // between would leave a session standing. If this step fails the new password stays in force,
  // and the message says so.
  const std::optional<std::int64_t> ended = store->revokeSessions((*existing)->id);
  if (!ended) {
    err << kName << "user passwd: the password is changed, but its sessions are not ended: "
        << store->lastError() << '\n';
    return kFailed;
  }
  out << "changed the password of the account \"" << name << "\"; ended " << *ended
      << " sessions\n";
  return 0;
}

// user role, disable, enable and remove: one change of the store.
int userChange(const Invocation& invocation, std::ostream& out, std::ostream& err) {
  const std::string& name = invocation.accountName;
  const std::unique_ptr<Store> store = openAccounts(invocation, err);
  if (!store)
    return kFailed;
  const Clock::time_point now = Clock::now();
  std::string what;
  AccountChange change = AccountChange::failed;
  std::string done;
  // Each case also words its success in `done`, which is printed below once changed() has given 0.
  switch (invocation.command) {
    case Command::userRole:
      what = "user role";
      change = store->setAccountRole(name, invocation.accountRole, now);
      done = "the account \"" + name + "\" is " + invocation.accountRole + " now";
      break;
    case Command::userDisable:
      what = "user disable";
      change = store->setAccountDisabled(name, true, now);
      done = "disabled the account \"" + name + "\" and ended its sessions";
      break;
    case Command::userEnable:
      what = "user enable";
      change = store->setAccountDisabled(name, false, now);
      done = "enabled the account \"" + name + "\"";
      break;
    // runCollector sends just the four commands with a case here. Another one routed to this
    // function needs its own case, or it would remove the account.
    case Command::userRemove:
    default:
      what = "user remove";
      change = store->removeAccount(name);
      done = "removed the account \"" + name + "\" and its sessions";
      break;
  }
  const int status = changed(change, *store, what, name, err);
  if (status == 0)
    out << done << '\n';
  return status;
}

// The accounts by name, a header first, the columns between tabs (a name
// holds no white space).
int userList(const Invocation& invocation, std::ostream& out, std::ostream& err) {
  const std::unique_ptr<Store> store = openAccounts(invocation, err);
  if (!store)
    return kFailed;
  const auto accounts = store->accounts();
  // A failed read, not an empty list: without accounts the header alone is printed and the status
  // is 0.
  if (!accounts) {
    err << kName << store->lastError() << '\n';
    return kFailed;
  }
  out << "name\trole\tstate\tlast_login\n";
  for (const Account& account : *accounts) {
    out << account.name << '\t' << account.role << '\t'
        << (account.disabled ? "disabled" : "enabled") << '\t'
        << (account.lastLoginAt ? formatTimeUtc(*account.lastLoginAt) : "never") << '\n';
  }
  out.flush();
  if (!out) {
    err << kName << "user list: cannot write the list\n";
    return kFailed;
  }
  return 0;
}

}  // namespace

int runCollector(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  // Supplies the process's own input and whether descriptor 0 is a terminal, which decides how
  // passwords are read.
  return runCollector(arguments, std::cin, ::isatty(STDIN_FILENO) == 1, out, err);
}

int runCollector(const std::vector<std::string>& arguments, std::istream& in, bool inIsTerminal,
                 std::ostream& out, std::ostream& err) {
  // Arguments that do not parse end here, before a database is opened.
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
      // With inIsTerminal true, the password comes from descriptor 0 and `in` is not read, so a
      // caller that passes a stream of its own must pass false.
      return userAdd(invocation, in, inIsTerminal, out, err);
    case Command::userPasswd:
      return userPasswd(invocation, in, inIsTerminal, out, err);
    case Command::userRole:
    case Command::userDisable:
    case Command::userEnable:
    case Command::userRemove:
      return userChange(invocation, out, err);
    case Command::userList:
      return userList(invocation, out, err);
  }
  // Reached just for a value outside the cases above, each of which returns.
  return kFailed;
}

}  // namespace netcheck::collector
