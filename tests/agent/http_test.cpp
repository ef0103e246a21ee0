// The HTTP transport: the route's guard (token, and without one the loopback-only checks), and the
// real server driven over a socket.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>

#include "agent/agent_fixture.h"
#include "mcp/http.h"
#include "support/child_process.h"
#include "support/raw_http.h"

namespace qelt::agenttest {
namespace {

using mcp::AccessRequest;
using mcp::CheckAccess;

// Every row runs with the same configured token, so only the Authorization text varies. The scheme
// is matched exactly: "bearer" in lower case fails, and so does a space in front of "Bearer".
// Spaces around the token after the scheme are tolerated, so "Bearer  s3cret " passes.
TEST(CheckAccess, TokenModeAcceptsBearerOrBareTokenOnly) {
  struct Case {
    std::optional<std::string> auth;
    int want;  // 0: passes
  };
  // One character too few (s3cre) and one too many (s3cretx) are both refused, so a comparison by
  // prefix in either direction would show up here. A missing header and an empty one both give
  // 401.
  const Case cases[] = {
      {"Bearer s3cret", 0},  {"s3cret", 0},          {" Bearer   s3cret  ", 401}, {"Bearer  s3cret ", 0},
      {"bearer s3cret", 401}, {"Bearer s3cre", 401}, {"Bearer s3cretx", 401},     {std::nullopt, 401},
      {"", 401},             {"Basic s3cret", 401},
  };
  for (const auto& c : cases) {
    // With a token, host, origin and content type are not the guard's business.
    auto r = CheckAccess("s3cret", "0.0.0.0", AccessRequest{c.auth, "evil.example", "https://evil.example", "text/plain"});
    // CheckAccess returns an empty optional when the request may pass. Mapping that to 0 lets one
    // comparison cover both outcomes.
    EXPECT_EQ(r ? r->status : 0, c.want) << c.auth.value_or("<none>");
    if (r) {
      EXPECT_EQ(r->body, "unauthorized\n");
    }
  }
}

TEST(CheckAccess, LoopbackModeRefusesWhatABrowserPageCouldSend) {
  struct Case {
    std::string bound;
    std::optional<std::string> host, origin, contentType;
    int want;
  };
  const std::string json = "application/json";
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1:8080", std::nullopt, json, 0},
      {"127.0.0.1", "localhost:8080", std::nullopt, "Application/JSON; charset=utf-8", 0},
      {"localhost", "LOCALHOST:9", std::nullopt, json, 0},
      {"::1", "[::1]:8080", std::nullopt, json, 0},
      {"127.0.0.2", "127.0.0.2:8080", "http://127.0.0.2:8080", json, 0},
      {"127.0.0.1", "127.0.0.1:8080", "http://127.0.0.1:3000", json, 0},  // same host, another port
      {"127.0.0.1", "attacker.example:8080", std::nullopt, json, 403},     // DNS rebinding
      {"127.0.0.1", std::nullopt, std::nullopt, json, 403},
      {"127.0.0.1", "127.0.0.1:8080", "https://attacker.example", json, 403},
      {"127.0.0.1", "127.0.0.1:8080", "null", json, 403},
      {"127.0.0.1", "localhost:8080", "http://127.0.0.1:8080", json, 403},  // not the same host name
      {"127.0.0.1", "127.0.0.1:8080", std::nullopt, "text/plain", 415},  // a "simple" cross-site POST
      {"127.0.0.1", "127.0.0.1:8080", std::nullopt, std::nullopt, 415},
      {"127.0.0.1", "127.0.0.1:8080", std::nullopt, "application/json-seq", 415},
  };
  for (const auto& c : cases) {
    // The missing Authorization value must not matter here: with an empty token the first five
    // rows pass without one.
    auto r = CheckAccess("", c.bound, AccessRequest{std::nullopt, c.host, c.origin, c.contentType});
    EXPECT_EQ(r ? r->status : 0, c.want) << c.host.value_or("<none>") << " " << c.origin.value_or("<none>") << " "
                                         << c.contentType.value_or("<none>");
  }
}

TEST(SplitHostPort, ReadsListenAddresses) {
  // The brackets of an IPv6 address are stripped from the host, and an empty host is kept as an
  // empty string instead of being refused.
  EXPECT_EQ(*mcp::SplitHostPort("127.0.0.1:8080"), std::make_pair(std::string("127.0.0.1"), 8080));
  EXPECT_EQ(*mcp::SplitHostPort(":9"), std::make_pair(std::string(""), 9));
  EXPECT_EQ(*mcp::SplitHostPort("[::1]:80"), std::make_pair(std::string("::1"), 80));
  // In order: no port, an IPv6-like host without brackets, an empty port, a port above 65535, and
  // brackets without a port.
  for (std::string bad : {"localhost", "a:b:1", "h:", "h:70000", "[::1]"}) EXPECT_FALSE(mcp::SplitHostPort(bad)) << bad;
}

// Runs the real program as a child process on a seeded vault. A test calls start first and then
// post, because post reads the port that start picks. server is declared after vault, so it is
// destroyed before vault is.
class MCPHTTP : public ::testing::Test {
 protected:
  // The program refuses a folder without notes, so the vault has to be filled before start.
  void SetUp() override { Seed(vault); }

