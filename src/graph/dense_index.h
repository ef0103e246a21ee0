// Compact hashing for the graph module's hot paths: a fast hash of bytes, and open-addressing
// indexes that give each distinct key a dense number (0, 1, 2, ... in the order the keys first
// came), so that everything else can live in flat arrays indexed by those numbers.
//
// DenseIndex keeps the keys it is given as they are: a key that refers to memory (a string_view)
// must stay valid and unchanged for the index's life. StringIndex copies every new text into its
// own storage, so its keys never dangle. Neither is thread-safe for writers; concurrent readers of
// an index nobody changes are fine. Keys are never removed.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace qelt::graph::detail {

inline constexpr uint32_t kNone = UINT32_MAX;

// 64-bit mixing of two words (the high and low halves of their 128-bit product folded together).
inline uint64_t Mix(uint64_t a, uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

// A fast, well-spread hash of bytes (not meant to resist crafted collisions; the tables below
// degrade gracefully under them).
inline uint64_t HashBytes(std::string_view s) {
  constexpr uint64_t p0 = 0xa0761d6478bd642full, p1 = 0xe7037ed1a0b428dbull, p2 = 0x8ebc6af09c88c6e3ull;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  uint64_t h = p0 ^ (n * p2);
  auto read64 = [](const unsigned char* q) {
    uint64_t v;
    std::memcpy(&v, q, 8);
    return v;
  };
  while (n > 16) {
    h = Mix(read64(p) ^ p1, read64(p + 8) ^ h);
    p += 16;
    n -= 16;
  }
  uint64_t a = 0, b = 0;
  if (n >= 8) {
    a = read64(p);
    b = read64(p + n - 8);
  } else if (n >= 4) {
    uint32_t x, y;
    std::memcpy(&x, p, 4);
    std::memcpy(&y, p + n - 4, 4);
    a = x;
    b = y;
  } else if (n > 0) {
    a = (static_cast<uint64_t>(p[0]) << 16) | (static_cast<uint64_t>(p[n >> 1]) << 8) | p[n - 1];
  }
  return Mix(p1 ^ s.size(), Mix(a ^ p1, b ^ h));
}

inline uint64_t HashWords(uint64_t a, uint64_t b) { return Mix(a ^ 0xe7037ed1a0b428dbull, b ^ 0xa0761d6478bd642full); }

struct TextHash {
  uint64_t operator()(std::string_view s) const { return HashBytes(s); }
};

// Keys to dense numbers, by open addressing with linear probing. Each table entry holds 32 bits
// of the key's hash beside its number, so a probe rarely looks at a key that does not match.
template <class Key, class Hash = TextHash, class Eq = std::equal_to<Key>>
class DenseIndex {
 public:
  DenseIndex() = default;
  explicit DenseIndex(size_t n) { Reserve(n); }

  size_t Size() const { return keys_.size(); }
  const Key& KeyAt(uint32_t i) const { return keys_[i]; }
  const std::vector<Key>& Keys() const { return keys_; }

  // Room for n keys without growing.
  void Reserve(size_t n) {
    keys_.reserve(n);
    size_t cap = 16;
    while (cap * 5 < n * 8) cap <<= 1;  // load at most 5/8
    if (cap > table_.size()) Rehash(cap);
  }

  // The number of k, or kNone.
  uint32_t Find(const Key& k) const { return Find(k, Hash{}(k)); }
  uint32_t Find(const Key& k, uint64_t h) const {
    if (table_.empty()) return kNone;
    const auto tag = static_cast<uint32_t>(h >> 32);
    for (size_t s = h & mask_;; s = (s + 1) & mask_) {
      const Entry& e = table_[s];
      if (e.idx == kNone) return kNone;
      if (e.tag == tag && Eq{}(keys_[e.idx], k)) return e.idx;
    }
  }

  // The number of k and true when k was new. A new key is stored as store(k) returns it (the
  // identity by default), so a caller can copy the memory a key refers to only when it is kept.
  uint32_t Insert(const Key& k, bool* inserted = nullptr) {
    return Insert(k, Hash{}(k), [](const Key& x) -> const Key& { return x; }, inserted);
  }
  template <class Store>
  uint32_t Insert(const Key& k, uint64_t h, Store&& store, bool* inserted = nullptr) {
    if ((keys_.size() + 1) * 8 > table_.size() * 5) Rehash(table_.empty() ? 16 : table_.size() * 2);
    const auto tag = static_cast<uint32_t>(h >> 32);
    size_t s = h & mask_;
    for (;; s = (s + 1) & mask_) {
      const Entry& e = table_[s];
      if (e.idx == kNone) break;
      if (e.tag == tag && Eq{}(keys_[e.idx], k)) {
        if (inserted) *inserted = false;
        return e.idx;
      }
    }
    const auto idx = static_cast<uint32_t>(keys_.size());
    keys_.push_back(store(k));
    table_[s] = {tag, idx};
    if (inserted) *inserted = true;
    return idx;
  }

  // Forgets every key; keeps a small table so that reuse for small sets stays cheap.
  void Clear() {
    keys_.clear();
    if (table_.size() > 64) {
      table_.clear();
      table_.shrink_to_fit();
      mask_ = 0;
    } else {
      for (auto& e : table_) e = Entry{};
    }
  }

  size_t MemoryBytes() const { return table_.capacity() * sizeof(Entry) + keys_.capacity() * sizeof(Key); }

 private:
  struct Entry {
    uint32_t tag = 0;
    uint32_t idx = kNone;
  };

  void Rehash(size_t cap) {
    std::vector<Entry> t(cap);
    const size_t mask = cap - 1;
    const Hash hash;
    for (uint32_t i = 0; i < keys_.size(); i++) {
      const uint64_t h = hash(keys_[i]);
      size_t s = h & mask;
      while (t[s].idx != kNone) s = (s + 1) & mask;
      t[s] = {static_cast<uint32_t>(h >> 32), i};
    }
    table_ = std::move(t);
    mask_ = mask;
  }

  std::vector<Entry> table_;
  size_t mask_ = 0;
  std::vector<Key> keys_;
};

// Bytes that never move once stored: chunks of 64 KiB, and a block of its own for a longer text.
class TextArena {
 public:
  std::string_view Store(std::string_view s) {
    if (s.empty()) return {};
    if (s.size() > kChunk / 4) {
      big_.push_back(std::make_unique<char[]>(s.size()));
      std::memcpy(big_.back().get(), s.data(), s.size());
      return {big_.back().get(), s.size()};
    }
    if (used_ + s.size() > kChunk) {
      chunks_.push_back(std::make_unique<char[]>(kChunk));
      used_ = 0;
    }
    char* p = chunks_.back().get() + used_;
    std::memcpy(p, s.data(), s.size());
    used_ += s.size();
    return {p, s.size()};
  }
  size_t MemoryBytes() const {
    size_t n = chunks_.size() * kChunk;
    for (const auto& b : big_) n += sizeof(b);
    return n;
  }

 private:
  static constexpr size_t kChunk = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> chunks_;
  std::vector<std::unique_ptr<char[]>> big_;
  size_t used_ = kChunk;
};

// Texts to dense numbers, each text copied once into the index's own storage.
class StringIndex {
 public:
  StringIndex() = default;
  explicit StringIndex(size_t n) { index_.Reserve(n); }
  StringIndex(const StringIndex&) = delete;
  StringIndex& operator=(const StringIndex&) = delete;
  StringIndex(StringIndex&&) = default;
  StringIndex& operator=(StringIndex&&) = default;

  void Reserve(size_t n) { index_.Reserve(n); }
  size_t Size() const { return index_.Size(); }
  std::string_view View(uint32_t i) const { return index_.KeyAt(i); }
  uint32_t Find(std::string_view s) const { return index_.Find(s); }
  uint32_t Find(std::string_view s, uint64_t h) const { return index_.Find(s, h); }
  uint32_t Insert(std::string_view s, bool* inserted = nullptr) { return Insert(s, HashBytes(s), inserted); }
  uint32_t Insert(std::string_view s, uint64_t h, bool* inserted = nullptr) {
    return index_.Insert(s, h, [this](std::string_view x) { return arena_.Store(x); }, inserted);
  }

 private:
  DenseIndex<std::string_view> index_;
  TextArena arena_;
};

}  // namespace qelt::graph::detail
