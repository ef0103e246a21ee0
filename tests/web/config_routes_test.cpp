// The settings routes over a real `.qelt/config.toml`, and the reindex route in both modes.
#include <gtest/gtest.h>

#include <filesystem>

#include "index/ops.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "web/web_fixture.h"

namespace qelt::webtest {
namespace {

using namespace std::chrono_literals;
using testsupport::ReadAll;
using testsupport::ScopedEnv;

// Variables that would override or constrain the settings under test. Add the variable of a new
// field here, or a value in the developer's own environment could change the results.
const std::vector<std::string> fieldEnvs = {
    "QELT_EMBED_ENDPOINT",     "QELT_EMBED_MODEL",    "QELT_EMBED_DIM",          "QELT_EMBED_QUERY_PREFIX",
    "QELT_EMBED_DOC_PREFIX",   "QELT_WEIGHT_FTS",     "QELT_WEIGHT_GRAPH",       "QELT_WEIGHT_VEC",
    "QELT_RERANK_ENDPOINT",    "QELT_RERANK_MODEL",   "QELT_RERANK_BLEND",       "QELT_HNSW_THRESHOLD",
    "QELT_SECRET_BRIDGE_URL",  "QELT_SECRET_BRIDGE_AGENT_ID", "QELT_ALLOWED_ENDPOINT_HOSTS"};

// Wraps the changes in the object the route expects, so the cases need to list just keys and
// values.
std::string put(const nlohmann::json& updates) { return nlohmann::json{{"updates", updates}}.dump(); }

// A reader-mode server over a seeded vault with the settings variables cleared. clean_ is declared
// first so that it is destroyed last, after the server has gone.
class Config : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& e : fieldEnvs) clean_.push_back(std::make_unique<ScopedEnv>(e, nullptr));
    SeedAndIndex(v_);
    srv_ = ReaderServer(v_);
    ASSERT_TRUE(srv_);
    h_ = srv_->MakeHandler();
  }
  // Finds a field by its key. For an absent one it returns JSON null; indexing that gives null
  // again, so the caller's comparison fails with a message instead of ending the test with an
  // exception.
  nlohmann::json field(const nlohmann::json& reply, std::string_view key) {
    for (const auto& f : reply["fields"]) {
      if (f["key"] == key) return f;
    }
    return nullptr;
  }
  // Reads the file from disk rather than through the route, so a test can tell whether a refused
  // save touched it.
  std::string file() { return ReadAll(v_.qelt() + "/config.toml"); }

  std::vector<std::unique_ptr<ScopedEnv>> clean_;
  TempVault v_;
  std::unique_ptr<web::Server> srv_;
  web::Handler h_;
};

// The page shows the fields in the order of the reply, so the list is compared as a sequence; a
// new or moved field has to be entered here.
TEST_F(Config, GetListsTheSeventeenFieldsInOrder) {
  auto r = Do(h_, "GET", "/api/config");
  ASSERT_EQ(r.status, 200) << r.body();
  auto j = r.json();
  std::vector<std::string> keys;
  for (const auto& f : j["fields"]) keys.push_back(f["key"]);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "embedding.endpoint", "embedding.model", "embedding.dim", "embedding.key_env",
                      "embedding.query_prefix", "embedding.doc_prefix", "retrieval.weight_fts",
                      "retrieval.weight_graph", "retrieval.weight_vec", "rerank.endpoint", "rerank.model",
                      "rerank.key_env", "rerank.blend", "ann.hnsw_threshold", "secret_bridge.base_url",
                      "secret_bridge.key_env", "secret_bridge.agent_id"}));
  // One field is compared as raw text, which also fixes the order of its keys. The first literal
  // needs the delimiter x because its text contains a closing parenthesis followed by a quote,
  // which would end a plain raw string.
  const std::string dim =
      R"x({"key":"embedding.dim","label":"Dimensions","group":"Semantic search (optional)","kind":"number",)x"
      R"("value":"","source":"default","editable":true,"help":"The vector size the model outputs, e.g. 768. )"
      R"(Must match the model exactly."})";
  EXPECT_NE(r.body().find(dim), std::string::npos)
      << r.body();
}

