// The one definition of a search term in the program.
//
// Tokenize normalises text to NFC, lower-cases it (Unicode simple mapping) and cuts it into runs of
// letters and decimal digits; runs shorter than two characters and the fixed stop words vanish.
// TokenizeQuery keeps the first 64 distinct terms. Both are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qelt::graph {

// Most distinct terms a query keeps.
inline constexpr size_t MaxQueryTerms = 64;

// Terms of s in text order, duplicates kept.
std::vector<std::string> Tokenize(std::string_view s);
// Distinct terms of s in order of first appearance, at most MaxQueryTerms.
std::vector<std::string> TokenizeQuery(std::string_view s);

}  // namespace qelt::graph
