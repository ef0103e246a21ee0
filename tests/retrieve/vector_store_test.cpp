// The stored form of the vector index: a process takes it only while it is exactly what a build of
// the live vectors gives, and a retriever's answers are those of vectors loaded afresh either way.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fileutil.h"
#include "index/vectors.h"
#include "retrieve/retriever.h"
#include "retrieve/vector_index.h"
#include "retrieve_fixture.h"

namespace qelt::retrieve {
namespace {

using testing::ClientsGuard;
using testing::FakeEmbedder;
using testing::World;
using testsupport::ScopedEnv;

class VectorStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<testing::TNote> notes;
    for (int i = 0; i < 30; i++) notes.push_back({.id = fmt::format("n{:02}", i), .title = "Note", .body = "word"});
    w_.Add(notes);
    std::mt19937 rng(5);
    std::normal_distribution<float> d(0, 1);
    for (int i = 0; i < 30; i++) {
      std::vector<std::vector<float>> chunks;
      for (int c = 0; c < 1 + i % 3; c++) {
        std::vector<float> v(i == 7 && c == 1 ? 2 : 3);  // one chunk of another length
        for (auto& x : v) x = d(rng);
        if (i == 11) v[1] = std::numeric_limits<float>::quiet_NaN();
        if (i == 12) v = {0, 0, 0};
        chunks.push_back(v);
      }
      w_.AddVectors(fmt::format("n{:02}", i), chunks, "m1");
    }
    path_ = VectorIndexPath(w_.store().QeltDir());
  }

  std::shared_ptr<const VectorIndex> Built() {
    auto lv = index::LoadVectors(w_.store());
    EXPECT_TRUE(lv) << lv.error().Message();
    return VectorIndex::Build(lv->byNode);
  }
  std::shared_ptr<const VectorIndex> Stored() {
    std::string model;
    int dim = 0;
    auto vi = VectorIndex::LoadStored(Context::Background(), w_.store(), path_, model, dim);
    EXPECT_TRUE(vi) << vi.error().Message();
    return vi ? *vi : nullptr;
  }
  // Both indexes answer every query with the same chunks and the same similarities, to the bit.
  static void ExpectSame(const VectorIndex& want, const VectorIndex& got) {
    ASSERT_EQ(want.NodeIDs(), got.NodeIDs());
    ASSERT_EQ(want.Chunks(), got.Chunks());
    EXPECT_EQ(want.FirstChunkWidth(), got.FirstChunkWidth());
    std::mt19937 rng(9);
    std::normal_distribution<float> d(0, 1);
    for (int round = 0; round < 5; round++) {
      std::vector<float> q(round == 4 ? 2 : 3);
      for (auto& x : q) x = d(rng);
      const auto a = want.Similarities(q), b = got.Similarities(q);
      ASSERT_EQ(a.size(), b.size());
      EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0);
      const auto ta = want.Top(q, 7), tb = got.Top(q, 7);
      ASSERT_EQ(ta.size(), tb.size());
      for (size_t i = 0; i < ta.size(); i++) EXPECT_EQ(ta[i].chunk, tb[i].chunk);
    }
  }

  World w_;
  std::string path_;
};

TEST_F(VectorStoreTest, TheStoredIndexIsTheBuiltOne) {
  EXPECT_EQ(Stored(), nullptr);  // no file yet
  auto built = Built();
  ASSERT_TRUE(built->Save(path_, "m1"));
  auto stored = Stored();
  ASSERT_NE(stored, nullptr);
  ExpectSame(*built, *stored);
}

