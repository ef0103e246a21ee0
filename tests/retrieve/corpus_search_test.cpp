// Known-item retrieval on the real vaults of the corpus in tests/data: each case is a note's title, and a
// retrieval engine worth the name puts that note in its top 3. The vault is copied to a temporary
// folder and indexed by the built `qelt index`; the queries run in-process on a read-only store,
// as `qelt search` runs them, and a few run through `qelt search` itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "graph/ranker.h"
#include "index/load_graph.h"
#include "index/store.h"
#include "retrieve/retriever.h"
#include "support/child_process.h"
#include "support/corpus.h"
#include "support/temp_vault.h"

namespace qelt::retrieve {
namespace {

namespace fs = std::filesystem;
using testsupport::CorpusDir;

struct CorpusVault {
  const char* name;
  const char* root;   // below corpus/
  const char* cases;  // below corpus/cases/
  double minTop3;     // share of cases whose note must be in the top 3
};

class CorpusSearch : public ::testing::TestWithParam<CorpusVault> {};

TEST_P(CorpusSearch, TitlesFindTheirNotes) {
  const auto& cv = GetParam();
  const std::string src = CorpusDir() + "/" + cv.root;
  if (!fs::exists(src)) FAIL() << "no corpus at " << src;
  testsupport::TempVault tmp;
  const std::string vault = tmp.Path("vault");
  fs::copy(src, vault, fs::copy_options::recursive);

  auto idx = testsupport::RunQelt({"index", vault});
  ASSERT_FALSE(idx.timed_out);
  // Notes left out of the index (duplicate ids) make index fail; the rest is indexed all the same.
  ASSERT_TRUE(fs::exists(vault + "/.qelt/qelt.db")) << idx.err;

  std::ifstream in(CorpusDir() + "/cases/" + cv.cases);
  const auto cases = nlohmann::json::parse(in);
  {
    auto store = index::OpenReadOnly(vault);
    ASSERT_TRUE(store) << store.error().Message();
    auto g = index::LoadGraph(**store);
    ASSERT_TRUE(g) << g.error().Message();
    auto r = Retriever::NewContext(Context::Background(), store->get(), *g);
    ASSERT_TRUE(r);
    // `qelt search` loads only the part of the graph a search reads: its cards must be these.
    // Its ranker is built beside the load, before the edges are in.
    auto part = index::LoadRetrievalGraphContext(**store, Context::Background());
    ASSERT_TRUE(part) << part.error().Message();
    EXPECT_LT(part->graph->NodeCount(), (*g)->NodeCount());
    auto rPart = Retriever::NewContext(Context::Background(), store->get(), part->graph, part->ranker);
    ASSERT_TRUE(rPart);
    // Once that ranker is stored, a search maps it and reads the seeds' neighbours from the index's
    // rows, with no graph in memory: its cards must be these too.
    ASSERT_NE(part->stamp, 0);
    const std::string rankerPath = index::StoredRankerPath((*store)->QeltDir());
    ASSERT_TRUE(part->ranker->Save(rankerPath, static_cast<uint64_t>(part->stamp)));
    auto stored = graph::Ranker::OpenStored(rankerPath, static_cast<uint64_t>(part->stamp));
    ASSERT_TRUE(stored);
    auto rStored = Retriever::NewOverStoreContext(Context::Background(), store->get(), stored);
    ASSERT_TRUE(rStored);

    int found = 0;
    std::vector<std::string> misses;
    for (const auto& c : cases) {
      const std::string query = c["query"];
      const std::string want = c["relevant"][0];
      auto cards = (*r)->Retrieve(Context::Background(), query, {});
      ASSERT_TRUE(cards) << query << ": " << cards.error().Message();
      auto partCards = (*rPart)->Retrieve(Context::Background(), query, {});
      ASSERT_TRUE(partCards) << query << ": " << partCards.error().Message();
      auto storedCards = (*rStored)->Retrieve(Context::Background(), query, {});
      ASSERT_TRUE(storedCards) << query << ": " << storedCards.error().Message();
      for (const auto* other : {&*partCards, &*storedCards}) {
        ASSERT_EQ(other->size(), cards->size()) << query;
        for (size_t i = 0; i < cards->size(); i++) {
          const Card &a = (*cards)[i], &b = (*other)[i];
          EXPECT_EQ(std::tie(a.NodeID, a.Title, a.Path, a.Snippet, a.Reason, a.Score, a.SupersededBy, a.Tier0),
                    std::tie(b.NodeID, b.Title, b.Path, b.Snippet, b.Reason, b.Score, b.SupersededBy, b.Tier0))
              << query << " card " << i << (other == &*storedCards ? " (stored ranker)" : " (retrieval graph)");
        }
      }
      bool hit = false;
      for (size_t i = 0; i < cards->size() && i < 3; i++) hit = hit || (*cards)[i].NoteID == want;
      if (hit) {
        found++;
      } else {
        misses.push_back(query + " -> " + want);
      }
    }
    const double share = static_cast<double>(found) / static_cast<double>(cases.size());
    std::ostringstream missed;
    for (const auto& m : misses) missed << "\n  " << m;
    EXPECT_GE(share, cv.minTop3) << cv.name << ": " << found << "/" << cases.size() << " in the top 3" << missed.str();
    std::cout << cv.name << ": " << found << "/" << cases.size() << " cases in the top 3" << missed.str() << "\n";
    (void)(*store)->Close();
  }

  // The command itself, on the first cases: with the stored ranker, and with none (it loads the
  // graph and stores the ranker again), the same output.
  for (size_t i = 0; i < 3 && i < cases.size(); i++) {
    const std::string query = cases[i]["query"];
    auto out = testsupport::RunQelt({"search", "--vault", vault, query});
    EXPECT_EQ(out.exit_code, 0) << out.err;
    EXPECT_TRUE(out.out.starts_with("1. ")) << out.out;
    fs::remove(vault + "/.qelt/ranker.idx");
    auto loaded = testsupport::RunQelt({"search", "--vault", vault, query});
    EXPECT_EQ(loaded.out, out.out) << query;
    EXPECT_TRUE(fs::exists(vault + "/.qelt/ranker.idx"));
  }
}

INSTANTIATE_TEST_SUITE_P(Vaults, CorpusSearch,
                         ::testing::Values(CorpusVault{"foam", "foam/docs", "foam-titles.json", 0.9},
                                           CorpusVault{"dendron", "dendron/vault", "dendron-titles.json", 0.9},
                                           CorpusVault{"til", "til", "til-titles.json", 0.9}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qelt::retrieve
