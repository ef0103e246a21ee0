// The agent command-line backend with real child processes: the stand-in agent script, cat and head.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/context.h"
#include "llm/llm.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/llm_server.h"
#include "support/temp_vault.h"
#include "llm_env.h"

namespace qelt {
namespace {

using testsupport::AgentStandIn;
using testsupport::ModelEnv;
using testsupport::TempVault;

// Reads the raw bytes, NULs included, which the environment record needs. A file that cannot be
// opened gives an empty string, not an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds a new model from the environment on each call, so variables set just before the call take
// effect. Errors from construction and from the completion come back the same way. The background
// context has no deadline, so a timeout seen through this helper comes from the backend itself.
qelt::Result<std::string> complete(const std::string& system = "sys", const std::string& user = "user") {
  auto c = llm::NewFromEnv();
  if (!c) return Fail(c.error());
  return (*c)->Complete(Context::Background(), system, user);
}

TEST(CLIModel, PromptOnStdinAndFilteredEnvironment) {
  TempVault dir;
  ModelEnv env;
  env.Set("QELT_CURATOR_CMD", AgentStandIn() + " --print");
  env.Set("AGENT_STANDIN_RECORD", dir.Path("rec"));
  env.Set("AGENT_STANDIN_OUT", "\n  the answer \n");
  // The names mix ones the child must not see with ones it must, all with the same value, so the
  // outcome depends on the name alone.
  for (const char* name : {"GITHUB_TOKEN", "DB_PASSWORD", "MY_API_KEY", "QELT_OTHER", "ANTHROPIC_API_KEY",
                           "CLAUDE_FOO", "Some_Credential_File", "PLAIN_SETTING"}) {
    env.Set(name, "v");
  }
  auto r = complete("system text", "user text");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "the answer");
  // The command gets one stream: the system text, a blank line, then the user text with no line
  // feed added.
  EXPECT_EQ(slurp(dir.Path("rec.stdin")), "system text\n\nuser text");

  // The record holds NUL-separated entries, so a value containing line feeds cannot split one.
  // Each call reads the file again, because the second completion below writes a new record.
  auto names = [&] {
    std::set<std::string> out;
    std::string all = slurp(dir.Path("rec.env"));
    std::stringstream ss(all);
    std::string entry;
    while (std::getline(ss, entry, '\0')) out.insert(entry.substr(0, entry.find('=')));
    return out;
  };
  auto got = names();
  // Some_Credential_File shows that the filter does not depend on upper case, and QELT_CURATOR_CMD
  // that the tool's own settings stay out of the child.
  for (const char* gone : {"GITHUB_TOKEN", "DB_PASSWORD", "MY_API_KEY", "QELT_OTHER", "QELT_CURATOR_CMD",
                           "Some_Credential_File"}) {
    EXPECT_EQ(got.count(gone), 0u) << gone;
  }
  for (const char* kept : {"PATH", "ANTHROPIC_API_KEY", "CLAUDE_FOO", "PLAIN_SETTING", "AGENT_STANDIN_RECORD"}) {
    EXPECT_EQ(got.count(kept), 1u) << kept;
  }

