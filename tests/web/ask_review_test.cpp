// The ask route over the local model stand-in, its two limits, and the review queue in owner and
// reader mode (in-process; the reader mode beside a real owner is in ui_e2e_test.cpp).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "index/ops.h"
#include "index/pending.h"
#include "index/usage.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/llm_server.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "web/web_fixture.h"

namespace qelt::webtest {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::LLMServer;
using testsupport::ScopedEnv;

// The reader-mode tests compare this text with the reply's warning field character by character,
// so a change of wording on the server has to be made here too.
const std::string warning =
    "This took effect on disk but the index has NOT caught up: the single owning writer did not apply it inside the "
    "wait, and this viewer only reads what that writer persists. The usual cause is that `qelt watch` / `qelt sync "
    "--watch` is not running, so check that first; the change is picked up as soon as one runs.";

// Building the JSON through the library escapes the question, so the blank case with its tab still
// reaches the handler as valid JSON and is judged as a question, not as a malformed body.
std::string askBody(std::string_view q) { return nlohmann::json{{"question", q}}.dump(); }

// Calls the handler directly instead of through Do because the caller's address matters here: the
// ask limiter counts per peer when there is no member, so a test picks the peer to share or avoid
// an allowance. Tests that leave it out all ask as 127.0.0.1.
Reply ask(const web::Handler& h, std::string body, std::string peer = "127.0.0.1") {
  web::Request r = MakeRequest("POST", "/api/ask", {}, std::move(body));
  r.remoteAddr = peer;
  Reply out;
  h(r, out.w);
  // A handler that writes a body without setting a status leaves 0 in the writer; that counts as
  // 200, as it would over HTTP.
  out.status = out.w.status == 0 ? 200 : out.w.status;
  return out;
}

// A reader-mode server over a seeded vault, with the curator pointed at a local model server
// through the environment. The variables are set while the fixture is constructed, so they are in
// place before SetUp builds the server. Members are destroyed in reverse order: the handler and
// the server go first, and the model server and the vault outlive them.
class Ask : public ::testing::Test {
 protected:
  void SetUp() override {
    SeedAndIndex(v_);
    srv_ = ReaderServer(v_);
    ASSERT_TRUE(srv_);
    h_ = srv_->MakeHandler();
  }
  TempVault v_;
  // Must stay above endpoint_, whose initializer asks this server for its address; members are
  // initialized in the order of their declaration.
  LLMServer llm_;
  ScopedEnv agent_{"QELT_CURATOR_AGENT", "local"};
  ScopedEnv endpoint_{"QELT_CURATOR_ENDPOINT", llm_.OpenAIBase()};
  ScopedEnv model_{"QELT_CURATOR_MODEL", "m"};
  std::unique_ptr<web::Server> srv_;
  web::Handler h_;
};

// The marker [1] in the model's text has to match the citation with n = 1, which names the seeded
// note by its id and its path inside the vault.
TEST_F(Ask, AnswersWithCitations) {
  llm_.SetReply("We index with SQLite [1].");
  auto r = ask(h_, askBody("Why SQLite for the index?"));
  ASSERT_EQ(r.status, 200) << r.body();
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  auto j = r.json();
  EXPECT_EQ(j["answer"], "We index with SQLite [1].");
  ASSERT_TRUE(j["citations"].is_array());
  ASSERT_FALSE(j["citations"].empty());
  EXPECT_EQ(j["citations"][0]["n"], 1);
  EXPECT_EQ(j["citations"][0]["kind"], "note");
  EXPECT_EQ(j["citations"][0]["id"], "use-sqlite");
  EXPECT_EQ(j["citations"][0]["loc"], "decisions/use-sqlite.md");
}

// Two kinds of failure are told apart. An empty or absent question still gets 200 and a JSON
// answer that says why, while a malformed or oversized request gets 400 and plain text.
TEST_F(Ask, RefusalsAndUnansweredReplies) {
  struct Case {
    std::string name, body;
    int status;
    std::string reply;  // the plain-text body, or the answer when json
    bool json;
  };
  // One byte over the maximum of 4096, so the case sits right at the edge.
  const std::string q4097(4097, 'q');
  // The last two cases hit different limits. askBody adds 15 bytes around the question: 4097
  // becomes a body of 4112 bytes, which is read and then refused with the length message; 16400
  // becomes 16415 bytes, which is refused as a bad request before the length of the question is
  // reported.
  const std::vector<Case> cases = {
      {"blank question", askBody("  \t"), 200, "Could not answer right now: empty question", true},
      {"no question", "{}", 200, "Could not answer right now: empty question", true},
      {"budget as a string", R"({"question":"sqlite","budget":"800"})", 400, "bad request\n", false},
      {"budget with a fraction", R"({"question":"sqlite","budget":1.5})", 400, "bad request\n", false},
      {"question a number", R"({"question":7})", 400, "bad request\n", false},
      {"not json", "question=sqlite", 400, "bad request\n", false},
      {"an array", "[]", 400, "bad request\n", false},
      {"over the body limit", askBody(std::string(16400, 'a')), 400, "bad request\n", false},
      {"question too long", askBody(q4097), 400,
       "question is too long: 4097 bytes, maximum 4096. Ask in a sentence or two.\n", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A peer of its own per case, so the limiter stays out of the way.
    auto r = ask(h_, c.body, "10.0.0." + std::to_string(++n));
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.json) {
      auto j = r.json();
      EXPECT_EQ(j["answer"], c.reply) << c.name;
      // On a non-const JSON object, operator[] yields null for an absent key as well, so this
      // holds whether citations is null or left out.
      EXPECT_TRUE(j["citations"].is_null()) << c.name;
    } else {
      EXPECT_EQ(r.body(), c.reply) << c.name;
    }
  }
  // Only the first value is read; keys match regardless of case; a budget below 1 is the default.
  auto first = ask(h_, R"({"Question":"sqlite","budget":0} trailing)", "10.0.1.1");
  EXPECT_EQ(first.status, 200) << first.body();
  EXPECT_FALSE(first.json()["citations"].is_null());
}

// The handler was built in SetUp, before these variables change, yet the replies follow them: the
// model configuration is taken from the environment at the time of the ask.
TEST_F(Ask, ModelConfiguration) {
  {
    // Covers the fixture's "local" for this block only. With the agent named but neither key
    // variable set, the route answers with the setup hint instead of calling a model.
    ScopedEnv a("QELT_CURATOR_AGENT", "anthropic");
    ScopedEnv k1("QELT_ANTHROPIC_KEY", nullptr);
    ScopedEnv k2("ANTHROPIC_API_KEY", nullptr);
    auto j = ask(h_, askBody("sqlite"), "10.0.0.1").json();
    EXPECT_EQ(j["answer"],
              "Ask is not configured on this server. Set QELT_CURATOR_AGENT/QELT_CURATOR_CMD (or an LLM key) to enable "
              "it.");
    EXPECT_TRUE(j["citations"].is_null());
  }
  // No curator variables at all: the agent command-line tool on PATH answers.
  TempVault bin;
  // The script drains its standard input before it prints; leaving it unread could break the pipe
  // for the process that writes the prompt.
  bin.Write("claude", "#!/bin/sh\ncat >/dev/null\necho 'stub says SQLite [1]'\n");
  // The file needs the execute bit, or the lookup on PATH would not find a program it can run.
  ASSERT_EQ(::chmod(bin.Path("claude").c_str(), 0755), 0);
  // The fixture's three curator variables have to go, or the local model server would answer and
  // the command-line tool would not be tried.
  ScopedEnv a("QELT_CURATOR_AGENT", nullptr);
  ScopedEnv e("QELT_CURATOR_ENDPOINT", nullptr);
  ScopedEnv m("QELT_CURATOR_MODEL", nullptr);
  // The vault with the script comes first, so it wins over an installed tool of the same name. The
  // system directories stay because the script itself needs sh and cat.
  ScopedEnv path("PATH", bin.root() + ":/usr/bin:/bin");
  auto j = ask(h_, askBody("sqlite"), "10.0.0.2").json();
  EXPECT_EQ(j["answer"], "stub says SQLite [1]");
  EXPECT_FALSE(j["citations"].is_null());
}

// The model takes 2000 ms to reply and the server allows 200 ms, so the deadline passes long
// before an answer could come. The caller gets the reason in the answer field, without citations.
TEST_F(Ask, TimeLimit) {
  srv_->setAskMaxDuration(200ms);
  llm_.SetDelay(2000ms);
  auto j = ask(h_, askBody("sqlite")).json();
  const std::string answer = j["answer"];
  EXPECT_TRUE(answer.starts_with("Could not answer right now: ")) << answer;
  // Only part of the text is checked, because the words around the cause are not what this test is
  // about.
  EXPECT_NE(answer.find("deadline exceeded"), std::string::npos) << answer;
  EXPECT_TRUE(j["citations"].is_null());
}

// Runs on a clock that moves only when the test moves it, so the refill between asks does not
// depend on how fast the machine is.
TEST_F(Ask, RateLimitPerCaller) {
  // Shared ownership, because the clock function is kept by srv_, which belongs to the fixture and
  // outlives the locals of this test; a reference to a local would dangle.
  auto now = std::make_shared<std::atomic<int64_t>>(1'000'000);
  srv_->setAskClock([now] { return std::chrono::system_clock::time_point(std::chrono::seconds(now->load())); });
  testsupport::LogCapture logs;
  // Four asks go through at the same instant and the fifth is refused, so the burst is four per
  // caller.
  for (int i = 0; i < 4; i++) EXPECT_EQ(ask(h_, askBody("sqlite")).status, 200) << i;
  auto fifth = ask(h_, askBody("sqlite"));
  EXPECT_EQ(fifth.status, 429);
  EXPECT_EQ(fifth.body(), "too many questions, slow down\n");
  EXPECT_EQ(fifth.header("Retry-After"), "10");
  // One refusal leaves one log line; the four asks that passed leave none of this kind.
  EXPECT_EQ(logs.Count("qelt ui: ask rate limit hit"), 1u);
  // Another caller is counted apart; five seconds later the first may ask again.
  EXPECT_EQ(ask(h_, askBody("sqlite"), "10.9.9.9").status, 200);
  *now += 5;
  EXPECT_EQ(ask(h_, askBody("sqlite")).status, 200);
}

// Tests the cap on asks running at the same time, which is separate from the limit per caller: the
// refusal has a text and a log line of its own.
TEST_F(Ask, ThreeInFlightAtMostAndStatusStillAnswers) {
  // Requests whose prompt contains this phrase are kept waiting until Release, so the text has to
  // match the wording of the ask prompt.
  llm_.Hold("Answer the developer's question");
  std::vector<std::future<Reply>> held;
  // A peer of its own for each ask, so that a refusal can come only from the shared cap and not
  // from the limiter per caller.
  for (int i = 0; i < 3; i++) {
    held.push_back(std::async(std::launch::async,
                              [&, i] { return ask(h_, askBody("sqlite"), "10.1.0." + std::to_string(i)); }));
  }
  // The threads reach the model in their own time. Without this wait the fourth ask could arrive
  // while a place is still free and would then hang on the held model itself.
  ASSERT_TRUE(Eventually([&] { return llm_.Held() == 3; }, 10s));
  testsupport::LogCapture logs;
  auto busy = ask(h_, askBody("sqlite"), "10.1.0.9");
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.body(), "the assistant is busy, retry shortly\n");
  EXPECT_EQ(busy.header("Retry-After"), "10");
  EXPECT_EQ(logs.Count("qelt ui: ask in-flight cap reached"), 1u);
  // The cap covers asks only; other routes keep answering while the model is held up.
  EXPECT_EQ(Do(h_, "GET", "/api/status").status, 200);
  llm_.Release();
  // get() also waits for each thread, so the three asks have ended before the next one is sent.
  for (auto& f : held) EXPECT_EQ(f.get().status, 200);
  // Shows that finished asks give their places back.
  EXPECT_EQ(ask(h_, askBody("sqlite"), "10.1.0.10").status, 200);
}

