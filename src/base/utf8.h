// UTF-8 iteration with Go's rules and Unicode services (utf8proc underneath).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qelt::utf8 {

constexpr char32_t kRuneError = 0xFFFD;

// Decodes the rune at the start of s. An invalid or truncated sequence yields (U+FFFD, 1); an empty
// s yields (U+FFFD, 0). Surrogates and values past U+10FFFF are invalid, as in Go.
struct Decoded {
  char32_t rune;
  int size;
};
Decoded DecodeRune(std::string_view s);
// Decodes the last rune of s with the same rules.
Decoded DecodeLastRune(std::string_view s);
void AppendRune(std::string& out, char32_t r);
std::string EncodeRune(char32_t r);
bool Valid(std::string_view s);
size_t RuneCount(std::string_view s);
// strings.ToValidUTF8(s, replacement): each run of invalid bytes becomes one replacement.
std::string ToValid(std::string_view s, std::string_view replacement = "\uFFFD");

// Unicode normalisation form C.
std::string NFC(std::string_view s);
// unicode.ToLower / ToUpper / SimpleFold-free case mapping, rune by rune (strings.ToLower).
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
char32_t ToLowerRune(char32_t r);
char32_t ToUpperRune(char32_t r);
// Unicode simple case folding of a string (strings.EqualFold's basis).
std::string CaseFold(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);

// unicode.IsLetter (L*), IsDigit (Nd), IsNumber (N*), IsMark (M*), IsSpace (Go's White_Space set),
// IsPunct (P*), IsPrint (Go's definition: L, M, N, P, S and U+0020).
bool IsLetter(char32_t r);
bool IsDigit(char32_t r);
bool IsNumber(char32_t r);
bool IsMark(char32_t r);
bool IsSpace(char32_t r);
bool IsPunct(char32_t r);
bool IsPrint(char32_t r);
bool IsUpper(char32_t r);
bool IsLower(char32_t r);

// strings.TrimSpace (Unicode white space at both ends).
std::string_view TrimSpace(std::string_view s);
// Display width of s in terminal cells (east-asian wide = 2, combining = 0).
size_t Width(std::string_view s);
// Cuts s to at most max_bytes without splitting a rune.
std::string_view TruncateBytes(std::string_view s, size_t max_bytes);

}  // namespace qelt::utf8
