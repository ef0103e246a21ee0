/*
 * Counts tokens with the shared encoder, or by character classes when that encoder cannot be had.
 */
#include "tokenize/tokenize.h"

#include "base/utf8.h"
#include "tokenize/encoder.h"

namespace qelt::tokenize {

int64_t Count(std::string_view text) {
  if (text.empty()) return 0;
  auto enc = Encoder::Shared();
  if (!enc) return Estimate(text);
  return (*enc)->Count(text);
}

int64_t Estimate(std::string_view text) {
  int64_t total = 0, run = 0;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      ++run;
      ++i;
      continue;
    }
    // Closes the pending run, rounding up: 5 letters give (5 + 3) / 4 = 2. An empty run adds 0, so
    // consecutive separators cost nothing here.
    total += (run + 3) / 4;
    run = 0;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    ++total;
    i += c < 0x80 ? 1 : utf8::DecodeRune(text.substr(i)).size;
  }
  return total + (run + 3) / 4;
}

}  // namespace qelt::tokenize
