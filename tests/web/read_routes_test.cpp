// The read routes over a real indexed vault: search, the note reader, the docs and the dashboard.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "health/health.h"
#include "index/ops.h"
#include "index/pending.h"
#include "retrieve/card.h"
#include "base/json.h"
#include "support/corpus.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "web/markdown.h"
#include "web/web_fixture.h"

namespace qelt::webtest {
namespace {

// Each test gets its own seeded and indexed vault, a reader-mode server over it and that server's
// handler, to which Do passes requests directly. The declaration order matters: members are
// destroyed in reverse, so the handler and the server go before the vault they read.
class ReadRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    SeedAndIndex(v_);
    srv_ = ReaderServer(v_);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with h_ unset.
    ASSERT_TRUE(srv_);
    h_ = srv_->MakeHandler();
  }
  TempVault v_;
  std::unique_ptr<web::Server> srv_;
  web::Handler h_;
};

TEST_F(ReadRoutes, SearchRefusals) {
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // One byte over the maximum of 4096, so the refusal is checked right at its edge.
  const std::string longQ(4097, 'a');
  // The second query decodes to three spaces or tabs ("+", "%20" and "%09"), so a blank query is
  // refused just like a missing one.
  const std::vector<Case> cases = {
      {"/api/search", 400, "q is required\n"},
      {"/api/search?q=+%20%09", 400, "q is required\n"},
      {"/api/search?q=" + longQ, 400,
       "q is too long: 4097 bytes, maximum 4096. Search for the few words you want, not a whole document.\n"},
  };
  for (const auto& c : cases) {
    auto r = Do(h_, "GET", c.target);
    // Prints only the first 40 characters of the target, so a failure of the long case does not
    // dump 4 KB.
    EXPECT_EQ(r.status, c.status) << c.target.substr(0, 40);
    EXPECT_EQ(r.body(), c.body);
  }
}

TEST_F(ReadRoutes, NoteReply) {
  auto r = Do(h_, "GET", "/api/note/caching");
  ASSERT_EQ(r.status, 200) << r.body();
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  auto j = r.json();
  std::vector<std::string> keys;
  // Plain nlohmann::json iterates its keys sorted, so this checks the exact set of keys and says
  // nothing of their order in the reply.
  for (auto& [k, _] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"body", "html", "id", "markdown", "meta", "path"}));
  EXPECT_EQ(j["id"], "caching");
  EXPECT_EQ(j["path"], "notes/caching.md");
  // "markdown" is the whole file with its header, while "body" starts after the closing "---"
  // line.
  EXPECT_EQ(j["markdown"], "---\nid: caching\ntitle: Caching layer\ntags: [perf]\n---\nSee [[use-sqlite]].\n");
  EXPECT_EQ(j["body"], "See [[use-sqlite]].\n");
  // The size counts fields that the note does not set as well: its header has no type or related,
  // yet type comes back as "note" and related as null.
  EXPECT_EQ(j["meta"].size(), 12u);
  EXPECT_EQ(j["meta"]["title"], "Caching layer");
  EXPECT_EQ(j["meta"]["type"], "note");
  EXPECT_EQ(j["meta"]["tags"], nlohmann::json::parse(R"(["perf"])"));
  EXPECT_TRUE(j["meta"]["related"].is_null());
  // The wiki link stays as literal text in the HTML.
  EXPECT_EQ(j["html"], "<p>See [[use-sqlite]].</p>\n");

  auto missing = Do(h_, "GET", "/api/note/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body(), "unknown note id\n");
}

// Covers a header that does not parse and a note without one. Both still get a reply with their
// body; they differ in meta, which is an empty object for the broken header and a set of defaults
// for the absent one.
TEST_F(ReadRoutes, NoteFrontmatterShapes) {
  // The index keeps the paths; the files change after indexing.
  v_.Write("notes/caching.md", "---\nid: caching\ntitle: [unclosed\n---\n# Login\n");
  // Opened before the request, so that the one warning it logs is caught.
  testsupport::LogCapture logs;
  auto bad = Do(h_, "GET", "/api/note/caching").json();
  EXPECT_EQ(bad["meta"], nlohmann::json::object());
  // The header is cut off at its closing "---" even though its content did not parse.
  EXPECT_EQ(bad["body"], "# Login\n");
  EXPECT_EQ(bad["html"], "<h1 id=\"h-login\">Login</h1>\n");
  EXPECT_EQ(logs.Matching({"qelt ui: note frontmatter did not parse", "caching"}).size(), 1u);

  v_.Write("notes/caching.md", "plain text, no header\n");
  auto plain = Do(h_, "GET", "/api/note/caching").json();
  // With no header to cut off, the body is the whole file.
  EXPECT_EQ(plain["body"], plain["markdown"]);
  EXPECT_EQ(plain["meta"]["type"], "note");
  EXPECT_EQ(plain["meta"]["title"], "");
  for (const char* k : {"tags", "scope", "related"}) EXPECT_TRUE(plain["meta"][k].is_null()) << k;
}

