/*
 * Keeps the embeddings of notes in SQLite as float32 blobs and reads them back. ReplaceVectors
 * rewrites the whole table and records the model and width in meta within the same transaction.
 * The load treats a row as live only if its model matches meta and its note_hash equals the note's
 * current retrieval_hash, so vectors of a changed note drop out without being deleted.
 * CachedVectors skips the note_hash test and returns the stored vectors with their content hashes,
 * keyed by node and chunk.
 */
#include "index/vectors.h"

#include <openssl/evp.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include <sqlite3.h>

#include "index/sqlite.h"
#include "index/store.h"

namespace qelt::index {

Result<std::vector<float>> decodeVecContext(const Context& ctx, std::string_view blob) {
  QELT_TRY(CheckContext(ctx));
  // Each float takes four bytes, and a shorter tail is ignored: a blob of 10 bytes gives 2 floats.
  const size_t n = blob.size() / 4;
  std::vector<float> out(n);
  const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
  for (size_t i = 0; i < n; i++) {
    if (i % 1024 == 0) QELT_TRY(CheckContext(ctx));
    // Building the value from single bytes, lowest first, works on any host byte order and needs
    // no aligned blob. The bytes 00 00 80 3f become 0x3f800000, which is 1.0. It must mirror
    // encodeVec.
    const uint32_t bits = static_cast<uint32_t>(p[4 * i]) | static_cast<uint32_t>(p[4 * i + 1]) << 8 |
                          static_cast<uint32_t>(p[4 * i + 2]) << 16 | static_cast<uint32_t>(p[4 * i + 3]) << 24;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    out[i] = f;
  }
  QELT_TRY(CheckContext(ctx));
  return out;
}

namespace {

// A meta value; "" when the key is absent.
Result<std::string> metaValue(sql::DB& db, std::string_view key) {
  auto v = db.QueryText("SELECT value FROM meta WHERE key = ?", key);
  if (!v && errors::Is(v.error(), sql::ErrNoRows)) return std::string();
  return v;
}

// meta's model and width, then every live row, as the load reads them.
Status eachLiveVectorContext(const Context& ctx, sql::DB& db, const LiveVectorMeta& onMeta, const LiveVectorRow& onRow) {
  QELT_ASSIGN_OR_RETURN(std::string model, metaValue(db, "vector_model"));
  QELT_ASSIGN_OR_RETURN(std::string dim, metaValue(db, "vector_dim"));
  int d = 0;
  auto [ptr, ec] = std::from_chars(dim.data(), dim.data() + dim.size(), d);
  // The width counts only if the whole text is a number: "768" gives 768, while "768x" or a
  // missing value gives 0. onMeta runs before the first row, so a receiver can prepare for the
  // width.
  QELT_TRY(onMeta(model, (ec == std::errc() && ptr == dim.data() + dim.size()) ? d : 0));
  QELT_TRY(CheckContext(ctx));
  // The join "v.node_id = 'note:' || n.id", written so that each row finds its note through the
  // notes' key instead of a lookup table made for every load.
  QELT_ASSIGN_OR_RETURN(auto q, db.Query("SELECT v.node_id, v.embedding FROM vectors v "
                                         "JOIN notes n ON substr(v.node_id, 1, 5) = 'note:' AND n.id = substr(v.node_id, 6) "
                                         "WHERE v.note_hash = n.retrieval_hash AND v.model = ? "
                                         "ORDER BY v.node_id, v.chunk_ix",
                                         model));
  for (;;) {
    QELT_ASSIGN_OR_RETURN(bool row, q.Step());
    if (!row) break;
    QELT_TRY(CheckContext(ctx));
    // The pointer belongs to SQLite and is valid only until the next step, so onRow must copy an
    // id it wants to keep. Asking for the text before its byte count makes the count refer to that
    // text.
    const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(q.raw(), 0));
    QELT_TRY(onRow(std::string_view(id ? id : "", static_cast<size_t>(sqlite3_column_bytes(q.raw(), 0))),
                   q.BlobView(1)));
  }
  return Ok();
}

}  // namespace

Status EachLiveVectorContext(const Context& ctx, Store& s, const LiveVectorMeta& onMeta, const LiveVectorRow& onRow) {
  // One read transaction covers both meta and the rows. With separate reads, a ReplaceVectors in
  // between could pair the old model name with the new table.
  return s.ReadTxContext(ctx, [&](sql::DB& db) { return eachLiveVectorContext(ctx, db, onMeta, onRow); });
}

