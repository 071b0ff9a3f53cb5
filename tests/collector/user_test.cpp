// netcheck-collector's user commands, as the program runs them, with the
// password on standard input (the path scripts take) and a SQLite database
// in a temporary directory.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "collector/auth/password.hpp"
#include "collector/commands/commands.hpp"
#include "collector/store/store.hpp"
#include "tests/support/test_support.hpp"

namespace netcheck::collector {
namespace {

// Being in an unnamed namespace, this type does not clash with one of the same name in another
// test source of the same program.
struct Outcome {
  int status = 0;
  std::string out;
  std::string err;
};

class UserCommandTest : public testing::Test {
 protected:
  // The configuration file exists but is empty, and the database path comes from the command line.
  // The migrate has to succeed first, because the helpers below open the store with its schema as
  // it is.
  void SetUp() override {
    ASSERT_TRUE(test::writeFile(dir_ / "c.conf", ""));
    ASSERT_EQ(run({"migrate"}, "").status, 0);
  }

  // Runs the program's entry point in this process, with string streams for its input and outputs.
  // Each call gets fresh streams, so an Outcome holds the text of its own run alone.
  Outcome run(std::vector<std::string> arguments, const std::string& input) {
    arguments.insert(arguments.begin(),
                     {"--config", (dir_ / "c.conf").string(), "--database", database()});
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream err;
    const int status = runCollector(arguments, in, false, out, err);
    return {status, out.str(), err.str()};
  }

  std::string database() const { return (dir_ / "records.db").string(); }

  // Flattens two optionals into one: a failed lookup and a missing account both come back empty,
  // but only the failed lookup also fails the test. That is why a test can expect an empty result
  // for a removed or unknown name.
  std::optional<Account> account(const std::string& name) {
    OpenResult opened = openStore(database(), SchemaAccess::useAsIs);
    EXPECT_TRUE(opened.store) << opened.error;
    const auto found = opened.store ? opened.store->findAccount(name) : std::nullopt;
    EXPECT_TRUE(found);
    return found ? *found : std::nullopt;
  }

  // A session of the account named `name`, logged in at `at`: its token's
  // hash.
  std::string session(const std::string& name, Clock::time_point at = Clock::now()) {
    OpenResult opened = openStore(database(), SchemaAccess::useAsIs);
    EXPECT_TRUE(opened.store) << opened.error;
    const auto found = account(name);
    EXPECT_TRUE(found);
    // The counter keeps tokens apart when one account gets several sessions, as alice does: "token
    // of alice 2", then "token of alice 3". The string is stored as the hash itself, and
    // liveSession looks it up unchanged.
    const std::string token = "token of " + name + " " + std::to_string(++sessions_);
    if (opened.store && found) {
      // The session ends 24 hours after `at`, so one made with the default time is live for the
      // whole test, while one given a fixed date may have ended long ago.
      EXPECT_TRUE(opened.store->createSession(token, found->id, at, at + std::chrono::hours(24)));
    }
    return token;
  }

  // Whether the session of `token` still lets its account in.
  bool liveSession(const std::string& token) {
    OpenResult opened = openStore(database(), SchemaAccess::useAsIs);
    EXPECT_TRUE(opened.store) << opened.error;
    // An empty outer optional is a failed query and fails the test; an empty inner one only says
    // that the token lets nobody in.
    const auto found = opened.store ? opened.store->findSession(token, Clock::now()) : std::nullopt;
    EXPECT_TRUE(found);
    return found && *found;
  }

  test::TempDir dir_;
  // GoogleTest makes a new fixture object for each test, so the count starts again at 0.
  int sessions_ = 0;
};

TEST_F(UserCommandTest, AddsTheAccountWithTheLineOfStandardInputAsItsPassword) {
  const Outcome added =
      run({"user", "add", "张老师", "--role", "admin"}, "correct horse battery\r\n");
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "added the account \"张老师\" (admin)\n");
  const auto stored = account("张老师");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->role, "admin");
  EXPECT_FALSE(stored->disabled);
  EXPECT_TRUE(verifyPassword(stored->passwordHash, "correct horse battery"));
  // A hash that held the first word of the password would mean that it was stored readable.
  EXPECT_EQ(stored->passwordHash.find("correct"), std::string::npos);

