// The cl100k_base byte-pair encoder.
//
// An Encoder owns (or borrows, for the compiled-in table) a rank table and is immutable once built:
// any number of threads may encode with one Encoder at once (Count keeps a small per-thread memory
// of recent pieces, invisible to callers). Text is split into pieces (split.h),
// each piece is looked up whole and otherwise merged pair by pair, lowest rank first, leftmost
// first among equal ranks.
//
// Text is read as UTF-8 with every invalid byte taken as U+FFFD, the character each invalid byte
// becomes in the JSON this system writes. Special-token texts such as "<|endoftext|>" are ordinary
// text: a count says what a model is charged for reading the text, and text read from notes never
// ends a document or switches a model's mode. So encoding never fails once an Encoder exists.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qelt::tokenize {

using Rank = uint32_t;

class Encoder {
 public:
  // The process-wide encoder over the compiled-in cl100k_base table, built by the first caller
  // (others wait) and never freed. An error only when that table is damaged.
  static Result<const Encoder*> Shared();

  // An encoder over a rank table in the compiled-in layout: "QTKR", a u32 little-endian count,
  // then per rank in order one length byte and the token's bytes. Every single byte must have a
  // rank and no token may repeat. The table's bytes must outlive the encoder unless copy is set.
  static Result<std::unique_ptr<Encoder>> FromTable(std::string_view table, bool copy = false);

  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  ~Encoder();

  std::vector<Rank> Encode(std::string_view text) const;
  // The number of tokens Encode would return, without building the list.
  int64_t Count(std::string_view text) const;

  size_t Size() const { return offsets_.size(); }

 private:
  Encoder() = default;
  // A slot holds a short token's bytes itself, so most lookups touch one cache line; longer
  // tokens compare their remaining bytes in the table.
  struct Slot {
    uint64_t prefix;      // the first (up to) 8 bytes, zero-padded
    uint32_t rank_plus1;  // 0: empty
    uint32_t len;
  };

  Status Load();
  // The slot of bytes [p, p+n): the one holding them, or the empty one where they would go.
  const Slot& Find(const uint8_t* p, size_t n) const;
  // The rank of bytes [p, p+n), or kNoRank.
  Rank Lookup(const uint8_t* p, size_t n) const;
  // Calls emit(rank) for each token of one piece, in order.
  template <class Emit>
  void EncodePiece(const uint8_t* p, size_t n, Emit&& emit) const;
  template <class Emit>
  void MergeSmall(const uint8_t* p, size_t n, Emit&& emit) const;
  template <class Emit>
  void MergeLarge(const uint8_t* p, size_t n, Emit&& emit) const;
  template <class Emit>
  void EmitPart(Emit& emit, const uint8_t* p, size_t n) const;
  // Calls fn(bytes, length) for each piece of text, invalid bytes read as U+FFFD.
  template <class Fn>
  void ForEachPiece(std::string_view text, Fn&& fn) const;

  uint64_t generation_ = 0;  // tells this encoder's per-thread piece counts from another's
  std::string owned_;
  std::string_view table_;
  std::vector<uint32_t> offsets_;  // rank -> offset of its length byte in table_
  std::vector<Slot> slots_;        // open addressing, power-of-two size
  uint64_t mask_ = 0;
  Rank byte_rank_[256] = {};
};

}  // namespace qelt::tokenize
