// Reading the stored embedding vectors of the notes (`vectors` rows with the `meta` keys
// vector_model and vector_dim) for the vector signal of retrieval.
//
// A row counts only while it is live: its note_hash equals the retrieval_hash of its note and its
// model equals vector_model. Rows of changed or removed notes stay stored but are never loaded.
// Loading reads meta and rows inside one read transaction on the store's read pool, so it sees one
// committed vector set; any number of loads may run at once beside the writer.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qelt::index {

class Store;

// The vectors of each note, in chunk order, by node id.
using VectorsByNode = std::unordered_map<std::string, std::vector<std::vector<float>>>;

struct LoadedVectors {
  std::string model;  // vector_model; empty when absent
  int dim = 0;        // vector_dim; 0 when absent or not a decimal integer
  VectorsByNode byNode;
};

// The live vectors. A read, decode or context error fails the whole load. The vectors' lengths are
// not compared with dim here.
Result<LoadedVectors> LoadVectorsContext(const Context& ctx, Store& s);
Result<LoadedVectors> LoadVectors(Store& s);

// A stored blob as its vector: len/4 little-endian IEEE-754 32-bit floats (a trailing remainder of
// one to three bytes is ignored). The context is checked first, every 1024 values and at the end.
Result<std::vector<float>> decodeVecContext(const Context& ctx, std::string_view blob);

}  // namespace qelt::index