// ---- the review queue ----

index::PendingNote candidate(std::string title, int64_t at) {
  index::PendingNote p;
  p.Type = "gotcha";
  p.Title = std::move(title);
  // The bytes are an em dash here and an en dash in the next line, both of which a promoted note
  // must show as a plain hyphen. The space after each escape is needed: a hex escape runs on
  // through further hex digits, and "a" and "e" are such digits.
  p.Do = "Close the handle \xE2\x80\x94 always";
  p.Dont = "Leak it \xE2\x80\x93 ever";
  p.Why = "The pool runs dry";
  p.Confidence = "high";
  // A value that must not turn up in the promoted note; ListPromoteDiscard looks for it there.
  p.Source = "transcript.jsonl";
  p.CreatedAt = at;
  return p;
}

// The server owns the index here, so the tests can fill the queue through its store and see the
// effect of a promote or discard in the next request.
class ReviewOwner : public ::testing::Test {
 protected:
  void SetUp() override {
    SeedAndIndex(v_);
    auto s = web::NewOwningServerContext(Context::Background(), v_.root());
    ASSERT_TRUE(s) << s.error().Message();
    srv_ = std::move(*s);
    h_ = srv_->MakeHandler();
  }
  // Sends a well-formed body with a string id. Malformed bodies go through Do instead, since this
  // helper cannot produce them.
  Reply post(std::string_view path, std::string id) {
    return Do(h_, "POST", path, {}, nlohmann::json{{"id", id}}.dump());
  }
  TempVault v_;
  std::unique_ptr<web::Server> srv_;
  web::Handler h_;
};

