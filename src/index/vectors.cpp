#include "index/vectors.h"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "index/sqlite.h"
#include "index/store.h"

namespace qelt::index {

Result<std::vector<float>> decodeVecContext(const Context& ctx, std::string_view blob) {
  QELT_TRY(CheckContext(ctx));
  const size_t n = blob.size() / 4;
  std::vector<float> out(n);
  const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
  for (size_t i = 0; i < n; i++) {
    if (i % 1024 == 0) QELT_TRY(CheckContext(ctx));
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

Result<LoadedVectors> loadVectorsContext(const Context& ctx, sql::DB& db) {
  LoadedVectors lv;
  QELT_ASSIGN_OR_RETURN(lv.model, metaValue(db, "vector_model"));
  QELT_ASSIGN_OR_RETURN(std::string dim, metaValue(db, "vector_dim"));
  int d = 0;
  auto [ptr, ec] = std::from_chars(dim.data(), dim.data() + dim.size(), d);
  lv.dim = (ec == std::errc() && ptr == dim.data() + dim.size()) ? d : 0;
  QELT_TRY(CheckContext(ctx));
  QELT_ASSIGN_OR_RETURN(auto q, db.Query("SELECT v.node_id, v.embedding FROM vectors v "
                                         "JOIN notes n ON v.node_id = 'note:' || n.id "
                                         "WHERE v.note_hash = n.retrieval_hash AND v.model = ? "
                                         "ORDER BY v.node_id, v.chunk_ix",
                                         lv.model));
  for (;;) {
    QELT_ASSIGN_OR_RETURN(bool row, q.Step());
    if (!row) break;
    QELT_TRY(CheckContext(ctx));
    QELT_ASSIGN_OR_RETURN(auto vec, decodeVecContext(ctx, q.Blob(1)));
    lv.byNode[q.Text(0)].push_back(std::move(vec));
  }
  return lv;
}

}  // namespace

Result<LoadedVectors> LoadVectorsContext(const Context& ctx, Store& s) {
  LoadedVectors out;
  QELT_TRY(s.ReadTxContext(ctx, [&](sql::DB& db) -> Status {
    QELT_ASSIGN_OR_RETURN(out, loadVectorsContext(ctx, db));
    return Ok();
  }));
  return out;
}

Result<LoadedVectors> LoadVectors(Store& s) { return LoadVectorsContext(Context::Background(), s); }

}  // namespace qelt::index
