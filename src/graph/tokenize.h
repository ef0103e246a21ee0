// The one definition of a search term in the program.
//
// Tokenize normalises text to NFC, lower-cases it (Unicode simple mapping) and cuts it into runs of
// letters and decimal digits; runs shorter than two characters and the fixed stop words vanish.
// TokenizeQuery keeps the first 64 distinct terms. All are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qelt::graph {

// Most distinct terms a query keeps.
inline constexpr size_t MaxQueryTerms = 64;

// Terms of s in text order, duplicates kept.
std::vector<std::string> Tokenize(std::string_view s);
// Distinct terms of s in order of first appearance, at most MaxQueryTerms.
std::vector<std::string> TokenizeQuery(std::string_view s);

// The terms of one text without a string per term: the normalised text and each term's (offset,
// length) in it, in text order (the terms Tokenize returns). A scratch is reused from call to call.
struct TermSpans {
  std::string text;
  std::vector<std::pair<uint32_t, uint32_t>> spans;
  std::string_view Term(size_t i) const { return std::string_view(text).substr(spans[i].first, spans[i].second); }
};
void CutTerms(std::string_view s, TermSpans& out);

}  // namespace qelt::graph
