// The embedding and rerank HTTP clients against the local stand-in servers.
#include <gtest/gtest.h>

#include "embed/embed.h"
#include "rerank/rerank.h"
#include "support/service_servers.h"

namespace qelt {
namespace {

using testsupport::EmbedServer;
using testsupport::RerankServer;

// The two slashes added to the server's URL make these tests cover their removal too:
// RequestAndOrder expects the client's BaseURL to equal the server's own.
std::shared_ptr<embed::HTTP> client(const EmbedServer& s, std::string key = "") {
  return embed::NewOperatorHTTP(s.BaseURL() + "//", "m1", std::move(key));
}

TEST(EmbedClient, RequestAndOrder) {
  EmbedServer s;
  s.SetReverse(true);
  auto c = client(s, "sekrit");
  EXPECT_EQ(c->BaseURL, s.BaseURL());
  auto got = c->Embed(Context::Background(), {"alpha beta", "gamma"});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0], EmbedServer::Vector("alpha beta", 16, {}));  // input order despite the reversed list
  EXPECT_EQ((*got)[1], EmbedServer::Vector("gamma", 16, {}));
  const auto reqs = s.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/embeddings");
  // Compared as text, so key order and spacing count too; both inputs travel in one request.
  EXPECT_EQ(reqs[0].body, R"({"input":["alpha beta","gamma"],"model":"m1"})");
  EXPECT_EQ(reqs[0].headers.at("authorization"), "Bearer sekrit");
  EXPECT_EQ(reqs[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(c->Dim(), 16);  // learned from the call: no probe
  EXPECT_EQ(s.Requests().size(), 1u);
}

TEST(EmbedClient, Failures) {
  EmbedServer s;
  s.SetOmitIndex(true);
  // With no index in the reply both items read as position 0, so the second collides with the
  // first and the whole call fails instead of returning vectors that may belong to the wrong text.
  auto dup = client(s)->Embed(Context::Background(), {"a", "b"});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "embed: duplicate response index 0");
  s.SetOmitIndex(false);
  s.SetStatus(503);
  auto c = client(s);
  auto bad = c->Embed(Context::Background(), {"a"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "embed endpoint " + s.BaseURL() + ": status 503");

  // A failed width probe is not repeated.
  const size_t before = s.Requests().size();
  // The count was taken after the failed Embed, so the one extra request is DimContext's. Dim then
  // answers 0, the width still being unknown, without asking again.
  auto d = c->DimContext(Context::Background());
  ASSERT_FALSE(d);
  EXPECT_EQ(c->Dim(), 0);
  EXPECT_EQ(s.Requests().size(), before + 1);
}

TEST(EmbedClient, ProbeLearnsTheWidth) {
  EmbedServer s(EmbedServer::Options{.dim = 7});
  auto c = client(s);
  EXPECT_EQ(c->Dim(), 7);
  EXPECT_EQ(c->Dim(), 7);
  ASSERT_EQ(s.Requests().size(), 1u);
  EXPECT_NE(s.Requests()[0].body.find("dim probe"), std::string::npos);
}

TEST(RerankClient, ScoresAndFailures) {
  RerankServer s;
  auto c = rerank::NewOperatorHTTP(s.URL(), "rr", "");
  // No documents gives an empty success without a request, which is why Requests()[0] below is the
  // three-document call.
  auto none = c->Rerank(Context::Background(), "q", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(s.Requests().empty());

  auto got = c->Rerank(Context::Background(), "cache deploy", {"logging", "cache before deploy", "cache"});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  // Results stand in document order, not by score: the document scoring 2 stays at entry 1. The
  // expected scores equal the number of query words each document holds.
  EXPECT_EQ((*got)[1].Index, 1);
  EXPECT_EQ((*got)[1].Score, 2);
  EXPECT_EQ((*got)[2].Score, 1);
  EXPECT_EQ(s.Requests()[0].body,
            R"({"documents":["logging","cache before deploy","cache"],"model":"rr","query":"cache deploy","top_n":3})");

  s.SetDropLast(true);
  auto short1 = c->Rerank(Context::Background(), "q", {"a", "b"});
  ASSERT_FALSE(short1);
  EXPECT_EQ(short1.error().Message(), "rerank: got 1 scores for 2 docs");
  // Dropping the last score is still switched on, but the status is reported first, so the error
  // names the endpoint and not a score count.
  s.SetStatus(500);
  auto bad = c->Rerank(Context::Background(), "q", {"a"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "rerank endpoint " + s.URL() + ": status 500");
}

}  // namespace
}  // namespace qelt
