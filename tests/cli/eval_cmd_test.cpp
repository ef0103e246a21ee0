// qelt eval, qelt tune and qelt flywheel through the built binary, on vaults indexed by qelt index
// (and embedded through the local embedding stand-in where vectors are wanted).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/files.h"
#include "support/service_servers.h"
#include "support/temp_vault.h"

namespace qelt::cmd {
namespace {

using testsupport::EmbedServer;
using testsupport::RunOptions;
using testsupport::RunQelt;
using testsupport::RunResult;
using testsupport::SplitLines;
using testsupport::TempVault;

// Wraps a body in the front matter the indexer reads. The id is written out so that a case can
// name the note in its relevant list. Arguments go in as they are, without YAML quoting, so keep
// titles to plain words: a line break in one would start a new front matter key.
std::string note(const std::string& id, const std::string& title, const std::string& body) {
  return "---\nid: " + id + "\ntype: note\ntitle: " + title + "\n---\n" + body + "\n";
}

// A long body: reading one costs far more than a list of cards.
std::string longBody(const std::string& words) {
  // The counter makes every line differ while the chosen words repeat in each, so the body grows
  // long and stays about its own subject: sixty lines, from "... number 0." to "... number 59.".
  std::string b;
  for (int i = 0; i < 60; i++) b += words + " filler sentence number " + std::to_string(i) + ".\n";
  return b;
}

// Each test gets a fresh fixture, so notes, case files or database edits made by one never reach
// another. The child processes run in the temporary root, which is why the tests can say "v" and
// "cases.json" and why the expected headers read "vault v" rather than a long path.
class EvalE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first three bodies all contain both "cache" and "deploy", so a query such as "cache
    // warming" matches several notes and the right one has to be ranked first. Logging shares none
    // of these words and stays unrelated.
    dir_.Write("v/notes/cache-warming.md", note("cache-warming", "Cache warming", longBody("warm the cache deploy")));
    dir_.Write("v/notes/deploy-steps.md", note("deploy-steps", "Deploy steps", longBody("deploy steps cache rollout")));
    dir_.Write("v/notes/cache-eviction.md", note("cache-eviction", "Cache eviction", longBody("cache eviction deploy")));
    dir_.Write("v/notes/logging.md", note("logging", "Logging levels", longBody("logging levels warn error")));
    // A fatal failure here makes googletest skip the test body, so no test runs its assertions
    // against a vault without an index.
    ASSERT_EQ(Q({"index", "v"}).exit_code, 0);
  }

  // Common start for each run of the binary. A test that needs standard input or extra variables
  // takes these options, changes them and calls RunQelt itself; the others go through Q.
  RunOptions Opts(std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    o.cwd = dir_.root();
    // These settings change ranking, vectors or endpoints. Giving them no value keeps the
    // developer's shell out of the results: the expected default weights 0.70 and 0.30, for
    // example, hold only when no QELT_WEIGHT variable is set. A test that wants one assigns it
    // after Opts returns.
    for (const char* var :
         {"QELT_EMBED_ENDPOINT", "QELT_EMBED_MODEL", "QELT_EMBED_KEY", "QELT_EMBED_QUERY_PREFIX", "QELT_RERANK_ENDPOINT",
          "QELT_RERANK_MODEL", "QELT_WEIGHT_FTS", "QELT_WEIGHT_GRAPH", "QELT_WEIGHT_VEC",
          "QELT_FRESHNESS_HALFLIFE_DAYS", "QELT_ALLOW_PRIVATE_LLM_ENDPOINT", "QELT_HNSW_THRESHOLD"}) {
      o.env[var] = std::nullopt;
    }
    return o;
  }
  RunResult Q(std::vector<std::string> args) { return RunQelt(Opts(std::move(args))); }
  // The file lands beside the vault folder, not inside it, so a case file is never part of what
  // gets indexed, and its bare name resolves from the child's working directory.
  void Cases(const std::string& name, const std::string& json) { dir_.Write(name, json); }