// Follows two candidates through the queue: the older one becomes a note, the newer one is
// dropped, and the list is checked after each step.
TEST_F(ReviewOwner, ListPromoteDiscard) {
  auto empty = Do(h_, "GET", "/api/pending");
  ASSERT_EQ(empty.status, 200);
  // The raw text shows that an empty queue is an empty array, not null, and that the reply ends in
  // a newline.
  EXPECT_EQ(empty.body(), "{\"pending\":[]}\n");

  ASSERT_TRUE(index::AddPending(srv_->store(), candidate("Pool handles \xE2\x80\x94 close them", 100)));
  ASSERT_TRUE(index::AddPending(srv_->store(), candidate("Second thing", 200)));
  auto list = Do(h_, "GET", "/api/pending").json()["pending"];
  ASSERT_EQ(list.size(), 2u);
  // The newest comes first: the entry created at 200 is listed before the one created at 100,
  // although it was added second.
  EXPECT_EQ(list[0]["title"], "Second thing");
  std::vector<std::string> keys;
  for (auto& [k, _] : list[0].items()) keys.push_back(k);
  // Pins the number of fields per entry, so adding or dropping one in the reply fails here.
  EXPECT_EQ(keys.size(), 9u);
  // Index 1 is the older entry, the one whose title, Do and Don't contain dashes.
  const std::string id = list[1]["id"];

  auto p = post("/api/pending/promote", id);
  ASSERT_EQ(p.status, 200) << p.body();
  auto pj = p.json();
  // The order of keys can be seen only in the raw text; the JSON library sorts an object's keys
  // once it is parsed.
  EXPECT_EQ(p.body().substr(0, 6), "{\"id\":");
  EXPECT_EQ(pj["promoted"], true);
  EXPECT_FALSE(pj.contains("owner_down"));
  const std::string noteID = pj["id"];
  const std::string rel = pj["path"];
  // The note is filed in the folder for its type, under its own id, and the reply gives the path
  // relative to the vault.
  EXPECT_EQ(rel, "gotchas/" + noteID + ".md");
  const std::string text = testsupport::ReadAll(v_.Path(rel));
  // The candidate's title had an em dash at this place; the file has a plain hyphen.
  EXPECT_NE(text.find("title: Pool handles - close them"), std::string::npos) << text;
  EXPECT_NE(text.find("Close the handle - always"), std::string::npos) << text;
  EXPECT_NE(text.find("Leak it - ever"), std::string::npos) << text;
  EXPECT_NE(text.find("source: agent"), std::string::npos) << text;
  EXPECT_NE(text.find("agent: qelt-extract"), std::string::npos) << text;
  // The first and the last occurrence differ only if the name appears at least twice. If it were
  // missing, both searches would return npos and the check would fail as well.
  EXPECT_NE(text.find("qelt-extract"), text.rfind("qelt-extract")) << "author comment and agent: " << text;
  EXPECT_EQ(text.find("transcript.jsonl"), std::string::npos);

  // Searchable at once, gone from the queue, its write-back recorded.
  auto s = Do(h_, "GET", "/api/search?q=pool+handles").json();
  ASSERT_FALSE(s["cards"].empty());
  EXPECT_EQ(s["cards"][0]["NoteID"], noteID);
  auto after = Do(h_, "GET", "/api/pending").json()["pending"];
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["title"], "Second thing");

  // The two routes treat an unknown id differently: a promote has nothing to write and says 404,
  // while a discard has already reached its goal and reports success.
  auto unknown = post("/api/pending/promote", "pending-nope");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body(), "unknown pending id\n");
  auto gone = post("/api/pending/discard", "pending-nope");
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body(), "{\"discarded\":true}\n");
  auto d = post("/api/pending/discard", after[0]["id"]);
  EXPECT_EQ(d.body(), "{\"discarded\":true}\n");
  EXPECT_EQ(Do(h_, "GET", "/api/pending").body(), "{\"pending\":[]}\n");

  // Covers an absent id, an empty id, an id that is not a string, and a body that is not JSON; the
  // four get the same reply.
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/pending/promote", "{}"}, {"/api/pending/promote", R"({"id":""})"},
           {"/api/pending/discard", R"({"id":5})"}, {"/api/pending/discard", "nope"}}) {
    auto bad = Do(h_, "POST", path, {}, body);
    EXPECT_EQ(bad.status, 400) << path << " " << body;
    EXPECT_EQ(bad.body(), "bad request\n");
  }
}