Result<LoadedVectors> LoadVectorsContext(const Context& ctx, Store& s) {
  LoadedVectors out;
  QELT_TRY(s.ReadTxContext(ctx, [&](sql::DB& db) -> Status {
    // Filled locally and moved to out only after the last row, so a failure midway leaves no
    // partial load there.
    LoadedVectors lv;
    QELT_TRY(eachLiveVectorContext(
        ctx, db,
        [&](const std::string& model, int dim) {
          lv.model = model;
          lv.dim = dim;
          return Ok();
        },
        [&](std::string_view nodeID, std::string_view blob) -> Status {
          QELT_ASSIGN_OR_RETURN(auto vec, decodeVecContext(ctx, blob));
          // Rows arrive ordered by node and chunk, so appending keeps a note's vectors in chunk
          // order. The chunk number itself is not stored.
          lv.byNode[std::string(nodeID)].push_back(std::move(vec));
          return Ok();
        }));
    out = std::move(lv);
    return Ok();
  }));
  return out;
}

Result<LoadedVectors> LoadVectors(Store& s) { return LoadVectorsContext(Context::Background(), s); }

std::string ContentHash(const std::vector<std::string_view>& parts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  for (size_t i = 0; i < parts.size(); i++) {
    // A separator byte between parts makes the boundaries count: {"ab", "c"} and {"a", "bc"} give
    // different hashes.
    if (i > 0) EVP_DigestUpdate(ctx.get(), "", 1);
    // An empty part may have a null data pointer, so it is not passed on; its separator is still
    // hashed when it is not the first part.
    if (!parts[i].empty()) EVP_DigestUpdate(ctx.get(), parts[i].data(), parts[i].size());
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &n);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  // Each byte becomes two lowercase digits, high half first, so the 32 bytes of SHA-256 give 64
  // characters.
  for (unsigned i = 0; i < n; i++) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Writes each float lowest byte first whatever the host's order, so 1.0 is stored as 00 00 80 3f.
// Changing this layout would make decodeVecContext misread the blobs already stored.
std::string encodeVec(const std::vector<float>& v) {
  std::string out(v.size() * 4, '\0');
  for (size_t i = 0; i < v.size(); i++) {
    uint32_t bits;
    std::memcpy(&bits, &v[i], sizeof bits);
    out[4 * i] = static_cast<char>(bits & 0xff);
    out[4 * i + 1] = static_cast<char>((bits >> 8) & 0xff);
    out[4 * i + 2] = static_cast<char>((bits >> 16) & 0xff);
    out[4 * i + 3] = static_cast<char>((bits >> 24) & 0xff);
  }
  return out;
}

Status ReplaceVectors(Store& s, std::string_view model, const std::vector<VectorRow>& rows) {
  // An empty list leaves the existing vectors in place; it does not clear the table.
  if (rows.empty()) return Ok();
  size_t dim = 0;
  // Widths are compared before the transaction starts, so a mismatch leaves the table untouched.
  // The first non-empty vector sets the width: sizes 0, 3, 3 pass with width 3, while 3, 4 fail.
  // Empty vectors skip the comparison but are still inserted, with dim 0.
  for (const auto& r : rows) {
    if (r.Vec.empty()) continue;
    if (dim == 0) {
      dim = r.Vec.size();
    } else if (r.Vec.size() != dim) {
      return Fail(Errorf("ReplaceVectors: ragged embedding dims ({} vs {}); a vault holds exactly one model/dim", dim,
                         r.Vec.size()));
    }
  }
  const std::string m(model);
  return s.Write([&](sql::Tx& tx) -> Status {
    QELT_TRY(tx.Exec("DELETE FROM vectors"));
    QELT_ASSIGN_OR_RETURN(auto ins, tx.Prepare("INSERT INTO vectors(node_id, chunk_ix, model, dim, embedding, "
                                               "content_hash, note_hash) VALUES(?, ?, ?, ?, ?, ?, ?)"));
    for (const auto& r : rows) {
      // SQLite rejects new bindings on a statement that was stepped and not reset, so this comes
      // before the binds.
      ins.Reset(true);
      ins.Bind(1, r.NodeID).Bind(2, r.ChunkIx).Bind(3, m).Bind(4, static_cast<int64_t>(r.Vec.size()));
      ins.BindBlob(5, encodeVec(r.Vec)).Bind(6, r.ContentHash).Bind(7, r.NoteHash);
      QELT_TRY(ins.Exec());
    }
    const char* upsert = "INSERT INTO meta(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value";
    QELT_TRY(tx.Exec(upsert, "vector_model", m));
    QELT_TRY(tx.Exec(upsert, "vector_dim", std::to_string(dim)));
    return Ok();
  });
}

// Errors are not reported: a failed read and a vault without vectors both look like an empty model
// with width 0.
std::pair<std::string, int> VectorMeta(Store& s) {
  std::pair<std::string, int> out{"", 0};
  (void)s.ReadContext(Context::Background(), [&](sql::DB& db) -> Status {
    auto m = metaValue(db, "vector_model");
    auto d = metaValue(db, "vector_dim");
    if (m) out.first = *m;
    if (d) {
      int v = 0;
      auto [ptr, ec] = std::from_chars(d->data(), d->data() + d->size(), v);
      if (ec == std::errc() && ptr == d->data() + d->size()) out.second = v;
    }
    return Ok();
  });
  return out;
}

Result<VectorCounts> VectorStats(Store& s) {
  VectorCounts c;
  auto st = s.ReadContext(Context::Background(), [&](sql::DB& db) -> Status {
    QELT_ASSIGN_OR_RETURN(c.total, db.QueryInt64("SELECT count(*) FROM vectors"));
    // Applies the same hash and model tests as the load, so the two must change together. Without
    // a vector_model row the subquery is NULL, nothing matches and live is 0.
    QELT_ASSIGN_OR_RETURN(c.live, db.QueryInt64("SELECT count(*) FROM vectors v JOIN notes n "
                                                "ON v.node_id = 'note:' || n.id WHERE v.note_hash = n.retrieval_hash "
                                                "AND v.model = (SELECT value FROM meta WHERE key = 'vector_model')"));
    return Ok();
  });
  if (!st) return Fail(st.error());
  c.staleOrOrphan = c.total - c.live;
  return c;
}

std::string cacheKey(std::string_view nodeID, int chunkIx) {
  std::string k(nodeID);
  // The zero byte keeps id and index apart: without it, node "a1" with chunk 2 and node "a" with
  // chunk 12 would share the key "a12".
  k += '\0';
  k += std::to_string(chunkIx);
  return k;
}

Result<std::unordered_map<std::string, CachedVec>> CachedVectors(Store& s, std::string_view model) {
  std::unordered_map<std::string, CachedVec> out;
  QELT_TRY(s.ReadContext(Context::Background(), [&](sql::DB& db) -> Status {
    QELT_ASSIGN_OR_RETURN(std::string stored, metaValue(db, "vector_model"));
    // Vectors of another model are of no use to the caller, so a different or missing stored model
    // gives an empty map, not an error.
    if (stored.empty() || stored != model) return Ok();
    QELT_ASSIGN_OR_RETURN(auto q, db.Query("SELECT node_id, chunk_ix, embedding, content_hash FROM vectors"));
    for (;;) {
      QELT_ASSIGN_OR_RETURN(bool row, q.Step());
      if (!row) break;
      std::string hash = q.Text(3);
      // Without a content hash there is nothing to compare a chunk's text against, so the row is
      // left out.
      if (hash.empty()) continue;
      QELT_ASSIGN_OR_RETURN(auto vec, decodeVecContext(Context::Background(), q.Blob(2)));
      out[cacheKey(q.Text(0), static_cast<int>(q.Int64(1)))] = CachedVec{std::move(hash), std::move(vec)};
    }
    return Ok();
  }));
  return out;
}

Result<std::string> NoteRetrievalHash(Store& s, std::string_view nodeID) {
  std::string out;
  QELT_TRY(s.ReadContext(Context::Background(), [&](sql::DB& db) -> Status {
    // nodeID must carry the prefix: "note:abc" finds the note abc, but "abc" finds nothing. An
    // unknown note gives an empty string, not an error.
    auto h = db.QueryText("SELECT retrieval_hash FROM notes WHERE 'note:' || id = ?", nodeID);
    if (!h) {
      if (errors::Is(h.error(), sql::ErrNoRows)) return Ok();
      return Fail(h.error());
    }
    out = *h;
    return Ok();
  }));
  return out;
}

Result<std::vector<NoteFile>> NoteFiles(Store& s) {
  std::vector<NoteFile> out;
  QELT_TRY(s.ReadContext(Context::Background(), [&](sql::DB& db) -> Status {
    // Ids get the same prefix as vectors.node_id, so the two can be compared directly. The query
    // sets no order, so callers must not rely on one.
    QELT_ASSIGN_OR_RETURN(auto q, db.Query("SELECT 'note:' || id, path FROM notes"));
    for (;;) {
      QELT_ASSIGN_OR_RETURN(bool row, q.Step());
      if (!row) break;
      out.push_back({q.Text(0), q.Text(1)});
    }
    return Ok();
  }));
  return out;
}

}  // namespace qelt::index
