// `qelt mcp` over standard input/output, driven with raw JSON-RPC lines.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <random>
#include <sstream>

#include "agent/agent_fixture.h"
#include "mcp/catalogue.h"
#include "mcp/contract.h"
#include "mcp/search_card.h"
#include "mcp/server.h"
#include "support/child_process.h"
#include "tokenize/tokenize.h"

namespace qelt::agenttest {
namespace {

using testsupport::RunQelt;
using testsupport::SplitLines;

// The last line gets its line break too: {"a", "b"} becomes "a\nb\n", and an empty list becomes an
// empty string.
std::string joinLines(const std::vector<std::string>& ls) {
  std::string s;
  for (const auto& l : ls) s += l + "\n";
  return s;
}

// Google Test builds a new fixture for each test, so a vault is shared by the servers of one test
// but not between tests. Tests that talk to a server while it runs use ChildProcess instead of
// serve().
class MCPStdio : public ::testing::Test {
 protected:
  void SetUp() override { Seed(vault); }

  // Runs one server over the given input lines; every stdout line must be a JSON-RPC message.
  std::vector<nlohmann::json> serve(const std::vector<std::string>& input, int wantExit = 0) {
    // The whole input is handed over at once and the call returns when the process has ended, so
    // the replies are read from complete output.
    auto r = RunQelt({.args = {"mcp", "--vault", vault.root()}, .stdin_data = joinLines(input)});
    EXPECT_EQ(r.exit_code, wantExit) << r.err;
    // Both streams are kept for failure messages and for checks on exact bytes. The next call to
    // serve() overwrites them.
    stderrText = r.err;
    rawOut = r.out;
    std::vector<nlohmann::json> replies;
    for (const auto& l : SplitLines(r.out)) {
      auto j = nlohmann::json::parse(l, nullptr, false);
      EXPECT_FALSE(j.is_discarded()) << "not JSON on stdout: " << l;
      // A line that is not JSON is reported but left out of the replies, which would shift the
      // indexes after it. Callers therefore assert the number of replies before they index.
      if (!j.is_discarded()) {
        EXPECT_EQ(j.value("jsonrpc", ""), "2.0") << l;
        replies.push_back(j);
      }
    }
    return replies;
  }

