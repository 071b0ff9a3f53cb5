// netcheck-collector user add, as the program runs it, with the password on
// standard input (the path scripts take) and a SQLite database in a
// temporary directory.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "collector/auth/password.hpp"
#include "collector/commands/commands.hpp"
#include "collector/store/store.hpp"
#include "tests/support/test_support.hpp"

namespace netcheck::collector {
namespace {

struct Outcome {
  int status = 0;
  std::string out;
  std::string err;
};

class UserAddTest : public testing::Test {
 protected:
  // Each test starts from a schema made by the program's own migrate. A failed assertion here
  // makes GoogleTest skip the test body, so no test goes on without that schema.
  void SetUp() override {
    ASSERT_TRUE(test::writeFile(dir_ / "c.conf", ""));
    ASSERT_EQ(run({"migrate"}, "").status, 0);
  }

  // The fixture's options go in front of the test's own arguments, so a test can name another
  // --database after them, as NeedsAMigratedDatabase does.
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

  // Opens the store anew for each look, so it reads what the command left in the file. The outer
  // optional is empty when the lookup failed, which is recorded as a test failure; the inner one
  // is empty when there is no such account, which is a plain answer.
  std::optional<Account> account(const std::string& name) {
    OpenResult opened = openStore(database(), SchemaAccess::useAsIs);
    EXPECT_TRUE(opened.store) << opened.error;
    const auto found = opened.store ? opened.store->findAccount(name) : std::nullopt;
    EXPECT_TRUE(found);
    return found ? *found : std::nullopt;
  }

  test::TempDir dir_;
};

TEST_F(UserAddTest, AddsTheAccountWithTheLineOfStandardInputAsItsPassword) {
  const Outcome added =
      run({"user", "add", "张老师", "--role", "admin"}, "correct horse battery\r\n");
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "added the account \"张老师\" (admin)\n");
  const auto stored = account("张老师");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->role, "admin");
  EXPECT_FALSE(stored->disabled);
  // The input ended in a carriage return and a newline; neither may become part of the password.
  EXPECT_TRUE(verifyPassword(stored->passwordHash, "correct horse battery"));
  EXPECT_EQ(stored->passwordHash.find("correct"), std::string::npos);

  // No second account of the name, whatever its role or password.
  const Outcome again =
      run({"user", "add", "张老师", "--role", "viewer"}, "another long password\n");
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "netcheck-collector: user add: the account \"张老师\" exists already\n");
  EXPECT_TRUE(verifyPassword(account("张老师")->passwordHash, "correct horse battery"));
}

TEST_F(UserAddTest, RefusesAPasswordItCannotTake) {
  // The lengths lie just outside the limits: "elevenbytes" is 11 bytes, and 1025 is one above
  // 1024. In the last case the second line would be long enough, so the refusal shows that only
  // the first line counts.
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
    // The cases share one database: an account left behind here would make the accepted add after
    // the loop fail.
    EXPECT_FALSE(account("viewer1"));
  }
  // Just long enough.
  EXPECT_EQ(run({"user", "add", "viewer1", "--role", "viewer"}, "twelve bytes").status, 0);
}

TEST_F(UserAddTest, NeedsAMigratedDatabase) {
  const Outcome refused =
      run({"user", "add", "x", "--role", "viewer", "--database", (dir_ / "none.db").string()},
          "long enough password\n");
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("run `netcheck-collector migrate`"), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace netcheck::collector