  // Starts `qelt mcp --http 127.0.0.1:<port>` with extra arguments and waits until it listens.
  void start(std::vector<std::string> extra = {}, std::map<std::string, std::optional<std::string>> env = {}) {
    port = FreePort();
    std::vector<std::string> args{"mcp", "--vault", vault.root(), "--http", "127.0.0.1:" + std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    // emplace leaves an existing key alone, so a token given by the test stays. Otherwise the
    // entry carries no value, which the tests that expect "auth: false" depend on.
    env.emplace("QELT_MCP_TOKEN", std::nullopt);
    server = testsupport::ChildProcess::Start({.args = args, .env = env});
    // ASSERT macros return from the function they stand in, so start has to stay void.
    ASSERT_TRUE(server);
    // The text stops before the true or false, so the same wait serves servers with and without a
    // token. Posting before this line appears could meet a closed port.
    ASSERT_TRUE(server->WaitForStderr("/mcp (auth: ", std::chrono::seconds(20))) << server->Stderr();
  }

  // Each call makes its own client and so its own connection. The result is false only when no
  // reply came; a 401 or 403 is still a reply, which is why tests assert the result before they
  // read its status. The content type is fixed, so a test of another one needs its own client.
  httplib::Result post(const std::string& body, httplib::Headers headers = {}) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(30, 0);
    return cli.Post("/mcp", headers, body, "application/json");
  }

  TempVault vault;
  int port = 0;
  std::unique_ptr<testsupport::ChildProcess> server;
};

TEST_F(MCPHTTP, ServesOneMessagePerRequest) {
  start();
  EXPECT_NE(server->Stderr().find("qelt mcp: serving HTTP at 127.0.0.1:" + std::to_string(port) + "/mcp (auth: false)"),
            std::string::npos);

  // The id is written 1.50 because a server that parsed it as a number and printed it again would
  // answer 1.5. The body is compared whole, including the final newline.
  auto ping = post(Call("1.50", "ping"));
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
  EXPECT_EQ(ping->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(ping->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(ping->body, "{\"jsonrpc\":\"2.0\",\"id\":1.50,\"result\":{}}\n");

  auto search = post(SearchCall("2", R"({"query":"sqlite","budget":200})"));
  ASSERT_TRUE(search);
  auto text = ToolText(nlohmann::json::parse(search->body));
  // Both checks are needed: an empty answer would also stay within the budget of 200 tokens.
  EXPECT_FALSE(text["cards"].empty());
  EXPECT_LE(text["tokens"].get<int64_t>(), 200);

  // A message without an id is a notification, so it gets 202 and no JSON-RPC reply.
  auto note = post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->status, 202);
  EXPECT_EQ(note->body, "");

  // Protocol errors travel in the body under HTTP status 200. The id is null even for the last
  // body below, which carries id 4 but has an array as its method.
  const std::string badRequest = "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32602,\"message\":\"bad request\"}}\n";
  for (const std::string& body : {std::string("[") + Call("3", "ping") + "]", std::string("{\"id\":"),
                                  std::string(""), std::string(R"({"id":4,"method":["x"]})")}) {
    auto r = post(body);
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(r->status, 200) << body;
    EXPECT_EQ(r->body, badRequest) << body;
  }
  // A body over 8 MiB is refused whole; one value followed by more text is read alone.
  std::string big = R"({"jsonrpc":"2.0","id":5,"method":"ping","params":{"pad":")" + std::string(9 << 20, 'x') + "\"}}";
  // The padding alone is 9 << 20 = 9437184 bytes, over the limit of 8388608. The JSON is otherwise
  // well formed, so only its size can cause the refusal.
  auto tooBig = post(big);
  ASSERT_TRUE(tooBig);
  EXPECT_EQ(tooBig->body, badRequest);
  auto trailing = post(Call("6", "ping") + " trailing");
  ASSERT_TRUE(trailing);
  EXPECT_EQ(trailing->body, "{\"jsonrpc\":\"2.0\",\"id\":6,\"result\":{}}\n");

  httplib::Client cli("127.0.0.1", port);
  auto get = cli.Get("/mcp");
  ASSERT_TRUE(get);
  // The path is known but the method is not allowed, hence 405; an unknown path gives 404 even for
  // a valid POST.
  EXPECT_EQ(get->status, 405);
  auto other = cli.Post("/other", Call("7", "ping"), "application/json");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);

