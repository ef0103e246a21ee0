// The root command through the built binary: version line, help, error lines and exit statuses,
// shell completion in a real bash; and vaultArg.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <regex>
#include <sstream>

#include "buildinfo/buildinfo.h"
#include "cmd/commands.h"
#include "cmd/root.h"
#include "support/child_process.h"

namespace qelt::cmd {
namespace {

using testsupport::RunOptions;
using testsupport::RunQelt;

RunOptions WithVersion(std::vector<std::string> args, std::string version = "9.9.9") {
  RunOptions o;
  o.args = std::move(args);
  o.env["QELT_VERSION"] = std::move(version);
  return o;
}

TEST(RootE2E, VersionCommandAndFlagsPrintOneLine) {
  const std::string want = "qelt 9.9.9 (" + buildinfo::RuntimeVersion() + ")\n";
  EXPECT_TRUE(std::regex_match(want, std::regex(R"(qelt 9\.9\.9 \([^()\n]+ [0-9][^()\n]*\)\n)"))) << want;
  for (auto args : {std::vector<std::string>{"version"}, {"--version"}, {"-v"}}) {
    SCOPED_TRACE(args[0]);
    auto r = RunQelt(WithVersion(args));
    ASSERT_EQ(r.spawn_error, "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
  }
  // An empty QELT_VERSION does not count as set.
  auto r = RunQelt(WithVersion({"version"}, ""));
  EXPECT_EQ(r.out.find("qelt  ("), std::string::npos) << r.out;
}

TEST(RootE2E, Failures) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      // A rule failure: one line, no pointer to help.
      {{"version", "extra"}, "Error: unknown command \"extra\" for \"qelt version\"\n"},
      {{"frobnicate"}, "Error: unknown command \"frobnicate\" for \"qelt\"\nRun 'qelt --help' for usage.\n"},
      {{"versoin"},
       "Error: unknown command \"versoin\" for \"qelt\"\n\nDid you mean this?\n\tversion\n\nRun 'qelt --help' for "
       "usage.\n"},
      {{"version", "--bogus"}, "Error: unknown flag: --bogus\n"},
      {{"--bogus"}, "Error: unknown flag: --bogus\n"},
      {{"version", "-x"}, "Error: unknown shorthand flag: 'x' in -x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = RunQelt(WithVersion(c.args));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");  // no usage text, on either stream
  }
}

TEST(RootE2E, HelpListsCommandsByName) {
  for (auto args : {std::vector<std::string>{}, {"--help"}, {"-h"}, {"help"}}) {
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    auto r = RunQelt(WithVersion(args));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(r.out.starts_with("Qelt: a sovereign knowledge graph built for coding agents\n\nUsage:\n  qelt [command]\n"))
        << r.out;
    // The names under "Available Commands:", in order.
    auto start = r.out.find("Available Commands:\n");
    ASSERT_NE(start, std::string::npos);
    auto end = r.out.find("\n\n", start);
    std::vector<std::string> names;
    std::istringstream lines(r.out.substr(start, end - start));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) names.push_back(line.substr(2, line.find(' ', 2) - 2));
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    for (auto want : {"completion", "help", "version"})
      EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
    EXPECT_NE(r.out.find("  -v, --version   version for qelt\n"), std::string::npos);
  }
}

TEST(RootE2E, BashCompletionScriptWorks) {
  if (access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no bash";
  auto script = RunQelt({"completion", "bash"});
  ASSERT_EQ(script.exit_code, 0) << script.err;
  // Source the script in a real bash and ask it to complete "qelt vers" and "qelt version --".
  RunOptions o;
  o.binary = "/bin/bash";
  o.stdin_data = script.out +
                 "COMP_WORDS=(\"$QELT\" vers); COMP_CWORD=1; __qelt_complete; echo \"[${COMPREPLY[*]}]\"\n"
                 "COMP_WORDS=(\"$QELT\" version --); COMP_CWORD=2; __qelt_complete; echo \"[${COMPREPLY[*]}]\"\n"
                 "complete -p qelt\n";
  o.args = {"-s"};
  o.env["QELT"] = testsupport::QeltBinary();
  auto r = RunQelt(o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[version]\n[--help]\ncomplete -o default -F __qelt_complete qelt\n") << r.err;
}

TEST(RootE2E, RunQeltHelper) {
  // The helper itself: working directory, stdin, environment removal and the time bound.
  RunOptions o;
  o.binary = "/bin/sh";
  o.args = {"-c", "pwd; cat; echo \"${GONE-unset}\"; exit 3"};
  o.cwd = "/tmp";
  o.stdin_data = "from stdin\n";
  o.env["GONE"] = std::nullopt;
  auto r = RunQelt(o);
  EXPECT_EQ(r.out, "/tmp\nfrom stdin\nunset\n");
  EXPECT_EQ(r.exit_code, 3);

  RunOptions slow;
  slow.binary = "/bin/sh";
  slow.args = {"-c", "exec sleep 30"};
  slow.timeout = std::chrono::milliseconds(200);
  auto t = RunQelt(slow);
  EXPECT_TRUE(t.timed_out);
  EXPECT_EQ(t.signal, SIGKILL);

  RunOptions missing;
  missing.binary = "/nonexistent/qelt";
  EXPECT_NE(RunQelt(missing).spawn_error, "");
}

TEST(Root, VaultArg) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "."},
      {{"notes"}, "notes"},
      {{"./a/../b/"}, "./a/../b/"},  // not cleaned
      {{"/does/not/exist"}, "/does/not/exist"},
      {{"/etc/hostname"}, "/etc/hostname"},  // a plain file is not checked either
      {{""}, ""},
      {{"a", "b"}, "."},
  };
  for (const auto& c : cases) EXPECT_EQ(vaultArg(c.args), c.want);
}

TEST(Root, TreeOrderAndVersionTemplate) {
  setenv("QELT_VERSION", "7.7.7", 1);
  auto root = rootCmd();
  unsetenv("QELT_VERSION");
  EXPECT_EQ(root->version, "7.7.7");
  EXPECT_EQ(root->version_template, "qelt 7.7.7 (" + buildinfo::RuntimeVersion() + ")\n");
  EXPECT_FALSE(root->Runnable());
  EXPECT_FALSE(root->args);
  // Nothing of the root's own but help and version once executed; no flag applies to all commands.
  EXPECT_FALSE(root->Flags().HasAvailableFlags());
  ASSERT_FALSE(root->Commands().empty());
  // Commands join in the fixed order of the command table, whichever of them exist.
  static const std::vector<std::string> kOrder = {
      "version", "init",  "new",       "index",     "code",     "embed",  "search",  "eval",  "tune",
      "status",  "health", "flywheel", "ingest",    "migrate",  "scope",  "lint",    "structure",
      "mcp",     "watch", "join",      "sync",      "conflicts", "curator", "tui",   "ui",    "serve-ssh",
      "install", "orient", "hooks",    "extract",   "guards",   "ask",    "doctor"};
  size_t pos = 0;
  auto built = root->CommandsInOrder();
  EXPECT_EQ(built.front()->Name(), "version");
  for (Command* c : built) {
    auto it = std::find(kOrder.begin() + pos, kOrder.end(), c->Name());
    ASSERT_NE(it, kOrder.end()) << c->Name() << " is out of order or unknown";
    pos = static_cast<size_t>(it - kOrder.begin()) + 1;
  }
}

}  // namespace
}  // namespace qelt::cmd
