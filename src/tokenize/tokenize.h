// Token counts: what a model is charged for reading a text, in cl100k_base tokens.
//
// Count uses the process-wide encoder (encoder.h), built on the first count and shared by every
// thread after that; commands that never count never build it. Should the encoder be unavailable
// (its compiled-in table damaged), Count falls back to Estimate. Both are thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace qelt::tokenize {

// 0 for the empty text, else the number of cl100k_base tokens of text (or Estimate of it when
// the encoder is unavailable).
int64_t Count(std::string_view text);

// A character-based estimate: each run of ASCII letters and digits counts ceil(length / 4);
// space, tab, line feed and carriage return count nothing; every other character (an invalid
// UTF-8 byte is one U+FFFD) counts 1.
int64_t Estimate(std::string_view text);

}  // namespace qelt::tokenize