// A large note's HTML is made in pieces on several threads and quoted there; the reply carries
// exactly the bytes of the whole HTML made at once and quoted.
TEST_F(ReadRoutes, LargeNoteHTML) {
  std::string body;
  // The iteration order is unspecified, which does no harm because the same string goes into the
  // note and into the expected HTML. The size is tested before each file is added, so the body can
  // pass 600 KiB by up to one file.
  for (const auto& e : std::filesystem::recursive_directory_iterator(testsupport::CorpusDir() + "/til")) {
    if (body.size() > 600 * 1024) break;
    if (!e.is_regular_file() || e.path().extension() != ".md") continue;
    std::ifstream f(e.path());
    body += std::string(std::istreambuf_iterator<char>(f), {}) + "\n";
  }
  v_.Write("notes/caching.md", "---\nid: caching\ntitle: Big\n---\n" + body);
  auto r = Do(h_, "GET", "/api/note/caching");
  ASSERT_EQ(r.status, 200);
  // SIZE_MAX as the piece size keeps the rendering in one piece, which gives the reference to
  // compare with.
  const std::string html = web::renderMDSafePieces(body, SIZE_MAX);
  // Compares raw bytes, since parsing the reply would hide differences in escaping. The
  // neighbouring keys anchor both ends, so missing or extra bytes at a seam or at the end make the
  // search fail.
  EXPECT_NE(r.body().find(",\"html\":" + json::Quote(html) + ",\"id\":\"caching\","), std::string::npos);
  EXPECT_EQ(r.json()["body"], body);
}

TEST_F(ReadRoutes, NoteSizesLinksAndSwaps) {
  const std::string path = v_.Path("notes/caching.md");
  {
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the request. The limit is inclusive and counts the bytes of the whole file.
    std::ofstream(path, std::ios::trunc) << std::string(web::maxWebNoteBytes, 'x');
  }
  auto exact = Do(h_, "GET", "/api/note/caching");
  EXPECT_EQ(exact.status, 200);
  EXPECT_EQ(exact.json()["markdown"].get<std::string>().size(), web::maxWebNoteBytes);
  {
    std::ofstream(path, std::ios::trunc) << std::string(web::maxWebNoteBytes + 1, 'x');
  }
  auto over = Do(h_, "GET", "/api/note/caching");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body(), "note is too large\n");

  // A link at the note's path is not followed.
  std::filesystem::remove(path);
  // The link points to a path in the same vault, so it is refused for being a link and not for
  // leading outside.
  std::filesystem::create_symlink(v_.Path("decisions/use-sqlite.md"), path);
  auto link = Do(h_, "GET", "/api/note/caching");
  EXPECT_EQ(link.status, 500);
  EXPECT_EQ(link.body(), "read failed\n");

  // A file or a link swapped in between the first look and the open.
  std::filesystem::remove(path);
  v_.Write("notes/caching.md", "first\n");
  // The first round swaps in another regular file, the second a link; both must fail the read
  // rather than return the new content.
  for (bool toLink : {false, true}) {
    // Receives the note's absolute path and captures this round's toLink by reference, so it must
    // not stay installed after the round.
    srv_->setNoteReadHook([&](const std::string& abs) {
      // Made beside the note and renamed over it, so that it cannot reuse the note's inode.
      if (toLink) {
        std::filesystem::create_symlink(v_.Path("decisions/use-sqlite.md"), abs + ".new");
      } else {
        std::ofstream(abs + ".new") << "second\n";
      }
      // rename replaces the name in one step and moves a link itself, not its target.
      std::filesystem::rename(abs + ".new", abs);
    });
    auto swapped = Do(h_, "GET", "/api/note/caching");
    EXPECT_EQ(swapped.status, 500) << toLink;
    EXPECT_EQ(swapped.body(), "read failed\n");
    // Cleared before the round ends, because the hook refers to the loop variable and would also
    // swap the file under the final request.
    srv_->setNoteReadHook(nullptr);
    // Removes the link and not its target, so the next Write makes a plain file.
    std::filesystem::remove(path);
    v_.Write("notes/caching.md", "first\n");
  }
  // With the hook gone the same note reads normally, so the refusals above came from the swaps.
  EXPECT_EQ(Do(h_, "GET", "/api/note/caching").status, 200);
}

}  // namespace
}  // namespace qelt::webtest

