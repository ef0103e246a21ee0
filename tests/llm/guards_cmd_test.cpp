// qelt guards list|suggest through the built binary, against the model stand-in.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/llm_server.h"
#include "support/temp_vault.h"
#include "llm_env.h"

namespace qelt {
namespace {

using testsupport::GuardReply;
using testsupport::LLMServer;
using testsupport::ModelEnv;
using testsupport::RunOptions;
using testsupport::RunQelt;
using testsupport::TempVault;

// Written out by hand instead of being taken from the generator, so a change to the header must be
// made here too. fail is set at the start because under set -u the closing exit $fail would be an
// error if it were unset.
constexpr const char* kScriptHeader =
    "#!/usr/bin/env bash\n# Qelt-suggested guards (review before enabling). Generated from gotchas.\nset -u\nfail=0\n";

class GuardsCmd : public ::testing::Test {
 protected:
  // The settings must be in place before RunQelt starts a child, as Opts names no environment. The
  // vault "empty" holds one plain note and is indexed for each test; the vault "v" exists only
  // once a test has called WriteGotchas.
  void SetUp() override {
    env_.Set("QELT_CURATOR_AGENT", "local");
    env_.Set("QELT_CURATOR_ENDPOINT", llm_.OpenAIBase());
    env_.Set("QELT_CURATOR_MODEL", "m");
    dir_.Write("empty/notes/plain.md", "---\nid: plain\ntype: note\ntitle: Plain\n---\nNothing to guard.\n");
    Index("empty");
  }
  // Five notes around the filter: retry has a dont and high confidence, global is low, unsure has
  // no confidence, nodont lacks the dont and decision is of another type. The default selection is
  // therefore one note and --all gives three. They are indexed at the end because the guards
  // commands work from the index.
  void WriteGotchas() {
    dir_.Write("v/gotchas/retry.md",
               "---\nid: retry\ntype: gotcha\ntitle: Retry uploads on timeout\ndo: back off exponentially\n"
               "dont: retry in a tight loop\nwhy: the server throttles bursts\nconfidence: high\n---\nBody.\n");
    dir_.Write("v/gotchas/global.md",
               "---\nid: global\ntype: gotcha\ntitle: Avoid global state\ndont: keep state in package variables\n"
               "confidence: low\n---\nBody.\n");
    dir_.Write("v/gotchas/unsure.md",
               "---\nid: unsure\ntype: gotcha\ntitle: Check the clock\ndont: trust the wall clock\n---\nBody.\n");
    dir_.Write("v/gotchas/nodont.md",
               "---\nid: nodont\ntype: gotcha\ntitle: Has no dont\ndo: something\nconfidence: high\n---\nBody.\n");
    dir_.Write("v/notes/decision.md",
               "---\nid: decision\ntype: decision\ntitle: A decision\ndont: not a gotcha\nconfidence: high\n---\nB.\n");
    Index("v");
  }
  // ASSERT needs a function that returns void, and when it fails it leaves just this helper; the
  // calling test carries on.
  void Index(const std::string& vault) {
    auto r = RunQelt(Opts({"index", vault}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // Runs in the temporary root, so the tests can name a vault by its bare folder name, such as
  // "v".
  RunOptions Opts(std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    o.cwd = dir_.root();
    return o;
  }

  TempVault dir_;
  ModelEnv env_;
  LLMServer llm_;
};

TEST_F(GuardsCmd, List) {
  WriteGotchas();
  auto r = RunQelt(Opts({"guards", "list", "v"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The footer counts what is printed, not the gotchas in the vault, and says that the confidence
  // filter was on.
  EXPECT_EQ(r.out,
            "- [high] Retry uploads on timeout\n    dont: retry in a tight loop\n"
            "(1 gotchas with an anti-pattern, high-confidence only)\n");
  EXPECT_EQ(r.err, "");

  // The vault may come from the flag as well as by position. The three entries are in order of
  // title, which differs from the order of their ids, and a missing confidence prints as "?".
  r = RunQelt(Opts({"guards", "list", "--vault", "v", "--all"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "- [low] Avoid global state\n    dont: keep state in package variables\n"
            "- [?] Check the clock\n    dont: trust the wall clock\n"
            "- [high] Retry uploads on timeout\n    dont: retry in a tight loop\n"
            "(3 gotchas with an anti-pattern)\n");

  // No match is not a failure: the footer with a zero is still printed and the status is 0.
  r = RunQelt(Opts({"guards", "list", "empty"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "(0 gotchas with an anti-pattern, high-confidence only)\n");

  r = RunQelt(Opts({"guards", "list", "v", "w"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: accepts at most 1 arg(s), received 2\n");

  // This folder is left without an index on purpose. The command must point to "qelt index" and
  // print nothing on standard output.
  dir_.Write("noindex/a.md", "---\nid: a\ntitle: A\n---\n");
  r = RunQelt(Opts({"guards", "list", "noindex"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("qelt index"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(GuardsCmd, SuggestPrintsProposalsAndScript) {
  WriteGotchas();
  // The reply is tied to the gotcha's title. The C++ literal stands for the expression retry\(\),
  // which matches a call with literal parentheses.
  llm_.SetGuardReplyFor("Retry uploads on timeout",
                        GuardReply(true, "retry\\(\\)", "*.{go,ts}", "use backoff instead", "warn", "a call is greppable"));
  auto r = RunQelt(Opts({"guards", "suggest", "v"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Progress goes to standard error, so standard output holds nothing but the report and the
  // script.
  EXPECT_EQ(r.err, "proposing guards for 1 gotchas via local/m...\n");
  // Kept in a variable of its own because it is used twice: as the end of the expected output and
  // as the file that bash runs below.
  const std::string script = std::string(kScriptHeader) +
                             "\n# Retry uploads on timeout  [warn]\n"
                             "hits=\"$(grep -rnE --include='*.go' --include='*.ts' -- 'retry\\(\\)' . 2>&1 || true)\"\n"
                             "if [ -n \"$hits\" ]; then\n"
                             "  echo 'GUARD: use backoff instead'; fail=1\n"
                             "fi\n"
                             "\nexit $fail\n";
  EXPECT_EQ(r.out,
            "\n1 of 1 gotchas are mechanically enforceable:\n\n"
            "- Retry uploads on timeout  [warn]\n"
            "    pattern: retry\\(\\)\n"
            "    globs:   *.{go,ts}\n"
            "    message: use backoff instead\n"
            "\n--- paste-ready guard script (review first) ---\n" +
                script);

  // The model sees the title, do, dont and why, never the id or the confidence.
  auto reqs = llm_.Requests();
  // Without --all a single gotcha passes the filter, and it costs a single model call.
  ASSERT_EQ(reqs.size(), 1u);
  auto body = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(body["messages"][1]["content"].get<std::string>(),
            "Gotcha:\ntitle: Retry uploads on timeout\ndo: back off exponentially\ndont: retry in a tight loop\n"
            "why: the server throttles bursts");
  EXPECT_NE(body["messages"][0]["content"].get<std::string>().find("strict JSON"), std::string::npos);

  // The script as printed, run where a Go file calls retry(), fires; elsewhere it is silent.
  for (bool hit : {true, false}) {
    TempVault work;
    // guard.sh lies in the folder being scanned and contains the pattern's text, but the --include
    // options limit grep to .go and .ts files, so the script does not report itself.
    work.Write("guard.sh", script);
    work.Write("a.go", hit ? "package a\n\nfunc f() { retry() }\n" : "package a\n");
    RunOptions o;
    // Makes RunQelt start bash in place of the program under test.
    o.binary = "bash";
    o.args = {"guard.sh"};
    o.cwd = work.root();
    auto run = RunQelt(o);
    // A hit gives status 1 even though this guard is marked warn: in the script the severity
    // appears in the comment and has no effect on the status.
    EXPECT_EQ(run.exit_code, hit ? 1 : 0) << run.err;
    EXPECT_EQ(run.out, hit ? "GUARD: use backoff instead\n" : "");
  }
}

TEST_F(GuardsCmd, SuggestJSON) {
  WriteGotchas();
  llm_.SetGuardReplyFor("Retry uploads on timeout",
                        "```json\n" + GuardReply(true, "retry\\(\\)", "*.{go,ts}", "use backoff instead", "warn") + "\n```");
  // Two things are checked with this reply: the id sent by the model is replaced by the real one,
  // "unsure", and the missing severity becomes "block".
  llm_.SetGuardReplyFor("Check the clock", R"({"gotcha_id": "forged", "applies": false, "reason": "runtime"})");
  // Answers the gotcha that has no reply of its own, "Avoid global state", with prose that holds
  // no JSON object.
  llm_.SetReplyFor("", "Gotcha:\n", "I cannot help with that.");
  // A concurrency of 0 is accepted, and all three proposals still run.
  auto r = RunQelt(Opts({"guards", "suggest", "v", "--all", "--json", "--concurrency", "0"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The guards keep the order of the titles, whatever order the replies came in. A failed proposal
  // stays in the list with its error as the reason and with an empty severity, unlike the reply
  // that was parsed and got "block". Of the three, one applies, hence the count at the top.
  EXPECT_EQ(r.out,
            "{\n"
            "  \"applicable\": 1,\n"
            "  \"guards\": [\n"
            "    {\n"
            "      \"gotcha_id\": \"global\",\n"
            "      \"title\": \"Avoid global state\",\n"
            "      \"applies\": false,\n"
            "      \"pattern\": \"\",\n"
            "      \"globs\": \"\",\n"
            "      \"message\": \"\",\n"
            "      \"severity\": \"\",\n"
            "      \"reason\": \"llm error: no JSON object in guard output\"\n"
            "    },\n"
            "    {\n"
            "      \"gotcha_id\": \"unsure\",\n"
            "      \"title\": \"Check the clock\",\n"
            "      \"applies\": false,\n"
            "      \"pattern\": \"\",\n"
            "      \"globs\": \"\",\n"
            "      \"message\": \"\",\n"
            "      \"severity\": \"block\",\n"
            "      \"reason\": \"runtime\"\n"
            "    },\n"
            "    {\n"
            "      \"gotcha_id\": \"retry\",\n"
            "      \"title\": \"Retry uploads on timeout\",\n"
            "      \"applies\": true,\n"
            "      \"pattern\": \"retry\\\\(\\\\)\",\n"
            "      \"globs\": \"*.{go,ts}\",\n"
            "      \"message\": \"use backoff instead\",\n"
            "      \"severity\": \"warn\",\n"
            "      \"reason\": \"\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
  // The failed proposal is named on standard error as well.
  EXPECT_EQ(r.err,
            "proposing guards for 3 gotchas via local/m...\n"
            "guard proposal failed for \"Avoid global state\": no JSON object in guard output\n");
  EXPECT_EQ(llm_.Requests().size(), 3u);
}

TEST_F(GuardsCmd, EveryProposalFailing) {
  WriteGotchas();
  // The server now answers each request with a failure, so there is no proposal to report and the
  // command itself must fail.
  llm_.SetStatus(500);
  auto r = RunQelt(Opts({"guards", "suggest", "v", "--all"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "") << "no report and no empty script: nothing was proposed";
  // One line for each failed gotcha in order of title, then the summary with the count.
  EXPECT_EQ(r.err,
            "proposing guards for 3 gotchas via local/m...\n"
            "guard proposal failed for \"Avoid global state\": local llm: unexpected status 500\n"
            "guard proposal failed for \"Check the clock\": local llm: unexpected status 500\n"
            "guard proposal failed for \"Retry uploads on timeout\": local llm: unexpected status 500\n"
            "Error: every guard proposal failed (3 of 3): check the curator model settings (QELT_CURATOR_*) and that "
            "its endpoint is reachable\n");

  // In JSON mode the document is still printed, with the errors as reasons, so a program reading
  // it gets valid JSON along with status 1. Without --all it holds one guard.
  r = RunQelt(Opts({"guards", "suggest", "v", "--json"}));
  EXPECT_EQ(r.exit_code, 1);
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["applicable"], 0);
  EXPECT_EQ(doc["guards"][0]["reason"], "llm error: local llm: unexpected status 500");
}

TEST_F(GuardsCmd, NothingToPropose) {
  auto r = RunQelt(Opts({"guards", "suggest", "empty"}));
  // With nothing to send, the command ends normally: no progress line on standard error and no
  // request to the model.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "no gotchas with an anti-pattern to propose guards for.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(llm_.Requests().empty());

  // The model is configured before the gotchas are read: a bad setting fails even an empty vault.
  env_.Set("QELT_CURATOR_AGENT", "openai");
  r = RunQelt(Opts({"guards", "suggest", "empty"}));
  EXPECT_EQ(r.exit_code, 1);
  // Nothing but the agent setting differs from the run above, which succeeded on the same vault.
  EXPECT_EQ(r.err, "Error: unknown QELT_CURATOR_AGENT \"openai\" (want cli|anthropic|local)\n");
}

}  // namespace
}  // namespace qelt
