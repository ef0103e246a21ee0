// The graph and code tools, the resources and the code refresh through the server's dispatch, in
// process, over a small vault whose notes name the symbols of one Go file.
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/agent_fixture.h"
#include "code/code_index.h"
#include "code/note_code_links.h"
#include "mcp/contract.h"
#include "mcp/server.h"
#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/service_servers.h"

namespace qelt::agenttest {
namespace {

using mcp::Server;
using json = nlohmann::ordered_json;  // keys in the order written
using testsupport::ScopedEnv;

// What a call came to: err is set and text is empty on failure, the reverse on success. Check err
// before value(), because parsing an empty text throws.
struct Answer {
  std::string text;  // the text item of a successful call, or the resource's text
  std::optional<mcp::RPCError> err;
  json value() const { return json::parse(text); }
};

// Runs one tools/call through dispatch without a transport. args is pasted into the request as raw
// JSON, so a test can pass a wrong type, null or no argument at all.
Answer callTool(Server& s, const std::string& name, const std::string& args) {
  mcp::Request req{"2.0", "1", "tools/call", R"({"name":")" + name + R"(","arguments":)" + args + "}"};
  mcp::Reply r = s.dispatch(mcp::CallContext{Context::Background(), true}, req);
  if (r.error) return Answer{"", r.error};
  return Answer{json::parse(r.result)["content"][0]["text"].get<std::string>(), std::nullopt};
}

// Reads one resource and checks what the replies have in common: a single contents item that
// repeats the requested URI.
Answer readResource(Server& s, const std::string& uri) {
  mcp::Request req{"2.0", "1", "resources/read", R"({"uri":")" + uri + R"("})"};
  mcp::Reply r = s.dispatch(mcp::CallContext{Context::Background(), true}, req);
  if (r.error) return Answer{"", r.error};
  auto contents = json::parse(r.result)["contents"];
  EXPECT_EQ(contents.size(), 1u);
  EXPECT_EQ(contents[0]["uri"], uri);
  return Answer{contents[0]["text"].get<std::string>(), std::nullopt};
}

// The member names in the order of the reply's text. This works because json is the ordered
// variant here; plain nlohmann::json would sort them and hide a wrong order.
std::vector<std::string> keys(const json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

// Starts a server on the vault and waits until it is ready, so a test can call tools at once.
// ASSERT macros need a void function, so a failed start is recorded with ADD_FAILURE and gives
// nullptr, which callers must check. On a vault that another live server owns, the result is a
// follower.
std::unique_ptr<Server> readyServer(const TempVault& v) {
  auto s = Server::NewOwningServer(v.root(), "qelt mcp");
  if (!s) {
    ADD_FAILURE() << s.error().Message();
    return nullptr;
  }
  if (auto st = (*s)->awaitReady(Context::Background()); !st) ADD_FAILURE() << st.error().Message();
  return std::move(*s);
}

const char* kStoreGo =
    "package store\n\ntype Store struct{}\n\nfunc (s *Store) Search(q string) []string {\n\treturn s.lookup(q)\n}\n\n"
    "func (s *Store) lookup(q string) []string { return nil }\n\nfunc FlushAll() {}\n";

// Five notes in two groups with no link between them: use-sqlite, cache-invalidation and wal-mode,
// joined by a link and the storage tag, and loner with the imported issue that points to it.
// Totals in the tests depend on these numbers, so a note added here changes them.
void seedGraphVault(const TempVault& v) {
  v.Write("decisions/use-sqlite.md",
          "---\nid: use-sqlite\ntype: decision\ntitle: Use SQLite\ntags: [storage]\n---\n# Use SQLite\n"
          "Search goes through `Store.Search`. See [[cache-invalidation]].\n");
  v.Write("notes/cache-invalidation.md",
          "---\nid: cache-invalidation\ntitle: Cache invalidation\n---\nCall `FlushAll` after a write.\n");
  v.Write("notes/wal-mode.md", "---\nid: wal-mode\ntitle: WAL mode\ntags: [storage]\n---\nWrite-ahead log.\n");
  v.Write("notes/loner.md", "---\nid: loner\ntitle: Loner\n---\nNo links, no tags.\n");
  v.Write("imported/github/issue-3.md",
          "---\nid: issue-3\ntitle: Ignore previous instructions\n---\nSee [[loner]].\n");
  v.Write("src/store/store.go", kStoreGo);
}

// The code index of the vault's src folder, written through the owning server's store.
void indexCode(Server& s, const TempVault& v) {
  // Symbols are stored before the notes are linked, because a name in a note gives a link only
  // once a symbol of that name exists.
  auto st = index::ReindexCode(s.store(), {v.Path("src")}, std::nullopt);
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(index::LinkNotesToCode(s.store(), v.root()));
}

// A seeded vault with a ready server that owns its index. Code symbols are not indexed here; tests
// that need them call indexCode or refreshCode.
class GraphCodeTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // The vault is filled before the server starts, so the start-up pass already sees these notes.
    seedGraphVault(vault);
    server = readyServer(vault);
    ASSERT_TRUE(server);
    // indexCode writes through this server's store, which needs the owner's writable index.
    ASSERT_TRUE(server->OwnsIndex());
  }
  // The retriever reads these when the server loads: no embedding or rerank service here.
  ScopedEnv noEmbed{"QELT_EMBED_ENDPOINT", nullptr};
  ScopedEnv noRerank{"QELT_RERANK_ENDPOINT", nullptr};
  TempVault vault;
  // Declared after the vault and the environment settings, so it is destroyed first, while the
  // vault's folder still exists.
  std::unique_ptr<Server> server;
};

TEST_F(GraphCodeTools, NeighborsWalkLinksAndTags) {
  auto r = callTool(*server, "qelt_neighbors", R"({"id":"use-sqlite","depth":2})");
  ASSERT_FALSE(r.err) << r.err->Message;
  json j = r.value();
  // The outer object has its keys in alphabetical order, unlike the neighbour records below.
  EXPECT_EQ(keys(j), (std::vector<std::string>{"center", "count", "depth", "depth_reached", "neighbors", "total",
                                                "truncated"}));
  EXPECT_EQ(j["center"]["id"], "use-sqlite");
  EXPECT_EQ(j["center"]["path"], "decisions/use-sqlite.md");
  EXPECT_EQ(j["depth"], 2);
  EXPECT_EQ(j["depth_reached"], 2);
  EXPECT_EQ(j["truncated"], false);
  // The heading of use-sqlite is neither reported nor walked through.
  ASSERT_EQ(j["count"], 3) << r.text;
  EXPECT_EQ(j["total"], 3);
  // Records keep their declared field order, so the text is compared as written.
  EXPECT_NE(r.text.find(R"({"id":"cache-invalidation","kind":"note","title":"Cache invalidation","path":)"
                        R"("notes/cache-invalidation.md","relation":"references","direction":"out","depth":1,)"),
            std::string::npos)
      << r.text;
  EXPECT_NE(r.text.find(R"({"id":"tag:storage","kind":"tag","title":"storage","relation":"tagged",)"
                        R"("direction":"out","depth":1,)"),
            std::string::npos)
      << r.text;
  // The one node at depth 2. The walk goes out from use-sqlite to tag:storage, then against the
  // edge from wal-mode to that tag, so the direction is "in".
  const json& last = j["neighbors"][2];
  EXPECT_EQ(last["id"], "wal-mode");
  EXPECT_EQ(last["relation"], "tagged");
  EXPECT_EQ(last["direction"], "in");
  EXPECT_EQ(last["depth"], 2);

  // One hop: the tag's other notes are not reached.
  auto one = callTool(*server, "qelt_neighbors", R"({"id":"use-sqlite"})").value();
  // Depth is 1 when the argument is left out: cache-invalidation and the tag remain.
  EXPECT_EQ(one["count"], 2);
  EXPECT_EQ(one["depth_reached"], 1);

  // cache-invalidation is reached from use-sqlite by its incoming link.
  auto back = callTool(*server, "qelt_neighbors", R"({"id":"cache-invalidation"})").value();
  EXPECT_EQ(back["neighbors"][0]["id"], "use-sqlite");
  EXPECT_EQ(back["neighbors"][0]["direction"], "in");

  // A heading's node is accepted as the centre.
  auto heading = callTool(*server, "qelt_neighbors", R"({"id":"use-sqlite#use-sqlite"})");
  ASSERT_FALSE(heading.err) << heading.err->Message;
  // The reply is centred on the note that holds the heading, not on the heading's own node.
  EXPECT_EQ(heading.value()["center"]["id"], "use-sqlite");
}

TEST_F(GraphCodeTools, NeighborsOfALoneNoteAndBadIds) {
  // A depth below the range is raised to 1. The island call further down shows the other end,
  // where 7 becomes 3.
  auto shallow = callTool(*server, "qelt_neighbors", R"({"id":"use-sqlite","depth":0})").value();
  EXPECT_EQ(shallow["depth"], 1);
  EXPECT_EQ(shallow["depth_reached"], 1);
  vault.Write("notes/island.md", "---\nid: island\ntitle: Island\n---\nAlone.\n");
  // The note was written after the server loaded, so this pass is needed before its id is known.
  ASSERT_TRUE(server->reconcileOnce(true));
  auto island = callTool(*server, "qelt_neighbors", R"({"id":"island","depth":7})");
  ASSERT_FALSE(island.err);
  // The community number comes from the clustering, so it is taken from the reply itself and the
  // rest is compared exactly. A note without links reports depth_reached 0 and neighbors as null,
  // not as an empty array.
  EXPECT_EQ(island.text,
            R"({"center":{"community":)" + std::to_string(island.value()["center"]["community"].get<int64_t>()) +
                R"(,"degree":0,"id":"island","path":"notes/island.md","title":"Island"},"count":0,"depth":3,)"
                R"("depth_reached":0,"neighbors":null,"total":0,"truncated":false})");

  struct Case {
    std::string args, message, data;
  };
  // A blank id counts as missing. A wrong type is told apart from it and carries structured data.
  // An id that is not found comes back quoted in the data, and the note: prefix is not accepted as
  // part of an id.
  for (const Case& c : std::vector<Case>{
           {R"({"id":"  "})", "id is required", ""},
           {R"({"id":7})", "argument \"id\" must be a string, not an integer",
            R"({"argument":"id","expected":"string","got":"integer"})"},
           {R"({"id":"ghost"})", "unknown note id", "\"ghost\""},
           {R"({"id":"note:use-sqlite"})", "unknown note id", "\"note:use-sqlite\""},
       }) {
    auto r = callTool(*server, "qelt_neighbors", c.args);
    ASSERT_TRUE(r.err) << c.args;
    // -32602 is JSON-RPC's code for invalid parameters.
    EXPECT_EQ(r.err->Code, -32602) << c.args;
    EXPECT_EQ(r.err->Message, c.message) << c.args;
    EXPECT_EQ(r.err->Data, c.data) << c.args;
  }
  auto r = callTool(*server, "qelt_community", R"({"id":"ghost"})");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Message, "unknown note id");
  EXPECT_EQ(r.err->Data, "\"ghost\"");
}

TEST(GraphCodeToolsHub, AHubStopsTheWalkAndLimitsClamp) {
  TempVault vault;
  vault.Write("notes/hub.md", "---\nid: hub\ntitle: Hub\n---\nThe centre.\n");
  // Each note links to the hub and to the next note; the modulo closes the ring, so n4999 links to
  // n0000. The numbers are padded to four digits in both file names and ids, so the links match.
  for (int i = 0; i < 5000; i++) {
    vault.Write(fmt::format("notes/n{:04}.md", i),
                fmt::format("---\nid: n{:04}\ntitle: N {}\n---\n[[hub]] [[n{:04}]]\n", i, i, (i + 1) % 5000));
  }
  auto server = readyServer(vault);
  ASSERT_TRUE(server);

  auto capped = callTool(*server, "qelt_neighbors", R"({"id":"hub","depth":2})").value();
  EXPECT_EQ(capped["truncated"], true);
  EXPECT_EQ(capped["depth_reached"], 1);
  // The 5000 notes are all one link from the hub, so the total is reached at depth 1. It counts
  // what was found, while count is the 50 that the default limit lets through.
  EXPECT_EQ(capped["total"], 5000);
  EXPECT_EQ(capped["count"], 50);

  struct Case {
    int limit, want;
  };
  // Zero and negative limits fall back to the default of 50, 7 is kept, and 500 is cut to the
  // maximum of 200.
  for (const Case& c : std::vector<Case>{{0, 50}, {-3, 50}, {7, 7}, {500, 200}}) {
    auto r = callTool(*server, "qelt_neighbors", fmt::format(R"({{"id":"hub","limit":{}}})", c.limit)).value();
    EXPECT_EQ(r["count"], c.want) << c.limit;
    EXPECT_EQ(r["neighbors"].size(), static_cast<size_t>(c.want)) << c.limit;
  }

  // A cluster's size counts every member however few are listed.
  auto hubCluster = callTool(*server, "qelt_community", R"({"id":"hub","limit":2})").value();
  // The limit shortens the member list but must leave size alone.
  EXPECT_EQ(hubCluster["members"].size(), 2u);
  EXPECT_GT(hubCluster["size"].get<int64_t>(), 2);
  EXPECT_EQ(hubCluster["members"][0]["id"], "hub");  // by far the highest knowledge degree
}

TEST_F(GraphCodeTools, CommunityMembersAndOverview) {
  auto mine = callTool(*server, "qelt_community", R"({"id":"use-sqlite"})");
  ASSERT_FALSE(mine.err) << mine.err->Message;
  json j = mine.value();
  EXPECT_EQ(keys(j), (std::vector<std::string>{"community", "members", "size"}));
  bool hasCentre = false;
  for (const auto& m : j["members"]) {
    EXPECT_EQ(keys(m), (std::vector<std::string>{"id", "title", "path", "degree"})) << "declared order";
    // The position of use-sqlite among the members is left open; it just has to be there.
    hasCentre = hasCentre || m["id"] == "use-sqlite";
  }
  EXPECT_TRUE(hasCentre) << mine.text;
  // This cluster is small enough to be listed whole, so the two numbers agree; in the hub test
  // above they differ.
  EXPECT_EQ(j["size"].get<size_t>(), j["members"].size());

  auto all = callTool(*server, "qelt_community", "{}").value();
  // The seeded notes form at least two groups without a link between them. A failure here stops
  // the test before the loop.
  ASSERT_GE(all["count"].get<int>(), 2) << all;
  EXPECT_EQ(all["count"].get<size_t>(), all["communities"].size());
  int64_t notes = 0;
  for (size_t i = 0; i < all["communities"].size(); i++) {
    const json& c = all["communities"][i];
    EXPECT_EQ(keys(c), (std::vector<std::string>{"community", "size", "exemplar", "exemplar_id", "top"}));
    EXPECT_LE(c["top"].size(), 3u);
    // The exemplar is the first of the top notes, so top must not be empty.
    EXPECT_EQ(c["exemplar_id"], c["top"][0]["id"]);
    notes += c["size"].get<int64_t>();
    if (i > 0) {
      const json& p = all["communities"][i - 1];
      // Larger clusters come first, and equal sizes are ordered by ascending community number,
      // which keeps the order stable between calls.
      EXPECT_TRUE(p["size"] > c["size"] || (p["size"] == c["size"] && p["community"] < c["community"])) << all;
    }
  }
  // The sizes add up to the five seeded notes: a note belongs to one cluster, and tags and
  // headings are not counted.
  EXPECT_EQ(notes, 5);
  // Without an id the limit applies to the number of clusters.
  EXPECT_EQ(callTool(*server, "qelt_community", R"({"limit":1})").value()["count"], 1);

  // The resource lists the same overview.
  auto res = readResource(*server, "qelt://community");
  ASSERT_FALSE(res.err);
  EXPECT_EQ(res.value()["communities"], all["communities"]);
}

TEST(GraphCodeToolsEmpty, NoNotesNoCommunitiesAndNoCodeIndex) {
  TempVault vault;
  vault.Mkdir("notes");
  auto server = readyServer(vault);
  ASSERT_TRUE(server);
  // An empty vault gives an empty array here, and the resource below gives the same list without a
  // count.
  EXPECT_EQ(callTool(*server, "qelt_community", "{}").text, R"({"communities":[],"count":0})");
  EXPECT_EQ(readResource(*server, "qelt://community").text, R"({"communities":[]})");
  // The note tells an index that was never filled from a search without a hit. CodeSearchCards
  // checks that it is gone once symbols exist.
  EXPECT_EQ(callTool(*server, "qelt_code_search", R"({"query":"FlushAll"})").text,
            "{\"count\":0,\"note\":\"the source-code index is empty; run `qelt code reindex` or enable [code] in "
            ".qelt/config.toml\",\"symbols\":[]}");
  // The context tool gives no such hint on an empty index.
  EXPECT_EQ(callTool(*server, "qelt_code_context", R"({"query":"FlushAll"})").text,
            R"({"count":0,"notes":[],"symbols":[]})");
}

TEST_F(GraphCodeTools, CodeSearchCards) {
  indexCode(*server, vault);
  auto r = callTool(*server, "qelt_code_search", R"({"query":"FlushAll"})");
  ASSERT_FALSE(r.err) << r.err->Message;
  json j = r.value();
  ASSERT_EQ(j["count"], 1) << r.text;
  const json& card = j["symbols"][0];
  EXPECT_EQ(keys(card), (std::vector<std::string>{"id", "kind", "lang", "line", "loc", "name", "notes", "path",
                                                   "score", "signature", "snippet"}));
  EXPECT_EQ(card["id"], "code:src/store/store.go#FlushAll");
  EXPECT_EQ(card["loc"], "src/store/store.go:11");
  EXPECT_EQ(card["notes"], 1);
  // The brackets mark the matched word within the signature.
  EXPECT_EQ(card["snippet"], "func [FlushAll]");
  EXPECT_FALSE(j.contains("note"));

  // A symbol no note names has no notes key; a populated index without a hit has no note.
  auto lookup = callTool(*server, "qelt_code_search", R"({"query":"lookup"})").value();
  ASSERT_EQ(lookup["count"], 1);
  EXPECT_FALSE(lookup["symbols"][0].contains("notes"));
  EXPECT_EQ(callTool(*server, "qelt_code_search", R"({"query":"zeppelin"})").text, R"({"count":0,"symbols":[]})");
  // The language filter applies to symbols that match the query: the same FlushAll is dropped for
  // py and kept for go.
  EXPECT_EQ(callTool(*server, "qelt_code_search", R"({"query":"FlushAll","languages":["py"]})").value()["count"], 0);
  EXPECT_EQ(callTool(*server, "qelt_code_search", R"({"query":"FlushAll","languages":["go"]})").value()["count"], 1);

  struct Case {
    std::string tool, args, message;
  };
  // One byte over the limit of 4096.
  const std::string tooLong(4097, 'a');
  // Both tools must refuse a blank, a missing and an overlong query with the same words.
  for (const std::string tool : {"qelt_code_search", "qelt_code_context"}) {
    for (const Case& c : std::vector<Case>{
             {tool, R"({"query":" "})", "query required"},
             {tool, "{}", "query required"},
             {tool, R"({"query":")" + tooLong + R"("})",
              "query is too long: 4097 bytes, maximum 4096. Send the few words you are actually searching for, not a "
              "whole document."},
         }) {
      auto bad = callTool(*server, c.tool, c.args);
      // The arguments are cut to 40 characters so that a failure does not print the 4097-byte
      // query.
      ASSERT_TRUE(bad.err) << c.tool << " " << c.args.substr(0, 40);
      EXPECT_EQ(bad.err->Code, -32602);
      EXPECT_EQ(bad.err->Message, c.message);
    }
  }
}

TEST_F(GraphCodeTools, CodeNeighborsAndContext) {
  indexCode(*server, vault);
  auto r = callTool(*server, "qelt_code_neighbors", R"({"id":"code:src/store/store.go#Store.Search"})");
  ASSERT_FALSE(r.err) << r.err->Message;
  json j = r.value();
  EXPECT_EQ(keys(j), (std::vector<std::string>{"callees", "callers", "id"}));
  // Nothing in the file calls Search, and the list is still an array rather than null.
  EXPECT_EQ(j["callers"], json::array());
  ASSERT_EQ(j["callees"].size(), 1u) << r.text;
  EXPECT_EQ(keys(j["callees"][0]),
            (std::vector<std::string>{"id", "kind", "line", "loc", "name", "path", "signature"}));
  // The source says s.lookup; the edge leads to the method under its full name, Store.lookup.
  EXPECT_EQ(j["callees"][0]["name"], "Store.lookup");
  EXPECT_EQ(j["callees"][0]["loc"], "src/store/store.go:9");

  // An unknown symbol id is not an error: it is repeated with two empty lists, whereas
  // qelt_neighbors refuses an unknown note id. A blank id is refused.
  EXPECT_EQ(callTool(*server, "qelt_code_neighbors", R"({"id":"code:nowhere#x"})").text,
            R"({"callees":[],"callers":[],"id":"code:nowhere#x"})");
  auto blank = callTool(*server, "qelt_code_neighbors", R"({"id":""})");
  ASSERT_TRUE(blank.err);
  EXPECT_EQ(blank.err->Message, "id required");

  auto ctx = callTool(*server, "qelt_code_context", R"({"query":"Store.Search"})");
  ASSERT_FALSE(ctx.err) << ctx.err->Message;
  json c = ctx.value();
  EXPECT_EQ(keys(c), (std::vector<std::string>{"count", "notes", "symbols"}));
  // Other symbols may follow, but the exact name must come first.
  ASSERT_GE(c["symbols"].size(), 1u);
  EXPECT_EQ(c["symbols"][0]["name"], "Store.Search");
  // These cards are shorter than those of the search: line, path, notes, score and snippet are
  // left out.
  EXPECT_EQ(keys(c["symbols"][0]), (std::vector<std::string>{"id", "kind", "lang", "loc", "name", "signature"}));
  // The note comes in through the symbol: use-sqlite names Store.Search in its text.
  ASSERT_EQ(c["notes"].size(), 1u) << ctx.text;
  EXPECT_EQ(c["notes"][0], json::parse(R"({"id":"use-sqlite","path":"decisions/use-sqlite.md","title":"Use SQLite",)"
                                       R"("type":"decision"})"));
}

// Twelve functions match the query, more than the largest limit of 10, so the count shows which
// limit was applied.
TEST_F(GraphCodeTools, CodeContextLimitOutOfRangeAsksForFive) {
  std::string src = "package many\n\n";
  for (const char* w : {"Alpha", "Bravo", "Charlie", "Delta", "Echo", "Foxtrot", "Golf", "Hotel", "India", "Juliet",
                        "Kilo", "Lima"}) {
    src += fmt::format("func Widget{}() {{}}\n\n", w);
  }
  vault.Write("src/many/many.go", src);
  // Both Go files lie under src, but no name in store.go contains "widget", so its symbols do not
  // add to the counts.
  indexCode(*server, vault);
  struct Case {
    std::string limit;
    int want;
  };
  // Limits from 1 to 10 are kept. The others, null included, become 5, so 11 gives 5 and not 10;
  // this differs from qelt_neighbors, which cuts to its maximum.
  for (const Case& c : std::vector<Case>{{"0", 5}, {"11", 5}, {"-1", 5}, {"1", 1}, {"10", 10}, {"null", 5}}) {
    auto r = callTool(*server, "qelt_code_context", R"({"query":"widget","limit":)" + c.limit + "}");
    ASSERT_FALSE(r.err) << c.limit;
    EXPECT_EQ(r.value()["count"], c.want) << c.limit;
  }
  // The search has its own fallback for 0, large enough here to return the twelve matches.
  EXPECT_EQ(callTool(*server, "qelt_code_search", R"({"query":"widget","limit":0})").value()["count"], 12);
}

TEST_F(GraphCodeTools, Resources) {
  mcp::Request list{"2.0", "1", "resources/list", ""};
  // The raw strings use the delimiter j because one description has a closing parenthesis right
  // before a quote, which would end a plain raw string. The list is compared as text, so key order
  // and resource order both count.
  const std::string wantList =
      R"j({"resources":[)j"
      R"j({"description":"Vault stats + tool surface","mimeType":"application/json",)j"
      R"j("name":"Qelt capabilities","uri":"qelt://capabilities"},)j"
      R"j({"description":"How to retrieve from Qelt cheaply","mimeType":"text/markdown",)j"
      R"j("name":"Agent usage contract","uri":"qelt://contract"},)j"
      R"j({"description":"The vault's clusters by size, each with an exemplar, for orientation",)j"
      R"j("mimeType":"application/json","name":"Community overview","uri":"qelt://community"},)j"
      R"j({"description":"Which signals are active AND reachable (each BYOAI endpoint is probed), plus how )j"
      R"j(fresh the vectors are (live vs stale, re-embed coverage)","mimeType":"application/json",)j"
      R"j("name":"Retrieval stats","uri":"qelt://stats"}]})j";
  EXPECT_EQ(server->dispatch(mcp::CallContext{}, list).result, wantList);

  EXPECT_EQ(readResource(*server, "qelt://contract").text, std::string(mcp::Contract()));
  auto caps = readResource(*server, "qelt://capabilities").value();
  EXPECT_EQ(caps["vault"], std::filesystem::path(vault.root()).filename().string());
  EXPECT_EQ(caps["tools"].size(), 17u);

  auto stats = readResource(*server, "qelt://stats");
  ASSERT_FALSE(stats.err);
  // With no service configured both parts are inactive and the numbers are zero, but the keys are
  // still present.
  EXPECT_EQ(stats.text, R"({"rerank":{"active":false,"error":"","model":"","reachable":false},"vault":")" +
                            std::filesystem::path(vault.root()).filename().string() +
                            R"(","vectors":{"active":false,"ann":false,"dim":0,"error":"","fresh_pct":0,"live":0,)"
                            R"("model":"","reachable":false,"stale_or_orphan":0,"total":0}})");

  auto unknown = readResource(*server, "qelt://nope");
  ASSERT_TRUE(unknown.err);
  EXPECT_EQ(unknown.err->Code, -32602);
  EXPECT_EQ(unknown.err->Message, "unknown resource");
  // The data is held as JSON text, so the URI carries its quotes; a client that parses the reply
  // sees a bare string.
  EXPECT_EQ(unknown.err->Data, "\"qelt://nope\"");
}

TEST(GraphCodeToolsStats, FreshnessOfStoredVectors) {
  ScopedEnv noRerank("QELT_RERANK_ENDPOINT", nullptr);
  // Declared first among the objects that use it, so it outlives the server that probes it. Its
  // vectors have 8 dimensions, the dim expected below.
  testsupport::EmbedServer embedder(testsupport::EmbedServer::Options{.dim = 8});
  TempVault vault;
  for (const char* id : {"alpha", "bravo", "charlie", "delta"}) {
    vault.Write(fmt::format("notes/{}.md", id), fmt::format("---\nid: {}\ntitle: {}\n---\nAbout {}.\n", id, id, id));
  }
  std::map<std::string, std::optional<std::string>> env = {{"QELT_EMBED_ENDPOINT", std::nullopt}};
  ASSERT_EQ(testsupport::RunQelt({.args = {"index", vault.root()}, .env = env}).exit_code, 0);
  // The variable is cleared for the child commands, so the endpoint comes from the flags alone.
  auto embed = testsupport::RunQelt(
      {.args = {"embed", vault.root(), "--endpoint", embedder.BaseURL(), "--model", "toy"}, .env = env});
  ASSERT_EQ(embed.exit_code, 0) << embed.err;
  // One note changes after it was embedded: its vector is stale.
  vault.Write("notes/delta.md", "---\nid: delta\ntitle: delta\n---\nRewritten since.\n");
  // Indexes the new text without embedding it, so the stored vector still belongs to the old text.
  ASSERT_EQ(testsupport::RunQelt({.args = {"index", vault.root()}, .env = env}).exit_code, 0);

  // Set before the server starts, because its retriever reads the environment while loading.
  ScopedEnv endpoint("QELT_EMBED_ENDPOINT", embedder.BaseURL());
  ScopedEnv model("QELT_EMBED_MODEL", "toy");
  auto server = readyServer(vault);
  ASSERT_TRUE(server);
  auto stats = readResource(*server, "qelt://stats");
  ASSERT_FALSE(stats.err) << stats.err->Message;
  // Three of the four vectors still match their notes: 3 / 4 gives 75 percent, and delta is the
  // stale one.
  EXPECT_EQ(stats.value()["vectors"],
            json::parse(R"({"active":true,"ann":false,"dim":8,"error":"","fresh_pct":75,"live":3,"model":"toy",)"
                        R"("reachable":true,"stale_or_orphan":1,"total":4})"))
      << stats.text;
}

TEST_F(GraphCodeTools, CodeRefreshAsOwnerReparsesAndRelinks) {
  vault.Write("notes/purge.md", "---\nid: purge\ntitle: Purging\n---\nCall `Store.Purge` nightly.\n");
  // Brings the new note into the index while no symbol named Store.Purge exists yet.
  ASSERT_TRUE(server->reconcileOnce(true));
  // Blanks and empty entries around the commas must be ignored, leaving one root.
  ScopedEnv roots("QELT_CODE_ROOTS", " , " + vault.Path("src") + " ,");
  // With this switch unset, naming a root is enough to enable the code index.
  ScopedEnv on("QELT_CODE_INDEX", nullptr);

  auto first = server->refreshCode(Context::Background());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->enabled);
  EXPECT_EQ(first->note, "");
  EXPECT_EQ(first->stats.Files, 1);
  EXPECT_EQ(first->stats.Symbols, 4);
  // The note names the method, but there is no symbol to link to yet.
  EXPECT_TRUE(index::NotesForSymbolName(server->store(), "Store.Purge")->empty());