TEST_F(Config, EnvironmentWinsAndLocksTheField) {
  {
    // A variable that is set but empty counts as unset: the field keeps its default and stays
    // editable.
    ScopedEnv blank("QELT_EMBED_MODEL", "");
    auto f = field(Do(h_, "GET", "/api/config").json(), "embedding.model");
    EXPECT_EQ(f["source"], "default");
    EXPECT_EQ(f["editable"], true);
  }
  ScopedEnv model("QELT_EMBED_MODEL", "nomic-embed-text");
  auto f = field(Do(h_, "GET", "/api/config").json(), "embedding.model");
  EXPECT_EQ(f["value"], "nomic-embed-text");
  EXPECT_EQ(f["source"], "env");
  EXPECT_EQ(f["editable"], false);
  // The help text gains the name of the variable, so the user can see where the locked value comes
  // from.
  EXPECT_EQ(f["help"], "The embedding model your endpoint serves, e.g. nomic-embed-text. (set by QELT_EMBED_MODEL)");
  // Refused although the new value equals the current one: the lock depends on where the value
  // comes from, not on whether it would change.
  auto r = Do(h_, "PUT", "/api/config", {}, put({{"embedding.model", "nomic-embed-text"}}));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body(), "field embedding.model is set by an environment variable and cannot be edited here\n");
}