// The file system's error for a failed create usually names the full path. The caller must get the
// reason without the vault's location on disk, and the candidate must not be lost.
TEST_F(ReviewOwner, FailedCreateShowsNoAbsolutePath) {
  ASSERT_TRUE(index::AddPending(srv_->store(), candidate("Blocked folder", 100)));
  // The id follows from type and title, so the test needs no list request to learn it.
  const std::string id = index::PendingID("gotcha", "Blocked folder");
  // The folder has to go before a file can take its name. With a plain file at that path, nothing
  // can be created below it, whatever rights the test runs with.
  std::filesystem::remove_all(v_.Path("gotchas"));
  v_.Write("gotchas", "a file where the folder should be\n");
  testsupport::LogCapture logs;
  auto r = post("/api/pending/promote", id);
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body().starts_with("create note failed: ")) << r.body();
  // The vault's root must not occur anywhere in the body, not just at the start.
  EXPECT_EQ(r.body().find(v_.root()), std::string::npos) << r.body();
  EXPECT_EQ(logs.Count("qelt ui: promoting a pending candidate failed"), 1u);
  // The candidate stays queued.
  EXPECT_EQ(Do(h_, "GET", "/api/pending").json()["pending"].size(), 1u);
}

// An owner holds the vault but applies nothing. The reader writes the note itself, queues the
// index changes as op files, and after its wait reports that the index is behind. Once a working
// owner takes over, the queued changes must take effect.
TEST(ReviewReader, AnOwnerThatDoesNotIndexGetsOwnerDownAndTheOps) {
  TempVault v;
  SeedAndIndex(v);
  {
    // This owner lives just for the block: it fills the queue and is gone before the idle owner
    // takes its place.
    auto owner = web::NewOwningServerContext(Context::Background(), v.root());
    ASSERT_TRUE(owner) << owner.error().Message();
    ASSERT_TRUE(index::AddPending((*owner)->store(), candidate("Promote me", 100)));
    ASSERT_TRUE(index::AddPending((*owner)->store(), candidate("Discard me", 200)));
  }
  auto idle = HoldIdleOwner(v);
  auto srv = ReaderServer(v);
  ASSERT_TRUE(srv);
  // A bounded wait, because the idle owner will not apply the change however long the reader
  // waits.
  srv->setOwnerWait(300ms);
  auto h = srv->MakeHandler();
  auto p = Do(h, "POST", "/api/pending/promote", {}, nlohmann::json{{"id", index::PendingID("gotcha", "Promote me")}}.dump());
  ASSERT_EQ(p.status, 200) << p.body();
  auto pj = p.json();
  EXPECT_EQ(pj["owner_down"], true);
  EXPECT_EQ(pj["index_stale"], true);
  EXPECT_EQ(pj["warning"], warning);
  // The note is on disk even though the index does not know it yet, which is what the warning
  // says.
  EXPECT_TRUE(std::filesystem::exists(v.Path(pj["path"].get<std::string>())));
  auto d = Do(h, "POST", "/api/pending/discard", {}, nlohmann::json{{"id", index::PendingID("gotcha", "Discard me")}}.dump());
  ASSERT_EQ(d.status, 200);
  // Comparing the whole object also rules out extra keys: a discard, unlike a promote, carries no
  // index_stale.
  EXPECT_EQ(d.json(), (nlohmann::json{{"discarded", true}, {"owner_down", true}, {"warning", warning}}));
  auto files = index::opFiles(v.qelt() + "/ops");
  ASSERT_TRUE(files);
  // The promote queued the first two and the discard the third.
  EXPECT_EQ(files->size(), 3u);  // delete_pending, record_writeback, delete_pending
  srv.reset();
  // The idle owner has to let go before another owner can open the vault.
  ASSERT_TRUE(idle->Release());

  // A later owner applies them: the queue is empty, the promoted note is indexed.
  auto owner = web::NewOwningServerContext(Context::Background(), v.root());
  ASSERT_TRUE(owner);
  auto oh = (*owner)->MakeHandler();
  // No request was made to apply the ops; the new owner has taken them in by the time it answers
  // its first requests.
  EXPECT_EQ(Do(oh, "GET", "/api/pending").body(), "{\"pending\":[]}\n");
  EXPECT_FALSE(Do(oh, "GET", "/api/search?q=promote").json()["cards"].empty());
}