  TempVault dir_;
};

// With no cases each count is zero. The two "at least as good" claims hold because 0 >= 0, but
// "cheaper" is strict and 0 is not below 0, so one claim fails, the verdict is PARTIAL and the
// exit status is 1.
TEST_F(EvalE2E, EmptyCasesArePartial) {
  Cases("cases.json", "[]");
  auto r = Q({"eval", "cases.json", "--vault", "v"});
  EXPECT_EQ(r.exit_code, 1);
  // The whole report is compared, so spacing and line order are part of the contract here; the
  // other eval tests look at single lines.
  EXPECT_EQ(r.out,
            "Gate 1: Qelt vs FTS baselines  (vault: v, 0 cases, budget 0, tokenizer: estimate)\n"
            "  surfacing recall @K=20:   qelt 0/0   fts 0/0\n"
            "  answer@1 (one body read): qelt 0/0   fts-top1 0/0\n"
            "  tokens median:  qelt 0   fts-top1 0 (matched)   fts-top3 0 (naive)\n"
            "  tokens mean:    qelt 0   fts-top1 0             fts-top3 0\n"
            "  sub-claims: surfacing>=fts PASS | answer@1>=fts-top1 PASS | cheaper-than-naive-top3 FAIL\n"
            "  VERDICT: PARTIAL (see sub-claims; matched fts-top1 cost shows the card overhead honestly)\n");
  EXPECT_EQ(r.err, "Error: gate 1 not fully met\n");
  // null means no cases too.
  Cases("null.json", "null");
  EXPECT_NE(Q({"eval", "null.json", "--vault", "v"}).out.find(", 0 cases,"), std::string::npos);
}

TEST_F(EvalE2E, QeltWinsThePassingGate) {
  // Member names in any case; unknown members ignored.
  Cases("cases.json", R"([{"Query":"cache warming","RELEVANT":["cache-warming"],"note":"x"},
                          {"query":"deploy steps","relevant":["deploy-steps"]},
                          {"query":"cache eviction","relevant":["cache-eviction"]}])");
  // Both sides reach 3/3, and a tie satisfies the first two claims. What remains is cost: the long
  // bodies make the naive reading of three notes dearer than what Qelt spends. The token figures
  // themselves are not pinned, only the verdict that rests on them.
  auto r = Q({"eval", "cases.json", "--vault", "v"});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("(vault: v, 3 cases, budget 0, tokenizer: estimate)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  surfacing recall @K=20:   qelt 3/3   fts 3/3\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  answer@1 (one body read): qelt 3/3   fts-top1 3/3\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("  VERDICT: PASS (all three sub-claims hold)\n")) << r.out;
}

TEST_F(EvalE2E, EvalErrors) {
  auto r = Q({"eval", "--vault", "v"});
  EXPECT_EQ(r.err, "Error: provide a cases file: qelt eval <cases.json> --vault <dir>\n");
  // A number where the query text belongs is valid JSON of the wrong type, while cut.json below is
  // not complete JSON; the two must give different messages. Only the start is compared here,
  // which leaves the details after "number" free.
  Cases("bad.json", R"([{"query": 3}])");
  r = Q({"eval", "bad.json", "--vault", "v"});
  EXPECT_TRUE(r.err.starts_with("Error: parse cases: json: cannot unmarshal number")) << r.err;
  // The cases are parsed before any of the report is printed, so a bad file leaves standard output
  // empty for whoever pipes it.
  EXPECT_EQ(r.out, "");
  Cases("cut.json", R"([{"query": "a")");
  r = Q({"eval", "cut.json", "--vault", "v"});
  EXPECT_EQ(r.err, "Error: parse cases: unexpected end of JSON input\n");
  r = Q({"eval", "missing.json", "--vault", "v"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("missing.json"), std::string::npos) << r.err;
}

// Each query repeats the title of its one relevant note, so the default weights already answer all
// three. Three is also the smallest number that the default split can divide, since it holds out
// every third case.
const char* kThreeCases = R"([{"query":"cache warming","relevant":["cache-warming"]},
                              {"query":"deploy steps","relevant":["deploy-steps"]},
                              {"query":"cache eviction","relevant":["cache-eviction"]}])";