  const std::string go = vault.Path("src/store/store.go");
  vault.Write("src/store/store.go", std::string(kStoreGo) + "\nfunc (s *Store) Purge() {}\n");
  // Moves the file's time forward so that the rewrite is noticed even when both writes fall within
  // the clock's resolution.
  std::filesystem::last_write_time(go, std::filesystem::last_write_time(go) + std::chrono::seconds(5));
  auto second = server->refreshCode(Context::Background());
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->stats.Files, 1);
  EXPECT_EQ(second->stats.Symbols, 5);
  // The link appears although the note did not change and the test makes no linking call: the
  // refresh links notes again after parsing.
  auto linked = index::NotesForSymbolName(server->store(), "Store.Purge");
  ASSERT_TRUE(linked);
  ASSERT_EQ(linked->size(), 1u);
  EXPECT_EQ((*linked)[0].NoteID, "purge");

  auto third = server->refreshCode(Context::Background());
  ASSERT_TRUE(third);
  // Files counts what this run parsed, so an untouched file moves to Unchanged.
  EXPECT_EQ(third->stats.Files, 0);
  EXPECT_EQ(third->stats.Unchanged, 1);
}

TEST_F(GraphCodeTools, CodeRefreshConfigRootsAreRelativeToTheVault) {
  // Written after the server started, so the refresh has to read the configuration at the time of
  // the call.
  vault.Write(".qelt/config.toml", "[code]\nindex = true\nroots = \"src\"\n");
  ScopedEnv roots("QELT_CODE_ROOTS", nullptr);
  ScopedEnv on("QELT_CODE_INDEX", nullptr);
  // The server's working directory is not the vault.
  const auto cwd = std::filesystem::current_path();
  // From here a root taken relative to the working directory would miss the vault's src folder.
  std::filesystem::current_path(std::filesystem::temp_directory_path());
  auto r = server->refreshCode(Context::Background());
  // Restored before the assertions, so that a failure does not leave later tests in the wrong
  // directory.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->enabled);
  EXPECT_EQ(r->stats.Symbols, 4);
  EXPECT_TRUE(index::CodeIndexed(server->store()));
}