  // No second account of the name, whatever its role or password.
  const Outcome again =
      run({"user", "add", "张老师", "--role", "viewer"}, "another long password\n");
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "netcheck-collector: user add: the account \"张老师\" exists already\n");
  // The first password still verifies, so the refused add did not overwrite the stored account.
  EXPECT_TRUE(verifyPassword(account("张老师")->passwordHash, "correct horse battery"));
}

TEST_F(UserCommandTest, RefusesAPasswordItCannotTake) {
  // An input with no line and an input with an empty line get different errors: the first has no
  // password at all, the second has one of 0 bytes, below the minimum of 12.
  const struct {
    const char* name;
    std::string input;
    const char* error;
  } cases[] = {
      {"too short", "elevenbytes\n", "user add: a password is 12 to 1024 bytes long"},
      {"too long", std::string(1025, 'p') + "\n", "user add: a password is 12 to 1024 bytes long"},
      {"no line at all", "", "user add: no password on standard input"},
      {"an empty line", "\nlong enough password\n",
       "user add: a password is 12 to 1024 bytes long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome refused = run({"user", "add", "viewer1", "--role", "viewer"}, c.input);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, std::string("netcheck-collector: ") + c.error + "\n");
    EXPECT_FALSE(account("viewer1"));
  }
  // Just long enough.
  EXPECT_EQ(run({"user", "add", "viewer1", "--role", "viewer"}, "twelve bytes").status, 0);
}

TEST_F(UserCommandTest, NeedsAMigratedDatabase) {
  // This --database comes after the one run() puts in front. As SetUp migrated records.db, the
  // refusal shows that the later path is the one used.
  const Outcome refused =
      run({"user", "add", "x", "--role", "viewer", "--database", (dir_ / "none.db").string()},
          "long enough password\n");
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("run `netcheck-collector migrate`"), std::string::npos) << refused.err;
}

TEST_F(UserCommandTest, PasswdSetsANewPasswordAndEndsTheSessions) {
  ASSERT_EQ(run({"user", "add", "张老师", "--role", "admin"}, "correct horse battery\n").status, 0);
  // The session needs the account's id, so the account has to be added first. This one session is
  // also the "1" in the message expected below.
  const std::string token = session("张老师");

  // Refused before anything changes: the old password and the session stay.
  const Outcome refused = run({"user", "passwd", "张老师"}, "short\n");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "netcheck-collector: user passwd: a password is 12 to 1024 bytes long\n");
  EXPECT_TRUE(verifyPassword(account("张老师")->passwordHash, "correct horse battery"));
  EXPECT_TRUE(liveSession(token));

  const Outcome changed = run({"user", "passwd", "张老师"}, "a new long password\n");
  EXPECT_EQ(changed.status, 0) << changed.err;
  EXPECT_EQ(changed.out, "changed the password of the account \"张老师\"; ended 1 sessions\n");
  const auto stored = account("张老师");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(verifyPassword(stored->passwordHash, "a new long password"));
  // Checking the new password alone would not show that the old one has stopped working.
  EXPECT_FALSE(verifyPassword(stored->passwordHash, "correct horse battery"));
  EXPECT_EQ(stored->role, "admin");
  EXPECT_FALSE(liveSession(token));
}