TEST_F(EvalE2E, TuneSplitsAndSearchesTheGrid) {
  Cases("three.json", kThreeCases);
  // Without vectors only the full-text and graph weights vary, and they sum to 1. A step of 0.5
  // gives (0, 1), (0.5, 0.5) and (1, 0): three candidates.
  auto r = Q({"tune", "three.json", "--vault", "v", "--step", "0.5"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto lines = SplitLines(r.out);
  ASSERT_GE(lines.size(), 7u) << r.out;
  EXPECT_EQ(lines[0], "qelt tune (vault v, vectors false, 3 candidates, step 0.50)");
  EXPECT_EQ(lines[1], "  train 2 cases, test 1 cases (held-out)");
  EXPECT_EQ(lines[2], "  default (fts=0.70 graph=0.30 vec=0.00):");
  EXPECT_EQ(lines[3], "      train answer@1 2/2, recall 2/2 | test answer@1 1/1, recall 1/1");
  EXPECT_EQ(lines[4], "  learned (fts=0.00 graph=1.00 vec=0.00):");
  // The default already scores 2/2 in training and 1/1 on the held-out case, so no candidate can
  // do better. A tie must advise keeping the default even though the learned line shows other
  // weights.
  EXPECT_EQ(lines[6],
            "  VERDICT: learned weights TIE the default on held-out; keep the default (no evidence of a real gain).");

  // Out-of-range steps run with 0.05.
  for (const char* step : {"0", "0.6"}) {
    r = Q({"tune", "three.json", "--vault", "v", "--step", step});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // A step of 0.05 cuts the range from 0 to 1 into 20 parts, which makes 21 candidates.
    EXPECT_TRUE(r.out.starts_with("qelt tune (vault v, vectors false, 21 candidates, step 0.05)\n")) << r.out;
  }

  // Two cases never reach the third position, so the default split leaves the test set empty and
  // tune refuses. The message counts the sets and does not object to the empty relevant lists.
  Cases("two.json", R"([{"query":"a","relevant":[]},{"query":"b","relevant":[]}])");
  r = Q({"tune", "two.json", "--vault", "v"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: need non-empty train and test sets (train 2, test 0)\n");
  EXPECT_EQ(r.out, "");
  // --holdout 0.5 puts every second case into the test set; --test takes a file.
  r = Q({"tune", "two.json", "--vault", "v", "--holdout", "0.5"});
  EXPECT_NE(r.out.find("  train 1 cases, test 1 cases (held-out)\n"), std::string::npos) << r.out << r.err;
  // Files concatenate in argument order before the split: five cases, the third held out.
  r = Q({"tune", "three.json", "two.json", "--vault", "v", "--step", "0.5"});
  EXPECT_NE(r.out.find("  train 4 cases, test 1 cases (held-out)\n"), std::string::npos) << r.out << r.err;
  // With --test the positional file is not split: both its cases train, though the same file alone
  // was refused above, and all three cases of the other file are held out.
  r = Q({"tune", "two.json", "--test", "three.json", "--vault", "v", "--step", "0.5"});
  EXPECT_NE(r.out.find("  train 2 cases, test 3 cases (held-out)\n"), std::string::npos) << r.out << r.err;
  Cases("bad.json", "{");
  r = Q({"tune", "three.json", "bad.json", "--vault", "v"});
  // Tune accepts several files, so its parse error names the one at fault, where eval says only
  // "parse cases".
  EXPECT_TRUE(r.err.starts_with("Error: parse bad.json: ")) << r.err;
}

TEST_F(EvalE2E, TuneWinPrintsTheExportLine) {
  // Only the graph ranker reads a note's why; only full text reads its body. The relevant note names
  // the word in its why alone, a distractor repeats it in its body: the default weights put the
  // distractor first, graph-only weights the relevant note.
  dir_.Write("v/notes/marsupials.md",
             "---\nid: marsupials\ntype: note\ntitle: Marsupial guide\nwhy: the quokka is friendly\n---\nSmall "
             "animals of the island.\n");
  dir_.Write("v/notes/island-trip.md", note("island-trip", "Island trip", "quokka quokka quokka selfies"));
  // SetUp indexed the vault before these two notes existed, so it has to be indexed again for the
  // query to find them.
  ASSERT_EQ(Q({"index", "v"}).exit_code, 0);
  // The same case appears three times so that the split gives two to training and one to the test
  // set. Training can then learn the better weights and the held-out copy can confirm them.
  Cases("quokka.json", R"([{"query":"quokka","relevant":["marsupials"]},{"query":"quokka","relevant":["marsupials"]},
                           {"query":"quokka","relevant":["marsupials"]}])");
  auto r = Q({"tune", "quokka.json", "--vault", "v", "--step", "0.5"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Recall is full under both weight sets because both notes are found; only their order changes.
  // Held-out answer@1 goes from 0/1 to 1/1, the +1 in the verdict. One string spans all six lines,
  // so their order is checked too.
  EXPECT_NE(r.out.find("  default (fts=0.70 graph=0.30 vec=0.00):\n"
                       "      train answer@1 0/2, recall 2/2 | test answer@1 0/1, recall 1/1\n"
                       "  learned (fts=0.00 graph=1.00 vec=0.00):\n"
                       "      train answer@1 2/2, recall 2/2 | test answer@1 1/1, recall 1/1\n"
                       "  VERDICT: learned weights beat default on held-out (+1 answer@1). Apply with:\n"
                       "      export QELT_WEIGHT_FTS=0.00 QELT_WEIGHT_GRAPH=1.00 QELT_WEIGHT_VEC=0.00\n"),
            std::string::npos)
      << r.out;
}

TEST_F(EvalE2E, TuneWithVectorsEmbedsEachQueryOnce) {
  // The server has to live through both child runs: qelt embed stores the note vectors and tune
  // then asks for query vectors. Both name the model "toy", so they describe the same vectors.
  EmbedServer server(EmbedServer::Options{.dim = 32});
  auto e = Q({"embed", "v", "--endpoint", server.BaseURL(), "--model", "toy"});
  ASSERT_EQ(e.exit_code, 0) << e.err;
  Cases("three.json", kThreeCases);
  auto o = Opts({"tune", "three.json", "--vault", "v", "--step", "0.5"});
  o.env["QELT_EMBED_ENDPOINT"] = server.BaseURL();
  o.env["QELT_EMBED_MODEL"] = "toy";
  o.env["QELT_ALLOW_PRIVATE_LLM_ENDPOINT"] = "1";
  auto r = RunQelt(o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Three weights that sum to 1 in steps of 0.5 give six sets: three with all the weight on one
  // ranker and three with it shared equally by two.
  EXPECT_TRUE(r.out.starts_with("qelt tune (vault v, vectors true, 6 candidates, step 0.50)\n")) << r.out;
  EXPECT_NE(r.out.find("  default (fts=0.50 graph=0.20 vec=0.30):\n"), std::string::npos) << r.out;
  // Each query once, whatever the number of weight sets (beside the width probe of start-up).
  std::map<std::string, int> embedded;
  const auto requests = server.Requests();
  for (const auto& req : requests) {
    // Exceptions are turned off, so a body that is not JSON comes back as discarded and is skipped
    // on the next line instead of ending the test.
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.contains("input")) continue;
    // Counting by the whole text keeps the queries apart from anything else sent to the server,
    // such as note texts from the embed run. A query that was never sent reads as 0 below and
    // fails as surely as one sent twice.
    for (const auto& in : body["input"]) embedded[in.get<std::string>()]++;
  }
  for (const char* q : {"cache warming", "deploy steps", "cache eviction"}) EXPECT_EQ(embedded[q], 1) << q;
}

TEST_F(EvalE2E, FlywheelOnAFreshIndex) {
  auto r = Q({"flywheel", "v", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Rates and medians with nothing to divide print as 0, and an empty list of reused notes is
  // null, not []. A reader of this JSON must accept both.
  EXPECT_EQ(r.out,
            "{\n"
            "  \"stats\": {\n"
            "    \"authored\": 0,\n"
            "    \"reused\": 0,\n"
            "    \"reuse_rate_pct\": 0,\n"
            "    \"total_reuses\": 0,\n"
            "    \"median_hours_to_reuse\": 0,\n"
            "    \"writes_per_100_reads\": 0\n"
            "  },\n"
            "  \"top_reused\": null\n"
            "}\n");
  // A second vault that was never indexed: flywheel reports the missing index and repeats the path
  // in the command to run.
  TempVault empty;
  r = RunQelt(Opts({"flywheel", empty.root()}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: no index (run: qelt index " + empty.root() + ")\n");
}

// Builds one tools/call request on a line of its own, ended by the line break. Doubled braces are
// literal ones for fmt; args is inserted raw and must already be a JSON object.
std::string call(int id, const std::string& tool, const std::string& args) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})",
                     id, tool, args) +
         "\n";
}

TEST_F(EvalE2E, FlywheelCountsAReuseOfAWriteBack) {
  auto o = Opts({"mcp", "--vault", "v"});
  o.stdin_data = call(1, "qelt_append_note", R"({"type":"note","title":"Zeppelin mooring masts","why":"wind"})");
  auto w = RunQelt(o);
  ASSERT_EQ(w.exit_code, 0) << w.err;
  auto reply = nlohmann::json::parse(SplitLines(w.out).at(0));
  // The tool's answer is JSON carried as text inside the JSON-RPC reply, so it needs a second
  // parse. The id is taken from it because the server picks it; a missing one becomes an empty
  // string and stops the test on the assertion below.
  auto text = nlohmann::json::parse(reply["result"]["content"][0]["text"].get<std::string>());
  const std::string id = text.value("id", "");
  ASSERT_FALSE(id.empty()) << w.out;

  // The write-back happened an hour ago: a fetch now is a later session's reuse.
  sqlite3* db = nullptr;
  // The server process has already exited, so the test can edit the index file directly and closes
  // it again before the next process opens it.
  ASSERT_EQ(sqlite3_open(dir_.Path("v/.qelt/qelt.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE note_reuse SET authored_at = authored_at - 3600", nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Exactly one row means only the note written through the tool is tracked; the four notes
  // indexed from files are not write-backs.
  EXPECT_EQ(sqlite3_changes(db), 1);
  sqlite3_close(db);

  // The same options start a second server process, with only the input replaced, and fetch the
  // note just written.
  o.stdin_data = call(2, "qelt_fetch", R"({"id":")" + id + R"("})");
  auto f = RunQelt(o);
  ASSERT_EQ(f.exit_code, 0) << f.err;

  auto r = Q({"flywheel", "v"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // One write-back, reused once, gives 1 of 1 and 100%. The 3600 seconds taken off its time pass
  // the ten-minute limit named in the footer and show as 1.0 h; the moments between the runs
  // vanish in rounding.
  EXPECT_TRUE(r.out.starts_with("Qelt write-back flywheel (does knowledge get reused by later sessions?)\n\n"
                                "  reuse rate:            100%   (1 of 1 write-backs reused in a later session)\n"
                                "  total reuses:          1\n"
                                "  median time to reuse:  1.0 h\n"))
      << r.out;
  EXPECT_NE(r.out.find("\n  most-reused notes:\n      1x  " + id + "\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n  Reuse = a qelt_fetch of a note >=10min after it was written (a LATER session\n"
                              "  inheriting it). Search-surfaced reuse is not counted, so this is a floor.\n"))
      << r.out;
}

}  // namespace
}  // namespace qelt::cmd
