/*
 * Answers read-only questions about the indexed notes with SQL over the tables notes, nodes and
 * search_index. Each query runs in a callback given to Store::ReadContext, which steps the
 * statement until no row is left and gathers the rows into a map or a vector. The two lookups that
 * take ids cut them into slices with one ReadContext call per slice, so the slices of one call
 * need not see the same committed state. Frontmatter fields are decoded here in C++, and a note
 * whose frontmatter does not decode is passed over without failing the lookup.
 */
#include "index/lookups.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/json.h"
#include "base/json_tree.h"
#include "base/utf8.h"
#include "index/store.h"

namespace qelt::index {

namespace {

// The SQL below repeats this prefix as a literal, and NoteDocuments also relies on its length of
// five: substr(…,1,5) tests it and substr(…,6) takes the note id after it. A change here must be
// made there too.
constexpr std::string_view kNotePrefix = "note:";

// The nine metadata columns over notes n, the node nd of the note and the superseding note sup.
constexpr std::string_view kMetadataColumns =
    "'note:'||n.id, n.id, n.path, n.type, n.title, COALESCE(n.scope,''), COALESCE(sup.id,''), COALESCE(sup.path,''), "
    "COALESCE(sup.scope,'')";
// The superseding note is read from the node's attrs only when they are valid JSON.
constexpr std::string_view kSupersederJoin =
    "LEFT JOIN notes sup ON sup.id = (CASE WHEN json_valid(nd.attrs) THEN json_extract(nd.attrs,'$.superseded_by') "
    "END)";

// Reads columns 0 to 8 by position, so the order must stay that of kMetadataColumns. NoteDocuments
// appends the body behind them as column 9, which would shift if a column were added.
void ScanMetadata(const sql::Stmt& q, NoteMetadata& m) {
  m.NodeID = q.Text(0);
  m.NoteID = q.Text(1);
  m.Path = q.Text(2);
  m.Type = q.Text(3);
  m.Title = q.Text(4);
  m.Scope = q.Text(5);
  m.SupersededBy = q.Text(6);
  m.SupersederPath = q.Text(7);
  m.SupersederScope = q.Text(8);
}

// The parameter marks of an IN list: 3 gives "?,?,?" and 0 gives an empty text. Ids are bound to
// the marks, so a quote in an id stays data.
std::string Placeholders(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i == 0 ? "?" : ",?";
  return s;
}

// SQLite numbers parameters from 1, so args[0] goes to parameter 1.
Status BindAllText(sql::Stmt& st, const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) st.Bind(static_cast<int>(i + 1), args[i]);
  return Ok();
}

// The string fields named in keys, read from a frontmatter JSON object whose keys match without
// regard to letter case. False when the text does not decode (not JSON, not an object, or one of
// those keys holds something other than a string).
bool DecodeFrontmatterFields(std::string_view text, std::initializer_list<std::string_view> keys,
                             std::map<std::string_view, std::string>& out) {
  nlohmann::json j = json::Parse(text);
  if (j.is_discarded()) return false;
  // A JSON null counts as frontmatter without fields: success, with out left as it was.
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  for (auto it = j.begin(); it != j.end(); ++it) {
    for (std::string_view k : keys) {
      if (!utf8::EqualFold(it.key(), k)) continue;
      // A null value is treated like an absent key and does not make the decoding fail.
      if (it.value().is_null()) break;
      // One field of the wrong type rejects the whole text, but out may already hold fields read
      // before it. A caller that goes on after false must discard them, as Gotchas does.
      if (!it.value().is_string()) return false;
      // Stored under the caller's spelling, so "dont" in the JSON is found as "Dont". Object keys
      // iterate in sorted order, so when both "Do" and "do" occur, "do" comes later and wins.
      out[k] = it.value().get<std::string>();
      break;
    }
  }
  return true;
}

}  // namespace