// Nothing indexes the vault: Keep and Discard apply at once, the reader being the index's owner
// for the moment, and leave neither queued ops nor a claim behind.
TEST(ReviewReader, NoOwnerAppliesAtOnceAsABriefOwner) {
  TempVault v;
  SeedAndIndex(v);
  {
    auto owner = web::NewOwningServerContext(Context::Background(), v.root());
    ASSERT_TRUE(owner) << owner.error().Message();
    ASSERT_TRUE(index::AddPending((*owner)->store(), candidate("Promote me", 100)));
    ASSERT_TRUE(index::AddPending((*owner)->store(), candidate("Discard me", 200)));
  }
  auto srv = ReaderServer(v);
  ASSERT_TRUE(srv);
  srv->setOwnerWait(1h);  // a wait for an owner would end the test on its time-out
  auto h = srv->MakeHandler();
  auto p = Do(h, "POST", "/api/pending/promote", {}, nlohmann::json{{"id", index::PendingID("gotcha", "Promote me")}}.dump());
  ASSERT_EQ(p.status, 200) << p.body();
  auto pj = p.json();
  EXPECT_FALSE(pj.contains("owner_down")) << pj;
  EXPECT_FALSE(pj.contains("warning")) << pj;
  // The same handler that wrote the note must find it, so the reader's own view of the index has
  // to be fresh after its write.
  auto cards = Do(h, "GET", "/api/search?q=promote+me").json()["cards"];
  ASSERT_FALSE(cards.empty());
  EXPECT_EQ(cards[0]["NoteID"], pj["id"]);
  // The graph is checked apart from the search, as it too must show the new note at once.
  EXPECT_NE(Do(h, "GET", "/graph.json").body().find(pj["id"].get<std::string>()), std::string::npos);
  auto d = Do(h, "POST", "/api/pending/discard", {}, nlohmann::json{{"id", index::PendingID("gotcha", "Discard me")}}.dump());
  EXPECT_EQ(d.json(), (nlohmann::json{{"discarded", true}}));
  EXPECT_EQ(Do(h, "GET", "/api/pending").body(), "{\"pending\":[]}\n");
  // An op left here would be applied a second time by the next owner.
  EXPECT_EQ(index::opFiles(v.qelt() + "/ops")->size(), 0u);
  // The promote's write-back was counted directly, not left in the queue.
  EXPECT_EQ(Do(h, "GET", "/api/dashboard").json()["flywheel"]["authored"], 1);
  EXPECT_FALSE(index::OwnerStatus(v.qelt()).second) << "the claim outlived the write";
}

