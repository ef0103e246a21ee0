// qelt embed, and searches that use its vectors, through the built binary against the local
// embedding and rerank stand-ins.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "index/owner_lock.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/service_servers.h"
#include "support/temp_vault.h"

namespace qelt::cmd {
namespace {

using testsupport::EmbedServer;
using testsupport::RerankServer;
using testsupport::RunOptions;
using testsupport::RunQelt;
using testsupport::SplitLines;
using testsupport::TempVault;

// Runs qelt embed, search and status as child processes against local embedding and rerank
// servers. The fixture indexes three small notes, and Embed then stores their vectors and writes
// the endpoint and model into the vault's config.toml. Later searches take these settings from
// that file or from the environment, and several tests depend on which of the two named the
// endpoint. The servers count and record what reaches them, so a test can also prove that nothing
// was sent or that a key was left out.
std::string note(const std::string& id, const std::string& title, const std::string& body) {
  return "---\nid: " + id + "\ntype: note\ntitle: " + title + "\n---\n" + body + "\n";
}

// Vault and embedding server are new for each test, and the notes are indexed but not yet
// embedded. A test that needs vectors calls Embed first.
class EmbedE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Says "car" but never "automobile", so a search for the latter can find this note through
    // vectors and not through its words.
    v_.Write("notes/vehicles.md", note("vehicles", "Fleet", "Our car pool: every car is serviced each spring."));
    // Has text before its heading and a section under it, so that it splits into more chunks than
    // the other notes when embedding per section.
    v_.Write("notes/deploys.md", note("deploys", "Deploys", "We deploy on weekdays before noon.\n\n## Rollback\n\nRoll back by tag."));
    v_.Write("notes/logging.md", note("logging", "Logging levels", "Use warn for recoverable problems."));
    auto r = RunQelt(Opts({"index", v_.root()}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // Builds the options for one run. The listed settings first get no value, so endpoints or
  // weights in the developer's shell cannot change a result; the caller's entries are applied
  // afterwards and therefore win.
  RunOptions Opts(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
    RunOptions o;
    o.args = std::move(args);
    for (const char* var :
         {"QELT_EMBED_ENDPOINT", "QELT_EMBED_MODEL", "QELT_EMBED_KEY", "QELT_EMBED_DOC_PREFIX", "QELT_EMBED_QUERY_PREFIX",
          "QELT_RERANK_ENDPOINT", "QELT_RERANK_MODEL", "QELT_WEIGHT_FTS", "QELT_WEIGHT_GRAPH", "QELT_WEIGHT_VEC",
          "QELT_FRESHNESS_HALFLIFE_DAYS", "QELT_ALLOW_PRIVATE_LLM_ENDPOINT", "QELT_HNSW_THRESHOLD"}) {
      o.env[var] = std::nullopt;
    }
    for (auto& [k, val] : env) o.env[k] = val;
    return o;
  }

  // Names the endpoint and model by flag, not by environment. Extra flags go last: {"--batch",
  // "0"} gives embed <vault> --endpoint <url> --model toy --batch 0.
  testsupport::RunResult Embed(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"embed", v_.root(), "--endpoint", server_.BaseURL(), "--model", "toy"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunQelt(Opts(args));
  }

  TempVault v_;
  // The synonyms make the server treat "automobile" and "vehicle" as "car", which gives query and
  // note related vectors without a real model. The dimension 32 reappears in the expected output
  // and in config.toml.
  EmbedServer server_{EmbedServer::Options{.dim = 32, .synonyms = {{"automobile", "car"}, {"vehicle", "car"}}}};
};

TEST_F(EmbedE2E, StoresReusesAndReembedsOnlyWhatChanged) {
  auto r = Embed();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The progress text starts with a carriage return, which redraws the line in place on a
  // terminal. The comparison is exact, so it has to be part of the expected string.
  EXPECT_EQ(r.out,
            "\rembedded 3/3 new chunks\n"
            "stored 3 vectors across 3 notes (whole-note, model toy, dim 32; 3 embedded, 0 reused from cache); "
            "semantic search active for qelt search / eval / mcp\n");
  // The searches in other tests that pass no endpoint depend on these saved values.
  const std::string cfg = testsupport::ReadAll(v_.qelt() + "/config.toml");
  EXPECT_NE(cfg.find("endpoint = \"" + server_.BaseURL() + "\""), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("model = \"toy\""), std::string::npos);
  EXPECT_NE(cfg.find("dim = 32"), std::string::npos);
  // The stand-in listens on loopback, which the vault's searches reach too: nothing to warn about.
  EXPECT_EQ(r.err, "");

  // Taken before the second run and compared after it: equal counts show that the cache answered
  // for all three notes.
  const int sent = server_.InputsSeen();
  r = Embed();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("(whole-note, model toy, dim 32; 0 embedded, 3 reused from cache)"), std::string::npos) << r.out;
  EXPECT_EQ(server_.InputsSeen(), sent);  // nothing sent at all

  v_.Write("notes/logging.md", note("logging", "Logging levels", "Use error for failures."));
  // Embedding works from the index, so the edit has to be indexed before embed can see the new
  // text. After that one note is embedded and the other two come from the cache.
  ASSERT_EQ(RunQelt(Opts({"index", v_.root()})).exit_code, 0);
  r = Embed();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\rembedded 1/1 new chunks\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("; 1 embedded, 2 reused from cache)"), std::string::npos) << r.out;

