/*
 * Keeps a capped table of pending notes in the index store, with changes made through WriteContext
 * and lookups through ReadContext. A note added without an id gets one derived from its type and
 * title, so adding it again updates its row instead of making a second. Every add also trims the
 * table to the cap. The variants without a context pass the background one, so their callers
 * cannot cancel them.
 */
#include "index/pending.h"

#include <chrono>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/json.h"
#include "base/utf8.h"
#include "index/store.h"

namespace qelt::index {

namespace {

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// ScanPending reads these columns by position, so a column added or moved here must change there
// too. COALESCE turns a NULL in an optional column into empty text.
constexpr std::string_view kPendingColumns =
    "id, type, title, COALESCE(do_text,''), COALESCE(dont_text,''), COALESCE(why,''), COALESCE(confidence,''), "
    "COALESCE(source,''), created_at";

PendingNote ScanPending(const sql::Stmt& q) {
  PendingNote p;
  p.ID = q.Text(0);
  p.Type = q.Text(1);
  p.Title = q.Text(2);
  p.Do = q.Text(3);
  p.Dont = q.Text(4);
  p.Why = q.Text(5);
  p.Confidence = q.Text(6);
  p.Source = q.Text(7);
  p.CreatedAt = q.Int64(8);
  return p;
}

}  // namespace

void WriteJSON(json::Writer& w, const PendingNote& p) {
  w.BeginObject();
  w.Key("id").String(p.ID);
  w.Key("type").String(p.Type);
  w.Key("title").String(p.Title);
  w.Key("do").String(p.Do);
  w.Key("dont").String(p.Dont);
  w.Key("why").String(p.Why);
  w.Key("confidence").String(p.Confidence);
  w.Key("source").String(p.Source);
  w.Key("created_at").Int(p.CreatedAt);
  w.EndObject();
}

// Trimming and lowercasing make "Rule " with "Use Tabs" and "rule" with "use tabs" share one id;
// spaces inside the title still count. The id is "pending-" plus the first 8 digest bytes as 16
// hex digits, 24 characters in all. Stored rows carry these ids, so a changed recipe would no
// longer match them.
std::string PendingID(std::string_view noteType, std::string_view title) {
  std::string text(utf8::TrimSpace(noteType));
  text += '|';
  text += utf8::TrimSpace(title);
  text = utf8::ToLower(text);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  std::string id = "pending-";
  for (int i = 0; i < 8; ++i) id += fmt::format("{:02x}", digest[i]);
  return id;
}

Status AddPendingContext(Store& s, const Context& ctx, PendingNote p) {
  // A blank type or title stores nothing yet returns Ok, so success does not prove that a row
  // exists.
  if (utf8::TrimSpace(p.Title).empty() || utf8::TrimSpace(p.Type).empty()) return Ok();
  if (p.ID.empty()) p.ID = PendingID(p.Type, p.Title);
  if (p.CreatedAt == 0) p.CreatedAt = UnixNow();
  return s.WriteContext(ctx, [p = std::move(p)](sql::Tx& tx) -> Status {
    // On a repeated id the type, title and created_at of the first add stay, so adding a note
    // again does not make it newer for the trim below.
    QELT_TRY(tx.Exec(
        "INSERT INTO pending_notes(id,type,title,do_text,dont_text,why,confidence,source,created_at) "
        "VALUES(?,?,?,?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET do_text=excluded.do_text, "
        "dont_text=excluded.dont_text, why=excluded.why, confidence=excluded.confidence, source=excluded.source",
        p.ID, p.Type, p.Title, p.Do, p.Dont, p.Why, p.Confidence, p.Source, p.CreatedAt));
    // Runs in the insert's transaction and keeps the newest rows, with id settling equal times.
    // Were the cap 3, rows created at 10, 20, 30 and 40 would lose the one from 10, even if that
    // was the row just added.
    return tx.Exec(
        "DELETE FROM pending_notes WHERE id NOT IN (SELECT id FROM pending_notes ORDER BY created_at DESC, id DESC "
        "LIMIT ?)",
        pendingNotesCap);
  });
}

Status AddPending(Store& s, PendingNote p) { return AddPendingContext(s, Context::Background(), std::move(p)); }

Result<std::vector<PendingNote>> ListPendingContext(Store& s, const Context& ctx) {
  std::vector<PendingNote> out;
  QELT_TRY(s.ReadContext(ctx, [&](sql::DB& db) -> Status {
    QELT_ASSIGN_OR_RETURN(auto q,
                          db.Query(fmt::format("SELECT {} FROM pending_notes ORDER BY created_at DESC", kPendingColumns)));
    for (;;) {
      QELT_ASSIGN_OR_RETURN(bool row, q.Step());
      if (!row) return Ok();
      out.push_back(ScanPending(q));
    }
  }));
  return out;
}

Result<std::vector<PendingNote>> ListPending(Store& s) { return ListPendingContext(s, Context::Background()); }

Result<PendingNote> GetPendingContext(Store& s, const Context& ctx, std::string_view id) {
  PendingNote p;
  QELT_TRY(s.ReadContext(ctx, [&](sql::DB& db) -> Status {
    QELT_ASSIGN_OR_RETURN(auto q, db.Query(fmt::format("SELECT {} FROM pending_notes WHERE id=?", kPendingColumns), id));
    QELT_ASSIGN_OR_RETURN(bool row, q.Step());
    // A missing id comes back as ErrNoRows, which lets callers tell it from a failed read.
    if (!row) return Fail(sql::ErrNoRows);
    p = ScanPending(q);
    return Ok();
  }));
  return p;
}

Result<PendingNote> GetPending(Store& s, std::string_view id) { return GetPendingContext(s, Context::Background(), id); }

Status DeletePendingContext(Store& s, const Context& ctx, std::string_view id) {
  // Deleting an id that has no row changes nothing and is no error in SQL, so a repeated delete is
  // harmless.
  return s.WriteContext(ctx, [id = std::string(id)](sql::Tx& tx) -> Status {
    return tx.Exec("DELETE FROM pending_notes WHERE id=?", id);
  });
}

Status DeletePending(Store& s, std::string_view id) { return DeletePendingContext(s, Context::Background(), id); }

Result<int64_t> PendingCountContext(Store& s, const Context& ctx) {
  int64_t n = 0;
  QELT_TRY(s.ReadContext(ctx, [&](sql::DB& db) -> Status {
    // count(*) yields a row even for an empty table, so that case gives 0.
    QELT_ASSIGN_OR_RETURN(n, db.QueryInt64("SELECT count(*) FROM pending_notes"));
    return Ok();
  }));
  return n;
}

Result<int64_t> PendingCount(Store& s) { return PendingCountContext(s, Context::Background()); }

}  // namespace qelt::index