  // Cross-site requests from a browser are refused in the no-token mode.
  auto plain = httplib::Client("127.0.0.1", port).Post("/mcp", Call("8", "ping"), "text/plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 415);
  // The client fills in a Host that matches the bound address and post sends JSON, so the Origin
  // is the only thing left to refuse.
  auto foreign = post(Call("9", "ping"), {{"Origin", "https://attacker.example"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
}

TEST_F(MCPHTTP, TokenFromTheEnvironmentIsRequired) {
  start({}, {{"QELT_MCP_TOKEN", "t0ken"}});
  EXPECT_NE(server->Stderr().find("(auth: true)"), std::string::npos);
  // Once a token is set, a client on loopback needs it too.
  auto none = post(Call("1", "ping"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 401);
  EXPECT_EQ(none->body, "unauthorized\n");
  auto ok = post(Call("2", "ping"), {{"Authorization", "Bearer t0ken"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n");
}

// SIGTERM and SIGINT end the server cleanly: exit 0 and the owner lock released, also with a
// kept-alive client connection still open (which must not hold the stop back) and with --watch.
TEST_F(MCPHTTP, SignalsStopTheServerAndReleaseTheLock) {
  struct Case {
    int sig;
    std::vector<std::string> extra;
  };
  // Both rounds use the same vault, so the second server starts on the folder the first one has
  // just released.
  for (const Case& c : {Case{SIGTERM, {}}, Case{SIGINT, {"--watch"}}}) {
    SCOPED_TRACE(c.sig);
    start(c.extra);
    // Without this check the later test that the lock is gone would also pass for a server that
    // never took it.
    ASSERT_TRUE(std::filesystem::exists(vault.root() + "/.qelt/owner.lock")) << server->Stderr();
    // This client lives until the end of the loop body, so its connection is still open while the
    // server is told to stop.
    httplib::Client keptAlive("127.0.0.1", port);
    keptAlive.set_keep_alive(true);
    auto ping = keptAlive.Post("/mcp", Call("1", "ping"), "application/json");
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->status, 200);

    server->Signal(c.sig);
    EXPECT_EQ(server->Wait(std::chrono::seconds(10)), 0) << server->Stderr();
    EXPECT_FALSE(std::filesystem::exists(vault.root() + "/.qelt/owner.lock"));
    server.reset();
  }
}

// What a careless or hostile client sends: a POST without a body length, bodies announced and
// never sent, a second server on the port, guessed tokens.
TEST_F(MCPHTTP, CarelessAndHostileClients) {
  start();
  const auto limit = std::chrono::seconds(5);
  const std::string badRequest = "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32602,\"message\":\"bad request\"}}\n";
  // Raw requests get no headers from a library, so the Host and JSON type that the loopback guard
  // wants are spelled out. The text ends after a complete header line, so a caller can add another
  // header or the blank line.
  const std::string head = "Host: 127.0.0.1:" + std::to_string(port) + "\r\nContent-Type: application/json\r\n";
  // EXPECT is used because a lambda that returns a value cannot hold an ASSERT. A failed
  // connection gives nullopt, which the caller's ASSERT then catches.
  auto ask = [&](const std::string& request) {
    auto c = testsupport::RawConn::Dial(port);
    EXPECT_TRUE(c && c->Send(request));
    return c ? c->ReadReply(limit) : std::nullopt;
  };
  // No Content-Length and no Transfer-Encoding: an empty body, answered at once.
  auto bodiless = ask("POST /mcp HTTP/1.1\r\n" + head + "\r\n");
  ASSERT_TRUE(bodiless);
  EXPECT_EQ(bodiless->status, 200);
  EXPECT_EQ(bodiless->body, badRequest);
  // A message over 8 MiB is answered from its Content-Length; the test never sends it.
  auto huge = ask("POST /mcp HTTP/1.1\r\n" + head + "Content-Length: 104857600\r\n\r\n");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 200);
  EXPECT_EQ(huge->body, badRequest);
  // The announced 104857600 bytes are 100 MiB. On a GET that length gives a plain 413, not the
  // JSON-RPC answer of the POST and not the 405 of a GET without a body.
  auto hugeGet = ask("GET /mcp HTTP/1.1\r\n" + head + "Content-Length: 104857600\r\n\r\n");
  ASSERT_TRUE(hugeGet);
  EXPECT_EQ(hugeGet->status, 413);

  // The second server gets its own vault so that the port is all the two share; on the same vault
  // the owner lock could be what stops it.
  TempVault other;
  Seed(other);
  auto second = testsupport::RunQelt({.args = {"mcp", "--vault", other.root(), "--http", "127.0.0.1:" + std::to_string(port)},
                                      .env = {{"QELT_MCP_TOKEN", std::nullopt}}});
  EXPECT_NE(second.exit_code, 0);
  EXPECT_NE(second.err.find("Error: listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use"),
            std::string::npos)
      << second.err;
  // The first server must still answer on new connections after the unfinished requests and the
  // failed second start.
  for (int i = 0; i < 4; i++) {
    auto ping = post(Call("1", "ping"));
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->body, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
  }
}

TEST_F(MCPHTTP, WrongTokensAreLimitedPerClient) {
  start({"--token", "the-right-token"});
  // Five different wrong tokens, guess-0 to guess-4, each still get 401. The limit shows from the
  // next request on.
  for (int i = 0; i < 5; i++) {
    auto r = post(Call("1", "ping"), {{"Authorization", "Bearer guess-" + std::to_string(i)}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << i;
  }
  // Even the right token is refused now, so a client that is over the limit cannot learn from the
  // reply whether a guess was correct.
  auto limited = post(Call("2", "ping"), {{"Authorization", "Bearer the-right-token"}});
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(limited->get_header_value("Retry-After"), "60");
  EXPECT_EQ(limited->body, "too many wrong tokens, try again in a minute\n");
  // A request without any token is answered 401 and not 429, even while the client is limited.
  auto none = post(Call("3", "ping"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 401);
}

TEST(MCPHTTPBind, RefusesToBindBeyondLoopbackWithoutAToken) {
  TempVault vault;
  vault.Write("a.md", "# A\n");  // a folder without notes is refused before the address is looked at
  for (std::string addr : {":0", "0.0.0.0:0"}) {
    auto r = testsupport::RunQelt({.args = {"mcp", "--vault", vault.root(), "--http", addr},
                                   .env = {{"QELT_MCP_TOKEN", std::nullopt}}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Error: refusing to bind " + addr +
                         " without a token: set --token or QELT_MCP_TOKEN (fail-closed)"),
              std::string::npos)
        << r.err;
  }
  // Any token is not enough beyond loopback: this one has 1 character where 16 are required, and
  // the message reports the length, not the token.
  auto shortToken = testsupport::RunQelt({.args = {"mcp", "--vault", vault.root(), "--http", "0.0.0.0:0", "--token", "a"},
                                          .env = {{"QELT_MCP_TOKEN", std::nullopt}}});
  EXPECT_EQ(shortToken.exit_code, 1);
  EXPECT_NE(shortToken.err.find("Error: refusing to bind 0.0.0.0:0 with a token of 1 characters: beyond loopback the "
                                "token must hold at least 16 characters; set a longer --token or QELT_MCP_TOKEN"),
            std::string::npos)
      << shortToken.err;
}

}  // namespace
}  // namespace qelt::agenttest