// Runs the cases against one vault, so each save builds on the file left by the one before. That
// matters for their order: "dim blank" clears the 768 saved just above it and must bring back the
// default.
TEST_F(Config, PutValues) {
  struct Case {
    std::string name;
    nlohmann::json updates;
    int status;
    std::string body;                             // for a refusal
    std::string key, value, source;               // for a save: one field afterwards
    // Left empty, the case runs with no allow-list, and then no endpoint can be set through the
    // route.
    std::optional<std::string> allowHosts = {};  // QELT_ALLOWED_ENDPOINT_HOSTS
  };
  const std::string keyEnvs = "QELT_EMBED_KEY, QELT_RERANK_KEY, QELT_SECRET_BRIDGE_KEY";
  // Values are stored in a normal form: " 768 " becomes 768, 0.70 becomes 0.7 and 1000000 becomes
  // 1e+06. A blend of -0.5 fails the number check and 1.5 the range check, hence the two texts;
  // 1e400 is too large for a double. Hosts are compared without regard to case but kept as typed.
  // The last case changes nothing, yet the save writes the default key variable to the file.
  const std::vector<Case> cases = {
      {"dim -1", {{"embedding.dim", "-1"}}, 400, "embedding.dim must be a non-negative integer\n"},
      {"dim with blanks", {{"embedding.dim", " 768 "}}, 200, "", "embedding.dim", "768", "file"},
      {"dim blank", {{"embedding.dim", ""}}, 200, "", "embedding.dim", "", "default"},
      {"dim not a number", {{"embedding.dim", "7x"}}, 400, "embedding.dim must be a non-negative integer\n"},
      {"blend 1.5", {{"rerank.blend", "1.5"}}, 400, "rerank.blend must be between 0 and 1\n"},
      {"blend 1", {{"rerank.blend", "1"}}, 200, "", "rerank.blend", "1", "file"},
      {"blend -0.5", {{"rerank.blend", "-0.5"}}, 400, "rerank.blend must be a non-negative number\n"},
      {"weight NaN", {{"retrieval.weight_fts", "NaN"}}, 400, "retrieval.weight_fts must be a non-negative number\n"},
      {"weight Inf", {{"retrieval.weight_vec", "+Inf"}}, 400, "retrieval.weight_vec must be a non-negative number\n"},
      {"weight overflow", {{"retrieval.weight_vec", "1e400"}}, 400,
       "retrieval.weight_vec must be a non-negative number\n"},
      {"weight small", {{"retrieval.weight_graph", "0.00001"}}, 200, "", "retrieval.weight_graph", "1e-05", "file"},
      {"weight large", {{"retrieval.weight_graph", "1000000"}}, 200, "", "retrieval.weight_graph", "1e+06", "file"},
      {"weight plain", {{"retrieval.weight_fts", "0.70"}}, 200, "", "retrieval.weight_fts", "0.7", "file"},
      {"key_env HOME", {{"embedding.key_env", "HOME"}}, 400, "embedding.key_env must be one of " + keyEnvs + "\n"},
      {"key_env allowed", {{"rerank.key_env", "QELT_RERANK_KEY"}}, 200, "", "rerank.key_env", "QELT_RERANK_KEY",
       "file"},
      {"endpoint without allow-list", {{"rerank.endpoint", "https://rr.example/v1"}}, 400,
       "rerank.endpoint cannot be set here: no endpoint host is allow-listed (the operator sets "
       "QELT_ALLOWED_ENDPOINT_HOSTS, or the field's own env var)\n"},
      {"endpoint on the allow-list", {{"embedding.endpoint", "https://EMB.example/v1"}}, 200, "",
       "embedding.endpoint", "https://EMB.example/v1", "file", "emb.example"},
      {"endpoint off the allow-list", {{"embedding.endpoint", "https://other.example/v1"}}, 400,
       "embedding.endpoint host \"other.example\" is not allow-listed; QELT_ALLOWED_ENDPOINT_HOSTS permits "
       "emb.example, rr.example\n",
       "", "", "", "emb.example,rr.example"},
      {"endpoint over http", {{"secret_bridge.base_url", "http://emb.example"}}, 400,
       "secret_bridge.base_url must use https\n", "", "", "", "emb.example"},
      {"unknown key", {{"code.roots", "src"}}, 400, "unknown field: code.roots\n"},
      {"empty updates", nlohmann::json::object(), 200, "", "embedding.key_env", "QELT_EMBED_KEY", "file"},
  };
  for (const auto& c : cases) {
    // Lives for one round, so an allow-list does not reach the next case. The endpoint saved on
    // the way stays in the file, so a later saving case whose list leaves out its host would be
    // refused.
    std::optional<ScopedEnv> hosts;
    if (c.allowHosts) hosts.emplace("QELT_ALLOWED_ENDPOINT_HOSTS", *c.allowHosts);
    // Read before the request, to show that a refused save left the file as it was.
    const std::string before = file();
    auto r = Do(h_, "PUT", "/api/config", {}, put(c.updates));
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body();
    if (c.status != 200) {
      EXPECT_EQ(r.body(), c.body) << c.name;
      EXPECT_EQ(file(), before) << c.name << ": a refused save writes nothing";
      continue;
    }
    auto j = r.json();
    EXPECT_EQ(j["saved"], true) << c.name;
    EXPECT_EQ(j["fields"].size(), 17u);
    auto f = field(j, c.key);
    EXPECT_EQ(f["value"], c.value) << c.name;
    EXPECT_EQ(f["source"], c.source) << c.name;
    // The reply to a save and a fresh read must agree, so the page can use the reply without
    // loading the settings again.
    EXPECT_EQ(field(Do(h_, "GET", "/api/config").json(), c.key), f) << c.name;
  }
  // Wrongly shaped bodies, and one of more than 70000 bytes, fail before any field is looked at,
  // which is why the message names none.
  for (const auto& body : {std::string("nope"), std::string(R"({"updates":{"embedding.dim":7}})"),
                           std::string(R"({"updates":[]})"), put({{"embedding.model", std::string(70000, 'm')}})}) {
    auto r = Do(h_, "PUT", "/api/config", {}, body);
    // Cut to 40 characters to keep the oversized body out of a failure message.
    EXPECT_EQ(r.status, 400) << body.substr(0, 40);
    EXPECT_EQ(r.body(), "bad request\n");
  }
}

// A save rewrites the file, so settings the page does not show, such as roots and the half-life,
// have to be carried over. The stored endpoint stays too: the missing allow-list bars setting one,
// not keeping it.
TEST_F(Config, StoredEndpointsSurviveAndOtherSettingsAreCarried) {
  v_.Write(".qelt/config.toml",
           "[embedding]\nendpoint = \"https://emb.example/v1\"\n[code]\nroots = \"src,lib\"\n"
           "[retrieval]\nfreshness_half_life_days = 30\n");
  auto r = Do(h_, "PUT", "/api/config", {}, put({{"embedding.model", "m1"}}));
  ASSERT_EQ(r.status, 200) << r.body();
  const std::string text = file();
  EXPECT_NE(text.find("endpoint = \"https://emb.example/v1\""), std::string::npos) << text;
  EXPECT_NE(text.find("roots = \"src,lib\""), std::string::npos) << text;
  EXPECT_NE(text.find("freshness_half_life_days = 30"), std::string::npos) << text;
  EXPECT_EQ(field(r.json(), "embedding.model")["value"], "m1");
}

