/*
 * Checks commit lookup against a real git repository, built with shell commands in a temporary
 * folder, and the parsing of ISO 8601 times. makeRepo runs git through sh and returns the ids of
 * two commits, which the resolver test then asks for in short or full form. The repository must
 * exist when an answer is first looked up; the test later deletes it to show that earlier answers
 * are kept.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_vault.h"
#include "vault/commit.h"
#include "vault/git_commits.h"

namespace qelt::vault {
namespace {

// Runs a shell command line in dir; true on exit status 0.
bool sh(const std::string& dir, const std::string& line) {
  // The redirect binds to the last command of an && chain, so in makeRepo it silences git commit
  // and leaves the echo's own redirect alone.
  std::string full = "cd '" + dir + "' && " + line + " >/dev/null 2>&1";
  return std::system(full.c_str()) == 0;
}

// A repository with two commits at fixed committer times; returns their full ids.
std::pair<std::string, std::string> makeRepo(const std::string& dir) {
  // The identity comes from the environment, so commits work where no git user is configured; the
  // trailing space lets the text stand directly before a command.
  const std::string env =
      "GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@example.com GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@example.com ";
  EXPECT_TRUE(sh(dir, "git init -q ."));
  EXPECT_TRUE(sh(dir, "echo a > a && git add a && " + env +
                          "GIT_COMMITTER_DATE='2024-03-05T14:22:10+01:00' git commit -q -m 'fix | the pipe'"));
  // Committed second but earlier in time: 23:30 at -05:30 is 05:00 UTC on 5 March, against
  // 13:22:10 UTC for the first commit.
  EXPECT_TRUE(sh(dir, "echo b > b && git add b && " + env +
                          "GIT_COMMITTER_DATE='2024-03-04T23:30:00-05:30' git commit -q -m 'earlier, in another zone'"));
  auto rev = [&](const std::string& r) {
    std::string out = dir + "/.rev";
    EXPECT_TRUE(std::system(("cd '" + dir + "' && git rev-parse " + r + " > .rev").c_str()) == 0);
    std::ifstream in(out);
    std::string id;
    in >> id;
    std::filesystem::remove(out);
    return id;
  };
  return {rev("HEAD~1"), rev("HEAD")};
}

TEST(GitCommitResolver, RefusesAFolderThatIsNoRepository) {
  testsupport::TempVault dir;
  auto r = gitCommitResolver(dir.root());
  ASSERT_FALSE(r.has_value());
  const std::string msg = r.error().Message();
  // rfind with position 0 can match only at the start, so this tests a prefix.
  EXPECT_EQ(msg.rfind("--repo " + dir.root() + " is not a git repository: ", 0), 0u) << msg;
  EXPECT_NE(msg.find("not a git repository"), std::string::npos);
}

TEST(GitCommitResolver, ResolvesAndRemembersAnswers) {
  testsupport::TempVault dir;
  auto [first, second] = makeRepo(dir.root());
  ASSERT_EQ(first.size(), 40u);
  auto r = gitCommitResolver(dir.root());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  CommitResolver resolve = *r;

  const std::string shortID = first.substr(0, 9);
  auto c = resolve(shortID);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->ID, shortID);  // as asked, not git's full id
  EXPECT_EQ(c->Subject, "fix | the pipe");
  EXPECT_EQ(c->When.offset_seconds, 3600);
  EXPECT_EQ(c->When.DateMinuteOffset(), "2024-03-05 14:22 +01:00");

  auto c2 = resolve(second);
  ASSERT_TRUE(c2.has_value());
  EXPECT_EQ(c2->When.DateMinuteOffset(), "2024-03-04 23:30 -05:30");
  EXPECT_EQ(c2->When.Date(), "2024-03-04");
  EXPECT_LT(c2->When.utc, c->When.utc);

  EXPECT_FALSE(resolve("deadbeef").has_value());
  EXPECT_FALSE(resolve("--output=/tmp/x").has_value());

  // Answers, found or not, are kept for the resolver's lifetime: with the repository gone the
  // same questions get the same answers.
  std::filesystem::remove_all(dir.Path(".git"));
  EXPECT_TRUE(resolve(shortID).has_value());
  EXPECT_FALSE(resolve("deadbeef").has_value());
  // Answers are kept by the text asked: the 9-character form was remembered, this 12-character
  // form of the same commit was not.
  EXPECT_FALSE(resolve(first.substr(0, 12)).has_value());  // never asked before
}

TEST(ParseISO8601, Forms) {
  struct Case {
    const char* in;
    bool ok;
    const char* shown;  // DateMinuteOffset
  };
  const Case cases[] = {
      {"2024-03-05T14:22:10+01:00", true, "2024-03-05 14:22 +01:00"},
      {"2024-03-05T14:22:10Z", true, "2024-03-05 14:22 +00:00"},
      {"2024-12-31T23:59:59.123456-08:00", true, "2024-12-31 23:59 -08:00"},
      {"2024-03-05T14:22:10", false, ""},
      {"2024-03-05 14:22:10+01:00", false, ""},
      {"2024-02-30T00:00:00Z", false, ""},
      {"2024-03-05T14:22:10+0100", false, ""},
      {"", false, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    auto t = ParseISO8601(tc.in);
    ASSERT_EQ(t.has_value(), tc.ok);
    if (tc.ok) { EXPECT_EQ(t->DateMinuteOffset(), tc.shown); }
  }
  // 00:30 at +02:00 is 22:30 UTC the day before, so the instants agree while Date() keeps the day
  // as written.
  auto a = ParseISO8601("2024-03-05T00:30:00+02:00");
  auto b = ParseISO8601("2024-03-04T22:30:00Z");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->utc, b->utc);
  EXPECT_EQ(a->Date(), "2024-03-05");
  EXPECT_EQ(b->Date(), "2024-03-04");
}

}  // namespace
}  // namespace qelt::vault
