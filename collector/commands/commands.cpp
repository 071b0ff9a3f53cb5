#include "collector/commands/commands.hpp"

#include <signal.h>

#include <iostream>

#include "collector/commands/export_format.hpp"
#include "collector/config/config.hpp"
#include "collector/http/server.hpp"
#include "collector/store/store.hpp"

namespace netcheck::collector {

namespace {

constexpr int kFailed = 1;
constexpr int kBadUsage = 2;
constexpr std::string_view kName = "netcheck-collector: ";

// Waits for SIGTERM or SIGINT. Both are blocked before the server's threads
// start (they inherit the mask), so only this wait takes them.
int serve(const Invocation& invocation, std::ostream& err) {
  OpenResult opened = openStore(invocation.config.database, SchemaAccess::useAsIs);
  if (!opened.store) {
    err << kName << opened.error << '\n';
    return kFailed;
  }
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  ServerSettings settings;
  settings.listen = invocation.config.listen;
  settings.trustedProxies = TrustedProxies(invocation.config.trustedProxies);
  settings.maxConnections = invocation.config.maxConnections;
  Server::Started started = Server::start(settings, *opened.store);
  if (!started.server) {
    err << kName << "listen: " << started.error << '\n';
    return kFailed;
  }
  err << kName << "serving on " << formatListenAddress(settings.listen) << '\n' << std::flush;
  int signal = 0;
  sigwait(&stopSignals, &signal);
  err << kName << "stopping (" << (signal == SIGTERM ? "SIGTERM" : "SIGINT") << ")\n" << std::flush;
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

}  // namespace

int runCollector(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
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
  }
  return kFailed;
}

}  // namespace netcheck::collector
