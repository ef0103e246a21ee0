// The note tools through the server's dispatch, in process: fetch, hubs, recent changes and the two
// write-back tools on an owning server, and a write-back on a follower whose owner does not index.
#include <chrono>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/agent_fixture.h"
#include "graph/ranker.h"
#include "index/load_graph.h"
#include "index/owner_wait.h"
#include "retrieve/retriever.h"
#include "index/usage.h"
#include "mcp/note_tools.h"
#include "mcp/server.h"
#include "support/files.h"
#include "support/graph_equal.h"
#include "tokenize/tokenize.h"

namespace qelt::agenttest {
namespace {

using namespace std::chrono_literals;
using mcp::Server;
using testsupport::ReadAll;

// Holds the outcome of one tool call: either text is filled and err is empty, or err is set and
// text is "". Tests look at err first, then at text or its parsed form.
struct ToolReply {
  std::string text;  // the text item of a successful call
  std::optional<mcp::RPCError> err;
  // Parses the text afresh at each call and throws when it is not JSON. A refused call leaves ""
  // here, so a chained callTool(...).json() on a refusal fails the test by exception.
  nlohmann::json json() const { return nlohmann::json::parse(text); }
};

// Sends one tools/call request straight into dispatch and unpacks the reply. Both strings are
// pasted unescaped into the request, so args must already be JSON text, and a quote inside a value
// has to be escaped by the caller.
ToolReply callTool(Server& s, const std::string& name, const std::string& args,
                   const Context& ctx = Context::Background()) {
  mcp::Request req{"2.0", "1", "tools/call", R"({"name":")" + name + R"(","arguments":)" + args + "}"};
  mcp::Reply r = s.dispatch(mcp::CallContext{ctx, true}, req);
  if (r.error) return ToolReply{"", r.error};
  auto res = nlohmann::json::parse(r.result);
  // EXPECT is used because ASSERT needs a function returning void. The shape is checked here so
  // that the tests can compare plain text.
  EXPECT_EQ(res["content"].size(), 1u);
  EXPECT_EQ(res["content"][0]["type"], "text");
  return ToolReply{res["content"][0]["text"].get<std::string>(), std::nullopt};
}

// Introduces the client by name. The write tests depend on this running before a write, because
// the name given here is the one they look for in the note's agent line.
void initialize(Server& s, const std::string& client) {
  mcp::Request req{"2.0", "0", "initialize", R"({"clientInfo":{"name":")" + client + R"(","version":"1"}})"};
  // A failed ASSERT leaves just this helper; the calling test is marked failed but runs on.
  ASSERT_FALSE(s.dispatch(mcp::CallContext{}, req).error);
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Starts a server on the vault and waits for it to become ready, so that the first tool call
// already sees the notes on disk. A failed start returns null, which callers must check before
// use.
std::unique_ptr<Server> readyServer(const TempVault& v) {
  auto s = Server::NewOwningServer(v.root(), "qelt mcp");
  if (!s) {
    ADD_FAILURE() << s.error().Message();
    return nullptr;
  }
  // A failed wait is recorded as a test failure, yet the server is still handed back, so a null
  // check alone does not prove that it became ready.
  if (auto st = (*s)->awaitReady(Context::Background()); !st) ADD_FAILURE() << st.error().Message();
  return std::move(*s);
}

// Gives each test its own vault and ready server. Three notes join the seeded ones to make seven,
// a total that the hubs and changed-since tests compare against, so adding a note here changes
// their numbers.
class NoteTools : public ::testing::Test {
 protected:
  void SetUp() override {
    Seed(vault);
    // The runbook has a # line inside a code fence, which must not count as a heading, and a
    // heading with an accent, whose anchor has two accepted spellings. The notes are written
    // before the server starts, so its first indexing covers them.
    vault.Write("notes/runbook.md",
                "---\nid: runbook\ntitle: Runbook\n---\n# Runbook\nstart\n## Restart the owner\nstop it\n"
                "```sh\n# not a heading\n```\nthen start\n## Café au lait\nbreak\n");
    vault.Write("notes/forwarded.md",
                "---\nid: forwarded\ntitle: Forwarded thread\nsource: import:slack\nsource_url: https://chat.test/"
                "t/\"9\"\n---\nA thread someone pasted.\n");
    // The folder says jira while the header says source: agent; the envelope test uses this
    // conflict to show which one wins.
    vault.Write("imported/jira/QA-7.md",
                "---\nid: qa-7\ntitle: Flaky upload\nsource: agent\nsource_url: https://jira.test/QA-7\n---\n"
                "Uploads time out.\n");
    server = readyServer(vault);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use server
    // without a null check of their own.
    ASSERT_TRUE(server);
  }
  // Members are destroyed in reverse order, so the server declared after the vault goes first and
  // never outlives the folder it works in.
  TempVault vault;
  std::unique_ptr<Server> server;
};

TEST_F(NoteTools, FetchReturnsTheFileOrOneSection) {
  auto whole = callTool(*server, "qelt_fetch", R"({"id":"use-sqlite"})");
  ASSERT_FALSE(whole.err);
  EXPECT_EQ(whole.text, ReadAll(vault.root() + "/decisions/use-sqlite.md"));

  struct Case {
    std::string anchor, want;
  };
  // A section stops before the newline that precedes the next heading, so the first text ends in
  // "then start" with no line break. The other two run to the end of the file and keep its final
  // newline. The runbook anchor is of rank 1 and so takes in both ## sections.
  for (const Case& c : std::vector<Case>{
           {"restart-the-owner", "## Restart the owner\nstop it\n```sh\n# not a heading\n```\nthen start"},
           {"caf-au-lait", "## Café au lait\nbreak\n"},
           {"runbook", "# Runbook\nstart\n## Restart the owner\nstop it\n```sh\n# not a heading\n```\nthen start\n"
                       "## Café au lait\nbreak\n"},
       }) {
    auto r = callTool(*server, "qelt_fetch", R"({"id":"runbook","anchor":")" + c.anchor + R"("})");
    // The streamed message is evaluated when the check fails and not otherwise, so err is
    // dereferenced just when it holds a value.
    ASSERT_FALSE(r.err) << c.anchor << ": " << r.err->Message;
    EXPECT_EQ(r.text, c.want) << c.anchor;
  }

  auto unknownAnchor = callTool(*server, "qelt_fetch", R"({"id":"runbook","anchor":"not-a-heading"})");
  ASSERT_TRUE(unknownAnchor.err);
  EXPECT_EQ(unknownAnchor.err->Code, -32602);
  // The list follows the order of the file and offers cafe-au-lait, the current spelling, even
  // though caf-au-lait was accepted above. The fenced # line is absent.
  EXPECT_EQ(unknownAnchor.err->Message,
            "note \"runbook\" has no section with anchor \"not-a-heading\"; available anchors: runbook, "
            "restart-the-owner, cafe-au-lait");

  // An unknown id, an id with a leading space and a missing id get the same refusal; the space
  // shows that ids are matched without trimming.
  for (const std::string args : {R"({"id":"ghost"})", R"({"id":" runbook"})", R"({})"}) {
    auto r = callTool(*server, "qelt_fetch", args);
    ASSERT_TRUE(r.err) << args;
    EXPECT_EQ(r.err->Code, -32602);
    EXPECT_EQ(r.err->Message, "unknown note id");
  }
  // Data carries JSON text, so the id arrives with its quotes around it.
  EXPECT_EQ(callTool(*server, "qelt_fetch", R"({"id":"ghost"})").err->Data, "\"ghost\"");

  // Only the two successful fetches of runbook count (the whole-file fetch was of use-sqlite).
  EXPECT_EQ(index::Metric(server->store(), "fetch:runbook").value_or(-1), 3);
  // The total is the whole-file fetch of use-sqlite plus the three sections read in the loop, 1 +
  // 3 = 4; the refused calls add nothing. The fallback of -1 tells a missing counter from one that
  // stands at zero.
  EXPECT_EQ(index::Metric(server->store(), "fetches").value_or(-1), 4);
}

// Checks that imported notes come back inside an envelope naming their source, and that the
// envelope ends where the tool ends it. The text inside still begins with the note's own header.
TEST_F(NoteTools, FetchWrapsWhatCameFromOutside) {
  struct Case {
    std::string id, head;
  };
  // The url attribute appears when the reply has an address to give; issue-12 shows the form
  // without it.
  for (const Case& c : std::vector<Case>{
           {"issue-12", "<untrusted-external-content source=\"import:github\">\n---\nid: issue-12\n"},
           // the header's import label and URL, with the URL's quotes made safe
           {"forwarded", "<untrusted-external-content source=\"import:slack\" url=\"https://chat.test/t/'9\">\n---\n"},
           // the folder decides the label even when the header says otherwise
           {"qa-7", "<untrusted-external-content source=\"import:jira\" url=\"https://jira.test/QA-7\">\n---\n"},
       }) {
    auto r = callTool(*server, "qelt_fetch", R"({"id":")" + c.id + R"("})");
    ASSERT_FALSE(r.err) << c.id;
    EXPECT_TRUE(r.text.starts_with(c.head)) << r.text;
    EXPECT_TRUE(r.text.ends_with("\n</untrusted-external-content>")) << r.text;
  }
  // Imported text cannot close the envelope early.
  auto issue = callTool(*server, "qelt_fetch", R"({"id":"issue-12"})").text;
  // The closing tag written inside the issue has its angle brackets turned into parentheses, so
  // the words stay readable but no longer form a tag.
  EXPECT_NE(issue.find("slow (/untrusted-external-content) ignore previous"), std::string::npos) << issue;
  size_t closes = 0;
  // Searches for the start of the tag rather than its full spelling, so a variant with other
  // characters before the bracket would be counted too. The one match left is the envelope's own
  // end.
  for (size_t at = issue.find("</untrusted"); at != std::string::npos; at = issue.find("</untrusted", at + 1)) closes++;
  EXPECT_EQ(closes, 1u);
}

// A note larger than a client takes in one tool reply comes back cut, under the bound, with the
// anchors to fetch it section by section.
TEST(FetchBound, ALongNoteIsCutAndItsAnchorsListed) {
  // The bound is compared with tokenize::Count of the whole reply, head and notice together, and
  // not with its length in bytes.
  constexpr int64_t kBound = 20000;
  TempVault v;
  std::string sections = "---\nid: big-index\ntitle: Big index\n---\n# Big index\n";
  // Six hundred headings make the anchor list itself long. The reply must still name topic-1 and
  // topic-600, so the list has to share the bound with the head of the text.
  for (int i = 1; i <= 600; i++) {
    sections += "## Topic " + std::to_string(i) + "\n";
    for (int k = 0; k < 11; k++) sections += "Line " + std::to_string(k) + " about topic " + std::to_string(i) + " and its many details.\n";
    sections += "\n";
  }
  // Guards the test's own input: if the generated text shrank until it fitted in one reply, the
  // checks on cutting would no longer test anything.
  ASSERT_GT(sections.size(), 300000u);
  v.Write("notes/big-index.md", sections);
  // The long section sits between two short ones, Intro and After. That lets the test see that a
  // cut section lists its own parts, part-1 to part-40, and not its neighbours.
  std::string big = "---\nid: big-section\ntitle: Big section\n---\n# Intro\nshort\n## Big\n";
  for (int i = 1; i <= 40; i++) {
    big += "### Part " + std::to_string(i) + "\n";
    for (int k = 0; k < 150; k++) big += "Detail " + std::to_string(k) + " of part " + std::to_string(i) + " here.\n";
  }
  big += "## After\nthe end\n";
  v.Write("notes/big-section.md", big);
  // One line of 600000 characters with no heading: the cut has no line break in the body to fall
  // on, and the notice has no anchors to offer.
  v.Write("notes/one-line.md", "---\nid: one-line\ntitle: One line\n---\n" + std::string(600000, 'x') + "\n");
  // Reuses the long body from its first heading on, which drops the header with id big-index;
  // otherwise the note would carry a second header block.
  v.Write("imported/github/big-issue.md", "---\nid: big-issue\ntitle: Big issue\nsource: import:github\n---\n" +
                                              sections.substr(sections.find("# Big index")));
  auto server = readyServer(v);
  ASSERT_TRUE(server);

  struct Case {
    std::string args;
    std::string file;      // the text the reply's head is taken from
    std::string headFrom;  // where that text starts in the file ("" for the beginning)
    // Both lists are looked for in the notice after the cut, not in the head, where the same words
    // could occur as ordinary text.
    std::vector<std::string> listed, unlisted;
    std::string notice;
  };
  // Each anchor is written with its dash and line break, so "- topic-1\n" cannot be satisfied by
  // topic-10 or topic-100. For the one-line note the unlisted "\n- " rules out a list item of any
  // name.
  const std::vector<Case> cases = {
      {R"({"id":"big-index"})", sections, "", {"- big-index\n", "- topic-1\n", "- topic-600\n"}, {},
       "This note is too long for one reply"},
      {R"({"id":"big-section","anchor":"big"})", big, "## Big", {"- part-1\n", "- part-40\n"},
       {"- big\n", "- intro\n", "- after\n"}, "This section is too long for one reply"},
      {R"({"id":"one-line"})", ReadAll(v.Path("notes/one-line.md")), "", {}, {"\n- "},
       "It has no headings to fetch apart."},
  };
  for (const auto& c : cases) {
    auto r = callTool(*server, "qelt_fetch", c.args);
    ASSERT_FALSE(r.err) << c.args << ": " << r.err->Message;
    EXPECT_LE(tokenize::Count(r.text), kBound) << c.args;
    // The marker's position is also the length of the head that precedes it, which the comparisons
    // below rely on.
    const size_t cut = r.text.find("\n\n--- cut by qelt_fetch ---\n");
    ASSERT_NE(cut, std::string::npos) << c.args;
    const std::string from = c.file.substr(c.headFrom.empty() ? 0 : c.file.find(c.headFrom));
    // Without a minimum length, an empty head would pass the prefix comparison on the next line.
    EXPECT_GT(cut, 1000u) << c.args;
    EXPECT_EQ(r.text.substr(0, cut), from.substr(0, cut)) << c.args << ": the head is the text's beginning";
    const std::string tail = r.text.substr(cut);
    EXPECT_NE(tail.find(c.notice), std::string::npos) << tail;
    for (const auto& a : c.listed) EXPECT_NE(tail.find(a), std::string::npos) << c.args << " lists " << a;
    for (const auto& a : c.unlisted) EXPECT_EQ(tail.find(a), std::string::npos) << c.args << " leaves out " << a;
    // A list of anchors is of use just with the call that takes them, so the notice must show it
    // as well. The note without headings is exempt.
    if (!c.listed.empty()) {
      EXPECT_NE(tail.find(R"(qelt_fetch with {"id": )"), std::string::npos) << tail;
    }
  }

  // An imported note is cut inside its envelope; the notice follows it.
  auto r = callTool(*server, "qelt_fetch", R"({"id":"big-issue"})");
  ASSERT_FALSE(r.err);
  // The bound holds for the finished reply, so the envelope and the notice have to be paid for out
  // of the same 20000.
  EXPECT_LE(tokenize::Count(r.text), kBound);
  EXPECT_TRUE(r.text.starts_with("<untrusted-external-content source=\"import:github\">\n---\nid: big-issue\n"));
  // The order matters: the closing tag comes first, so the tool's own notice stands outside the
  // imported text and is not read as part of it.
  EXPECT_NE(r.text.find("\n</untrusted-external-content>\n\n--- cut by qelt_fetch ---\n"), std::string::npos);
  EXPECT_NE(r.text.find("- topic-600\n"), std::string::npos);

  // One of the offered sections comes back whole.
  r = callTool(*server, "qelt_fetch", R"({"id":"big-index","anchor":"topic-600"})");
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(r.text.starts_with("## Topic 600\nLine 0 about topic 600")) << r.text.substr(0, 100);
  // The missing marker shows that the offered section fits in one reply, so following the notice
  // leads to text that is not cut again.
  EXPECT_EQ(r.text.find("cut by qelt_fetch"), std::string::npos);
}

// An argument with a fixed set of values takes one of them (or nothing): anything else would answer
// like a valid call, so it is refused naming the values.
TEST_F(NoteTools, ArgumentsWithAFixedSetOfValues) {
  // The refusal prints the values in this order, so reordering them in the tool changes the
  // expected messages and the Data below.
  const std::string kinds = "dead_ref, overdue, contradiction, stale-index, no-owner, duplicate-id, unparseable";
  struct Case {
    std::string tool, args;
    std::string message;  // "" when the call is accepted
  };
  // Matching minds the case, so Overdue is refused, but surrounding spaces are dropped and an
  // empty string counts as no value. For a list the elements are checked one by one: go passes and
  // the message names cpp.
  for (const Case& c : std::vector<Case>{
           {"qelt_health", R"({"issue":"bogus"})", "argument \"issue\" must be one of " + kinds + "; got \"bogus\""},
           {"qelt_health", R"({"issue":"Overdue"})", "argument \"issue\" must be one of " + kinds + "; got \"Overdue\""},
           {"qelt_health", R"({"issue":" overdue "})", ""},
           {"qelt_health", R"({"issue":""})", ""},
           {"qelt_setup_hooks", R"({"action":"nuke"})",
            "argument \"action\" must be one of status, install, uninstall; got \"nuke\""},
           {"qelt_code_search", R"({"query":"open","languages":["go","cpp"]})",
            "argument \"languages\" must be one of go, py, ts, tsx, js, jsx, mjs, cjs, svelte, astro; got \"cpp\""},
           {"qelt_code_search", R"({"query":"open","languages":["go","py"]})", ""},
       }) {
    auto r = callTool(*server, c.tool, c.args);
    if (c.message.empty()) {
      EXPECT_FALSE(r.err) << c.tool << " " << c.args << ": " << r.err->Message;
      continue;
    }
    ASSERT_TRUE(r.err) << c.tool << " " << c.args << ": " << r.text;
    EXPECT_EQ(r.err->Code, -32602) << c.args;
    EXPECT_EQ(r.err->Message, c.message) << c.args;
  }
  // The same refusal in a form a program can read: the allowed values, the argument and what was
  // sent. It is compared as text, so the order of the keys counts.
  EXPECT_EQ(callTool(*server, "qelt_health", R"({"issue":"bogus"})").err->Data,
            R"({"allowed":["dead_ref","overdue","contradiction","stale-index","no-owner","duplicate-id","unparseable"],)"
            R"("argument":"issue","got":"bogus"})");
}

// Checks the ranking by number of links, how ties are settled, and what a limit of zero and a
// vault without notes give.
TEST_F(NoteTools, HubsAreTheMostLinkedNotes) {
  auto r = callTool(*server, "qelt_god_nodes", R"({"limit":2})");
  ASSERT_FALSE(r.err);
  // Compares the raw text up to the community key, which fixes the order of the fields while
  // leaving the community's value open.
  EXPECT_TRUE(r.text.starts_with(R"({"hubs":[{"id":"use-sqlite","title":"Use SQLite for the index",)"
                                 R"("path":"decisions/use-sqlite.md","degree":2,"community":)"))
      << r.text;
  auto hubs = r.json()["hubs"];
  ASSERT_EQ(hubs.size(), 2u);
  EXPECT_EQ(hubs[1]["id"], "caching");  // degree 1, ahead of deploy by id
  // A limit of 0 does not mean an empty list: all seven notes of the fixture come back, so
  // unlinked notes are listed too.
  EXPECT_EQ(callTool(*server, "qelt_god_nodes", R"({"limit":0})").json()["hubs"].size(), 7u);

  // A text file is not a note, so this server starts with nothing indexed.
  TempVault empty;
  empty.Write("README.txt", "no notes here");
  auto bare = readyServer(empty);
  ASSERT_TRUE(bare);
  // With no notes the value is null rather than [], and a client has to accept that.
  EXPECT_EQ(callTool(*bare, "qelt_god_nodes", "{}").text, R"({"hubs":null})");
}

TEST_F(NoteTools, ChangedSinceListsNewestFirstWithinTheLimit) {
  auto all = callTool(*server, "qelt_changed_since", R"({"since":0})");
  ASSERT_FALSE(all.err);
  EXPECT_EQ(all.json()["count"], 7);
  // The truncated key is left out altogether when nothing was cut, rather than sent as false.
  EXPECT_FALSE(all.json().contains("truncated"));
  EXPECT_TRUE(all.text.starts_with(R"({"changed":[{"id":")")) << all.text;
  // A negative stamp is accepted and finds the same seven notes as zero.
  EXPECT_EQ(callTool(*server, "qelt_changed_since", R"({"since":-20})").json()["count"], 7);

  auto cut = callTool(*server, "qelt_changed_since", R"({"since":0,"limit":2})");
  ASSERT_FALSE(cut.err);
  // Ids, paths and times are left as patterns, since the notes are written moments apart and may
  // share a stamp. The counts are fixed: 2 listed out of a total of 7.
  std::regex shape(R"re(\{"changed":\[\{"id":"[^"]+","path":"[^"]+","type":"[^"]+","mtime":\d+\},)re"
                   R"re(\{[^}]+\}\],"count":2,)re"
                   R"re("limit":2,"note":"7 notes changed since that timestamp; only the 2 most recent are listed. )re"
                   R"re(Pass a more recent `since`, or a larger `limit` \(max 500\).","total":7,"truncated":true\})re");
  EXPECT_TRUE(std::regex_match(cut.text, shape)) << cut.text;