TEST_F(Config, ASaveNeverBlanksWhatTheOperatorWrote) {
  // A key variable outside the allowed set: refused with 409 and the file left alone, unless the
  // request itself replaces the value.
  v_.Write(".qelt/config.toml", "[embedding]\nkey_env = \"HOME\"\nmodel = \"m0\"\n");
  const std::string before = file();
  // The request does not mention key_env, but the save would write the whole file, so the stored
  // value is checked as well. The status is 409 and not 400 because the conflict is with the file
  // and not with the request.
  auto r = Do(h_, "PUT", "/api/config", {}, put({{"embedding.model", "m1"}}));
  EXPECT_EQ(r.status, 409);
  EXPECT_NE(r.body().find("embedding.key_env must be one of QELT_EMBED_KEY, QELT_RERANK_KEY, QELT_SECRET_BRIDGE_KEY"),
            std::string::npos)
      << r.body();
  EXPECT_EQ(file(), before);
  // Here the request replaces the very value that stood in the way, so the check of the result
  // passes.
  auto fixed = Do(h_, "PUT", "/api/config", {}, put({{"embedding.key_env", "QELT_EMBED_KEY"}}));
  EXPECT_EQ(fixed.status, 200) << fixed.body();

  // With an allow-list, a stored endpoint off it is refused the same way; without one it stays.
  v_.Write(".qelt/config.toml", "[rerank]\nendpoint = \"https://rr.other/v1\"\n");
  const std::string withEndpoint = file();
  {
    // The allow-list holds for this block only; the same save is repeated after it without one and
    // succeeds.
    ScopedEnv hosts("QELT_ALLOWED_ENDPOINT_HOSTS", "emb.example");
    auto refused = Do(h_, "PUT", "/api/config", {}, put({{"embedding.model", "m2"}}));
    EXPECT_EQ(refused.status, 409);
    EXPECT_NE(refused.body().find("rerank.endpoint host \"rr.other\" is not allow-listed"), std::string::npos)
        << refused.body();
    EXPECT_EQ(file(), withEndpoint);
  }
  auto kept = Do(h_, "PUT", "/api/config", {}, put({{"embedding.model", "m2"}}));
  EXPECT_EQ(kept.status, 200);
  EXPECT_NE(file().find("https://rr.other/v1"), std::string::npos);
}

// A file that cannot be read must not be taken for an empty one: a save would then replace the
// operator's settings with defaults.
TEST_F(Config, AnUnreadableFileIsNeverOverwritten) {
  // A directory in the file's place makes reading fail for every user, root included, which taking
  // away the read permission would not.
  std::filesystem::create_directories(v_.qelt() + "/config.toml");
  auto get = Do(h_, "GET", "/api/config");
  EXPECT_EQ(get.status, 500);
  EXPECT_EQ(get.body(), "config unavailable\n");
  auto r = Do(h_, "PUT", "/api/config", {}, put({{"embedding.model", "m"}}));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body(), "config unavailable\n");
  EXPECT_TRUE(std::filesystem::is_directory(v_.qelt() + "/config.toml"));
}

// The weights are picked up by the running server: the same handler answers both searches, without
// a restart or a reindex.
TEST_F(Config, ASavedWeightChangesTheNextSearch) {
  auto before = Do(h_, "GET", "/api/search?q=sqlite").json();
  // At least two results are needed for a change of weights to be able to reorder them.
  ASSERT_GE(before["cards"].size(), 2u);
  auto r = Do(h_, "PUT", "/api/config", {},
              put({{"retrieval.weight_fts", "0.01"}, {"retrieval.weight_graph", "5"}}));
  ASSERT_EQ(r.status, 200) << r.body();
  auto after = Do(h_, "GET", "/api/search?q=sqlite").json();
  EXPECT_NE(before["cards"], after["cards"]);
}

