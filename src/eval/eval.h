// Offline measures of retrieval on labelled queries.
//
// RunGate ("Gate 1") compares the fused retriever with a naive full-text baseline: does it surface
// a relevant note as often, put one first as often, and cost an agent fewer tokens than reading the
// top three full-text hits? TuneWeights grid-searches the fusion weights on training queries (rerank
// off, so the fused order is what is measured) and scores the learned set and the built-in one on
// held-out queries.
//
// Both only read: the store and the retriever must outlive the call; neither keeps state between
// calls. A failed search or retrieval counts as an empty result, never as an error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "index/store.h"
#include "retrieve/retriever.h"

namespace qelt::eval {

// The number of full-text hits the gate reads and the number of cards a tuning retrieval asks for.
inline constexpr int surfaceK = 20;

struct Case {
  std::string Query;
  std::vector<std::string> Relevant;  // note ids
};

// Decodes a cases file: a JSON array of objects with "query" and "relevant" (member names in any
// letter case, other members ignored); null means no cases. Errors read like the standard JSON
// decoder's.
Result<std::vector<Case>> DecodeCases(std::string_view text);

struct CaseResult {
  std::string Query;
  bool QeltSurfaced = false;
  bool FTSSurfaced = false;
  bool QeltAnswer1 = false;
  bool FTSAnswer1 = false;
  int64_t QeltTokens = 0;
  int64_t FTSTop1Tokens = 0;
  int64_t FTSTop3Tokens = 0;
};

struct Report {
  std::vector<CaseResult> Cases;
  int N = 0;
  int QeltSurfaced = 0;
  int FTSSurfaced = 0;
  int QeltAnswer1 = 0;
  int FTSAnswer1 = 0;
  double QeltMean = 0, FTSTop1Mean = 0, FTSTop3Mean = 0;
  double QeltMedian = 0, FTSTop1Median = 0, FTSTop3Median = 0;
  bool SurfacingWin = false;
  bool AnswerWin = false;
  bool NaiveCostWin = false;
  bool Pass = false;
};

struct WeightSet {
  double FTS = 0;
  double Graph = 0;
  double Vec = 0;
  bool operator==(const WeightSet&) const = default;
};

struct Score {
  int Answer1 = 0;
  int Recall = 0;
  int N = 0;
};

struct TuneReport {
  int Candidates = 0;
  WeightSet Default;
  WeightSet Best;
  Score DefaultTrain, BestTrain, DefaultTest, BestTest;
};

// The built-in fusion weights, equal to the retriever's own.
WeightSet defaultWeights(bool vectors);

Report RunGate(index::Store& store, const retrieve::Retriever& r, const std::string& vaultRoot,
               const std::vector<Case>& cases, int budget);

TuneReport TuneWeights(const retrieve::Retriever& r, const std::vector<Case>& train, const std::vector<Case>& test,
                       double step, bool vectors);

// One weight set's result on cases: one retrieval per case, 20 cards, no packing, rerank off.
Score scoreWeights(const retrieve::Retriever& r, const std::vector<Case>& cases, const WeightSet& w);

// The candidate weight sets in grid order: n = round(1/step); with vectors every (i, j, n-i-j)
// times step, else every (i, n-i, 0) times step.
std::vector<WeightSet> simplexGrid(double step, bool vectors);

// The token count of the note file (frontmatter included); 0 for an empty path or a file that
// cannot be read.
int64_t bodyTokens(const std::string& vaultRoot, const std::string& relPath);

double median(std::vector<int64_t> xs);
double mean(const std::vector<int64_t>& xs);

}  // namespace qelt::eval
