#pragma once

// A SHA-256 over delimited fields, written out as lower-case hex. Each field is preceded by a NUL
// byte, so "ab"+"c" and "a"+"bc" hash apart. Not thread-safe; one object per hash.

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qelt::index {

class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void Write(std::string_view s) {
    if (!s.empty()) EVP_DigestUpdate(ctx_.get(), s.data(), s.size());
  }
  void Field(std::string_view s) {
    static const char nul = 0;
    EVP_DigestUpdate(ctx_.get(), &nul, 1);
    Write(s);
  }
  // The number of entries of the list that follows, as 8 little-endian bytes: without it an entry
  // moved from the end of one list to the start of the next would hash the same.
  void Count(size_t n) {
    unsigned char b[8];
    for (int i = 0; i < 8; i++) b[i] = static_cast<unsigned char>(static_cast<uint64_t>(n) >> (8 * i));
    EVP_DigestUpdate(ctx_.get(), b, sizeof b);
  }
  template <class L>
  void List(const L& items) {
    Count(items.size());
    for (const auto& s : items) Field(s);
  }
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &len);
    static const char* digits = "0123456789abcdef";
    std::string out(len * 2, '0');
    for (unsigned int i = 0; i < len; i++) {
      out[2 * i] = digits[md[i] >> 4];
      out[2 * i + 1] = digits[md[i] & 15];
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

}  // namespace qelt::index