TEST_F(VectorStoreTest, AnIndexThatNoLongerMatchesIsNotTaken) {
  ASSERT_TRUE(Built()->Save(path_, "m1"));
  const auto good = fileutil::ReadFile(path_);
  ASSERT_TRUE(good);
  auto restore = [&] { ASSERT_TRUE(fileutil::WriteFileAtomic(path_, *good, 0600)); };
  struct Case {
    const char* what;
    std::function<void()> change, undo;
  } cases[] = {
      {"a note changed since: its vectors are no longer live",
       [&] { w_.Exec("UPDATE notes SET retrieval_hash = 'other' WHERE id = 'n04'"); },
       [&] { w_.Exec("UPDATE notes SET retrieval_hash = 'h-n04' WHERE id = 'n04'"); }},
      {"values changed, length kept",
       [&] { w_.Exec("UPDATE vectors SET embedding = zeroblob(12) WHERE node_id = 'note:n05' AND chunk_ix = 0"); },
       [] {}},
      {"another model", [&] { w_.Exec("UPDATE meta SET value = 'm2' WHERE key = 'vector_model'; UPDATE vectors SET model = 'm2'"); },
       [&] { w_.Exec("UPDATE meta SET value = 'm1' WHERE key = 'vector_model'; UPDATE vectors SET model = 'm1'"); }},
      {"a flipped byte", [&] {
         std::string bad = *good;
         bad[bad.size() / 2] ^= 1;
         ASSERT_TRUE(fileutil::WriteFileAtomic(path_, bad, 0600));
       }, restore},
      {"cut short", [&] { ASSERT_TRUE(fileutil::WriteFileAtomic(path_, good->substr(0, good->size() - 9), 0600)); }, restore},
      {"gone", [&] { std::filesystem::remove(path_); }, restore},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    EXPECT_EQ(Stored(), nullptr);
    c.undo();
  }
  // The changed values stayed: the index stored before them no longer matches.
  EXPECT_EQ(Stored(), nullptr);
  ASSERT_TRUE(Built()->Save(path_, "m1"));
  ASSERT_NE(Stored(), nullptr);
  ExpectSame(*Built(), *Stored());
}

// A configured retriever stores the index it built and takes it in the next process; its answers
// follow the live vectors whether it found a stored index that matches or not.
TEST_F(VectorStoreTest, ARetrieverAnswersFromTheLiveVectors) {
  auto emb = std::make_shared<FakeEmbedder>("m1", 3);
  emb->vec = {1, 0.5f, -0.25f};
  ServiceClients clients;
  clients.embedder = [emb](const std::string&, const std::string&, const std::string&, bool) {
    return std::shared_ptr<Embedder>(emb);
  };
  ClientsGuard g(clients);
  ScopedEnv ep("QELT_EMBED_ENDPOINT", "http://127.0.0.1:9/v1");
  ScopedEnv m("QELT_EMBED_MODEL", "m1");
  auto answer = [&](const std::shared_ptr<Retriever>& r) {
    auto cards = r->Retrieve(Context::Background(), "word", {.Limit = 10, .WeightVec = 1});
    EXPECT_TRUE(cards) << cards.error().Message();
    std::vector<std::string> out;
    for (const auto& c : *cards) out.push_back(fmt::format("{} {}", c.NoteID, c.Score));
    return out;
  };
  auto fresh = [&] {
    auto r = w_.Bare();
    auto lv = index::LoadVectors(w_.store());
    EXPECT_TRUE(r->EnableVectors(emb, lv->model, lv->dim, lv->byNode));
    return answer(r);
  };
  ASSERT_FALSE(std::filesystem::exists(path_));
  EXPECT_EQ(answer(w_.FromEnv()), fresh());
  ASSERT_TRUE(std::filesystem::exists(path_));  // stored by the first
  ASSERT_NE(Stored(), nullptr);
  EXPECT_EQ(answer(w_.FromEnv()), fresh());
  // A note changed, so its vectors are no longer live: the stored index no longer matches.
  w_.Exec("UPDATE notes SET retrieval_hash = 'other' WHERE id = 'n09'");
  const auto before = fresh();
  auto vi = Stored();
  EXPECT_EQ(vi, nullptr);
  EXPECT_EQ(answer(w_.FromEnv()), before);
  EXPECT_NE(Stored(), nullptr);  // stored again for what is live now
}

}  // namespace
}  // namespace qelt::retrieve