void WriteJSON(json::Writer& w, const GotchaRow& g) {
  w.BeginObject();
  w.Key("id").String(g.ID);
  w.Key("title").String(g.Title);
  w.Key("do").String(g.Do);
  w.Key("dont").String(g.Dont);
  w.Key("why").String(g.Why);
  w.Key("confidence").String(g.Confidence);
  w.EndObject();
}

std::string boundedDocument(std::string_view title, std::string_view body) {
  std::string whole(title);
  whole += '\n';
  whole += body;
  // t is a view into whole, which must therefore stay unchanged until the return copies the text.
  std::string_view t = utf8::TrimSpace(whole);
  if (t.size() > noteDocumentMaxBytes) {
    // Byte n is the first one dropped; n steps back while that byte is a UTF-8 continuation byte.
    // With a three-byte character at bytes 1999 to 2001, t[2000] is a continuation byte, so n
    // becomes 1999 and the whole character goes.
    size_t n = noteDocumentMaxBytes;
    while (n > 0 && (static_cast<unsigned char>(t[n]) & 0xC0) == 0x80) --n;
    t = t.substr(0, n);
  }
  return std::string(t);
}

Result<std::map<std::string, NoteMetadata>> NoteMetadataFor(Store& s, const Context& ctx,
                                                            const std::vector<std::string>& ids) {
  std::map<std::string, NoteMetadata> out;
  // 1200 ids give the slices 0 to 499, 500 to 999 and 1000 to 1199.
  for (size_t start = 0; start < ids.size(); start += noteLookupBatch) {
    const size_t end = std::min(ids.size(), start + noteLookupBatch);
    // Only note node ids can match; the rest of the slice is left out of the query.
    std::vector<std::string> noteIDs;
    for (size_t i = start; i < end; ++i) {
      if (ids[i].starts_with(kNotePrefix)) noteIDs.push_back(ids[i].substr(kNotePrefix.size()));
    }
    // Nothing in this slice can match a note, so no query with an empty IN list is sent.
    if (noteIDs.empty()) continue;
    const std::string query = fmt::format(
        "SELECT {} FROM notes n LEFT JOIN nodes nd ON nd.id = 'note:'||n.id {} WHERE n.id IN ({})", kMetadataColumns,
        kSupersederJoin, Placeholders(noteIDs.size()));
    QELT_TRY(s.ReadContext(ctx, [&](sql::DB& db) -> Status {
      QELT_ASSIGN_OR_RETURN(auto q, db.Prepare(query));
      QELT_TRY(BindAllText(q, noteIDs));
      for (;;) {
        QELT_ASSIGN_OR_RETURN(bool row, q.Step());
        if (!row) return Ok();
        NoteMetadata m;
        ScanMetadata(q, m);
        out[m.NodeID] = std::move(m);
      }
    }));
  }
  return out;
}

Status NoteDocuments(Store& s, const Context& ctx, const std::vector<std::string>& ids,
                     std::map<std::string, NoteDocument>& out) {
  out.clear();
  for (size_t start = 0; start < ids.size(); start += noteDocumentsBatch) {
    const size_t end = std::min(ids.size(), start + noteDocumentsBatch);
    // The full-text table is read once for the ids and drives the join (its node_id has no index).
    const std::string query = fmt::format(
        "SELECT {}, COALESCE(si.body,'') FROM search_index si CROSS JOIN notes n ON substr(si.node_id,1,5)='note:' "
        "AND n.id = substr(si.node_id,6) LEFT JOIN nodes nd ON nd.id = si.node_id {} WHERE si.node_id IN ({})",
        kMetadataColumns, kSupersederJoin, Placeholders(end - start));
    QELT_TRY(s.ReadContext(ctx, [&](sql::DB& db) -> Status {
      QELT_ASSIGN_OR_RETURN(auto q, db.Prepare(query));
      // Ids are bound with their prefix, since search_index holds whole node ids; those of other
      // nodes fail the join's prefix test. Numbering restarts with each slice: in the second,
      // ids[10000] is parameter 1.
      for (size_t i = start; i < end; ++i) q.Bind(static_cast<int>(i - start + 1), ids[i]);
      for (;;) {
        QELT_ASSIGN_OR_RETURN(bool row, q.Step());
        if (!row) return Ok();
        NoteDocument d;
        ScanMetadata(q, d);
        // Needs the title that ScanMetadata has just filled in.
        d.Text = boundedDocument(d.Title, q.Text(9));
        out[d.NodeID] = std::move(d);
      }
    }));
  }
  return Ok();
}