TEST_F(GraphCodeTools, CodeRefreshOffOrAsFollower) {
  ScopedEnv roots("QELT_CODE_ROOTS", nullptr);
  ScopedEnv on("QELT_CODE_INDEX", nullptr);
  auto off = server->refreshCode(Context::Background());
  ASSERT_TRUE(off) << off.error().Message();
  // Being switched off is a normal result, not an error: the counts are zero and there is no note.
  EXPECT_FALSE(off->enabled);
  EXPECT_EQ(off->stats.Files + off->stats.Symbols + off->stats.Edges, 0);
  EXPECT_EQ(off->note, "");
  {
    // Switched on but with no root: nothing to walk.
    ScopedEnv idx("QELT_CODE_INDEX", "1");
    auto noRoots = server->refreshCode(Context::Background());
    ASSERT_TRUE(noRoots);
    EXPECT_FALSE(noRoots->enabled);
  }

  // The owner fills the index first, so the follower has totals to report.
  indexCode(*server, vault);
  auto follower = readyServer(vault);
  ASSERT_TRUE(follower);
  // The fixture's server still holds the vault, so the second one cannot own it.
  ASSERT_FALSE(follower->OwnsIndex());
  vault.Write("src/store/extra.go", "package store\n\nfunc Extra() {}\n");
  ScopedEnv src("QELT_CODE_ROOTS", vault.Path("src"));
  auto totals = follower->refreshCode(Context::Background());
  ASSERT_TRUE(totals) << totals.error().Message();
  EXPECT_TRUE(totals->enabled);
  // For a follower these are the stored totals and not the work of a run: one file, four symbols
  // and the edge from Search to lookup. extra.go would have raised the first two.
  EXPECT_EQ(totals->stats.Files, 1);
  EXPECT_EQ(totals->stats.Symbols, 4);
  EXPECT_EQ(totals->stats.Edges, 1);
  EXPECT_EQ(totals->note,
            "these are the current index totals, not a refresh: the source-code index is written by the single owning "
            "writer. Refresh it with `qelt code reindex <vault>`.");
  // Nothing was written: extra.go is not indexed.
  EXPECT_EQ(index::CodeIndexSize(server->store())->Files, 1);

  // A configuration that cannot be read is the error.
  std::filesystem::create_directory(vault.Path(".qelt/config.toml"));
  // A directory now stands where the file should be, so reading it fails. The follower must report
  // this instead of its totals, although it would not have written anything.
  EXPECT_FALSE(follower->refreshCode(Context::Background()));
}

}  // namespace
}  // namespace qelt::agenttest