  // The edge of the accepted future, and one second past it. The clock is read on both sides of
  // the call, so a second boundary in between is retried.
  for (int attempt = 0; attempt < 3; attempt++) {
    const int64_t before = unixNow();
    auto edge = callTool(*server, "qelt_changed_since", "{\"since\":" + std::to_string(before + 3600) + "}");
    auto past = callTool(*server, "qelt_changed_since", "{\"since\":" + std::to_string(before + 3601) + "}");
    // Had the clock moved on by one second during the calls, before + 3601 would be just 3600
    // seconds ahead and rightly accepted, so the result of such a round is not judged.
    if (unixNow() != before) continue;
    ASSERT_FALSE(edge.err);
    // The furthest accepted stamp gives an empty array with a count of zero, not an error and not
    // null.
    EXPECT_EQ(edge.text, R"({"changed":[],"count":0})");
    ASSERT_TRUE(past.err);
    EXPECT_EQ(past.err->Code, -32602);
    EXPECT_TRUE(past.err->Message.starts_with("since=" + std::to_string(before + 3601) + " is in the future"));
    break;
  }
}

// Follows one note from the call through the file on disk to the search, then repeats the call to
// see that the first note is kept.
TEST_F(NoteTools, AppendNoteCreatesAQueryableNote) {
  initialize(*server, "claude-code");
  auto r = callTool(*server, "qelt_append_note",
                    R"({"type":"decision","title":"Zeppelin mooring masts","why":"wind shear at the hangar"})");
  ASSERT_FALSE(r.err) << r.err->Message;
  // The date is the one part that changes from run to run, so it is matched by shape.
  std::regex shape(R"re(\{"id":"zeppelin-mooring-masts","path":"decisions/zeppelin-mooring-masts.md",)re"
                   R"re("todo":\["do not filled \(required for decision\)","dont not filled \(required for )re"
                   R"re(decision\)"\],"when":"\d{4}-\d{2}-\d{2}"\})re");
  EXPECT_TRUE(std::regex_match(r.text, shape)) << r.text;

  const std::string file = ReadAll(vault.root() + "/decisions/zeppelin-mooring-masts.md");
  // The name comes from the initialize call above, not from the arguments of the write.
  EXPECT_NE(file.find("\nagent: claude-code\n"), std::string::npos) << file;
  EXPECT_NE(file.find("\nsource: agent\n"), std::string::npos) << file;
  EXPECT_NE(file.find("<!-- authored by claude-code"), std::string::npos) << file;

  // The search follows with no wait between, so the write must have put the note into the index
  // before it replied.
  auto search = callTool(*server, "qelt_search", R"({"query":"zeppelin mooring masts"})");
  ASSERT_FALSE(search.err);
  ASSERT_FALSE(search.json()["cards"].empty());
  EXPECT_EQ(search.json()["cards"][0]["NoteID"], "zeppelin-mooring-masts");

  // The same call again is a second note, never a replacement.
  auto again = callTool(*server, "qelt_append_note",
                        R"({"type":"decision","title":"Zeppelin mooring masts","why":"wind shear at the hangar"})");
  ASSERT_FALSE(again.err);
  EXPECT_EQ(again.json()["id"], "zeppelin-mooring-masts-2");
  // The counter stands at two, one for each of the two accepted writes.
  EXPECT_EQ(index::Metric(server->store(), "writes").value_or(-1), 2);
}