// Without an owner the candidate stays in the index after a Keep; a second Keep (again, at
// once from two tabs, or from a viewer started later) must never write a second note, and the
// list no longer offers it.
TEST(ReviewReader, SecondKeepWritesNoSecondNote) {
  TempVault v;
  SeedAndIndex(v);
  const std::string keepID = index::PendingID("gotcha", "Keep me once");
  const std::string dropID = index::PendingID("gotcha", "Drop me");
  {
    auto owner = web::NewOwningServerContext(Context::Background(), v.root());
    ASSERT_TRUE(owner) << owner.error().Message();
    ASSERT_TRUE(index::AddPending((*owner)->store(), candidate("Keep me once", 100)));
    ASSERT_TRUE(index::AddPending((*owner)->store(), candidate("Drop me", 200)));
  }
  // Counts the Markdown files of the vault, leaving out those under .qelt. The condition is a bool
  // and adds 1 or 0 to the count.
  auto notes = [&] {
    size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(v.root())) {
      n += e.path().extension() == ".md" && e.path().string().find("/.qelt/") == std::string::npos;
    }
    return n;
  };
  // Taken before the first Keep; the later counts are compared with it, so the number of seeded
  // notes does not matter.
  const size_t before = notes();
  auto idle = HoldIdleOwner(v);
  auto srv = ReaderServer(v);
  ASSERT_TRUE(srv);
  srv->setOwnerWait(200ms);
  auto h = srv->MakeHandler();
  const std::string keep = nlohmann::json{{"id", keepID}}.dump();
  // Two Keeps at once, then a third.
  auto first = std::async(std::launch::async, [&] { return Do(h, "POST", "/api/pending/promote", {}, keep); });
  auto second = std::async(std::launch::async, [&] { return Do(h, "POST", "/api/pending/promote", {}, keep); });
  // A braced list is evaluated from left to right, so both concurrent Keeps have ended before the
  // third is sent.
  std::vector<Reply> replies = {first.get(), second.get(), Do(h, "POST", "/api/pending/promote", {}, keep)};
  for (auto& r : replies) {
    ASSERT_EQ(r.status, 200) << r.body();
    EXPECT_EQ(r.json()["warning"], warning);
    // A repeated Keep is not an error: it answers with the path and id of the note that already
    // exists.
    EXPECT_EQ(r.json()["path"], replies[0].json()["path"]);
    EXPECT_EQ(r.json()["id"], replies[0].json()["id"]);
  }
  EXPECT_EQ(notes(), before + 1);
  // The kept candidate is no longer offered, though the index still holds it.
  auto listed = Do(h, "GET", "/api/pending").json()["pending"];
  // Of the two candidates, just the one that was not kept is left.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], dropID);
  EXPECT_EQ(Do(h, "GET", "/api/dashboard").json()["pending_review"], 1);
  // Proves that the entry is still in the index, so the shorter list above comes from filtering
  // and not from a deletion.
  ASSERT_TRUE(index::GetPending(srv->store(), keepID));

  // A discard queues once; a repeat answers at once with the warning and queues nothing more.
  const std::string drop = nlohmann::json{{"id", dropID}}.dump();
  ASSERT_EQ(Do(h, "POST", "/api/pending/discard", {}, drop).json()["warning"], warning);
  // Measured after the first discard, so that the repeat can be shown to add no file.
  const size_t queued = index::opFiles(v.qelt() + "/ops")->size();
  auto again = Do(h, "POST", "/api/pending/discard", {}, drop);
  EXPECT_EQ(again.json(), (nlohmann::json{{"discarded", true}, {"owner_down", true}, {"warning", warning}}));
  EXPECT_EQ(index::opFiles(v.qelt() + "/ops")->size(), queued);
  EXPECT_EQ(Do(h, "GET", "/api/pending").body(), "{\"pending\":[]}\n");
  // The first viewer goes, and with it whatever it remembered about its own writes. The idle owner
  // still holds the vault, so the ops remain queued.
  srv.reset();

  // A viewer started later knows from the queue that both have left the review queue.
  auto later = ReaderServer(v);
  ASSERT_TRUE(later);
  later->setOwnerWait(200ms);
  auto lh = later->MakeHandler();
  EXPECT_EQ(Do(lh, "GET", "/api/pending").body(), "{\"pending\":[]}\n");
  // The first viewer answered a repeated Keep with the existing note; a later one knows only that
  // the candidate is leaving the queue and treats the id as unknown.
  EXPECT_EQ(Do(lh, "POST", "/api/pending/promote", {}, keep).status, 404);
  // The same holds for a discarded candidate: it cannot be promoted any more, though the index
  // still has it.
  EXPECT_EQ(Do(lh, "POST", "/api/pending/promote", {}, drop).status, 404);
  EXPECT_EQ(notes(), before + 1);
}