// The reader must not index beside an owner, so it waits, gives up and reports the state of the
// index as it is.
TEST_F(Config, ReindexInReaderModeBesideAnOwnerThatDoesNotIndexIsStale) {
  auto owner = HoldIdleOwner(v_);
  srv_->setOwnerWait(200ms);
  v_.Write("notes/new.md", "---\nid: new-one\ntitle: New one\n---\nbody\n");
  auto r = Do(h_, "POST", "/api/reindex");
  ASSERT_EQ(r.status, 200) << r.body();
  auto j = r.json();
  EXPECT_EQ(j["reindexed"], false);
  EXPECT_EQ(j["owner_down"], true);
  EXPECT_EQ(j["index_stale"], true);
  EXPECT_TRUE(j["warning"].get<std::string>().starts_with("This took effect on disk but the index has NOT caught up"));
  // Three is the count of the seeded notes; the fourth, written above, is on disk but not yet
  // indexed.
  EXPECT_EQ(j["counts"]["notes"], 3);
  EXPECT_TRUE(Do(h_, "GET", "/api/search?q=new+one").json()["cards"].empty());
}

// Nothing indexes the vault: the reader reindexes it as a short-lived owner, applies what waited in
// the op queue, and lets the claim go.
TEST_F(Config, ReindexInReaderModeWithoutAnOwnerReindexesAsABriefOwner) {
  srv_->setOwnerWait(1h);  // a wait for an owner would end the test on its time-out
  v_.Write("notes/new.md", "---\nid: new-one\ntitle: New one\n---\nSee [[caching]].\n");
  // A queued count of five queries, left as a viewer would leave it for an owner. The reindex has
  // to apply it in passing.
  index::Op op;
  op.Kind = std::string(index::opKindTelemetry);
  op.Counts = {{"queries", 5}};
  ASSERT_TRUE(index::EnqueueOp(srv_->store(), op));
  auto r = Do(h_, "POST", "/api/reindex");
  ASSERT_EQ(r.status, 200) << r.body();
  auto j = r.json();
  EXPECT_EQ(j["reindexed"], true);
  EXPECT_FALSE(j.contains("owner_down"));
  EXPECT_FALSE(j.contains("warning"));
  EXPECT_EQ(j["counts"]["notes"], 4);
  EXPECT_EQ(Do(h_, "GET", "/api/search?q=new+one").json()["cards"][0]["NoteID"], "new-one");
  EXPECT_NE(Do(h_, "GET", "/graph.json").body().find("\"new-one\""), std::string::npos);
  EXPECT_EQ(index::opFiles(v_.qelt() + "/ops")->size(), 0u);
  // At least five and not exactly five, because the search made above may be counted too.
  EXPECT_GE(Do(h_, "GET", "/api/dashboard").json()["usage"]["queries"].get<int>(), 5);
  EXPECT_FALSE(index::OwnerStatus(v_.qelt()).second) << "the claim outlived the reindex";
}

// The owner rebuilds in place, so the reply comes without a warning and the new note can be found
// at once.
TEST(Reindex, OwnerModeRebuildsAndCounts) {
  TempVault v;
  SeedAndIndex(v);
  auto s = web::NewOwningServerContext(Context::Background(), v.root());
  ASSERT_TRUE(s) << s.error().Message();
  auto h = (*s)->MakeHandler();
  v.Write("notes/new.md", "---\nid: new-one\ntitle: New one\n---\nSee [[caching]].\n");
  auto r = Do(h, "POST", "/api/reindex");
  ASSERT_EQ(r.status, 200) << r.body();
  auto j = r.json();
  // Checked on the raw text, because the order of keys is lost once the reply is parsed.
  EXPECT_EQ(r.body().substr(0, 11), "{\"counts\":{");
  EXPECT_EQ(j["counts"]["notes"], 4);
  // More nodes than the four notes: the graph has nodes for other things as well. The link in the
  // new note gives it an edge.
  EXPECT_GT(j["counts"]["nodes"].get<int>(), 4);
  EXPECT_GT(j["counts"]["edges"].get<int>(), 0);
  EXPECT_FALSE(j.contains("owner_down"));
  EXPECT_FALSE(Do(h, "GET", "/api/search?q=new+one").json()["cards"].empty());
}

}  // namespace
}  // namespace qelt::webtest