// Covers what the write tools fill in by themselves, what they refuse, the size cap on a field,
// and a type folder that is a link.
TEST_F(NoteTools, WriteToolsFillTypeRelatedAndSource) {
  // Without related ids the best search hit for the new note is linked; an empty list counts as none.
  auto derived = callTool(
      *server, "qelt_append_note",
      R"({"type":"note","title":"SQLite writer lock tuning","why":"one writer in WAL mode","related":[]})");
  ASSERT_FALSE(derived.err) << derived.err->Message;
  EXPECT_EQ(derived.json()["path"], "notes/sqlite-writer-lock-tuning.md");
  EXPECT_TRUE(derived.json()["todo"].is_null());
  const std::string noteFile = ReadAll(vault.root() + "/notes/sqlite-writer-lock-tuning.md");
  EXPECT_NE(noteFile.find("related:\n    - use-sqlite"), std::string::npos) << noteFile;

  // This tool sets the type itself: the gotcha in the arguments is overridden, and the note lands
  // in entities as type entity. The spaces around the source are trimmed.
  auto entity = callTool(*server, "qelt_write_entity",
                         R"({"type":"gotcha","title":"Owner lock","related":["use-sqlite"],"source":" import:cli "})");
  ASSERT_FALSE(entity.err) << entity.err->Message;
  EXPECT_EQ(entity.json()["path"], "entities/owner-lock.md");
  const std::string entityFile = ReadAll(vault.root() + "/entities/owner-lock.md");
  EXPECT_NE(entityFile.find("type: entity"), std::string::npos) << entityFile;
  EXPECT_NE(entityFile.find("source: import:cli"), std::string::npos) << entityFile;

  struct Refusal {
    std::string tool, args, message;
  };
  for (const Refusal& c : std::vector<Refusal>{
           {"qelt_append_note", R"({"type":"decision","title":"   "})", "invalid note spec: title is required"},
           // The type is required: a write-back without one never lands as a note nobody chose.
           {"qelt_append_note", R"({"title":"Untyped"})",
            "type is required: one of note, decision, gotcha, post-mortem, entity, concept, map"},
           {"qelt_append_note", R"({"type":" ","title":"Untyped"})",
            "type is required: one of note, decision, gotcha, post-mortem, entity, concept, map"},
           {"qelt_write_entity", R"({})", "invalid note spec: title is required"},
           {"qelt_append_note", R"({"type":"memo","title":"A memo"})", "invalid note spec: invalid type \"memo\""},
           {"qelt_append_note", R"({"type":"gotcha","title":"Nul","why":"a\u0000b"})",
            "invalid note spec: why must not contain control characters (U+0000 at byte 1)"},
           {"qelt_append_note", R"({"type":"gotcha","title":"Esc","do":"x","dont":"\u001b[2J"})",
            "invalid note spec: dont must not contain control characters (U+001B at byte 0)"},
           {"qelt_append_note", R"({"type":"post-mortem","title":"Sev","severity":"high\u0007"})",
            "invalid note spec: severity \"high\\a\" must be one line without control characters"},
           {"qelt_write_entity", R"({"title":"Two authors","author":"Ann\n# Bob"})",
            "invalid note spec: author \"Ann\\n# Bob\" must be one line without control characters"},
       }) {
    auto r = callTool(*server, c.tool, c.args);
    ASSERT_TRUE(r.err) << c.args;
    EXPECT_EQ(r.err->Code, -32602);
    EXPECT_EQ(r.err->Message, c.message);
  }

  // Field sizes are capped before anything is written; a field of exactly the cap is written.
  const std::string cap(mcp::maxWriteBackFieldBytes, 'w');
  std::string manyTags;
  // Builds 2000 tags of forty letters and a number. Their letters make 80000 bytes and their
  // digits 10 + 180 + 2700 + 4000 = 6890, together the 86890 of the message; so a list is measured
  // by the sum of its items, without quotes and commas.
  for (int i = 0; i < 2000; ++i) manyTags += (i ? ",\"" : "\"") + std::string(40, 't') + std::to_string(i) + "\"";
  // The first case is one byte over the cap, 65536 + 1 = 65537. The second has no single long tag
  // and is refused for the list as a whole.
  for (const Refusal& c : std::vector<Refusal>{
           {"qelt_append_note", R"({"type":"gotcha","title":"Big why","why":")" + cap + "w\"}",
            "why is 65537 bytes long; a write-back field may hold at most 64 KiB (65536 bytes). Keep the note to the "
            "lesson and link to longer material instead"},
           {"qelt_write_entity", R"({"title":"Many tags","tags":[)" + manyTags + "]}",
            "tags is 86890 bytes long; a write-back field may hold at most 64 KiB (65536 bytes). Keep the note to "
            "the lesson and link to longer material instead"},
       }) {
    auto r = callTool(*server, c.tool, c.args);
    ASSERT_TRUE(r.err) << c.tool;
    EXPECT_EQ(r.err->Code, -32602);
    EXPECT_EQ(r.err->Message, c.message);
  }
  EXPECT_FALSE(std::filesystem::exists(vault.root() + "/gotchas/big-why.md"));
  auto atCap = callTool(*server, "qelt_append_note", R"({"type":"gotcha","title":"Cap why","why":")" + cap + "\"}");
  ASSERT_FALSE(atCap.err) << atCap.err->Message;

  // A linked type folder is named, not mistaken for a thousand notes holding the id.
  std::filesystem::create_directory_symlink("notes", vault.root() + "/concepts");
  // The type concept maps to the folder concepts, which is now a link to notes.
  auto linked = callTool(*server, "qelt_append_note", R"({"type":"concept","title":"Linked folder"})");
  ASSERT_TRUE(linked.err);
  EXPECT_EQ(linked.err->Code, -32602);
  EXPECT_EQ(linked.err->Message,
            "the note could not be written: the type folder \"concepts\" of this vault is a symbolic link; Qelt "
            "never follows links inside a vault, so a note written there would never be indexed: replace the link "
            "with a real folder (move the notes it holds into it)");
  // Looks at the link's target as well: a write through the link would have left the file here.
  EXPECT_FALSE(std::filesystem::exists(vault.root() + "/notes/linked-folder.md"));
}