// With member sign-in there are two rules to check: the queue, settings and reindex routes need
// the admin role, and asks are counted by member id instead of address.
TEST(ReviewTeam, ViewerIsRefusedAndAsksCountPerMember) {
  ScopedEnv secret("QELT_UI_COOKIE_SECRET", "s");
  TempVault v;
  SeedAndIndex(v);
  auto srv = ReaderServer(v);
  ASSERT_TRUE(srv);
  // The callbacks replace a member store: the first turns a token into an id, 7 for the viewer and
  // 8 for the admin, and refuses others; the last one gives the role for an id.
  srv->SetMemberAuth(
      [](const std::string& tok, int64_t& id, std::string&) {
        if (tok == "viewer") id = 7;
        else if (tok == "admin") id = 8;
        else return false;
        return true;
      },
      [](int64_t) { return std::nullopt; }, nullptr,
      [](int64_t id, std::string& role, int64_t& createdAt) {
        role = id == 8 ? "admin" : "viewer";
        createdAt = 1;
        return true;
      });
  auto h = srv->MakeHandler();
  const std::multimap<std::string, std::string> viewer{{"Authorization", "Bearer viewer"}};
  const std::multimap<std::string, std::string> admin{{"Authorization", "Bearer admin"}};
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/pending"}, {"POST", "/api/pending/promote"}, {"POST", "/api/pending/discard"},
           {"GET", "/api/config"}, {"PUT", "/api/config"}, {"POST", "/api/reindex"}}) {
    // The role is checked before the body: "{}" has no id and would be a bad request to an admin's
    // promote, yet the viewer gets 403.
    auto r = Do(h, method, path, viewer, "{}");
    EXPECT_EQ(r.status, 403) << method << " " << path;
    EXPECT_EQ(r.body(), "forbidden: an admin role is required for this action\n");
  }
  EXPECT_EQ(Do(h, "GET", "/api/pending", admin).status, 200);

  // Asks count per member, not per peer: both members come from the same address.
  ScopedEnv agent("QELT_CURATOR_AGENT", "anthropic");
  ScopedEnv key1("QELT_ANTHROPIC_KEY", nullptr);
  ScopedEnv key2("ANTHROPIC_API_KEY", nullptr);
  // Runs on the real clock, unlike RateLimitPerCaller, so the five asks have to follow each other
  // quickly for the fifth to be refused.
  for (int i = 0; i < 4; i++) EXPECT_EQ(Do(h, "POST", "/api/ask", viewer, askBody("sqlite")).status, 200) << i;
  EXPECT_EQ(Do(h, "POST", "/api/ask", viewer, askBody("sqlite")).status, 429);
  EXPECT_EQ(Do(h, "POST", "/api/ask", admin, askBody("sqlite")).status, 200);

  // Asks for the limiter's key directly: a signed-in request is keyed by member id, and without
  // the header the same request falls back to its address.
  web::Request r = MakeRequest("POST", "/api/ask", viewer, "{}");
  EXPECT_EQ(srv->askKey(r), "member:7");
  r.headers = {};
  r.remoteAddr = "10.2.3.4";
  EXPECT_EQ(srv->askKey(r), "peer:10.2.3.4");
}

}  // namespace
}  // namespace qelt::webtest
