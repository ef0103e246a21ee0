// Retrieval with kept query signals (what the weight tuner uses) against one plain retrieval per
// weight set: the same cards in the same order with the same scores, one embedding per query, and
// a failed signal retried rather than kept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eval/eval.h"
#include "index/vectors.h"
#include "retrieve/retriever.h"
#include "retrieve_fixture.h"

namespace qelt::retrieve {
namespace {

using testing::FakeEmbedder;
using testing::World;

// Six linked notes with text, graph and vector signals all on. The notes differ in which signals
// find them: pool has extra graph text and no vector, and secret lies in scope ops.
class QuerySignalsTest : public ::testing::Test {
 protected:
  // FakeEmbedder answers {1, 0} for any text, so the stored vectors have cosines 1 (cache,
  // secret), 0.6 (deploy), 0 (rollback) and -1 (far).
  void SetUp() override {
    w_.Add({
        {.id = "cache", .title = "Cache warming", .body = "warm the cache before a deploy", .refs = {"deploy"}},
        {.id = "deploy", .title = "Deploy steps", .body = "deploy after the cache is warm", .refs = {"rollback"}},
        {.id = "rollback", .title = "Rollback", .body = "roll back by tag", .type = "gotcha"},
        {.id = "pool", .title = "Pool sizing", .body = "size the pool", .graphText = "cache pool deploy"},
        {.id = "secret", .title = "Secret cache", .body = "cache deploy secrets", .scope = "ops"},
        {.id = "far", .title = "Unrelated", .body = "nothing here", .refs = {"cache"}},
    });
    w_.AddVectors("cache", {{1, 0}}, "m1");
    w_.AddVectors("deploy", {{0.6f, 0.8f}}, "m1");
    w_.AddVectors("rollback", {{0, 1}}, "m1");
    w_.AddVectors("far", {{-1, 0}}, "m1");
    w_.AddVectors("secret", {{1, 0}}, "m1");
    emb_ = std::make_shared<FakeEmbedder>("m1", 2);
    r_ = w_.Bare();
    auto lv = index::LoadVectors(w_.store());
    ASSERT_TRUE(lv) << lv.error().Message();
    // Must succeed, or the vector weights below would have no signal to weigh. It needs the stored
    // model and width to agree with the client's m1 and 2.
    ASSERT_TRUE(r_->EnableVectors(emb_, lv->model, lv->dim, lv->byNode));
  }
  World w_;
  std::shared_ptr<FakeEmbedder> emb_;
  std::shared_ptr<Retriever> r_;
};

// Runs the same retrieval twice per weight set, once with the shared signals and once without, and
// compares card by card. The scoped runs matter because secret matches the text and has the vector
// of cache, yet must stay out of both lists.
TEST_F(QuerySignalsTest, SameCardsAsOneRetrievalPerWeightSet) {
  for (const char* query : {"cache deploy", "roll back", "pool"}) {
    for (bool scoped : {false, true}) {
      // One object per query and scope filter, reused over the whole weight grid. Only the weights
      // may change between calls that share it.
      QuerySignals signals;
      for (const auto& ws : eval::simplexGrid(0.25, true)) {
        Options o{.Limit = 3, .WeightFTS = ws.FTS, .WeightGraph = ws.Graph, .WeightVec = ws.Vec, .NoRerank = true};
        if (scoped) o.AllowedScopes = vault::ScopeSet{"dev"};
        auto kept = r_->Retrieve(Context::Background(), query, o, signals);
        auto fresh = r_->Retrieve(Context::Background(), query, o);
        ASSERT_TRUE(kept && fresh);
        const std::string where = fmt::format("{} scoped={} fts={} graph={} vec={}", query, scoped, ws.FTS, ws.Graph, ws.Vec);
        // Fatal, because the loop below indexes both lists by the size of the first.
        ASSERT_EQ(kept->size(), fresh->size()) << where;
        for (size_t i = 0; i < kept->size(); i++) {
          const Card& a = (*kept)[i];
          const Card& b = (*fresh)[i];
          EXPECT_EQ(a.NodeID, b.NodeID) << where << " #" << i;
          // Exact equality with no tolerance: kept signals must go through the same arithmetic as
          // fresh ones.
          EXPECT_EQ(a.Score, b.Score) << where << " #" << i;
          EXPECT_EQ(a.Reason, b.Reason) << where << " #" << i;
          EXPECT_EQ(a.Snippet, b.Snippet) << where << " #" << i;
          EXPECT_EQ(a.Title, b.Title) << where << " #" << i;
        }
      }
    }
  }
}

// The first call fails in the embedder, and the same signals object is then used for a full grid
// of weights.
TEST_F(QuerySignalsTest, EmbedsOnceAndRetriesAFailedSignal) {
  QuerySignals signals;
  Options o{.WeightFTS = 0.5, .WeightGraph = 0.2, .WeightVec = 0.3, .NoRerank = true};
  emb_->fail = true;
  auto failed = r_->Retrieve(Context::Background(), "first time", o, signals);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(errors::Is(failed.error(), ErrEmbeddingUnavailable));
  emb_->fail = false;
  // The failed call has been counted too, since the fake raises calls before it looks at fail. The
  // baseline is therefore taken after it.
  const int before = emb_->calls;
  for (const auto& ws : eval::simplexGrid(0.1, true)) {
    o.WeightFTS = ws.FTS;
    o.WeightGraph = ws.Graph;
    o.WeightVec = ws.Vec;
    ASSERT_TRUE(r_->Retrieve(Context::Background(), "first time", o, signals));
  }
  // One embedding for the whole grid: a kept failure would have failed the loop, and a vector that
  // was not kept would be counted once per weight set that uses it.
  EXPECT_EQ(emb_->calls, before + 1);
}

}  // namespace
}  // namespace qelt::retrieve
