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

// No stop word is longer than this many bytes, so longer terms skip the lookup.
constexpr size_t kLongestStopword = 4;

bool IsStopword(std::string_view t) { return t.size() <= kLongestStopword && Stopwords().contains(t); }

bool AllASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

void CutTerms(std::string_view s, TermSpans& out) {
  out.spans.clear();
  if (AllASCII(s)) {
    // ASCII is its own NFC form, lower-cases by A-Z alone, and its only letters and digits are
    // a-z and 0-9: the same terms as the general path, without the Unicode machinery.
    out.text.assign(s);
    const size_t n = out.text.size();
    size_t i = 0;
    while (i < n) {
      char& c = out.text[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
        i++;
        continue;
      }
      const size_t start = i;
      for (; i < n; i++) {
        char& d = out.text[i];
        if (d >= 'A' && d <= 'Z') d = static_cast<char>(d + 32);
        if (!((d >= 'a' && d <= 'z') || (d >= '0' && d <= '9'))) break;
      }
      const std::string_view term = std::string_view(out.text).substr(start, i - start);
      if (term.size() >= 2 && !IsStopword(term)) {
        out.spans.emplace_back(static_cast<uint32_t>(start), static_cast<uint32_t>(i - start));
      }
    }
    return;
  }

  out.text = utf8::ToLower(utf8::NFC(s));
  const std::string_view text = out.text;
  size_t start = 0, pos = 0, runes = 0;
  auto flush = [&] {
    const std::string_view term = text.substr(start, pos - start);
    if (runes >= 2 && !IsStopword(term)) {
      out.spans.emplace_back(static_cast<uint32_t>(start), static_cast<uint32_t>(pos - start));
    }
    runes = 0;
  };
  while (pos < text.size()) {
    const auto [r, size] = utf8::DecodeRune(text.substr(pos));
    // An invalid byte decodes as U+FFFD of size 1, which is no letter and so separates tokens.
    const bool valid = !(r == utf8::kRuneError && size == 1);
    if (valid && (utf8::IsLetter(r) || utf8::IsDigit(r))) {
      if (runes == 0) start = pos;
      runes++;
      pos += static_cast<size_t>(size);
    } else {
      if (runes > 0) flush();
      pos += static_cast<size_t>(size);
    }
  }
  if (runes > 0) flush();
}

std::vector<std::string> Tokenize(std::string_view s) {
  TermSpans t;
  CutTerms(s, t);
  std::vector<std::string> out;
  out.reserve(t.spans.size());
  for (size_t i = 0; i < t.spans.size(); i++) out.emplace_back(t.Term(i));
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
