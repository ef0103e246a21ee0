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
// Immutable once built; any number of threads may read it at once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "index/vectors.h"

namespace qelt::retrieve {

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

 private:
  std::vector<std::string> ids_;
  std::vector<uint32_t> note_;   // per chunk: position in ids_
  std::vector<double> norm2_;    // per chunk: sum of squares, in element order
  size_t width_ = 0;             // the rows' width: the most common chunk length
  std::vector<float> rows_;      // width_ values per row
  std::vector<uint32_t> rowChunk_;  // per row: its chunk
  struct Loose {
    uint32_t chunk;
    size_t offset;
    uint32_t len;
  };
  std::vector<Loose> loose_;  // chunks outside the rows
  std::vector<float> looseData_;
  // The rows again in eight-bit steps: value e of a row is close to coarse_[row * width_ + e] * scale,
  // with scale = (largest magnitude in the row) / 127.
  std::vector<int8_t> coarse_;
  std::vector<double> coarseRatio_;  // per row: scale / sqrt(sum of squares), 0 for a zero row

  template <class Row, class Put>
  void scoreRows(const std::vector<double>& qd, double na, size_t count, size_t perThread, Row row, Put put) const;
};

}  // namespace qelt::retrieve
