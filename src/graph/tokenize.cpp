#include "graph/tokenize.h"

#include <unordered_set>

#include "base/utf8.h"

namespace qelt::graph {

namespace {

// English, then Swedish; compared after normalisation and lower-casing, so the non-ASCII words are
// written precomposed (NFC).
const std::unordered_set<std::string_view>& Stopwords() {
  static const std::unordered_set<std::string_view> words = {
      "the", "and", "for", "with", "that", "this", "from", "into", "are", "was", "but",
      "not", "you",
      "och", "att", "det", "som", "en", "ett", "f\u00f6r", "med", "den", "har",
      "inte", "om", "till", "av", "\u00e4r", "p\u00e5", "de", "vi", "kan", "ska",
  };
  return words;
}

}  // namespace

std::vector<std::string> Tokenize(std::string_view s) {
  const std::string text = utf8::ToLower(utf8::NFC(s));
  const auto& stop = Stopwords();
  std::vector<std::string> out;
  std::string cur;
  size_t cur_runes = 0;
  auto flush = [&] {
    if (cur_runes >= 2 && !stop.contains(cur)) out.push_back(cur);
    cur.clear();
    cur_runes = 0;
  };
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto [r, size] = utf8::DecodeRune(rest);
    // An invalid byte decodes as U+FFFD of size 1, which is no letter and so separates tokens.
    const bool valid = !(r == utf8::kRuneError && size == 1);
    if (valid && (utf8::IsLetter(r) || utf8::IsDigit(r))) {
      cur.append(rest.substr(0, static_cast<size_t>(size)));
      cur_runes++;
    } else {
      flush();
    }
    rest.remove_prefix(static_cast<size_t>(size));
  }
  flush();
  return out;
}

std::vector<std::string> TokenizeQuery(std::string_view s) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (auto& t : Tokenize(s)) {
    if (!seen.insert(t).second) continue;
    out.push_back(std::move(t));
    if (out.size() >= MaxQueryTerms) break;
  }
  return out;
}

}  // namespace qelt::graph