namespace qelt::webtest {
namespace {

// 150 notes that all match "widget", with long titles so that 100 cards overflow 8000 tokens.
class SearchVault : public ::testing::Test {
 protected:
  // Runs once for the suite, so the 150 notes are written and indexed a single time however many
  // tests share them.
  static void SetUpTestSuite() {
    v_ = new TempVault;
    std::string words;
    // Adds 230 characters to every title: ten words of 7 characters with their space and twenty of
    // 8. A hundred cards thus carry 23,000 characters in these words alone.
    for (int i = 0; i < 30; i++) words += " alpha" + std::to_string(i);
    for (int i = 0; i < 150; i++) {
      v_->Write("notes/n" + std::to_string(i) + ".md", "---\nid: n" + std::to_string(i) + "\ntitle: widget " +
                                                            std::to_string(i) + words + "\n---\nThe widget body.\n");
    }
    auto r = testsupport::RunQelt({"index", v_->root()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  static void TearDownTestSuite() {
    delete v_;
    v_ = nullptr;
  }
  // A pointer, so that the vault is made and removed by the suite hooks and not during static
  // initialization and exit.
  static TempVault* v_;
};
TempVault* SearchVault::v_ = nullptr;

TEST_F(SearchVault, LimitsBudgetsAndCards) {
  auto srv = web::NewOwningServerContext(Context::Background(), v_->root());
  ASSERT_TRUE(srv) << srv.error().Message();
  web::Handler h = (*srv)->MakeHandler();
  struct Case {
    std::string query;
    size_t cards;
  };
  // An unreadable, zero, negative or missing limit falls back to 20, and one above 100 is cut to
  // 100. With 150 matching notes, the 100 comes from that cap and not from a lack of matches.
  const std::vector<Case> cases = {
      {"limit=abc", 20}, {"limit=0", 20}, {"limit=-3", 20}, {"", 20}, {"limit=500", 100}, {"limit=7", 7},
  };
  // Reads the running total through the dashboard. The total grows with every search, so the
  // checks compare the difference around a single one.
  auto saved = [&] { return Do(h, "GET", "/api/dashboard").json()["est_tokens_saved"].get<int64_t>(); };
  for (const auto& c : cases) {
    int64_t before = saved();
    // The budget is large enough that only the limit decides how many cards come back.
    auto r = Do(h, "GET", "/api/search?q=widget&budget=10000000&" + c.query);
    ASSERT_EQ(r.status, 200) << r.body();
    auto j = r.json();
    EXPECT_EQ(j["cards"].size(), c.cards) << c.query;
    // Each search counts a flat 1800, whether it returns 7 cards or 100.
    EXPECT_EQ(saved() - before, 1800) << c.query;
  }

  // Each card in the Card field order, and tokens counted on exactly that list.
  auto j = nlohmann::ordered_json::parse(Do(h, "GET", "/api/search?q=widget&limit=3&budget=100000").body());
  std::vector<std::string> keys;
  for (auto& [k, _] : j["cards"][0].items()) keys.push_back(k);
  const std::vector<std::string> want = {"NodeID", "NoteID", "Title", "Path", "Type", "Scope",
                                         "Snippet", "Score", "Tier0", "Reason"};
  EXPECT_EQ(keys, want);
  // The cards are rebuilt from the reply so that TotalTokens runs on what the client received, not
  // on a list from before packing.
  std::vector<retrieve::Card> cards;
  for (const auto& c : j["cards"]) {
    retrieve::Card card;
    card.NodeID = c["NodeID"];
    card.NoteID = c["NoteID"];
    card.Title = c["Title"];
    card.Path = c["Path"];
    card.Type = c["Type"];
    card.Scope = c["Scope"];
    card.Snippet = c["Snippet"];
    card.Score = c["Score"];
    card.Tier0 = c["Tier0"];
    card.Reason = c["Reason"];
    cards.push_back(card);
  }
  EXPECT_EQ(j["tokens"].get<int64_t>(), retrieve::TotalTokens(cards));

  // budget 0 packs to the default 8000.
  auto big = Do(h, "GET", "/api/search?q=widget&limit=100&budget=10000000").json();
  // Proves that 100 cards really exceed 8000 tokens; without this the next check could pass with
  // no packing at all.
  ASSERT_GT(big["tokens"].get<int64_t>(), 8000);
  auto packed = Do(h, "GET", "/api/search?q=widget&limit=100&budget=0").json();
  EXPECT_LE(packed["tokens"].get<int64_t>(), 8000);
  // The lower bound shows that packing fills the budget instead of stopping early.
  EXPECT_GT(packed["tokens"].get<int64_t>(), 7000);

  // A refused search counts nothing.
  int64_t before = saved();
  EXPECT_EQ(Do(h, "GET", "/api/search?q=%20").status, 400);
  EXPECT_EQ(saved(), before);
}

}  // namespace
}  // namespace qelt::webtest

namespace qelt::webtest {
namespace {

TEST(Dashboard, EmptyIndex) {
  TempVault v;
  // The vault holds a file but no note, so the note count must stay 0.
  v.Write("README.txt", "no notes yet\n");
  auto srv = web::NewOwningServerContext(Context::Background(), v.root());
  ASSERT_TRUE(srv) << srv.error().Message();
  auto r = Do((*srv)->MakeHandler(), "GET", "/api/dashboard");
  ASSERT_EQ(r.status, 200) << r.body();
  // Compares the raw reply, which pins the key order, the final newline and the difference between
  // the empty list of contributors and the null top_fetched.
  EXPECT_EQ(r.body(),
            R"({"contributors":[],"coverage":{},"est_tokens_saved":0,"flywheel":{"authored":0,"reused":0,)"
            R"("reuse_rate_pct":0,"total_reuses":0,"median_hours_to_reuse":0,"writes_per_100_reads":0},)"
            R"("health":{},"pending_review":0,"tokens_saved_per_query":1800,"top_fetched":null,)"
            R"("usage":{"fetches":0,"notes":0,"queries":0,"writes":0}})"
            "\n");
}

TEST(Dashboard, ContributorsCoverageAndQueue) {
  TempVault v;
  // Author aN writes N+1 notes: ten authors, the two with one and two notes fall off.
  for (int a = 0; a < 10; a++) {
    for (int i = 0; i <= a; i++) {
      std::string id = "a" + std::to_string(a) + "-" + std::to_string(i);
      // The first note of each author is a decision, with the extra fields written for that type.
      // The authors write 1 + 2 + ... + 10 = 55 notes, so 10 are decisions and 45 plain notes.
      v.Write("notes/" + id + ".md", "---\nid: " + id + "\ntitle: T " + id + "\ntype: " +
                                         (i == 0 ? "decision\ndo: d\ndont: n\nwhy: w\nwhen: 2024-01-01" : "note") +
                                         "\nauthor: a" + std::to_string(a) + "\n---\nbody\n");
    }
  }
  // There is no separate index run here: the counts below rest on the owning server having indexed
  // the vault.
  auto srv = web::NewOwningServerContext(Context::Background(), v.root());
  ASSERT_TRUE(srv) << srv.error().Message();
  // A candidate's id is made from its type and title, so two titles give two entries in the queue.
  for (const char* t : {"first", "second"}) {
    index::PendingNote p;
    p.Type = "gotcha";
    p.Title = t;
    ASSERT_TRUE(index::AddPending((*srv)->store(), p));
  }
  const auto now = std::chrono::system_clock::now();
  ASSERT_TRUE(health::RecordHealth((*srv)->store(), "overdue",
                                  {{"a0-0", "notes/a0-0.md", "overdue", "x"}, {"a1-0", "notes/a1-0.md", "overdue", "y"}},
                                  now));
  // Recording a second kind must leave the findings of the first in place, as the dashboard counts
  // them by kind.
  ASSERT_TRUE(health::RecordHealth((*srv)->store(), "dead_ref", {{"a2-0", "notes/a2-0.md", "dead_ref", "z"}}, now));
  auto j = Do((*srv)->MakeHandler(), "GET", "/api/dashboard").json();
  EXPECT_EQ(j["health"], nlohmann::json::parse(R"({"dead_ref":1,"overdue":2})"));
  // Sorted by count, largest first: a9 with 10 notes down to a2 with 3.
  ASSERT_EQ(j["contributors"].size(), 8u);
  for (int k = 0; k < 8; k++) {
    EXPECT_EQ(j["contributors"][k]["name"], "a" + std::to_string(9 - k));
    EXPECT_EQ(j["contributors"][k]["count"], 10 - k);
  }
  EXPECT_EQ(j["coverage"], nlohmann::json::parse(R"({"decision":10,"note":45})"));
  EXPECT_EQ(j["usage"]["notes"], 55);
  EXPECT_EQ(j["pending_review"], 2);
}

// A viewer that does not own the index hands its counters to the owner as queued ops; the
// dashboard counts the searches it served before any owner applies them, and not twice after.
TEST(Dashboard, ReaderCountsSearchesStillQueued) {
  using namespace std::chrono_literals;
  TempVault v;
  SeedAndIndex(v);
  auto srv = ReaderServer(v);
  ASSERT_TRUE(srv);
  auto h = srv->MakeHandler();
  for (int i = 0; i < 3; i++) ASSERT_EQ(Do(h, "GET", "/api/search?q=pool").status, 200);
  auto j = Do(h, "GET", "/api/dashboard").json();
  EXPECT_EQ(j["usage"]["queries"], 3);
  EXPECT_EQ(j["est_tokens_saved"], 3 * 1800);
  // Asking again must not add the queued searches a second time.
  EXPECT_EQ(Do(h, "GET", "/api/dashboard").json()["usage"]["queries"], 3);
  // The reader goes before the owner starts; h came from it and is not used again.
  srv.reset();
  // An owner applies the queued counters: the same figure, now from the table.
  auto owner = web::NewOwningServerContext(Context::Background(), v.root());
  ASSERT_TRUE(owner) << owner.error().Message();
  // Until the ops directory is empty the figure could still come from the queue, so the check
  // waits for that.
  ASSERT_TRUE(testsupport::Eventually([&] { return index::opFiles(v.qelt() + "/ops")->empty(); }, 20s));
  EXPECT_EQ(Do((*owner)->MakeHandler(), "GET", "/api/dashboard").json()["usage"]["queries"], 3);
}

}  // namespace
}  // namespace qelt::webtest

namespace qelt::webtest {
namespace {

TEST_F(ReadRoutes, Docs) {
  auto list = nlohmann::ordered_json::parse(Do(h_, "GET", "/api/docs").body());
  const std::vector<std::pair<std::string, std::string>> want = {
      {"00-overview", "What Qelt is (the whole picture)"},
      {"01-getting-started", "Getting started"},
      {"02-retrieval", "How retrieval works"},
      {"03-settings", "Settings and configuration"},
      {"04-agents", "Agents and the flywheel"},
      {"05-team-and-editions", "Team sync and editions"},
      {"06-benchmark", "Efficiency vs classic RAG"},
      {"07-hooks", "Make your agent use Qelt automatically (session hooks)"},
      {"08-code-index", "The code index (and the note-code bridge)"},
      {"09-knowledge-health", "Knowledge health (keeping the vault trustworthy)"},
      {"10-flywheel", "The flywheel (how Qelt gets smarter with use)"},
      {"11-guards", "Guards (turning gotchas into enforcement)"},
      {"12-ask", "Ask (your knowledge, in plain language)"},
  };
  ASSERT_EQ(list["pages"].size(), want.size()) << list.dump();
  for (size_t i = 0; i < want.size(); i++) {
    // Comparing the dumps pins slug before title and rules out extra fields.
    EXPECT_EQ(list["pages"][i].dump(),
              nlohmann::ordered_json({{"slug", want[i].first}, {"title", want[i].second}}).dump());
    auto page = Do(h_, "GET", "/api/docs/" + want[i].first);
    ASSERT_EQ(page.status, 200) << want[i].first;
    auto j = page.json();
    EXPECT_EQ(j["slug"], want[i].first);
    EXPECT_EQ(j["title"], want[i].second);
    EXPECT_TRUE(j["html"].get<std::string>().starts_with("<h1 id=\"h-")) << want[i].first;
  }
  // Names with a dot, an encoded slash or an unknown slug all get the same 404, even a real slug
  // with ".md" added.
  for (std::string bad : {"x.md", "a.b", "a%2Fb", "99-none", "03-settings.md"}) {
    auto r = Do(h_, "GET", "/api/docs/" + bad);
    EXPECT_EQ(r.status, 404) << bad;
    EXPECT_EQ(r.body(), "404 page not found\n") << bad;
  }
  // Through the route tree an encoded ".." is cleaned (and redirected) before any route sees it;
  // the handler itself refuses such a slug too.
  for (std::string slug : {"../x", "", "a/b", ".."}) {
    // The path is only a placeholder: the slug is set by hand and the handler called directly,
    // past the route tree.
    web::Request req = MakeRequest("GET", "/api/docs/x");
    req.pathValues["slug"] = slug;
    web::Response w;
    srv_->handleDoc(req, w);
    EXPECT_EQ(w.status, 404) << slug;
    EXPECT_EQ(w.body, "404 page not found\n") << slug;
  }
}

}  // namespace
}  // namespace qelt::webtest
