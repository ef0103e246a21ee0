// The stored chunk vectors of a retriever, laid out for an exact scan. Chunks are ordered by node id
// and then chunk position; the chunks of the common width are the rows of one contiguous matrix,
// built once per loaded set; any other chunk (or one holding a value that is not finite) keeps its
// values on its own. Each chunk's sum of squares is computed once.
//
// Similarities gives, for every chunk, exactly what Cosine(query, chunk) gives: every sum runs in
// element order with a separate rounding for each product and each addition, only several rows at
// once; a large set is split over a few threads.
//
// Top finds the best chunks without that full scan: a copy of the rows in eight-bit steps (a scale
// per row, a quarter of the bytes) gives every row a similarity interval that provably holds its
// exact value; only the rows whose interval reaches the m-th best lower end are then scored
// exactly. The answer is the same as ranking the full scan.
//
// The stored form (Save, LoadStored) keeps what Build computes beside the values, and a digest of
// each chunk's values; a process that finds it matching every live row takes the values from the
// rows it read and nothing is computed again. A stored index that differs in anything from what
// Build gives for the live vectors is not used.
//
// Immutable once built; any number of threads may read it at once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "index/vectors.h"

namespace qelt::retrieve {

// An allocator whose resize leaves new values uninitialised: a layout that writes every value
// anyway need not clear megabytes first.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};

class VectorIndex {
 public:
  // Takes the vectors of each note (in chunk order); notes without chunks are left out.
  static std::shared_ptr<const VectorIndex> Build(index::VectorsByNode vecs);

  // The notes' node ids, ascending; chunks refer to them by position.
  const std::vector<std::string>& NodeIDs() const { return ids_; }
  size_t Chunks() const { return note_.size(); }
  size_t NoteOf(size_t chunk) const { return note_[chunk]; }

  // Cosine(q, chunk) for every chunk, in chunk order.
  std::vector<double> Similarities(std::span<const float> q) const;

  struct Hit {
    uint32_t chunk;
    double sim;  // exactly Cosine(q, chunk)
  };
  // The ranking order: similarity descending, not-a-number last, then chunk order.
  static bool Better(const Hit& a, const Hit& b);
  // The best min(m, Chunks()) chunks in ranking order: the head of Ranked(q).
  std::vector<Hit> Top(std::span<const float> q, size_t m) const;
  // Every chunk in ranking order.
  std::vector<Hit> Ranked(std::span<const float> q) const;

  static constexpr size_t kGroup = 8;  // rows scored together

  // The length of the first chunk of the first note whose first chunk is not empty; 0 when none.
  size_t FirstChunkWidth() const;

  // Writes the index with the model of its vectors to path (a temporary file renamed over it).
  Status Save(const std::string& path, std::string_view model) const;
  // The index stored at path when it is the one Build gives for the live vectors of s now: stored
  // with meta's model, and every live row (read once, in one read transaction) of the node, position,
  // length and values it records. Nothing when the file is missing, unreadable or differs; an error
  // only from reading the store or the context. meta's model and width come back in model and dim.
  static Result<std::shared_ptr<const VectorIndex>> LoadStored(const Context& ctx, index::Store& s,
                                                               const std::string& path, std::string& model, int& dim);

 private:
  std::vector<std::string> ids_;
  std::vector<uint32_t> note_;   // per chunk: position in ids_
  std::vector<double> norm2_;    // per chunk: sum of squares, in element order
  size_t width_ = 0;             // the rows' width: the most common chunk length
  std::vector<float, UninitAllocator<float>> rows_;  // width_ values per row
  std::vector<uint32_t> rowChunk_;  // per row: its chunk
  struct Loose {
    uint32_t chunk;
    size_t offset;
    uint32_t len;
  };
  std::vector<Loose> loose_;  // chunks outside the rows
  std::vector<float, UninitAllocator<float>> looseData_;
  // The rows again in eight-bit steps: value e of a row is close to coarse_[row * width_ + e] * scale,
  // with scale = (largest magnitude in the row) / 127.
  std::vector<int8_t, UninitAllocator<int8_t>> coarse_;
  std::vector<double> coarseRatio_;  // per row: scale / sqrt(sum of squares), 0 for a zero row

  template <class Row, class Put>
  void scoreRows(const std::vector<double>& qd, double na, size_t count, size_t perThread, Row row, Put put) const;
};

}  // namespace qelt::retrieve