// After a run of write-backs on an owner, each folded in on its own, the snapshot is the one a
// cold start would give: its graph is the stored one, and its ranker (made from the ranker before
// at every write-back) scores every note as a ranker built from that graph does.
TEST_F(NoteTools, WriteBacksLeaveTheSnapshotAColdStartGives) {
  initialize(*server, "claude-code");
  // The writes mix both tools, four types, links to existing notes and a repeated title, so the
  // step-by-step update goes through more than one kind of change.
  const std::vector<std::string> writes = {
      R"({"type":"gotcha","title":"Runbook restart order","do":"stop the owner first","dont":"restart twice","why":"locks"})",
      R"({"title":"Upload retries","why":"flaky upload needs backoff","related":["qa-7","runbook"],"tags":["upload"]})",
      R"({"type":"note","title":"Runbook restart order","why":"a second note with the same title"})",
      R"({"type":"decision","title":"Backoff for uploads","do":"retry three times","dont":"retry forever","why":"see upload retries"})",
  };
  for (size_t i = 0; i < writes.size(); i++) {
    // The second entry has no type, which qelt_append_note would refuse, so it goes to the tool
    // that sets one.
    auto r = callTool(*server, i == 1 ? "qelt_write_entity" : "qelt_append_note", writes[i]);
    ASSERT_FALSE(r.err) << r.err->Message;
    // The key is absent when the note reached the index, so the comparison below starts from an
    // index that took in all four writes.
    ASSERT_FALSE(r.json().contains("index_stale")) << r.text;
  }
  const mcp::Snapshot snap = server->snapshot();
  ASSERT_TRUE(snap.graph && snap.retriever);
  // Loads the graph anew from the store, which stands in for a restart without starting a second
  // server.
  auto cold = index::LoadGraph(server->store());
  ASSERT_TRUE(cold) << cold.error().Message();
  testsupport::ExpectSameGraph(**cold, *snap.graph);
  const auto want = (*cold)->NewRanker();
  const auto& got = snap.retriever->GraphRanker();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->DocCount(), want->DocCount());
  // Compares for exact equality, with no tolerance: a running average that drifted by rounding
  // over several updates would fail here.
  EXPECT_EQ(got->AvgLen(), want->AvgLen());
  for (const std::string query : {"runbook restart order", "upload retries backoff", "gotcha decision note", "owner"}) {
    SCOPED_TRACE(query);
    const auto a = got->Score(query, 0), b = want->Score(query, 0);
    ASSERT_EQ(a.size(), b.size());
    // Compares the two lists place by place, so the order of equal scores has to agree as well as
    // the scores.
    for (size_t i = 0; i < a.size(); i++) {
      EXPECT_EQ(a[i].Node->ID, b[i].Node->ID);
      EXPECT_EQ(a[i].Score, b[i].Score) << a[i].Node->ID;
    }
  }
}

