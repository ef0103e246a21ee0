// qelt embed, and searches that use its vectors, through the built binary against the local
// embedding and rerank stand-ins.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

std::string note(const std::string& id, const std::string& title, const std::string& body) {
  return "---\nid: " + id + "\ntype: note\ntitle: " + title + "\n---\n" + body + "\n";
}

class EmbedE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    v_.Write("notes/vehicles.md", note("vehicles", "Fleet", "Our car pool: every car is serviced each spring."));
    v_.Write("notes/deploys.md", note("deploys", "Deploys", "We deploy on weekdays before noon.\n\n## Rollback\n\nRoll back by tag."));
    v_.Write("notes/logging.md", note("logging", "Logging levels", "Use warn for recoverable problems."));
    auto r = RunQelt(Opts({"index", v_.root()}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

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

  testsupport::RunResult Embed(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"embed", v_.root(), "--endpoint", server_.BaseURL(), "--model", "toy"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunQelt(Opts(args));
  }

  TempVault v_;
  EmbedServer server_{EmbedServer::Options{.dim = 32, .synonyms = {{"automobile", "car"}, {"vehicle", "car"}}}};
};

TEST_F(EmbedE2E, StoresReusesAndReembedsOnlyWhatChanged) {
  auto r = Embed();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "\rembedded 3/3 new chunks\n"
            "stored 3 vectors across 3 notes (whole-note, model toy, dim 32; 3 embedded, 0 reused from cache); "
            "semantic search active for qelt search / eval / mcp\n");
  const std::string cfg = testsupport::ReadAll(v_.qelt() + "/config.toml");
  EXPECT_NE(cfg.find("endpoint = \"" + server_.BaseURL() + "\""), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("model = \"toy\""), std::string::npos);
  EXPECT_NE(cfg.find("dim = 32"), std::string::npos);
  // The stand-in listens on loopback: the save says how to keep searches reaching it.
  EXPECT_NE(r.err.find("resolves to the non-public address 127.0.0.1"), std::string::npos) << r.err;

  const int sent = server_.InputsSeen();
  r = Embed();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("(whole-note, model toy, dim 32; 0 embedded, 3 reused from cache)"), std::string::npos) << r.out;
  EXPECT_EQ(server_.InputsSeen(), sent);  // nothing sent at all

  v_.Write("notes/logging.md", note("logging", "Logging levels", "Use error for failures."));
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

TEST_F(EmbedE2E, ConfigFileEndpointOnLoopbackIsRefusedEnvironmentIsNot) {
  ASSERT_EQ(Embed().exit_code, 0);
  auto r = RunQelt(Opts({"search", "--vault", v_.root(), "automobile"}));
  ASSERT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("Error: embedding endpoint unavailable (embedder toy): Post \"" + server_.BaseURL() +
                       "/embeddings\": refusing to connect to non-public address 127.0.0.1 (SSRF guard); this looks "
                       "like a model server on your own machine"),
            std::string::npos)
      << r.err;

  r = RunQelt(Opts({"search", "--vault", v_.root(), "automobile"}, {{"QELT_EMBED_ENDPOINT", server_.BaseURL()}}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("1. Fleet")) << r.out;
  r = RunQelt(Opts({"search", "--vault", v_.root(), "automobile"}, {{"QELT_ALLOW_PRIVATE_LLM_ENDPOINT", "1"}}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("1. Fleet")) << r.out;
}

TEST_F(EmbedE2E, Failures) {
  auto r = RunQelt(Opts({"embed", v_.root()}));
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.err, "Error: set --endpoint and --model (or QELT_EMBED_ENDPOINT / QELT_EMBED_MODEL).\n  example: qelt embed " +
                       v_.root() + " --endpoint http://localhost:11434/v1 --model nomic-embed-text\n");

  TempVault empty;
  r = RunQelt(Opts({"embed", empty.root(), "--endpoint", server_.BaseURL(), "--model", "toy"}));
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.err, "Error: no index (run: qelt index " + empty.root() + ")\n");

  server_.SetStatus(500);
  r = Embed();
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.err, "Error: embed batch 0-3 via " + server_.BaseURL() + ": embed endpoint " + server_.BaseURL() +
                       ": status 500\n");
  EXPECT_FALSE(testsupport::Exists(v_.qelt() + "/config.toml"));
}

TEST_F(EmbedE2E, RerankThatAnswersOneScoreTooFewFailsTheSearch) {
  TempVault w;
  for (int i = 0; i < 5; i++) {
    std::string body;
    for (int k = 0; k <= i; k++) body += "widget ";
    w.Write("n" + std::to_string(i) + ".md", note("n" + std::to_string(i), "Widget " + std::to_string(i), body));
  }
  ASSERT_EQ(RunQelt(Opts({"index", w.root()})).exit_code, 0);
  RerankServer rr;
  rr.SetDropLast(true);
  auto r = RunQelt(Opts({"search", "--vault", w.root(), "widget"},
                        {{"QELT_RERANK_ENDPOINT", rr.URL()}, {"QELT_RERANK_MODEL", "xenc"}}));
  ASSERT_NE(r.exit_code, 0);
  EXPECT_EQ(r.err,
            "Error: rerank endpoint unavailable (cross-encoder xenc): rerank: got 4 scores for 5 docs\n"
            "  start the rerank endpoint (see tools/rerank-server), or unset QELT_RERANK_ENDPOINT + QELT_RERANK_MODEL "
            "to search without it\n");
  EXPECT_EQ(r.out, "");
  rr.SetDropLast(false);
  r = RunQelt(Opts({"search", "--vault", w.root(), "widget"},
                   {{"QELT_RERANK_ENDPOINT", rr.URL()}, {"QELT_RERANK_MODEL", "xenc"}}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto lines = SplitLines(r.out);
  ASSERT_GE(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0], "1. Widget 4  (n4.md)");  // the most widgets scores highest
  EXPECT_EQ(lines[2], "   ~ fts +reranked");
}

}  // namespace
}  // namespace qelt::cmd
