// The vector rows: whole-set replacement, live and stale counts, the reuse cache and the hashes.
#include <gtest/gtest.h>

#include "index/sqlite.h"
#include "index/vectors.h"
#include "support/index_rows.h"

namespace qelt::index {
namespace {

using testsupport::RowVault;

class VectorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(v_.Insert({{.id = "a", .title = "A"}, {.id = "b", .title = "B"}}));  // retrieval hashes h-a, h-b
  }
  std::string meta(const char* key) {
    std::string out;
    (void)v_.store().ReadContext(Context::Background(), [&](sql::DB& db) -> Status {
      auto v = db.QueryText("SELECT value FROM meta WHERE key = ?", key);
      out = v ? *v : "<none>";
      return Ok();
    });
    return out;
  }
  RowVault v_;
};

TEST_F(VectorsTest, ReplaceLoadAndCount) {
  EXPECT_TRUE(ReplaceVectors(v_.store(), "m1", {}));  // nothing: not even meta changes
  EXPECT_EQ(meta("vector_model"), "<none>");
  EXPECT_TRUE(CachedVectors(v_.store(), "m1")->empty());

  std::vector<VectorRow> rows = {{"note:a", 0, {1, 0, 0}, "ca0", "h-a"},
                                 {"note:a", 1, {0, 1, 0}, "ca1", "h-a"},
                                 {"note:b", 0, {0, 0, 1}, "", "old-hash"},  // stale: b changed since
                                 {"note:gone", 0, {1, 1, 1}, "cg", "h-gone"}};
  ASSERT_TRUE(ReplaceVectors(v_.store(), "m1", rows));
  EXPECT_EQ(meta("vector_model"), "m1");
  EXPECT_EQ(meta("vector_dim"), "3");
  EXPECT_EQ(VectorMeta(v_.store()), (std::pair<std::string, int>{"m1", 3}));

  auto loaded = LoadVectors(v_.store());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->model, "m1");
  EXPECT_EQ(loaded->dim, 3);
  ASSERT_EQ(loaded->byNode.size(), 1u);
  EXPECT_EQ(loaded->byNode["note:a"], (std::vector<std::vector<float>>{{1, 0, 0}, {0, 1, 0}}));

  auto stats = VectorStats(v_.store());
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->total, 4);
  EXPECT_EQ(stats->live, 2);
  EXPECT_EQ(stats->staleOrOrphan, 2);

  // Reuse: rows with a content hash, for the stored model only.
  auto cache = CachedVectors(v_.store(), "m1");
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->size(), 3u);  // b's row has no content hash
  EXPECT_EQ(cache->at(cacheKey("note:a", 1)).Hash, "ca1");
  EXPECT_EQ(cache->at(cacheKey("note:a", 1)).Vec, (std::vector<float>{0, 1, 0}));
  EXPECT_TRUE(CachedVectors(v_.store(), "m2")->empty());

  // Ragged widths fail before anything is written.
  auto ragged = ReplaceVectors(v_.store(), "m2", {{"note:a", 0, {1, 2}, "x", "h-a"}, {"note:b", 0, {1, 2, 3}, "y", "h-b"}});
  ASSERT_FALSE(ragged);
  EXPECT_EQ(ragged.error().Message(),
            "ReplaceVectors: ragged embedding dims (2 vs 3); a vault holds exactly one model/dim");
  EXPECT_EQ(meta("vector_model"), "m1");
  EXPECT_EQ(VectorStats(v_.store())->total, 4);

  // Another model's set replaces the whole table; vectors of the old model are gone.
  ASSERT_TRUE(ReplaceVectors(v_.store(), "m2", {{"note:b", 0, {0.5f, -2}, "cb", "h-b"}}));
  EXPECT_EQ(VectorStats(v_.store())->total, 1);
  EXPECT_EQ(LoadVectors(v_.store())->byNode.at("note:b"), (std::vector<std::vector<float>>{{0.5f, -2}}));
}

TEST_F(VectorsTest, NoteLookups) {
  auto files = NoteFiles(v_.store());
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ(NoteRetrievalHash(v_.store(), "note:b").value(), "h-b");
  EXPECT_EQ(NoteRetrievalHash(v_.store(), "note:zz").value(), "");
}

TEST(Vectors, BlobAndContentHash) {
  const std::vector<float> v = {1.5f, -0.0f, 3e-8f};
  EXPECT_EQ(decodeVecContext(Context::Background(), encodeVec(v)).value(), v);
  EXPECT_EQ(encodeVec({1.0f}), std::string("\x00\x00\x80\x3f", 4));
  EXPECT_EQ(decodeVecContext(Context::Background(), std::string(10, '\0'))->size(), 2u);
  // One part is the plain digest; parts are joined by a zero byte.
  EXPECT_EQ(ContentHash({"abc"}), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ContentHash({"", "abc"}), ContentHash({std::string_view("\0abc", 4)}));
  EXPECT_NE(ContentHash({"a", "bc"}), ContentHash({"ab", "c"}));
}

}  // namespace
}  // namespace qelt::index