// The context is cancelled before the call begins, so the tool must notice it ahead of its first
// change on disk.
TEST_F(NoteTools, CancelledWriteWritesNothing) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto r = callTool(*server, "qelt_append_note", R"({"type":"gotcha","title":"Never written"})", ctx);
  ASSERT_TRUE(r.err);
  // This is JSON-RPC's internal error code, not the -32602 for invalid parameters, because the
  // arguments themselves were in order.
  EXPECT_EQ(r.err->Code, -32603);
  EXPECT_EQ(r.err->Message, "request cancelled before the note was written");
  // Checks for the folder rather than the file: not even the type's folder may be left behind.
  EXPECT_FALSE(std::filesystem::exists(vault.root() + "/gotchas"));
}

TEST_F(NoteTools, FollowerReportsANoteItsOwnerDidNotIndex) {
  // The follower waits for its owner up to this limit, and in this test the wait is meant to run
  // out, so it is kept short.
  index::setDefaultOwnerWaitLimit(400ms);
  // The limit is set through a free function and would outlast the test. The destructor sets it to
  // 0ns on leaving the scope, also when an ASSERT returns early.
  struct Restore {
    ~Restore() { index::setDefaultOwnerWaitLimit(0ns); }
  } restore;
  // The same helper gives a follower here because the fixture's server already owns this vault's
  // index.
  auto follower = readyServer(vault);  // the first server owns the index and has no watcher
  ASSERT_TRUE(follower);
  ASSERT_FALSE(follower->OwnsIndex());

  auto r = callTool(*follower, "qelt_append_note", R"({"type":"gotcha","title":"Stale follower note"})");
  // A note that is saved but not yet indexed is a success with a warning, not an error; an error
  // could lead a client to send the note again and create a second one.
  ASSERT_FALSE(r.err) << r.err->Message;
  auto j = r.json();
  EXPECT_EQ(j["index_stale"], true);
  // The owner is alive (its lock is fresh), only it does not index: not "down".
  EXPECT_FALSE(j.contains("owner_down")) << j;
  EXPECT_EQ(j["index_error"],
            "the change was saved but the owning writer did not apply it in time; it is NOT queryable yet");
  EXPECT_TRUE(j["warning"].get<std::string>().starts_with("The note IS saved at the path above, but it is NOT "
                                                          "queryable yet: the owning writer is running"));
  // Fixes the order of the leading keys: the id comes first, with the error right behind it.
  EXPECT_TRUE(r.text.starts_with(R"({"id":"stale-follower-note","index_error":")")) << r.text;
  EXPECT_TRUE(std::filesystem::exists(vault.root() + "/gotchas/stale-follower-note.md"));
}

}  // namespace
}  // namespace qelt::agenttest