TEST_F(UserCommandTest, ChangesAnAccountAndNoOther) {
  // bob is the control: each command names alice, and his role, state and session are compared at
  // the end.
  for (const char* name : {"alice", "bob"})
    ASSERT_EQ(run({"user", "add", name, "--role", "viewer"}, "long enough password\n").status, 0);
  // Made before the first command, so that a command ending sessions without regard to the account
  // would end this one too.
  const std::string bobs = session("bob");
  // One after the other, alice's session made just before each.
  const struct {
    std::vector<std::string> arguments;
    std::string out;
    std::string role;  // alice's afterwards
    bool disabled;
    bool sessionLives;
  } cases[] = {
      {{"user", "role", "alice", "--role", "admin"},
       "the account \"alice\" is admin now\n",
       "admin",
       false,
       true},
      {{"user", "disable", "alice"},
       "disabled the account \"alice\" and ended its sessions\n",
       "admin",
       true,
       false},
      // A session made while disabled lets alice in once she is enabled.
      {{"user", "enable", "alice"}, "enabled the account \"alice\"\n", "admin", false, true},
  };
  // The rows build on each other and their order matters: the role set by the first row is still
  // expected in the next two, and the last row enables the account that the second disabled.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments[1]);
    // Made before the command runs: the disable row has to end this session, and in the enable row
    // it is created while alice is still disabled.
    const std::string token = session("alice");
    const Outcome done = run(c.arguments, "");
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.out, c.out);
    const auto alice = account("alice");
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice->role, c.role);
    EXPECT_EQ(alice->disabled, c.disabled);
    EXPECT_EQ(liveSession(token), c.sessionLives);
  }
  // Removal comes last, since the rows above need the account to exist.
  const Outcome removed = run({"user", "remove", "alice"}, "");
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed the account \"alice\" and its sessions\n");
  EXPECT_FALSE(account("alice"));

  // bob is as he was.
  const auto bob = account("bob");
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->role, "viewer");
  EXPECT_FALSE(bob->disabled);
  EXPECT_TRUE(liveSession(bobs));
}

TEST_F(UserCommandTest, AnUnknownNameIsOneLineAndNoChange) {
  ASSERT_EQ(run({"user", "add", "alice", "--role", "viewer"}, "long enough password\n").status, 0);
  const std::vector<std::string> commands[] = {
      {"user", "passwd", "ghost"},  {"user", "role", "ghost", "--role", "admin"},
      {"user", "disable", "ghost"}, {"user", "enable", "ghost"},
      {"user", "remove", "ghost"},
  };
  for (const auto& arguments : commands) {
    SCOPED_TRACE(arguments[1]);
    // Each command gets the same input. It is a password of acceptable length, so passwd can
    // refuse only because of the name.
    const Outcome refused = run(arguments, "another long password\n");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "netcheck-collector: user " + arguments[1] + ": no account \"ghost\"\n");
  }
  // Neither setting a password nor giving a role may create the missing account.
  EXPECT_FALSE(account("ghost"));
  EXPECT_TRUE(account("alice"));
}

TEST_F(UserCommandTest, ListsTheAccountsByName) {
  // With no accounts the header line is still printed.
  EXPECT_EQ(run({"user", "list"}, "").out, "name\trole\tstate\tlast_login\n");
  // Added in an order other than the expected one, so that a list in order of insertion fails. In
  // UTF-8 the first byte of 张 is above the ASCII letters, which puts that name last.
  for (const auto& [name, role] :
       {std::pair{"张老师", "admin"}, std::pair{"bob", "viewer"}, std::pair{"alice", "viewer"}})
    ASSERT_EQ(run({"user", "add", name, "--role", role}, "long enough password\n").status, 0);
  ASSERT_EQ(run({"user", "disable", "bob"}, "").status, 0);
  // Only the login time matters here, so the token is dropped. The 9th of March 2026 plus 13 hours
  // and 7 seconds is listed as 2026-03-09 13:00:07 UTC; the two accounts without a session show
  // "never".
  session("alice", std::chrono::sys_days(std::chrono::year(2026) / 3 / 9) + std::chrono::hours(13) +
                       std::chrono::seconds(7));
  const Outcome listed = run({"user", "list"}, "");
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "name\trole\tstate\tlast_login\n"
            "alice\tviewer\tenabled\t2026-03-09 13:00:07 UTC\n"
            "bob\tviewer\tdisabled\tnever\n"
            "张老师\tadmin\tenabled\tnever\n");
}

}  // namespace
}  // namespace netcheck::collector
