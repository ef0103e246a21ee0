// The stored embedding vectors of the notes (`vectors` rows with the `meta` keys vector_model and
// vector_dim): written whole by the embed command, read for the vector signal of retrieval.
//
// A row counts only while it is live: its note_hash equals the retrieval_hash of its note and its
// model equals vector_model. Rows of changed or removed notes stay stored but are never loaded.
// Loading reads meta and rows inside one read transaction on the store's read pool, so it sees one
// committed vector set; any number of loads may run at once beside the writer. ReplaceVectors runs
// on the store's writer: a reader sees the old set or the new one, never a mix.
//
// A blob is the vector's values as IEEE-754 32-bit floats in little-endian order, nothing else.
#pragma once

#include <functional>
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

// One row to store.
struct VectorRow {
  std::string NodeID;
  int ChunkIx = 0;
  std::vector<float> Vec;
  std::string ContentHash;
  std::string NoteHash;
};

// A stored vector offered for reuse.
struct CachedVec {
  std::string Hash;
  std::vector<float> Vec;
};

// One indexed note.
struct NoteFile {
  std::string NodeID;
  std::string Path;
};

// SHA-256 over the parts joined by one zero byte, as 64 lower-case hex digits.
std::string ContentHash(const std::vector<std::string_view>& parts);

// A vector as its blob.
std::string encodeVec(const std::vector<float>& v);

// Replaces every stored vector by rows (in the order given) and sets vector_model and vector_dim,
// in one write transaction. No rows: nothing changes. Rows of two widths fail before anything is
// written.
Status ReplaceVectors(Store& s, std::string_view model, const std::vector<VectorRow>& rows);

// (vector_model, vector_dim); empty and 0 when absent or unreadable.
std::pair<std::string, int> VectorMeta(Store& s);

struct VectorCounts {
  int64_t total = 0;
  int64_t live = 0;
  int64_t staleOrOrphan = 0;
};
// Rows stored, rows live, and the difference; zeros and the error when a count fails.
Result<VectorCounts> VectorStats(Store& s);

// The stored vectors of model that carry a content hash, keyed by node id, a zero byte and the
// decimal chunk index. Empty when the stored model is another one (or none).
Result<std::unordered_map<std::string, CachedVec>> CachedVectors(Store& s, std::string_view model);
std::string cacheKey(std::string_view nodeID, int chunkIx);

// The retrieval hash of the note with that node id; "" when there is none.
Result<std::string> NoteRetrievalHash(Store& s, std::string_view nodeID);

// Every indexed note, in the order the database returns them.
Result<std::vector<NoteFile>> NoteFiles(Store& s);

// The live vectors one by one, as LoadVectorsContext reads them in one read transaction: onMeta
// first with vector_model and vector_dim, then onRow with each live row's node id and blob (views
// good only during the call), by node id and then chunk position. The first error of a read, of the
// context or of a callback ends the walk and is returned.
using LiveVectorMeta = std::function<Status(const std::string& model, int dim)>;
using LiveVectorRow = std::function<Status(std::string_view nodeID, std::string_view blob)>;
Status EachLiveVectorContext(const Context& ctx, Store& s, const LiveVectorMeta& onMeta, const LiveVectorRow& onRow);

// The live vectors. A read, decode or context error fails the whole load. The vectors' lengths are
// not compared with dim here.
Result<LoadedVectors> LoadVectorsContext(const Context& ctx, Store& s);
Result<LoadedVectors> LoadVectors(Store& s);

// A stored blob as its vector: len/4 little-endian IEEE-754 32-bit floats (a trailing remainder of
// one to three bytes is ignored). The context is checked first, every 1024 values and at the end.
Result<std::vector<float>> decodeVecContext(const Context& ctx, std::string_view blob);

}  // namespace qelt::index