  TempVault vault;
  std::string stderrText;
  std::string rawOut;
};

TEST_F(MCPStdio, ProtocolMethodsAnswerInOrder) {
  auto replies = serve({
      Call("1", "initialize", R"({"protocolVersion":"2025-06-18","clientInfo":{"name":"test-agent"}})"),
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      R"({"jsonrpc":"2.0","id":null,"method":"tools/call","params":{"name":"qelt_search","arguments":{"query":"x"}}})",
      Call("1.50", "ping"),
      Call("\"s-1\"", "no/such/method"),
      Call("2", "tools/list"),
      Call("3", "resources/list"),
      Call("4", "resources/read", R"({"uri":"qelt://contract"})"),
      Call("5", "resources/read", R"({"uri":"qelt://nope"})"),
      Call("6", "initialize"),
  });
  // Ten lines go in and eight replies come out: the notification and the call with a null id get
  // none. From there on replies[1] belongs to ping 1.50, replies[2] to "s-1", and replies[7] to
  // the last initialize.
  ASSERT_EQ(replies.size(), 8u) << rawOut;

  const auto& init = replies[0];
  EXPECT_EQ(init["id"], 1);
  // The client asked for 2025-06-18; the server answers with the version it speaks instead of
  // repeating the request.
  EXPECT_EQ(init["result"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ(init["result"]["serverInfo"], nlohmann::json::parse(R"({"name":"qelt","version":"0.1.0"})"));
  EXPECT_EQ(init["result"]["capabilities"],
            nlohmann::json::parse(R"({"resources":{"listChanged":false,"subscribe":false},"tools":{"listChanged":false}})"));
  EXPECT_EQ(init["result"]["instructions"], std::string(mcp::Contract()));

  // The id's bytes come back as sent.
  EXPECT_NE(rawOut.find(R"({"jsonrpc":"2.0","id":1.50,"result":{}})"), std::string::npos) << rawOut;
  // A string id stays a string in the reply.
  EXPECT_EQ(replies[2]["id"], "s-1");
  EXPECT_EQ(replies[2]["error"], nlohmann::json::parse(R"({"code":-32601,"message":"method not found","data":"no/such/method"})"));
  EXPECT_EQ(replies[3]["result"]["tools"].size(), 17u);
  EXPECT_EQ(replies[4]["result"]["resources"].size(), 4u);
  EXPECT_EQ(replies[5]["result"]["contents"][0]["text"], std::string(mcp::Contract()));
  EXPECT_EQ(replies[6]["error"]["code"], -32602);
  // The refused URI comes back as data, so the client can tell which resource was not found.
  EXPECT_EQ(replies[6]["error"]["data"], "qelt://nope");
  EXPECT_EQ(replies[7]["result"]["protocolVersion"], "2024-11-05");  // no params: the full answer
}

TEST_F(MCPStdio, ToolsCallRoutingAndSearchRefusals) {
  const std::string long4097(4097, 'a');
  // "sqlite " is 7 bytes, and 7 + 4089 = 4096, the longest query accepted. The string above is one
  // byte longer and must be refused, so the two pin the limit from both sides.
  const std::string q4096 = "sqlite " + std::string(4089, 'b');
  auto replies = serve({
      SearchCall("1", R"({"query":"   "})"),
      SearchCall("2", R"({"query":")" + long4097 + R"("})"),
      SearchCall("3", R"({"query":")" + q4096 + R"("})"),
      Call("4", "tools/call", R"({"name":"QELT_SEARCH"})"),
      Call("5", "tools/call", R"({})"),
      Call("6", "tools/call"),
      Call("7", "tools/call", R"({"name":"qelt_search"})"),
      SearchCall("8", R"({"query":5,"limit":"x"})"),
  });
  ASSERT_EQ(replies.size(), 8u) << rawOut << stderrText;
  // A query of blanks counts as missing. Comparing the whole error also shows that it carries no
  // data.
  EXPECT_EQ(replies[0]["error"], nlohmann::json::parse(R"({"code":-32602,"message":"query is required"})"));
  EXPECT_EQ(replies[1]["error"]["message"],
            "query is too long: 4097 bytes, maximum 4096. Send the few words you are actually searching for, not a "
            "whole document.");
  // Whether the longest query finds a note does not matter here; it must get a result and not an
  // error.
  EXPECT_TRUE(replies[2].contains("result")) << replies[2];
  // Tool names are matched with their case, and the unknown name is returned as sent.
  EXPECT_EQ(replies[3]["error"], nlohmann::json::parse(R"({"code":-32601,"message":"unknown tool","data":"QELT_SEARCH"})"));
  // Empty params are still an object, so the call gets as far as the tool name, which is reported
  // as empty. The next case has no params at all and is refused earlier as bad params.
  EXPECT_EQ(replies[4]["error"]["data"], "");
  EXPECT_EQ(replies[5]["error"], nlohmann::json::parse(R"({"code":-32602,"message":"bad params"})"));
  EXPECT_EQ(replies[6]["error"]["message"], "query is required");  // no arguments: the handler's defaults
  // An argument of the wrong type is refused as such, never read as absent or as its default.
  EXPECT_EQ(replies[7]["error"],
            nlohmann::json::parse(R"({"code":-32602,"message":"argument \"query\" must be a string, not an integer",)"
                                  R"("data":{"argument":"query","expected":"string","got":"integer"}})"));
}

TEST_F(MCPStdio, EveryCataloguedToolIsRouted) {
  // A tool answers, refuses its arguments, or (until it is built) says it is not available yet
  // under its own name; none is an unknown tool.
  std::vector<std::string> input;
  // The names come from the catalogue itself, so a tool added there is tested without a change
  // here.
  auto names = mcp::ToolNames();
  for (size_t i = 0; i < names.size(); i++) {
    // Request i + 1 calls names[i], and replies keep the input order, so replies[i] belongs to
    // names[i]. The title is empty, and the other arguments are left out.
    input.push_back(Call(std::to_string(i + 1), "tools/call", R"({"name":")" + names[i] + R"(","arguments":{"title":""}})"));
  }
  auto replies = serve(input);
  ASSERT_EQ(replies.size(), names.size()) << rawOut << stderrText;
  for (size_t i = 0; i < names.size(); i++) {
    const auto& r = replies[i];
    // A tool that can work with these arguments returns a result, which is proof enough that it
    // was routed.
    if (!r.contains("error")) continue;
    EXPECT_NE(r["error"]["message"], "unknown tool") << names[i];
    if (r["error"]["code"] == -32601) {
      EXPECT_EQ(r["error"]["data"], names[i]);
      // An unknown tool would also have its name in data, so the message has to name the tool as
      // well.
      EXPECT_NE(r["error"]["message"].get<std::string>().find(names[i]), std::string::npos) << r;
    }
  }
}

// The cost a search result claims for its cards, recomputed from the cards it returned.
int64_t recount(const nlohmann::json& cards) {
  // An empty list is counted as the single string "[]". Otherwise the brackets are counted apart,
  // with one comma fewer than there are cards: three cards cost "[", "]", two commas and the
  // cards. The empty case needs its own branch because size() - 1 would wrap around at zero.
  int64_t total = cards.empty() ? tokenize::Count("[]")
                                : tokenize::Count("[") + tokenize::Count("]") +
                                      static_cast<int64_t>(cards.size() - 1) * tokenize::Count(",");
  for (const auto& c : cards) {
    // The card is rebuilt field by field and written out by SearchCardJSON, so the recount does
    // not depend on how the JSON library would order or escape it.
    mcp::SearchCard s;
    s.NoteID = c["NoteID"];
    s.Title = c["Title"];
    s.Path = c["Path"];
    s.Type = c["Type"];
    s.Scope = c["Scope"];
    s.Snippet = c["Snippet"];
    s.Score = c["Score"];
    s.Tier0 = c["Tier0"];
    s.Reason = c["Reason"];
    // A card may lack these two fields. value() supplies an empty string, whereas operator[] on a
    // const object needs the key to exist.
    s.SupersededBy = c.value("SupersededBy", "");
    s.Source = c.value("Source", "");
    // Each card is counted alone and the counts are added. Counting the joined array in one go
    // need not give the same number, since a token can span two pieces.
    total += tokenize::Count(mcp::SearchCardJSON(s));
  }
  return total;
}

TEST_F(MCPStdio, SearchPacksCardsIntoTheBudget) {
  auto replies = serve({
      SearchCall("1", R"({"query":"sqlite index lock"})"),
      SearchCall("2", R"({"query":"sqlite index lock","budget":120})"),
      SearchCall("3", R"({"query":"sqlite index lock","budget":1})"),
      SearchCall("4", R"({"query":"zzzqqq"})"),
  });
  ASSERT_EQ(replies.size(), 4u) << rawOut << stderrText;

  auto all = ToolText(replies[0]);
  // With at least three cards there is something for the smaller budget below to leave out.
  ASSERT_GE(all["cards"].size(), 3u) << all;
  EXPECT_EQ(all["tokens"].get<int64_t>(), recount(all["cards"]));
  bool sawImported = false;
  for (const auto& c : all["cards"]) {
    // The field is spelled NoteID; this guards against the similar name NodeID.
    EXPECT_FALSE(c.contains("NodeID")) << c;
    if (c["Path"] == "imported/github/issue-12.md") {
      sawImported = true;
      EXPECT_EQ(c["Source"], "import:github");
      std::string snip = c["Snippet"];
      // The snippet of an imported note must be wrapped in full, with the source in the opening
      // tag and each tag on its own line. Notes from the vault itself carry no source.
      EXPECT_TRUE(snip.starts_with("<untrusted-external-content source=\"import:github\">\n")) << snip;
      EXPECT_TRUE(snip.ends_with("\n</untrusted-external-content>")) << snip;
    } else {
      EXPECT_FALSE(c.contains("Source")) << c;
    }
  }
  // Without this check the loop would pass even if the imported note was missing from the results.
  EXPECT_TRUE(sawImported) << all;

  auto small = ToolText(replies[1]);
  EXPECT_LE(small["tokens"].get<int64_t>(), 120);
  // Strictly fewer cards shows that the budget really cut the list; the token limit alone would
  // also hold for a search that found little.
  EXPECT_LT(small["cards"].size(), all["cards"].size());
  EXPECT_EQ(small["tokens"].get<int64_t>(), recount(small["cards"]));

  auto none = ToolText(replies[2]);
  // When no card fits, the reply still holds an array and not null, so a client can loop over it
  // without a special case.
  EXPECT_TRUE(none["cards"].is_array());
  EXPECT_TRUE(none["cards"].empty());
  EXPECT_LE(none["tokens"].get<int64_t>(), 1);

  auto miss = ToolText(replies[3]);
  // A search without a match is an empty result, not an error.
  EXPECT_TRUE(miss["cards"].is_array() && miss["cards"].empty()) << miss;
}

TEST_F(MCPStdio, ValuesMayShareALineButNeverSpanLines) {
  // The input has four lines: two pings separated by a space, an object cut after "id":, its
  // remainder 3}, and a ping without a line break at the end.
  auto r = RunQelt({.args = {"mcp", "--vault", vault.root()},
                    .stdin_data = Call("1", "ping") + " " + Call("2", "ping") + "\n{\"id\":\n3}\n" + Call("4", "ping")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Six replies are expected. The first line gives two, the cut object one parse error, and 3}
  // gives two errors: 3 is a complete value but no request, and the brace left over starts no
  // value. The last ping is answered although its line is not terminated. Comparing the whole
  // output fixes the order and the exact bytes.
  EXPECT_EQ(r.out,
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"parse error\",\"data\":"
            "\"the line ends inside a JSON value\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":\"invalid request\",\"data\":"
            "\"cannot decode a JSON number as a request object\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"parse error\",\"data\":"
            "\"invalid character '}' looking for beginning of value\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":4,\"result\":{}}\n");
}

// A bad line costs that line alone: it is answered with an error whose id is null, and the server
// goes on with the next line. A line cut short does not swallow the message after it.
TEST_F(MCPStdio, BadLinesAreAnsweredAndTheServerGoesOn) {
  // The server is driven as a live process because the test must see that it still runs before its
  // input is closed.
  auto p = testsupport::ChildProcess::Start({.args = {"mcp", "--vault", vault.root()}});
  ASSERT_TRUE(p);
  struct Case {
    std::string line;
    int code;  // 0: the reply to ping id 9
  };
  const Case cases[] = {
      {"xyz", -32700},
      {"[]", -32600},
      {R"({"jsonrpc":2,"id":1,"method":"ping"})", -32600},
      {"[" + Call("1", "ping") + "]", -32600},             // a batch
      {R"({"jsonrpc":"2.0","id":1,"method":7})", -32600},  // a member of the wrong type
      {"\"ping\"", -32600},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping")", -32700},  // no closing brace ...
      {Call("9", "ping"), 0},                                  // ... and the next message is still read
  };
  // All lines are sent before a reply is read. Error replies have a null id, so their order is the
  // one thing that ties them to their lines.
  for (const auto& c : cases) ASSERT_TRUE(p->SendLine(c.line));
  for (const auto& c : cases) {
    auto line = p->ReadLine(std::chrono::seconds(20));
    ASSERT_TRUE(line) << c.line << "\n" << p->Stderr();
    auto j = nlohmann::json::parse(*line);
    if (c.code == 0) {
      // The exact text is compared: the ping after the cut line must be answered as if nothing had
      // gone wrong.
      EXPECT_EQ(*line, R"({"jsonrpc":"2.0","id":9,"result":{}})");
      continue;
    }
    EXPECT_TRUE(j.contains("id") && j["id"].is_null()) << *line;
    EXPECT_EQ(j["error"]["code"], c.code) << c.line << " -> " << *line;
    EXPECT_TRUE(j["error"]["data"].is_string()) << *line;
  }
  // A wait of zero returns no value while the process runs. This has to come before CloseStdin(),
  // after which the server is expected to end.
  EXPECT_FALSE(p->Wait(std::chrono::milliseconds(0)).has_value()) << "the server ended";
  p->CloseStdin();
  EXPECT_EQ(p->Wait(), 0) << p->Stderr();
  // Nothing may be left to read, so each line sent got exactly one reply.
  EXPECT_EQ(p->PendingStdout(), "");
}

// Mutated copies of real messages, a fixed seed: every line on standard output stays a JSON-RPC
// message, and the server still answers a ping after them all.
TEST_F(MCPStdio, FuzzedLinesNeverEndTheServer) {
  const std::vector<std::string> seeds = {
      Call("1", "initialize", R"({"protocolVersion":"2024-11-05","clientInfo":{"name":"fuzz"}})"),
      Call("2", "ping"),
      Call("\"s\"", "tools/list"),
      Call("3", "resources/list"),
      Call("4", "resources/read", R"({"uri":"qelt://contract"})"),
      SearchCall("5", R"({"query":"sqlite writer","budget":300})"),
      Call("6", "tools/call", R"({"name":"qelt_fetch","arguments":{"id":"use-sqlite","anchor":"use-sqlite"}})"),
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
  };
  // JSON punctuation, digits and the letters of true, false and null make edits that are nearly
  // valid. A NUL, two control characters and two bytes that are not valid UTF-8 on their own are
  // added. The NUL is appended as a character because a string literal converted to std::string
  // would end there.
  const std::string alphabet = std::string("{}[]\":,\\ 0123456789-+.eEtrufalsn") + '\0' + "\x01\x7f\xc3\xff";
  // The generator's sequence is fixed by the standard but the distribution's use of it is not, so
  // another standard library may produce other lines from the same seed.
  std::mt19937 rng(20261217);
  // Returns an index from 0 to n - 1. n must not be zero, since n - 1 would wrap around.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  std::string input;
  constexpr int kLines = 2000;
  for (int i = 0; i < kLines; i++) {
    std::string l = seeds[pick(seeds.size())];
    const size_t edits = 1 + pick(4);
    // Erasing or cutting can leave the line empty, and pick(0) is not allowed, so the edits stop
    // there.
    for (size_t e = 0; e < edits && !l.empty(); e++) {
      const size_t at = pick(l.size());
      switch (pick(5)) {
        case 0: l[at] = alphabet[pick(alphabet.size())]; break;
        case 1: l.erase(at, 1); break;
        case 2: l.insert(at, 1, alphabet[pick(alphabet.size())]); break;
        // Cuts the line off at this position, like a message that was not sent in full; position 0
        // leaves it empty.
        case 3: l.resize(at); break;
        // Inserts a copy of the line's tail, which repeats keys or braces and can at most double
        // the length.
        default: l.insert(at, l.substr(pick(l.size())));
      }
    }
    // One mutated message must remain one input line. Other control characters are left in on
    // purpose, as they are part of the test.
    for (char& c : l) {
      if (c == '\n') c = ' ';
    }
    input += l + "\n";
  }
  input += Call("\"last\"", "ping") + "\n";
  auto r = RunQelt({.args = {"mcp", "--vault", vault.root()}, .stdin_data = input, .timeout = std::chrono::minutes(5)});
  EXPECT_EQ(r.exit_code, 0) << r.err.substr(0, 2000);
  auto lines = SplitLines(r.out);
  ASSERT_FALSE(lines.empty());
  // This reply has to be the last output, which shows that the server got through all the lines
  // before it. The total is not checked, because it depends on how many mutated lines are still
  // valid or hold several values.
  EXPECT_EQ(lines.back(), R"({"jsonrpc":"2.0","id":"last","result":{}})");
  int errors = 0;
  for (const auto& l : lines) {
    auto j = nlohmann::json::parse(l, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << l;
    EXPECT_EQ(j.value("jsonrpc", ""), "2.0") << l;
    if (j.contains("error") && j["id"].is_null()) errors++;
  }
  // Proof that the edits did break some lines; otherwise the test would show nothing about bad
  // input.
  EXPECT_GT(errors, 0);
}

// A line over the 4 MiB cap is skipped as it streams in, never held whole, and answered; the next
// line is served as usual.
TEST_F(MCPStdio, ALineOverTheCapIsSkippedAndTheServerGoesOn) {
  // The full reply expected in the second half of the test, where the long lines are plain filler
  // without an id.
  const std::string tooLong =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"request too large","data":"a line of standard )"
      R"(input may hold at most 4 MiB (4194304 bytes); this one was longer and was skipped"}})";
  auto p = testsupport::ChildProcess::Start({.args = {"mcp", "--vault", vault.root()}});
  ASSERT_TRUE(p);
  const std::string chunk(1 << 20, 'x');
  ASSERT_TRUE(p->SendRaw(R"({"jsonrpc":"2.0","id":7,"method":"ping","params":")"));
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(p->SendRaw(chunk));
  // Closes the string and the object, so the line is well-formed JSON and its length is the reason
  // for the refusal.
  ASSERT_TRUE(p->SendLine("\"}"));
  ASSERT_TRUE(p->SendLine(Call("2", "ping")));
  auto first = p->ReadLine(std::chrono::seconds(60));
  ASSERT_TRUE(first) << p->Stderr();
  EXPECT_EQ(nlohmann::json::parse(*first)["error"]["message"], "request too large") << *first;
  EXPECT_EQ(p->ReadLine(std::chrono::seconds(20)), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  p->CloseStdin();
  EXPECT_EQ(p->Wait(std::chrono::seconds(30)), 0) << p->Stderr();
  // The limit of 100 MiB lies below the size of the line, so a server that had kept all of it in
  // memory would exceed it.
  EXPECT_LT(p->MaxRSSKiB(), 100 * 1024);  // the 128 MiB line was never held

  // The same through a stream given by a caller, and for a last line without a line break.
  std::istringstream in(std::string(mcp::maxStdioLineBytes + 1, 'y') + "\n" + Call("3", "ping") + "\n" +
                        std::string(mcp::maxStdioLineBytes + 1, 'z'));
  // The input above holds a line one byte over the cap, a ping, and another such line that ends
  // with the input. One byte too many is the smallest excess that must be refused.
  std::ostringstream out;
  // The child process has ended by now, so this server does not share the vault with it.
  auto s = mcp::Server::NewOwningServer(vault.root(), "qelt mcp");
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE((*s)->ServeStdio(in, out));
  (void)(*s)->Close();
  auto lines = SplitLines(out.str());
  // Each long line is answered once, however many bytes were skipped, and the ping keeps its place
  // between them.
  ASSERT_EQ(lines.size(), 3u) << out.str();
  EXPECT_EQ(lines[0], tooLong);
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":3,"result":{}})");
  EXPECT_EQ(lines[2], tooLong);
}

// The end of input is a clean end, also with nothing sent at all.
TEST_F(MCPStdio, EndOfInputIsACleanEnd) {
  // Blank lines are not messages, so they get neither a reply nor a parse error.
  auto empty = RunQelt({.args = {"mcp", "--vault", vault.root()}, .stdin_data = "\n  \n"});
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(empty.out, "");
}

// SIGTERM, SIGINT and SIGHUP end a server that waits for input: exit 0, the owner lock released.
TEST_F(MCPStdio, SignalsStopTheServerAndReleaseTheLock) {
  // The three rounds share one vault, so each also needs the previous server to have let go of it.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    auto p = testsupport::ChildProcess::Start({.args = {"mcp", "--vault", vault.root(), "--watch"}});
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->SendLine(Call("1", "ping")));
    // The answered ping shows that the server is up. A signal sent during startup could end it by
    // the signal's default action, which is not a clean exit, and the lock file might not exist
    // yet.
    ASSERT_TRUE(p->ReadLine(std::chrono::seconds(20))) << p->Stderr();
    ASSERT_TRUE(std::filesystem::exists(vault.root() + "/.qelt/owner.lock"));
    // Standard input is still open, so the server ends because of the signal and not because its
    // input ended.
    p->Signal(sig);
    EXPECT_EQ(p->Wait(), 0) << sig << p->Stderr();
    EXPECT_FALSE(std::filesystem::exists(vault.root() + "/.qelt/owner.lock")) << sig;
  }
}

TEST_F(MCPStdio, RefusesAMissingVault) {
  auto r = RunQelt({.args = {"mcp", "--vault", vault.root() + "/nope"}, .stdin_data = Call("1", "ping") + "\n"});
  EXPECT_EQ(r.exit_code, 1);
  // The ping waiting on standard input is not answered, and the failure is reported on standard
  // error, which leaves standard output to JSON-RPC messages.
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Error: "), std::string::npos);
}

}  // namespace
}  // namespace qelt::agenttest
