// Token counting throughput on real text (every note of the dendron vault of the corpus, in name
// order, about 2.2 MB of prose, tables and code), and the cost of packing a result list, which
// recounts every trial list in full.
// Reference figures for the npm tokenizers on the same text: node bench/tokenize_npm.mjs
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qelt_embed/tokenize_ranks.h"
#include "retrieve/card.h"
#include "retrieve/pack.h"
#include "tokenize/encoder.h"
#include "tokenize/tokenize.h"

namespace {

const std::string& ProseText() {
  static const std::string text = [] {
    const char* corpus = std::getenv("QELT_CORPUS_DIR");
    const std::string dir = std::string(corpus && *corpus ? corpus : QELT_DEFAULT_CORPUS_DIR) + "/dendron/vault";
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
      if (e.path().extension() == ".md") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string all;
    for (const auto& name : names) {
      std::ifstream in(dir + "/" + name, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
    return all;
  }();
  return text;
}

void BM_CountProse(benchmark::State& state) {
  const std::string& text = ProseText();
  if (text.empty()) {
    state.SkipWithError("no text found: set QELT_CORPUS_DIR");
    return;
  }
  int64_t tokens = 0;
  for (auto _ : state) benchmark::DoNotOptimize(tokens = qelt::tokenize::Count(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK(BM_CountProse)->Unit(benchmark::kMillisecond);

void BM_EncodeProse(benchmark::State& state) {
  const std::string& text = ProseText();
  auto enc = qelt::tokenize::Encoder::Shared();
  if (text.empty() || !enc) {
    state.SkipWithError("no text or no encoder");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize((*enc)->Encode(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_EncodeProse)->Unit(benchmark::kMillisecond);

// The one-time cost of building the encoder from the compiled-in table.
void BM_LoadEncoder(benchmark::State& state) {
  for (auto _ : state) {
    auto e = qelt::tokenize::Encoder::FromTable(qelt::embed::tokenize_ranks::cl100k_base());
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_LoadEncoder)->Unit(benchmark::kMillisecond);

// A retrieval-sized list (state.range(0) cards with paragraph-sized snippets cut from that text)
// packed into a budget that holds about half of it.
void BM_PackToBudget(benchmark::State& state) {
  const std::string& text = ProseText();
  std::vector<qelt::retrieve::Card> cards;
  for (int64_t i = 0; i < state.range(0); ++i) {
    qelt::retrieve::Card c;
    c.NoteID = "note-" + std::to_string(i);
    c.NodeID = "note:" + c.NoteID;
    c.Title = "Title of note " + std::to_string(i);
    c.Path = "notes/" + c.NoteID + ".md";
    c.Type = i % 7 == 3 ? "decision" : "note";
    c.Tier0 = c.Type == "decision";
    c.Snippet = text.substr((static_cast<size_t>(i) * 7919) % (text.size() - 400), 300);
    c.Score = 1.0 / static_cast<double>(i + 1);
    c.Reason = "fts";
    cards.push_back(std::move(c));
  }
  const int64_t budget = qelt::retrieve::TotalTokens(cards) / 2;
  size_t kept = 0;
  for (auto _ : state) kept = qelt::retrieve::PackToBudget(cards, budget).size();
  state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_PackToBudget)->Arg(20)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace
