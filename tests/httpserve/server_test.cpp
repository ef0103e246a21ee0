// The HTTP server layer over real loopback sockets, driven by a raw client that sends what careless
// and hostile clients send.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "httpserve/httpserve.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/raw_http.h"

namespace qelt::httpserve {
namespace {

using namespace std::chrono_literals;
using testsupport::RawConn;
using testsupport::RawReply;

// Generous bounds: a reply that should take milliseconds.
constexpr auto replyLimit = 5000ms;

const std::vector<Field> kRefusalHeaders{{"X-Frame-Options", "DENY"}, {"Referrer-Policy", "no-referrer"}};

std::string get(std::string_view target, std::string extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

class Layer : public ::testing::Test {
 protected:
  // Serves with opts (and the refusal headers above) and a handler that answers
  // "<method> <target> <body size>:<body>", counting its calls.
  void start(Options opts = {}, Handler h = nullptr) {
    opts.refusalHeaders = kRefusalHeaders;
    auto l = Server::Listen("127.0.0.1:0", "127.0.0.1", 0, std::move(opts));
    ASSERT_TRUE(l) << l.error().Message();
    srv_ = std::move(*l);
    port_ = srv_->Port();
    if (!h) {
      h = [this](Request& r, Reply& w) {
        calls_++;
        w.headers.emplace_back("Content-Type", "text/plain");
        w.body = r.method + " " + r.target + " " + std::to_string(r.body.size()) + ":" + r.body;
      };
    }
    serving_ = std::thread([this, h] { EXPECT_TRUE(srv_->Serve(h)); });
  }

  void TearDown() override {
    if (!srv_) return;
    srv_->Shutdown(std::chrono::steady_clock::now() + 5s);
    serving_.join();
  }

  std::unique_ptr<RawConn> dial(const std::string& source = "") {
    auto c = RawConn::Dial(port_, source);
    EXPECT_TRUE(c);
    return c;
  }

  static void expectRefusal(const std::optional<RawReply>& r, int status) {
    ASSERT_TRUE(r) << "no answer";
    EXPECT_EQ(r->status, status) << r->body;
    for (const auto& [k, v] : kRefusalHeaders) EXPECT_EQ(r->Header(k), v) << k;
    EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r->Header("Connection"), "close");
  }

  std::unique_ptr<Server> srv_;
  std::thread serving_;
  int port_ = 0;
  std::atomic<int> calls_{0};
};

TEST_F(Layer, ARequestWithoutContentLengthOrTransferEncodingHasNoBody) {
  start();
  auto c = dial();
  for (std::string method : {"POST", "PUT", "PATCH", "DELETE", "GET", "OPTIONS"}) {
    ASSERT_TRUE(c->Send(method + " /api/x HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto r = c->ReadReply(replyLimit);
    ASSERT_TRUE(r) << method;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, method + " /api/x 0:");
  }
  // Two requests in one write are two answers, in order; the absolute form names a path.
  ASSERT_TRUE(c->Send(
      "POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabcGET http://t/b?q=1 HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto a = c->ReadReply(replyLimit);
  auto b = c->ReadReply(replyLimit);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "POST /a 3:abc");
  EXPECT_EQ(b->body, "GET /b?q=1 0:");
  // HTTP/1.0 without keep-alive: answered, then closed.
  ASSERT_TRUE(c->Send("GET /c HTTP/1.0\r\n\r\n"));
  auto old = c->ReadReply(replyLimit);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->body, "GET /c 0:");
  EXPECT_TRUE(c->WaitClosed(replyLimit));
}

TEST_F(Layer, TheListeningSocketIsExclusiveAndItsBacklogLarge) {
  start();
  auto second = Server::Listen("127.0.0.1:" + std::to_string(port_), "127.0.0.1", port_, {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(),
            "listen tcp 127.0.0.1:" + std::to_string(port_) + ": bind: address already in use");
  auto c = dial();
  ASSERT_TRUE(c->Send(get("/still")));
  auto r = c->ReadReply(replyLimit);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /still 0:");

  auto unknown = Server::Listen("nothost.invalid:1", "nothost.invalid", 1, {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "listen tcp nothost.invalid:1: lookup nothost.invalid: no such host");

  // ss shows a listening socket's backlog as its send queue.
  if (testsupport::FindInPath("ss").empty()) GTEST_SKIP() << "no ss";
  auto ss = testsupport::RunQelt({.args = {"-Hltn", "sport = :" + std::to_string(port_)}, .binary = "ss"});
  std::istringstream in(ss.out);
  std::string state, recvQ, sendQ;
  in >> state >> recvQ >> sendQ;
  ASSERT_EQ(state, "LISTEN") << ss.out;
  EXPECT_GE(std::stoi(sendQ), 128);
}

TEST_F(Layer, ABodyOverTheLimitIsRefusedBeforeItIsRead) {
  Options o;
  o.limits.maxBodyBytes = 1024;
  start(o);
  // Announced and never sent: the answer comes from the head alone, for every method.
  for (std::string method : {"GET", "POST", "DELETE", "PUT"}) {
    auto c = dial();
    ASSERT_TRUE(c->Send(method + " /api/status HTTP/1.1\r\nHost: t\r\nContent-Length: 104857600\r\n\r\n"));
    auto r = c->ReadReply(replyLimit);
    expectRefusal(r, 413);
    EXPECT_EQ(r->body, "request body too large\n");
    EXPECT_TRUE(c->WaitClosed(replyLimit));
  }
  // Chunks are counted as they arrive and cut off at the limit.
  {
    auto c = dial();
    ASSERT_TRUE(c->Send("POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"));
    const std::string chunk = "200\r\n" + std::string(512, 'x') + "\r\n";
    ASSERT_TRUE(c->Send(chunk + chunk));
    ASSERT_TRUE(c->Send(chunk));
    expectRefusal(c->ReadReply(replyLimit), 413);
  }
  EXPECT_EQ(calls_, 0);
  // Within the limit: chunked, and announced with Expect: 100-continue.
  auto c = dial();
  ASSERT_TRUE(c->Send("POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"));
  auto chunked = c->ReadReply(replyLimit);
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body, "POST /up 5:hello");
  ASSERT_TRUE(c->Send("PUT /e HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  auto cont = c->ReadReply(replyLimit);
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  ASSERT_TRUE(c->Send("data"));
  auto put = c->ReadReply(replyLimit);
  ASSERT_TRUE(put);
  EXPECT_EQ(put->body, "PUT /e 4:data");
}

TEST_F(Layer, TheHeadIsCappedInTotalAndEveryRefusalCarriesTheHeaders) {
  start();
  auto c = dial();
  // One long header is fine: the cap is on the whole head.
  ASSERT_TRUE(c->Send(get("/long", "X-Long: " + std::string(20000, 'a') + "\r\n")));
  auto ok = c->ReadReply(replyLimit);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);

  std::string many;
  for (int i = 0; i < 100; i++) many += "X-H" + std::to_string(i) + ": " + std::string(1000, 'b') + "\r\n";
  auto big = dial();
  ASSERT_TRUE(big->Send(get("/many", many)));
  expectRefusal(big->ReadReply(replyLimit), 431);

  struct Case {
    std::string request;
    int status;
  };
  for (const Case& k : {Case{"GARBAGE\r\n\r\n", 400}, Case{"GET nopath HTTP/1.1\r\nHost: t\r\n\r\n", 400},
                        Case{"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
                        Case{"GET / HTTP/1.1\r\nBad Header\r\n\r\n", 400}}) {
    auto bad = dial();
    ASSERT_TRUE(bad->Send(k.request));
    auto r = bad->ReadReply(replyLimit);
    SCOPED_TRACE(k.request);
    expectRefusal(r, k.status);
  }
  EXPECT_EQ(calls_, 1);
}

// A head whose body another reader of the same bytes could frame differently is refused and its
// connection closed: what follows it is never read as a request.
TEST_F(Layer, AmbiguousFramingIsRefusedAndTheConnectionClosed) {
  start();
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string body = std::to_string(smuggled.size());
  struct Case {
    std::string name, head;
  };
  const std::vector<Case> cases = {
      {"unknown coding", "Transfer-Encoding: xchunked\r\n"},
      {"unknown coding beside a length", "Transfer-Encoding: xchunked\r\nContent-Length: " + body + "\r\n"},
      {"length, then chunked", "Content-Length: " + body + "\r\nTransfer-Encoding: chunked\r\n"},
      {"chunked, then length", "Transfer-Encoding: chunked\r\nContent-Length: " + body + "\r\n"},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"},
      {"another coding, then chunked", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"},
      {"a list of codings", "Transfer-Encoding: gzip, chunked\r\n"},
      {"two Host fields", "Host: other\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = dial();
    ASSERT_TRUE(conn->Send("POST /a HTTP/1.1\r\nHost: t\r\n" + c.head + "\r\n" + smuggled));
    auto r = conn->ReadReply(replyLimit);
    expectRefusal(r, 400);
    EXPECT_TRUE(r->body.starts_with("bad request")) << r->body;
    EXPECT_TRUE(conn->WaitClosed(replyLimit));
  }
  // Chunked in HTTP/1.0 is no framing either.
  auto old = dial();
  ASSERT_TRUE(old->Send("POST /a HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"));
  auto oldReply = old->ReadReply(replyLimit);
  ASSERT_TRUE(oldReply);
  EXPECT_EQ(oldReply->status, 400);
  EXPECT_TRUE(old->WaitClosed(replyLimit));
  EXPECT_EQ(calls_, 0);

  // One "chunked" (in any letter case) is the framing the server reads.
  auto good = dial();
  ASSERT_TRUE(good->Send("POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"));
  auto ok = good->ReadReply(replyLimit);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "POST /c 2:ok");
  EXPECT_EQ(ok->Header("X-Content-Type-Options"), "nosniff");  // on the handler's answers too
}

// The number of threads of this process.
size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

// A burst of requests grows the handler threads; once it is over they end again.
TEST_F(Layer, HandlerThreadsEndAfterABurst) {
  Options o;
  o.limits.idleHandlerThreadTimeout = 200ms;
  std::atomic<int> inside{0}, most{0};
  start(o, [&](Request&, Reply& w) {
    const int now = ++inside;
    for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
    }
    std::this_thread::sleep_for(5ms);  // long enough for requests to overlap
    inside--;
    w.body = "ok";
  });
  // Idle: the server's own threads, once the one handler thread of a first request has ended.
  {
    auto first = dial();
    ASSERT_TRUE(first->Send(get("/first")));
    ASSERT_TRUE(first->ReadReply(replyLimit));
  }
  const size_t warm = threadCount();
  ASSERT_TRUE(testsupport::Eventually([&] { return threadCount() < warm; }));
  const size_t idle = threadCount();

  // 2,000 requests from 50 clients (each its own address's share of connections), each client on
  // one kept-alive connection; every client stops at a deadline, so the burst is bounded in time.
  constexpr int clients = 50, perClient = 40;
  std::atomic<int> answered{0};
  const auto deadline = std::chrono::steady_clock::now() + testsupport::DefaultWait();
  {
    std::vector<std::thread> burst;
    for (int i = 0; i < clients; i++) {
      burst.emplace_back([&] {
        auto c = RawConn::Dial(port_);
        if (!c) return;
        for (int k = 0; k < perClient && std::chrono::steady_clock::now() < deadline; k++) {
          if (!c->Send(get("/b"))) return;
          auto r = c->ReadReply(replyLimit);
          if (!r || r->status != 200) return;
          answered++;
        }
      });
    }
    for (auto& t : burst) t.join();
  }
  EXPECT_EQ(answered, clients * perClient);
  EXPECT_GT(most, 1) << "the requests never overlapped";
  EXPECT_TRUE(testsupport::Eventually([&] { return threadCount() <= idle; })) << threadCount() << " > " << idle;
}

TEST_F(Layer, HeadsThatDoNotArriveInTimeAreRefusedAndIdleConnectionsClosed) {
  Options o;
  o.limits.readHeaderTimeout = 300ms;
  o.limits.idleTimeout = 300ms;
  start(o);
  auto partial = dial();
  ASSERT_TRUE(partial->Send("GET / HTTP/1.1\r\nHost: t\r\n"));
  auto silent = dial();
  auto idle = dial();
  ASSERT_TRUE(idle->Send(get("/one")));
  ASSERT_TRUE(idle->ReadReply(replyLimit));

  expectRefusal(partial->ReadReply(replyLimit), 408);
  EXPECT_TRUE(partial->WaitClosed(replyLimit));
  EXPECT_TRUE(silent->WaitClosed(replyLimit));
  EXPECT_TRUE(idle->WaitClosed(replyLimit));
}

// Many half-open connections from one address neither lock other clients out nor stay beyond the
// read-header time-out.
TEST_F(Layer, OneClientAddressCannotTakeEveryConnection) {
  Options o;
  o.limits.readHeaderTimeout = 1s;
  start(o);
  std::vector<std::unique_ptr<RawConn>> halfOpen;
  for (int i = 0; i < 1100; i++) {
    auto c = RawConn::Dial(port_);
    ASSERT_TRUE(c) << i;
    ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHost: t\r\nX-Slow: "));
    halfOpen.push_back(std::move(c));
  }
  // The ones over the address's share are answered at once.
  expectRefusal(halfOpen.back()->ReadReply(replyLimit), 503);

  const auto t0 = std::chrono::steady_clock::now();
  auto other = dial("127.0.0.2");
  ASSERT_TRUE(other->Send(get("/other")));
  auto r = other->ReadReply(replyLimit);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

  for (auto& c : halfOpen) EXPECT_TRUE(c->WaitClosed(replyLimit));
  halfOpen.clear();
  // Its share is back once they are gone.
  EXPECT_TRUE(testsupport::Eventually([&] {
    auto again = RawConn::Dial(port_);
    if (!again || !again->Send(get("/again"))) return false;
    auto a = again->ReadReply(replyLimit);
    return a && a->status == 200;
  }));
}

TEST_F(Layer, GzipWhenAcceptedAndHeadWithoutBody) {
  const std::string text(10000, 'q');
  start({}, [&](Request& r, Reply& w) {
    auto taken = std::move(r.headers);  // the request is the handler's to take apart
    w.headers.emplace_back("Content-Type", "application/json");
    w.body = text;
  });
  auto c = dial();
  ASSERT_TRUE(c->Send(get("/g", "Accept-Encoding: br, gzip\r\n")));
  auto z = c->ReadReply(replyLimit);
  ASSERT_TRUE(z);
  EXPECT_EQ(z->Header("Content-Encoding"), "gzip");
  std::string plain(text.size() + 16, '\0');
  z_stream zs{};
  ASSERT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(z->body.data());
  zs.avail_in = static_cast<uInt>(z->body.size());
  zs.next_out = reinterpret_cast<Bytef*>(plain.data());
  zs.avail_out = static_cast<uInt>(plain.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  plain.resize(zs.total_out);
  inflateEnd(&zs);
  EXPECT_EQ(plain, text);

  ASSERT_TRUE(c->Send(get("/g", "Accept-Encoding: gzip;q=0\r\n")));
  auto identity = c->ReadReply(replyLimit);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->Header("Content-Encoding"), "");
  EXPECT_EQ(identity->body, text);

  ASSERT_TRUE(c->Send("HEAD /g HTTP/1.1\r\nHost: t\r\n\r\n" + get("/after")));
  auto head = c->ReadReply(replyLimit, /*toHead=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(text.size()));
  auto after = c->ReadReply(replyLimit);  // no body came after the head: the connection is in step
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(after->body.size(), text.size());
}

TEST_F(Layer, ShutdownAnswersTheRequestsInsideHandlersAndClosesTheRest) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  start({}, [&](Request& r, Reply& w) {
    if (r.target == "/slow") {
      std::unique_lock lk(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
    }
    w.body = "done " + r.target;
  });
  auto idle = dial();
  ASSERT_TRUE(idle->Send(get("/quick")));
  ASSERT_TRUE(idle->ReadReply(replyLimit));
  auto busy = dial();
  ASSERT_TRUE(busy->Send(get("/slow")));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, replyLimit, [&] { return entered; }));
  }
  auto stopped = std::async(std::launch::async, [&] { return srv_->Shutdown(std::chrono::steady_clock::now() + 10s); });
  EXPECT_TRUE(idle->WaitClosed(replyLimit));
  EXPECT_FALSE(RawConn::Dial(port_));  // no longer listening
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  auto r = busy->ReadReply(replyLimit);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done /slow");
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(stopped.get());
  serving_.join();
  srv_.reset();
  EXPECT_FALSE(RawConn::Dial(port_));
}

TEST(GuessLimiter, BlocksAfterTheBurstAndRefills) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  GuessLimiter g(1.0 / 12, 5, [&] { return now; });
  EXPECT_FALSE(g.Blocked("a"));
  for (int i = 0; i < 5; i++) {
    EXPECT_FALSE(g.Blocked("a")) << i;
    g.Failed("a");
  }
  EXPECT_TRUE(g.Blocked("a"));
  EXPECT_FALSE(g.Blocked("b"));
  now += std::chrono::seconds(11);
  EXPECT_TRUE(g.Blocked("a"));
  now += std::chrono::seconds(1);
  EXPECT_FALSE(g.Blocked("a"));
  g.Failed("a");
  EXPECT_TRUE(g.Blocked("a"));
}

}  // namespace
}  // namespace qelt::httpserve
