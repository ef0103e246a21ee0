// Every command as a new user tries it, mistakes included, through the built binary: the exit status
// and the first line each command line prints (standard output on success, standard error on
// failure), and that a mistake writes nothing where the user did not point.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>

#include "support/child_process.h"
#include "support/files.h"
#include "support/temp_vault.h"

namespace qelt::cmd {
namespace {

namespace fs = std::filesystem;
using testsupport::RunOptions;
using testsupport::RunQelt;
using testsupport::SplitLines;
using testsupport::TempVault;

// Gives each test an indexed vault of two notes and the wrong things a user might point at
// instead: a folder without notes, a plain file and a path that does not exist. The work folder is
// where the commands run, and it starts empty so that any stray file shows.
class FirstUse : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = dir_.Path("vault");
    dir_.Write("vault/notes/wal.md", "---\nid: wal\ntype: decision\ntitle: Use WAL mode\n---\n# Use WAL mode\nbody\n");
    // This note has no type and links to the other one. The lint row further down still expects
    // two files and no errors, so a change to these notes has to keep them free of lint errors.
    dir_.Write("vault/notes/lock.md", "---\nid: lock\ntitle: Owner lock\n---\n# Owner lock\nsee [[wal]]\n");
    dir_.Mkdir("empty");
    dir_.Write("a-file.txt", "not a vault\n");
    dir_.Mkdir("work");
    // The index is built before any test body runs, so the rows that name this vault get past the
    // "no index" checks and reach the mistake they are about.
    auto r = RunQelt({"index", vault_});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // The text with {vault}, {empty}, {file}, {missing} and {work} replaced by their paths (escaped for a
  // regular expression when asked).
  std::string expand(std::string s, bool forRegex = false) const {
    // The paths are known only at run time, hence the placeholders in the table. A new placeholder
    // needs an entry here, or it stays in the text as written.
    const std::map<std::string, std::string> paths = {{"{vault}", vault_},
                                                      {"{empty}", dir_.Path("empty")},
                                                      {"{file}", dir_.Path("a-file.txt")},
                                                      {"{missing}", dir_.Path("no-such-vault")},
                                                      {"{work}", dir_.Path("work")}};
    for (const auto& [k, path] : paths) {
      std::string v = path;
      // Only the path is escaped, never the pattern around it. In the replacement, $& stands for
      // the matched character, so each special character gets a backslash: "a-file.txt" becomes
      // "a-file\.txt" and its dot matches just a dot.
      if (forRegex) v = std::regex_replace(path, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
      // A pattern may hold the same placeholder more than once, as the missing-vault message does,
      // so the loop goes on to the end. Each search resumes after the inserted path, which keeps
      // it from looking into its own replacement.
      for (size_t at = s.find(k); at != std::string::npos; at = s.find(k, at + v.size())) s.replace(at, k.size(), v);
    }
    return s;
  }

  TempVault dir_;
  // An absolute path, because the commands run in the work folder and a relative one would not
  // lead to the vault.
  std::string vault_;
};

TEST_F(FirstUse, EveryMistakeFailsWithAFirstLineThatNamesIt) {
  struct Case {
    // Arguments may hold placeholders, which are filled in with plain paths. The pattern for the
    // first line gets the same paths in escaped form.
    std::vector<std::string> args;
    // This also chooses the stream to read: 0 means the first line of standard output, anything
    // else that of standard error.
    int exit;
    std::string first;  // a regular expression for the whole first line
    // Changes to the child's environment, empty unless a row sets them. The values are passed on
    // without filling in placeholders.
    std::map<std::string, std::optional<std::string>> env = {};
  };
  // Shared by the rows that name a missing vault, so every such command must word the mistake
  // alike. The two raw strings join into one pattern, and both placeholders in it are filled in
  // before it is compiled.
  const std::string noVault =
      R"(Error: no vault at {missing}: that path does not exist, and Qelt will not create a vault from a typo\. )"
      R"(Check the path, or run `qelt init {missing}` if you really want a new vault there)";
  const std::string notADir = R"(Error: no vault at {file}: that path is a file, not a vault directory)";
  // The closing .* leaves the advice after the first sentence open. It is needed because the
  // pattern has to match the whole line.
  const std::string noNotes = R"(Error: no markdown notes in {empty}: a vault is a folder of \.md notes\. .*)";
  // The rows run in order on one shared vault, so a row must not leave behind what would change a
  // later one. Where a command line has two things wrong, the expected line also fixes which is
  // reported first: embed with a missing vault complains of the vault, not of the endpoint. Rows
  // that depend on a variable set or clear it themselves, so the result does not hang on the
  // developer's shell.
  const std::vector<Case> cases = {
      // Words the command line does not know.
      {{"help", "nope"}, 1, R"(Error: unknown help topic "nope": run 'qelt help' for the list of commands)"},
      {{"code", "frob"}, 1, R"(Error: unknown command "frob" for "qelt code")"},
      {{"curator", "frob"}, 1, R"(Error: unknown command "frob" for "qelt curator")"},
      {{"completion", "powershell"}, 1, R"(Error: unknown command "powershell" for "qelt completion")"},
      {{"search", "--vault", "{vault}", "--limit", "abc", "wal"}, 1,
       R"(Error: invalid argument "abc" for "--limit" flag: want a whole number)"},
      {{"ingest", "github", "--watch", "5", "--owner", "o", "--repo", "r"}, 1,
       R"(Error: invalid argument "5" for "--watch" flag: the duration "5" has no unit: add one, like 30s, 15m or 1h)"},
      // A vault that is not there, or a file in its place.
      {{"index", "{missing}"}, 1, noVault},
      {{"lint", "{missing}"}, 1, noVault},
      {{"structure", "{missing}"}, 1, noVault},
      {{"migrate", "{missing}"}, 1, noVault},
      {{"scope", "backfill", "{missing}"}, 1, noVault},
      {{"conflicts", "{missing}"}, 1, noVault},
      {{"status", "{missing}"}, 1, noVault},
      {{"doctor", "{missing}"}, 1, noVault},
      {{"health", "{missing}"}, 1, noVault},
      {{"tui", "{missing}"}, 1, noVault},
      {{"ui", "{missing}"}, 1, noVault},
      {{"orient", "{missing}"}, 1, noVault},
      {{"embed", "{missing}", "--endpoint", "http://127.0.0.1:9/v1", "--model", "m"}, 1, noVault},
      {{"install", "{missing}", "--dir", "{work}"}, 1, noVault},
      {{"hooks", "install", "{missing}", "--dir", "{work}"}, 1, noVault},
      {{"ingest", "github", "--owner", "o", "--repo", "r", "{missing}"}, 1, noVault},
      {{"lint", "{file}"}, 1, notADir},
      {{"init", "{file}"}, 1, R"(Error: cannot make a vault at {file}: that path is a file; pick a folder)"},
      {{"index", "{file}"}, 1, notADir},
      // A folder without notes is said to hold none.
      {{"index", "{empty}"}, 1, noNotes},
      {{"lint", "{empty}"}, 1, noNotes},
      {{"structure", "{empty}"}, 1, noNotes},
      {{"watch", "{empty}"}, 1, noNotes},
      {{"mcp", "{empty}"}, 1, noNotes},
      {{"tui", "{empty}"}, 1, R"(Error: no index yet at {empty}/\.qelt/qelt\.db: .*)"},
      // The vault in the wrong place on a command that takes it by flag.
      {{"mcp", "{vault}", "{empty}"}, 1,
       R"(Error: qelt mcp takes the vault once, as --vault PATH \(or as its one argument\); got "{empty}")"},
      {{"new", "note", "hello", "{vault}"}, 1,
       R"(Error: the last word "{vault}" is a folder, but new reads every word after the type as the title: )"
       R"(pass the vault as --vault {vault})"},
      {{"hooks", "uninstall", "{vault}"}, 1,
       R"(Error: hooks uninstall takes no arguments: pass the project as --dir {vault})"},
      // Settings that cannot work are refused before anything runs.
      {{"code", "reindex", "{vault}", "--root", "{work}", "--languages", "cpp"}, 1,
       R"(Error: --languages: the code index does not parse "cpp"; it parses go, py, ts, tsx, js, jsx, mjs, cjs, )"
       R"(svelte, astro)"},
      {{"code", "reindex", "{empty}", "--root", "{work}"}, 1,
       R"(Error: no index at {empty}/\.qelt/qelt\.db yet \(run: qelt index {empty} first; .*)"},
      {{"ui", "{vault}", "--addr", "nothost"}, 1,
       R"(Error: --addr "nothost" is not a host:port address to listen on \(for example 127\.0\.0\.1:7474\))"},
      {{"embed", "{vault}", "--endpoint", "http://10.0.0.7:9/v1", "--model", "m"}, 1,
       R"(Error: refusing http://10\.0\.0\.7:9/v1: it resolves to the non-public address 10\.0\.0\.7, .*)",
       {{"QELT_ALLOW_PRIVATE_LLM_ENDPOINT", std::nullopt}}},
      {{"ingest", "slack", "--channel", "C1", "--vault", "{vault}"}, 1,
       R"(Error: no slack token: set QELT_INGEST_SLACK_TOKEN to a Slack bot token \(xoxb-\.\.\.\) that can read )"
       R"(the channel's history \(tokens come only from the environment\))",
       {{"QELT_INGEST_SLACK_TOKEN", std::nullopt}}},
      {{"ask", "--vault", "{vault}", "what", "is", "wal"}, 1,
       R"(Error: agent command "qelt-no-such-agent" not found: install it, or set QELT_CURATOR_CMD to the agent )"
       R"(command you use, or QELT_CURATOR_AGENT to anthropic or local to call a model API instead .*)",
       {{"QELT_CURATOR_AGENT", std::nullopt}, {"QELT_CURATOR_CMD", "qelt-no-such-agent -p"}}},
      // What works says so on its first line.
      {{"help", "code"}, 0, R"(Source-code index: locate symbols \+ Go call graph)"},
      {{"completion", "bash"}, 0, R"(# bash completion for qelt)"},
      {{"lint", "{vault}"}, 0, R"(lint {vault}: 2 files, 0 errors, \d+ notices)"},
      {{"structure", "{vault}"}, 0, R"(structure: grade [A-F]  \(\d+/100\))"},
  };
  for (const auto& c : cases) {
    RunOptions o;
    for (const auto& a : c.args) o.args.push_back(expand(a));
    o.env = c.env;
    // Running in the empty folder means that a command which falls back to the current directory
    // would leave its files there, where the check after the loop finds them.
    o.cwd = dir_.Path("work");
    std::string shown;
    for (const auto& a : o.args) shown += a + " ";
    // Adds the full command line to each failure message, since all rows share the same
    // assertions.
    SCOPED_TRACE(shown);
    auto r = RunQelt(o);
    EXPECT_EQ(r.exit_code, c.exit) << r.out << r.err;
    const auto lines = SplitLines(c.exit == 0 ? r.out : r.err);
    // Guards the use of lines[0] below. Unlike the expectations around it, this one ends the whole
    // test, so the rows after a silent command are not tried.
    ASSERT_FALSE(lines.empty()) << r.out << r.err;
    // regex_match needs the pattern to cover the entire line, so extra words before or after the
    // expected message fail the row.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(expand(c.first, true)))) << lines[0];
    if (c.exit != 0) {
      EXPECT_EQ(r.out.find("Usage:"), std::string::npos) << "no usage text after a failure";
    }
  }
  // No mistake wrote anything where the user did not point.
  EXPECT_FALSE(fs::exists(dir_.Path("no-such-vault")));
  // Refusing a folder without notes has to come before its .qelt folder is made, otherwise the
  // mistake would leave an index behind.
  EXPECT_FALSE(fs::exists(dir_.Path("empty/.qelt")));
  // Besides being the working directory, this folder is the --dir of the install and hooks rows,
  // so it also shows that they stopped before writing any project files.
  EXPECT_TRUE(fs::is_empty(dir_.Path("work"))) << "the working directory stays as it was";
  // Belongs to the row that passes the vault as the last word of a title: the refusal must come
  // before a note is written.
  EXPECT_FALSE(fs::exists(vault_ + "/notes/hello.md"));
}

TEST_F(FirstUse, MCPServesTheVaultGivenAsItsArgument) {
  // Agent clients often pass the vault as a plain argument: it is served, not the directory the
  // client started the server in.
  auto r = RunQelt({.args = {"mcp", vault_},
                    .cwd = dir_.Path("work"),
                    .stdin_data = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"qelt_search",)"
                                  R"("arguments":{"query":"wal mode"}}})"
                                  "\n"});
  // The input holds a single request and then ends. The server has to answer it and leave with
  // status 0 when no more input comes.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The search result is JSON carried as a string inside the reply, so its quotes arrive with
  // backslashes. The raw string holds those backslashes too, as the output is searched without
  // being parsed.
  EXPECT_NE(r.out.find(R"(\"NoteID\":\"wal\")"), std::string::npos) << r.out;
  // Had the server taken its working directory for the vault, an index folder would have appeared
  // here.
  EXPECT_TRUE(fs::is_empty(dir_.Path("work")));
}

TEST_F(FirstUse, HelpTellsWhatTheCommandsNeed) {
  // Each row gives a command line and a piece of text its help must contain. Where the piece
  // includes leading spaces or a line break, the layout of that help line is fixed as well.
  struct Case {
    std::vector<std::string> args;
    std::string holds;
  };
  for (const auto& c : std::vector<Case>{
           {{"ask", "--help"}, "  QELT_CURATOR_AGENT        cli (the default), anthropic or local\n"},
           {{"extract", "--help"}, "QELT_JUDGE, QELT_JUDGE2 and QELT_JUDGE3"},
           {{"guards", "--help"}, "  QELT_CURATOR_CMD          cli: the agent command"},
           {{"ingest", "--help"}, ".qelt/ingest.json lists the sources that `qelt ingest all` pulls"},
           {{"ingest", "all", "--help"}, "    {\"type\": \"github\", \"owner\": \"acme\", \"repo\": \"app\"},\n"},
           {{"structure", "--help"}, "propose related links for every orphan note"},
           {{"ui", "--help"}, "own the vault's index"},
       }) {
    SCOPED_TRACE(c.args[0]);
    auto r = RunQelt(c.args);
    // Help has to work without a vault or any settings, so these runs name neither and must still
    // succeed.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(c.holds), std::string::npos) << r.out;
    // A flag's help names no value it does not take.
    EXPECT_EQ(r.out.find("--wire-orphans related:"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("--own-index qelt"), std::string::npos) << r.out;
  }
  // No help text calls the vault or the index a "qelt".
  auto r = RunQelt({"--help"});
  // Only the opening line of the general help is fixed; the command list after it can grow without
  // touching this test.
  EXPECT_TRUE(r.out.starts_with("Qelt: a sovereign knowledge graph built for coding agents\n")) << r.out;
  for (const char* cmd : {"install", "hooks", "orient", "structure", "ui", "ingest", "mcp"}) {
    auto h = RunQelt({cmd, "--help"});
    // The search is case-sensitive, so the product name written "Qelt" passes and only the
    // lower-case noun is caught. For instance, both "read the qelt" and "reads the qelt" would
    // fail, while a command line such as `qelt index` does not match.
    EXPECT_FALSE(std::regex_search(h.out, std::regex(R"(knowledge qelt|your qelt|reads? the qelt\b|a qelt that)")))
        << cmd << h.out;
  }
}

}  // namespace
}  // namespace qelt::cmd