  // The list is split at commas, trimmed and matched without regard to case, so " my_api_key "
  // lets MY_API_KEY through. The entry db_x must not let DB_PASSWORD in.
  env.Set("QELT_CURATOR_ENV_PASSTHROUGH", " db_x , my_api_key ");
  ASSERT_TRUE(complete());
  got = names();
  EXPECT_EQ(got.count("MY_API_KEY"), 1u);
  EXPECT_EQ(got.count("QELT_CURATOR_ENV_PASSTHROUGH"), 0u);
  EXPECT_EQ(got.count("DB_PASSWORD"), 0u);
}

TEST(CLIModel, Failures) {
  TempVault dir;
  dir.Write("bin/rel-agent", "#!/bin/sh\necho hi\n");
  // The script has to be executable, so that this row fails because of the relative PATH entry and
  // not because of its permissions.
  std::filesystem::permissions(dir.Path("bin/rel-agent"), std::filesystem::perms::owner_all);
  // The PATH entry must be relative to the directory the test runs in, or the lookup would
  // succeed.
  const std::string relBin = std::filesystem::relative(dir.Path("bin"), std::filesystem::current_path()).string();
  const std::string auth = "llm: authentication failed (check the API key)";
  const std::string remedy =
      "install it, or set QELT_CURATOR_CMD to the agent command you use, or QELT_CURATOR_AGENT to anthropic or local "
      "to call a model API instead (the variables are listed in qelt ask --help)";
  struct Case {
    std::string cmd;
    std::vector<std::pair<std::string, std::string>> vars;
    std::string want;
    bool isAuth;
  };
  const std::string sa = AgentStandIn();
  const std::string qa = "\"" + sa + "\"";
  const std::vector<Case> cases = {
      // A program that is not there is named as missing, with the variables that pick another.
      {"/nonexistent/llm", {}, "agent command \"/nonexistent/llm\" not found: " + remedy, false},
      {"qelt-no-such-agent-xyz -p", {}, "agent command \"qelt-no-such-agent-xyz\" not found: " + remedy, false},
      {"rel-agent", {{"PATH", relBin + ":/usr/bin:/bin"}}, "curator cli \"rel-agent\": " + auth + ": exec: \"rel-agent\": cannot run executable found relative to current directory", true},
      {sa, {{"AGENT_STANDIN_STDERR", "Error: Invalid API KEY given"}, {"AGENT_STANDIN_EXIT", "1"}}, "curator cli " + qa + ": " + auth + ": Error: Invalid API KEY given", true},
      {sa, {{"AGENT_STANDIN_STDERR", "write: No space left on device"}, {"AGENT_STANDIN_EXIT", "1"}}, "curator cli " + qa + " failed: write: No space left on device", false},
      {sa, {{"AGENT_STANDIN_EXIT", "3"}}, "curator cli " + qa + " failed: exit status 3", false},
      {sa, {{"AGENT_STANDIN_OUT", " \n\t "}}, "curator cli " + qa + " returned no output", false},
      {sa, {{"AGENT_STANDIN_STDERR", std::string(400, 'x')}, {"AGENT_STANDIN_EXIT", "2"}}, "curator cli " + qa + " failed: " + std::string(300, 'x'), false},
  };
  for (const auto& c : cases) {
    // The environment is declared inside the loop so that a row's settings end with it. The "exit
    // status 3" row relies on this: standard error text left from the row before would replace its
    // message.
    ModelEnv env;
    env.Set("QELT_CURATOR_CMD", c.cmd);
    for (const auto& [k, v] : c.vars) env.Set(k, v);
    auto r = complete();
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(errors::Is(r.error(), llm::ErrAuth), c.isAuth) << c.want;
    // The expected flag is derived from the wanted text, since just the rows for a missing program
    // begin with "agent command ".
    EXPECT_EQ(errors::Is(r.error(), llm::ErrAgentNotFound), c.want.starts_with("agent command ")) << c.want;
  }
}

TEST(CLIModel, LargePromptEchoedWithoutDeadlock) {
  // cat writes back while it is still being fed: far more than a pipe holds in both directions.
  ModelEnv env;
  env.Set("QELT_CURATOR_CMD", "cat");
  std::string user;
  // This gives at least 614400 bytes, while a Linux pipe holds 64 KiB by default. Writing the
  // whole prompt before reading any output would leave parent and child waiting on each other.
  for (int i = 0; user.size() < 600 * 1024; i++) user += "line " + std::to_string(i) + "\n";
  auto r = complete("sys", user);
  ASSERT_TRUE(r) << r.error().Message();
  // The reply is trimmed, so the echoed text lacks the final line feed of the prompt.
  EXPECT_EQ(*r, "sys\n\n" + user.substr(0, user.size() - 1));

  // A child that never reads its input: the write fails quietly instead of ending this process.
  env.Set("QELT_CURATOR_CMD", "true");
  r = complete("sys", user);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "curator cli \"true\" returned no output");
}

TEST(CLIModel, OutputCap) {
  ModelEnv env;
  // The cap is 33554432 bytes, or 32 MiB, and head offers 6445568 more than that. The message
  // names the program without its arguments.
  env.Set("QELT_CURATOR_CMD", "head -c 40000000 /dev/zero");
  auto r = complete();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "curator cli \"head\" failed: standard output exceeds 33554432 bytes");
}

TEST(CLIModel, DeadlineKillsTheWholeGroup) {
  TempVault dir;
  struct Case {
    const char* name;
    std::string knob, value;
  };
  // In the first row the child itself outlives the limit. In the second a grandchild keeps the
  // output pipe open, so killing just the direct child would leave the reader waiting for end of
  // file.
  const Case cases[] = {
      {"sleeping", "AGENT_STANDIN_SLEEP", "30"},
      {"grandchild holds stdout", "AGENT_STANDIN_GRANDCHILD", dir.Path("grandchild.pid")},
  };
  for (const auto& c : cases) {
    ModelEnv env;
    env.Set("QELT_CURATOR_CMD", AgentStandIn());
    env.Set("QELT_CURATOR_CMD_TIMEOUT", "1");
    env.Set(c.knob, c.value);
    const auto start = std::chrono::steady_clock::now();
    auto r = complete();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), "context deadline exceeded") << c.name;
    EXPECT_TRUE(errors::Is(r.error(), ErrDeadlineExceeded));
    // The upper bound lies well below the 30 second sleep, so the child was not simply waited for.
    // The lower bound shows that the call did wait for its one second limit and did not fail
    // early.
    EXPECT_LT(took, std::chrono::seconds(10)) << c.name;
    EXPECT_GE(took, std::chrono::milliseconds(900)) << c.name;
  }
  const int pid = std::stoi(slurp(dir.Path("grandchild.pid")));
  // Killed with its group; once its new parent reaps it the pid is gone.
  EXPECT_TRUE(testsupport::Eventually([&] {
    // On Linux this file cannot be read once the process is gone, which leaves the line empty. A
    // killed process not yet reaped shows state Z right after its name in parentheses, and that
    // counts as dead too.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    std::getline(stat, s);
    return s.empty() || s.find(") Z") != std::string::npos;
  }));
}

TEST(CLIModel, CallerCancel) {
  ModelEnv env;
  env.Set("QELT_CURATOR_CMD", AgentStandIn());
  env.Set("AGENT_STANDIN_SLEEP", "30");
  auto c = llm::NewFromEnv();
  ASSERT_TRUE(c);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The delay lets the child start, so the cancel arrives while Complete is waiting. The lambda
  // holds its own copy of cancel.
  std::thread t([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  auto r = (*c)->Complete(ctx, "s", "u");
  // The join comes before the assertions, because a failed ASSERT returns at once and destroying a
  // thread that is still joinable ends the process.
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context canceled");
}

}  // namespace
}  // namespace qelt