  // Per section: one row per chunk (the deploy note has a header chunk and two sections).
  r = Embed({"--per-section", "--batch", "0"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("stored 7 vectors across 3 notes (per-section"), std::string::npos) << r.out;
}

TEST_F(EmbedE2E, VectorSearchFindsANoteWithoutTheQueryWords) {
  ASSERT_EQ(Embed().exit_code, 0);
  // The query word is in no note, so the hit must come from the vectors alone; its signal line
  // names no other source.
  auto r = RunQelt(Opts({"search", "--vault", v_.root(), "automobile"},
                        {{"QELT_EMBED_ENDPOINT", server_.BaseURL()}, {"QELT_EMBED_MODEL", "toy"}}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto lines = SplitLines(r.out);
  ASSERT_GE(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0], "1. Fleet  (notes/vehicles.md)");
  EXPECT_EQ(lines[1], "   ~ vector");

  // Without vectors the word matches nothing.
  r = RunQelt(Opts({"search", "--vault", v_.root(), "automobile"},
                   {{"QELT_EMBED_ENDPOINT", server_.BaseURL()}, {"QELT_EMBED_MODEL", "another-model"}}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "no matches\n");
}

TEST_F(EmbedE2E, SearchesReachTheLoopbackEndpointEmbedUsedAndNoOtherPrivateOne) {
  // The endpoint embed stored is on this machine: a plain search of the vault reaches it.
  ASSERT_EQ(Embed().exit_code, 0);
  // No endpoint in the environment, so the search can only have found the server through
  // config.toml.
  auto r = RunQelt(Opts({"search", "--vault", v_.root(), "automobile"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("1. Fleet")) << r.out;

  // Any other non-public address in the file stays behind the guard...
  const std::string cfgPath = v_.qelt() + "/config.toml";
  const std::string cfg = testsupport::ReadAll(cfgPath);
  const std::string stored = "endpoint = \"" + server_.BaseURL() + "\"";
  // Must be fatal: with the text missing, replace would be called with npos and throw.
  ASSERT_NE(cfg.find(stored), std::string::npos) << cfg;
  std::string lan = cfg;
  // A literal private address, so the outcome does not depend on name resolution.
  lan.replace(lan.find(stored), stored.size(), "endpoint = \"http://10.0.0.7:9/v1\"");
  testsupport::WriteAll(cfgPath, lan);
  r = RunQelt(Opts({"search", "--vault", v_.root(), "automobile"}));
  // The search fails outright; it does not fall back to matching words when the configured
  // endpoint is refused.
  ASSERT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("refusing to connect to non-public address 10.0.0.7 (SSRF guard)"), std::string::npos) << r.err;

  // ...so embed refuses such an endpoint up front, before computing vectors no search could use,
  // and names the setting that allows it.
  testsupport::WriteAll(cfgPath, cfg);
  const int sent = server_.InputsSeen();
  r = RunQelt(Opts({"embed", v_.root(), "--endpoint", "http://10.0.0.7:9/v1", "--model", "toy"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("Error: refusing http://10.0.0.7:9/v1: it resolves to the non-public address 10.0.0.7"))
      << r.err;
  EXPECT_NE(r.err.find("fix: set QELT_ALLOW_PRIVATE_LLM_ENDPOINT=1"), std::string::npos) << r.err;
  EXPECT_EQ(testsupport::ReadAll(cfgPath), cfg);
  EXPECT_EQ(server_.InputsSeen(), sent);
}

// A vault copied from someone else can name any local port in its config.toml: the user's keys go
// there only once the user allowed private endpoints, or when the user named the endpoint.
TEST_F(EmbedE2E, AKeyNeverGoesToALoopbackEndpointNamedOnlyByTheVault) {
  ASSERT_EQ(Embed().exit_code, 0);  // stores the stand-in's loopback endpoint in config.toml
  // Passed as environment variables, since that is how a user supplies keys. The two values
  // differ, so a header shows which key was sent.
  const std::map<std::string, std::optional<std::string>> keys = {{"QELT_EMBED_KEY", "embed-secret"},
                                                                  {"QELT_RERANK_KEY", "rerank-secret"}};
  // Returns the authorization header of the requests recorded from index from on. A request
  // without the header gives "", so a missing key can be told from a missing request.
  auto authOf = [](const std::vector<testsupport::RecordedRequest>& reqs, size_t from) {
    std::vector<std::string> out;
    for (size_t i = from; i < reqs.size(); i++) {
      auto it = reqs[i].headers.find("authorization");
      out.push_back(it == reqs[i].headers.end() ? "" : it->second);
    }
    return out;
  };

  // The embed run above has already left requests on the server; starting at this count leaves
  // them out.
  size_t seen = server_.Requests().size();
  auto r = RunQelt(Opts({"search", "--vault", v_.root(), "automobile"}, keys));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("1. Fleet")) << r.out;  // reached, keyless
  auto sent = authOf(server_.Requests(), seen);
  // Without this check the loop below would pass even if no request had been made.
  ASSERT_FALSE(sent.empty());
  for (const auto& a : sent) EXPECT_EQ(a, "");

  // An endpoint that needs the key: the failure says the key was withheld and how to send it.
  server_.SetStatus(401);
  r = RunQelt(Opts({"search", "--vault", v_.root(), "automobile"}, keys));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("status 401 (QELT_EMBED_KEY was not sent: " + server_.BaseURL() +
                       " is named by this vault's .qelt/config.toml, not by you; set QELT_ALLOW_PRIVATE_LLM_ENDPOINT=1"),
            std::string::npos)
      << r.err;
  // Returns the server to normal answers; the searches that follow expect to succeed.
  server_.SetStatus(0);

  // The user's own word sends it: private endpoints allowed, or the endpoint in the environment.
  for (const auto& extra : std::vector<std::map<std::string, std::optional<std::string>>>{
           {{"QELT_ALLOW_PRIVATE_LLM_ENDPOINT", "1"}}, {{"QELT_EMBED_ENDPOINT", server_.BaseURL()}}}) {
    auto env = keys;
    // insert keeps entries that are already present, which does not matter here because the extra
    // names never occur in keys. Each of the two settings is tried alone and must be enough to
    // send the key.
    env.insert(extra.begin(), extra.end());
    seen = server_.Requests().size();
    r = RunQelt(Opts({"search", "--vault", v_.root(), "automobile"}, env));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    sent = authOf(server_.Requests(), seen);
    ASSERT_FALSE(sent.empty());
    for (const auto& a : sent) EXPECT_EQ(a, "Bearer embed-secret");
  }

  // A rerank endpoint on loopback in the file is not reached at, key or no key, and the refusal
  // names the setting that allows it.
  RerankServer rr;
  const std::string cfgPath = v_.qelt() + "/config.toml";
  std::string cfg = testsupport::ReadAll(cfgPath);
  // Has to match the section embed wrote to config.toml character for character, its comment
  // included. If that template changes, the ASSERT below stops the test before replace is given
  // npos.
  const std::string unset = "[rerank]\n# Cross-encoder rerank; an empty endpoint or model turns it off. QELT_RERANK_* "
                            "wins.\nendpoint = \"\"\nmodel = \"\"\n";
  const auto at = cfg.find(unset);
  ASSERT_NE(at, std::string::npos) << cfg;
  cfg.replace(at, unset.size(), "[rerank]\nendpoint = \"" + rr.URL() + "\"\nmodel = \"xenc\"\n");
  testsupport::WriteAll(cfgPath, cfg);
  // The embed endpoint in the same file is on loopback too and still answers. The exception made
  // for it does not extend to the rerank endpoint.
  r = RunQelt(Opts({"search", "--vault", v_.root(), "automobile"}, keys));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("refusing to connect to non-public address 127.0.0.1 (SSRF guard)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("QELT_ALLOW_PRIVATE_LLM_ENDPOINT=1"), std::string::npos) << r.err;
  // The refusal must come before any request is sent, so the rerank server may not have recorded
  // one.
  EXPECT_TRUE(rr.Requests().empty());
}

TEST_F(EmbedE2E, Failures) {
  // Opts removes the endpoint and model from the environment, and this vault has no config.toml
  // yet, so nothing names an endpoint.
  auto r = RunQelt(Opts({"embed", v_.root()}));
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.err, "Error: set --endpoint and --model (or QELT_EMBED_ENDPOINT / QELT_EMBED_MODEL).\n  example: qelt embed " +
                       v_.root() + " --endpoint http://localhost:11434/v1 --model nomic-embed-text\n");

  // A vault that was never indexed. Endpoint and model are given and reachable, which leaves the
  // missing index as the reason to fail.
  TempVault empty;
  r = RunQelt(Opts({"embed", empty.root(), "--endpoint", server_.BaseURL(), "--model", "toy"}));
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.err, "Error: no index (run: qelt index " + empty.root() + ")\n");

  {
    // The inner block limits the ownership to one run. It has to be released before the next
    // Embed, which would otherwise fail on the lock and never reach the server's status 500.
    auto owner = index::AcquireOwnerLock(v_.qelt(), "qelt watch", false);  // this test process owns the vault
    ASSERT_TRUE(owner) << owner.error().Message();
    r = Embed();
    EXPECT_NE(r.exit_code, 0);
    EXPECT_TRUE(r.err.starts_with("Error: qelt embed must update the vector tables exclusively; stop the live qelt "
                                  "mcp/watch owner, run qelt embed, then restart it: another qelt process already owns "
                                  "this vault's index: "))
        << r.err;
    (void)(*owner)->Release();
  }

  server_.SetStatus(500);
  r = Embed();
  EXPECT_NE(r.exit_code, 0);
  // The three notes go out as one batch, named 0-3: the start is included and the end is not.
  EXPECT_EQ(r.err, "Error: embed batch 0-3 via " + server_.BaseURL() + ": embed endpoint " + server_.BaseURL() +
                       ": status 500\n");
  // No embed in this test has succeeded, and the endpoint is saved only by a successful one, so
  // the file must not exist.
  EXPECT_FALSE(testsupport::Exists(v_.qelt() + "/config.toml"));
}

TEST_F(EmbedE2E, RerankThatAnswersOneScoreTooFewFailsTheSearch) {
  TempVault w;
  for (int i = 0; i < 5; i++) {
    std::string body;
    // Note i holds the word i + 1 times, from one in n0.md to five in n4.md, which gives the
    // reranker a clear order to produce.
    for (int k = 0; k <= i; k++) body += "widget ";
    w.Write("n" + std::to_string(i) + ".md", note("n" + std::to_string(i), "Widget " + std::to_string(i), body));
  }
  ASSERT_EQ(RunQelt(Opts({"index", w.root()})).exit_code, 0);
  RerankServer rr;
  // Five notes match, so the server answers with four scores. A score can then no longer be
  // assigned to its note with certainty, and the search has to fail as a whole.
  rr.SetDropLast(true);
  auto r = RunQelt(Opts({"search", "--vault", w.root(), "widget"},
                        {{"QELT_RERANK_ENDPOINT", rr.URL()}, {"QELT_RERANK_MODEL", "xenc"}}));
  ASSERT_NE(r.exit_code, 0);
  EXPECT_EQ(r.err,
            "Error: rerank endpoint unavailable (cross-encoder xenc): rerank: got 4 scores for 5 docs\n"
            "  start the rerank endpoint, or unset QELT_RERANK_ENDPOINT + QELT_RERANK_MODEL "
            "to search without it\n");
  // No partial or unranked list may be printed before the failure.
  EXPECT_EQ(r.out, "");
  // The same search with a full set of scores shows that the missing score caused the failure, not
  // the setup.
  rr.SetDropLast(false);
  r = RunQelt(Opts({"search", "--vault", w.root(), "widget"},
                   {{"QELT_RERANK_ENDPOINT", rr.URL()}, {"QELT_RERANK_MODEL", "xenc"}}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto lines = SplitLines(r.out);
  ASSERT_GE(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0], "1. Widget 4  (n4.md)");  // the most widgets scores highest
  // Here the signals stand on the third line, because a word match has a further line under its
  // title; the vector hit in the earlier test had them on the second.
  EXPECT_EQ(lines[2], "   ~ fts +reranked");
}

}  // namespace
}  // namespace qelt::cmd

namespace qelt::cmd {
namespace {

// The signal lines of qelt status (from "retrieval signals:" on).
std::string signalLines(const std::string& out) {
  const auto at = out.find("retrieval signals:\n");
  // Without the heading the whole output is returned, so a failing comparison shows what status
  // printed instead.
  return at == std::string::npos ? out : out.substr(at);
}

// Follows one vault through four states: no vectors, all vectors live, one stale with the reranker
// down, and vectors without a way to embed queries. Status must exit with 0 in each, since it
// reports and does not judge.
TEST_F(EmbedE2E, StatusReportsTheSignals) {
  auto r = RunQelt(Opts({"status", v_.root()}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\n  vectors   0\n"), std::string::npos) << r.out;
  // signalLines returns everything up to the end of the output, so this comparison also proves
  // that nothing follows the notice.
  EXPECT_EQ(signalLines(r.out),
            "retrieval signals:\n"
            "  fts + graph  always on\n"
            "  vectors      off (run: qelt embed)\n"
            "  rerank       off (set QELT_RERANK_ENDPOINT + QELT_RERANK_MODEL to a rerank endpoint you run)\n"
            "  weights      built-in defaults (run: qelt tune <cases.json> to fit your corpus)\n"
            "notice: no owning writer, so every count above stops moving from here (not a failure; see owner: NONE "
            "above)\n");

  ASSERT_EQ(Embed().exit_code, 0);
  // The endpoint saved in config.toml is on loopback, where embed reached it: so do the searches.
  r = RunQelt(Opts({"status", v_.root()}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\n  vectors   3\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  vectors      active (model toy, 3 live)\n"), std::string::npos) << r.out;

  // From the environment it is reached; an edited note's vector is stale until the next embed.
  v_.Write("notes/logging.md", note("logging", "Logging levels", "Use error for failures."));
  ASSERT_EQ(RunQelt(Opts({"index", v_.root()})).exit_code, 0);
  RerankServer rr;
  rr.SetStatus(503);
  // The environment names the embedding endpoint but not the model, so the "toy" expected below
  // still comes from config.toml. Just one weight is set, and the other two are then reported as
  // 0.00 and not as their built-in defaults.
  r = RunQelt(Opts({"status", v_.root()}, {{"QELT_EMBED_ENDPOINT", server_.BaseURL()},
                                           {"QELT_RERANK_ENDPOINT", rr.URL()},
                                           {"QELT_RERANK_MODEL", "xenc"},
                                           {"QELT_WEIGHT_GRAPH", "0.25"}}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(signalLines(r.out).find(
                "  vectors      active (model toy, 2 live, 1 stale - run qelt embed to refresh)\n"
                "  rerank       UNREACHABLE (cross-encoder xenc): rerank endpoint unavailable: rerank endpoint " +
                rr.URL() +
                ": status 503\n"
                "               searches FAIL while it is configured and down; start the endpoint,\n"
                "               or unset QELT_RERANK_ENDPOINT + QELT_RERANK_MODEL to turn rerank off\n"
                "  weights      learned fts=0.00 graph=0.25 vec=0.00 (QELT_WEIGHT_*)\n"),
            std::string::npos)
      << r.out;

  // Vectors stored, but nothing configured to embed queries.
  std::filesystem::remove(v_.qelt() + "/config.toml");
  r = RunQelt(Opts({"status", v_.root()}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("  vectors      stored but query embedder not configured (re-run qelt embed, or set "
                       "QELT_EMBED_ENDPOINT + QELT_EMBED_MODEL)\n"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace qelt::cmd
