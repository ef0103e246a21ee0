#include "tokenize/encoder.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <queue>
#include <type_traits>

#include "base/utf8.h"
#include "qelt_embed/tokenize_ranks.h"
#include "tokenize/split.h"

namespace qelt::tokenize {
namespace {

constexpr Rank kNoRank = UINT32_MAX;

// Pieces up to this many bytes merge by rescanning all pairs (no allocation, cache friendly);
// longer ones (long runs of punctuation or white space) merge through a heap so a megabyte of
// dashes stays linear-logarithmic.
constexpr size_t kSmallPiece = 128;

inline uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

// The first min(n, 8) bytes of p, little-endian, zero-padded: the exact key of a short token.
inline uint64_t Prefix(const uint8_t* p, size_t n) {
  if (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  }
  if (n >= 4) {  // two overlapping four-byte reads, the second shifted to drop the overlap
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    return lo | ((static_cast<uint64_t>(hi) >> (8 * (8 - n))) << 32);
  }
  uint64_t w = p[0];
  if (n > 1) w |= static_cast<uint64_t>(p[1]) << 8;
  if (n > 2) w |= static_cast<uint64_t>(p[2]) << 16;
  return w;
}

inline uint64_t HashBytes(uint64_t prefix, const uint8_t* p, size_t n) {
  uint64_t h = prefix ^ (0x9e3779b97f4a7c15ull * (n + 1));
  for (size_t i = 8; i < n; i += 8) {
    h = Mix(h);
    h ^= Prefix(p + i, n - i);
  }
  return Mix(h);
}

void AppendReplacingInvalid(std::string& out, std::string_view s) {
  out.reserve(s.size() + 16);
  size_t i = 0;
  while (i < s.size()) {
    utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    if (d.rune == utf8::kRuneError && d.size == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
}

// Each thread's memory of the token counts of recent pieces. Text repeats its words, and the
// packer recounts the same card texts many times: a hit saves a probe of the multi-megabyte rank
// table (usually a cache miss) or a whole merge. Tagged with the encoder's generation so that
// counts of different tables never mix.
struct PieceCache {
  static constexpr int kBits = 13;
  static constexpr size_t kMaxLen = 27;
  struct Entry {
    uint32_t count;
    uint8_t len;  // 0: empty
    char bytes[kMaxLen];
  };
  uint64_t generation = 0;
  Entry entries[size_t{1} << kBits];

  static PieceCache& ForThread(uint64_t generation) {
    thread_local std::unique_ptr<PieceCache> cache;
    if (!cache) cache = std::make_unique<PieceCache>();
    if (cache->generation != generation) {
      for (Entry& e : cache->entries) e.len = 0;
      cache->generation = generation;
    }
    return *cache;
  }
};

std::atomic<uint64_t> next_generation{1};

// A sink that only counts: merged parts need no final rank lookup.
struct Counter {
  static constexpr bool kCountOnly = true;
  int64_t n = 0;
  void operator()(Rank) { ++n; }
};

}  // namespace

Encoder::~Encoder() = default;

template <class Emit>
void Encoder::EmitPart(Emit& emit, const uint8_t* p, size_t n) const {
  if constexpr (requires { std::remove_cvref_t<Emit>::kCountOnly; }) {
    emit(kNoRank);
  } else {
    emit(Lookup(p, n));
  }
}

Result<const Encoder*> Encoder::Shared() {
  static const Result<std::unique_ptr<Encoder>> shared =
      FromTable(embed::tokenize_ranks::cl100k_base());
  if (!shared) return Fail(shared.error());
  return shared->get();
}

Result<std::unique_ptr<Encoder>> Encoder::FromTable(std::string_view table, bool copy) {
  std::unique_ptr<Encoder> e(new Encoder());
  e->generation_ = next_generation.fetch_add(1);
  if (copy) {
    e->owned_.assign(table);
    e->table_ = e->owned_;
  } else {
    e->table_ = table;
  }
  if (auto st = e->Load(); !st) return Fail(Error::Wrap(st.error(), "load cl100k_base ranks"));
  return e;
}

Status Encoder::Load() {
  const auto* b = reinterpret_cast<const uint8_t*>(table_.data());
  const size_t size = table_.size();
  if (size < 8 || std::memcmp(b, "QTKR", 4) != 0) return Fail("not a rank table");
  uint32_t count = b[4] | (b[5] << 8) | (b[6] << 16) | (static_cast<uint32_t>(b[7]) << 24);
  if (count == 0 || count >= kNoRank || count > size) return Fail(Errorf("bad token count {}", count));

  size_t cap = 1;
  while (cap < static_cast<size_t>(count) * 5 / 2) cap <<= 1;
  slots_.assign(cap, Slot{0, 0, 0});
  mask_ = cap - 1;
  offsets_.resize(count);
  std::fill(std::begin(byte_rank_), std::end(byte_rank_), kNoRank);

  size_t at = 8;
  for (uint32_t r = 0; r < count; ++r) {
    if (at >= size) return Fail(Errorf("table ends at token {} of {}", r, count));
    size_t n = b[at];
    if (n == 0 || at + 1 + n > size) return Fail(Errorf("token {} is out of bounds", r));
    offsets_[r] = static_cast<uint32_t>(at);
    const uint8_t* p = b + at + 1;
    Slot& s = const_cast<Slot&>(Find(p, n));
    if (s.rank_plus1 != 0) return Fail(Errorf("token {} repeats token {}", r, s.rank_plus1 - 1));
    s = Slot{Prefix(p, n), r + 1, static_cast<uint32_t>(n)};
    if (n == 1) byte_rank_[p[0]] = r;
    at += 1 + n;
  }
  if (at != size) return Fail(Errorf("{} bytes after the last token", size - at));
  for (int c = 0; c < 256; ++c) {
    if (byte_rank_[c] == kNoRank) return Fail(Errorf("byte {} has no rank", c));
  }
  return Ok();
}

const Encoder::Slot& Encoder::Find(const uint8_t* p, size_t n) const {
  const uint64_t prefix = Prefix(p, n);
  for (uint64_t i = HashBytes(prefix, p, n) & mask_;; i = (i + 1) & mask_) {
    const Slot& s = slots_[i];
    if (s.rank_plus1 == 0) return s;
    if (s.prefix == prefix && s.len == n &&
        (n <= 8 || std::memcmp(table_.data() + offsets_[s.rank_plus1 - 1] + 9, p + 8, n - 8) == 0)) {
      return s;
    }
  }
}

Rank Encoder::Lookup(const uint8_t* p, size_t n) const { return Find(p, n).rank_plus1 - 1; }

template <class Emit>
void Encoder::EncodePiece(const uint8_t* p, size_t n, Emit&& emit) const {
  if (n == 1) {
    emit(byte_rank_[p[0]]);
    return;
  }
  if (Rank r = Lookup(p, n); r != kNoRank) {
    emit(r);
    return;
  }
  if (n <= kSmallPiece) {
    MergeSmall(p, n, emit);
  } else {
    MergeLarge(p, n, emit);
  }
}

// Parts are kept as their start offsets; rank[i] is the rank of part i joined with part i+1.
// Each round merges the lowest-ranked pair, the leftmost among equals.
template <class Emit>
void Encoder::MergeSmall(const uint8_t* p, size_t n, Emit&& emit) const {
  uint32_t start[kSmallPiece + 1];
  Rank rank[kSmallPiece];
  size_t parts = n;
  for (size_t i = 0; i <= n; ++i) start[i] = static_cast<uint32_t>(i);
  for (size_t i = 0; i + 1 < n; ++i) rank[i] = Lookup(p + i, 2);
  rank[n - 1] = kNoRank;

  auto pair_rank = [&](size_t i) -> Rank {  // part i joined with part i+1, once boundaries moved
    if (i + 2 > parts) return kNoRank;
    return Lookup(p + start[i], start[i + 2] - start[i]);
  };
  while (parts > 1) {
    size_t best = 0;
    Rank best_rank = kNoRank;
    for (size_t i = 0; i + 1 < parts; ++i) {
      if (rank[i] < best_rank) {
        best_rank = rank[i];
        best = i;
      }
    }
    if (best_rank == kNoRank) break;
    // Drop boundary best+1.
    std::memmove(start + best + 1, start + best + 2, (parts - best - 1) * sizeof(start[0]));
    std::memmove(rank + best + 1, rank + best + 2, (parts - best - 2) * sizeof(rank[0]));
    --parts;
    rank[parts - 1] = kNoRank;
    rank[best] = pair_rank(best);
    if (best > 0) rank[best - 1] = pair_rank(best - 1);
  }
  for (size_t i = 0; i < parts; ++i) EmitPart(emit, p + start[i], start[i + 1] - start[i]);
}

// The same merge order over a linked list of parts with a min-heap of candidate pairs, ordered by
// rank then start; an entry is stale once its left part is gone or its pair no longer ends where
// it did.
template <class Emit>
void Encoder::MergeLarge(const uint8_t* p, size_t n, Emit&& emit) const {
  struct Candidate {
    Rank rank;
    uint32_t start;
    uint32_t end;
    bool operator>(const Candidate& o) const {
      return rank != o.rank ? rank > o.rank : start > o.start;
    }
  };
  const uint32_t len = static_cast<uint32_t>(n);
  std::vector<uint32_t> next(n), prev(n);
  std::vector<bool> alive(n, true);
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<Candidate>> heap;
  for (uint32_t i = 0; i < len; ++i) {
    next[i] = i + 1;
    prev[i] = i == 0 ? len : i - 1;  // len: none
  }
  auto push = [&](uint32_t i) {
    uint32_t j = next[i];
    if (j >= len) return;
    uint32_t end = next[j];
    if (Rank r = Lookup(p + i, end - i); r != kNoRank) heap.push({r, i, end});
  };
  for (uint32_t i = 0; i + 1 < len; ++i) push(i);
  while (!heap.empty()) {
    Candidate c = heap.top();
    heap.pop();
    if (!alive[c.start]) continue;
    uint32_t j = next[c.start];
    if (j >= len || next[j] != c.end) continue;
    alive[j] = false;
    next[c.start] = c.end;
    if (c.end < len) prev[c.end] = c.start;
    push(c.start);
    if (prev[c.start] < len) push(prev[c.start]);
  }
  for (uint32_t i = 0; i < len; i = next[i]) EmitPart(emit, p + i, next[i] - i);
}

template <class Fn>
void Encoder::ForEachPiece(std::string_view text, Fn&& fn) const {
  std::string fixed;
  if (!utf8::Valid(text)) {
    AppendReplacingInvalid(fixed, text);
    text = fixed;
  }
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  for (size_t pos = 0; pos < text.size();) {
    size_t end = NextPieceEnd(text, pos);
    fn(p + pos, end - pos);
    pos = end;
  }
}

std::vector<Rank> Encoder::Encode(std::string_view text) const {
  std::vector<Rank> out;
  out.reserve(text.size() / 3);
  auto emit = [&](Rank r) { out.push_back(r); };
  ForEachPiece(text, [&](const uint8_t* p, size_t n) { EncodePiece(p, n, emit); });
  return out;
}

int64_t Encoder::Count(std::string_view text) const {
  PieceCache& cache = PieceCache::ForThread(generation_);
  int64_t total = 0;
  ForEachPiece(text, [&](const uint8_t* p, size_t n) {
    if (n == 1) {
      ++total;
      return;
    }
    Counter c;
    if (n > PieceCache::kMaxLen) {
      EncodePiece(p, n, c);
      total += c.n;
      return;
    }
    PieceCache::Entry& e = cache.entries[HashBytes(Prefix(p, n), p, n) >> (64 - PieceCache::kBits)];
    if (e.len == n && std::memcmp(e.bytes, p, n) == 0) {
      total += e.count;
      return;
    }
    EncodePiece(p, n, c);
    e.len = static_cast<uint8_t>(n);
    std::memcpy(e.bytes, p, n);
    e.count = static_cast<uint32_t>(c.n);
    total += c.n;
  });
  return total;
}

}  // namespace qelt::tokenize