Result<std::map<std::string, std::string>> NoteDocs(Store& s, const std::vector<std::string>& ids) {
  std::map<std::string, NoteDocument> docs;
  QELT_TRY(NoteDocuments(s, Context::Background(), ids, docs));
  std::map<std::string, std::string> out;
  for (auto& [id, d] : docs) out[id] = std::move(d.Text);
  return out;
}

Result<std::vector<GotchaRow>> Gotchas(Store& s, bool highOnly) {
  std::vector<GotchaRow> out;
  QELT_TRY(s.ReadContext(Context::Background(), [&](sql::DB& db) -> Status {
    QELT_ASSIGN_OR_RETURN(auto q, db.Query("SELECT id, title, frontmatter FROM notes WHERE type='gotcha' ORDER BY title"));
    for (;;) {
      QELT_ASSIGN_OR_RETURN(bool row, q.Step());
      if (!row) return Ok();
      std::map<std::string_view, std::string> fm;
      // Clearing drops any fields read before the failure; Dont is then empty and the row is
      // skipped below.
      if (!DecodeFrontmatterFields(q.Text(2), {"Do", "Dont", "Why", "Confidence"}, fm)) fm.clear();
      GotchaRow g{q.Text(0), q.Text(1), fm["Do"], fm["Dont"], fm["Why"], fm["Confidence"]};
      if (utf8::TrimSpace(g.Dont).empty()) continue;
      // The test ignores case and outer white space, so " High " passes, while the row keeps the
      // confidence as written.
      if (highOnly && utf8::ToLower(utf8::TrimSpace(g.Confidence)) != "high") continue;
      out.push_back(std::move(g));
    }
  }));
  return out;
}

Result<std::map<std::string, int64_t>> NotesByTypeContext(Store& s, const Context& ctx) {
  std::map<std::string, int64_t> out;
  QELT_TRY(s.ReadContext(ctx, [&](sql::DB& db) -> Status {
    QELT_ASSIGN_OR_RETURN(auto q, db.Query("SELECT type, count(*) FROM notes GROUP BY type"));
    for (;;) {
      QELT_ASSIGN_OR_RETURN(bool row, q.Step());
      if (!row) return Ok();
      out[q.Text(0)] = q.Int64(1);
    }
  }));
  return out;
}

Result<std::map<std::string, int64_t>> NotesByType(Store& s) { return NotesByTypeContext(s, Context::Background()); }

Result<std::map<std::string, int64_t>> ContributorCountsContext(Store& s, const Context& ctx) {
  std::map<std::string, int64_t> out;
  QELT_TRY(s.ReadContext(ctx, [&](sql::DB& db) -> Status {
    QELT_ASSIGN_OR_RETURN(auto q, db.Query("SELECT frontmatter FROM notes"));
    for (;;) {
      QELT_ASSIGN_OR_RETURN(bool row, q.Step());
      if (!row) return Ok();
      std::map<std::string_view, std::string> fm;
      if (!DecodeFrontmatterFields(q.Text(0), {"Author"}, fm)) continue;
      // Authors are told apart byte for byte, so spellings that differ in case or spacing are
      // counted separately.
      if (auto it = fm.find("Author"); it != fm.end() && !it->second.empty()) out[it->second]++;
    }
  }));
  return out;
}

Result<std::map<std::string, int64_t>> ContributorCounts(Store& s) {
  return ContributorCountsContext(s, Context::Background());
}

}  // namespace qelt::index
