/*
 * Matches the words of notes against the names of indexed code symbols and answers look-ups in
 * both directions. A rebuild loads notes and symbols, gathers tokens from each title and its
 * file's backtick spans, drops the ones that distinctive rejects, and resolves the rest through an
 * in-memory Resolver. Until the final write, a link holds a position in the loaded symbol list,
 * which the write turns into an id and a name. The look-ups do no matching of note text
 * themselves: they read the stored rows, so a changed note or symbol shows up only after the next
 * rebuild.
 */
#include "code/note_code_links.h"

#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <re2/re2.h>

#include "base/path.h"
#include "base/utf8.h"
#include "index/code_relink.h"
#include "vault/fs.h"

namespace qelt::index {

namespace {

// Tokens a note may name a symbol with: the identifiers of its title, the inline code spans of its
// file (one line, 2 to 80 characters), and the whole shape a linking token must have.
struct Patterns {
  // Not anchored, so it picks dotted runs out of prose: "use Store.Get now" gives "use",
  // "Store.Get" and "now".
  RE2 ident{R"(([A-Za-z_][A-Za-z0-9_]*(?:\.[A-Za-z_][A-Za-z0-9_]*)*))"};
  RE2 backtick{"`([^`\n]{2,80})`"};
  RE2 symbolToken{R"(^[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)*$)"};
};

// Compiled once, on first use; initialisation of a local static is thread-safe, and so is matching
// with a const RE2.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// The most symbols one token may resolve to; a token with more counts as ambiguous and links
// nothing.
constexpr size_t resolverLimit = 5;

// Changes only A to Z, so the bytes of multi-byte UTF-8 characters pass through intact.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
  }
  return out;
}

struct SymRow {
  std::string id;
  std::string name;
};

// Symbols by exact name and by every lower-cased tail after a "." (Server.Search under "search").
class Resolver {
 public:
  // k is the symbol's position in the caller's list. "A.B.C" is stored under the exact key "A.B.C"
  // and the tail keys "b.c" and "c". A tail is shorter than its name, so one token cannot find the
  // same position twice.
  void Add(size_t k, const std::string& name) {
    exact_[name].push_back(k);
    for (size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1)) {
      suffix_[asciiLower(std::string_view(name).substr(dot + 1))].push_back(k);
    }
  }
  // The exact matches, then the tail matches; nothing when more than limit.
  std::vector<size_t> Resolve(const std::string& token, size_t limit) const {
    std::vector<size_t> out;
    if (auto it = exact_.find(token); it != exact_.end()) out = it->second;
    if (auto it = suffix_.find(asciiLower(token)); it != suffix_.end()) {
      out.insert(out.end(), it->second.begin(), it->second.end());
    }
    // Over the limit the whole result is dropped, not cut: 1 exact and 5 tail matches make 6,
    // above 5, and give nothing.
    if (out.size() > limit) out.clear();
    return out;
  }

 private:
  std::unordered_map<std::string, std::vector<size_t>> exact_;
  std::unordered_map<std::string, std::vector<size_t>> suffix_;
};

struct NoteMeta {
  std::string id, path, title;
};

struct Link {
  std::string noteID;
  // Position in the rebuild's symbol list, which must not be reordered before the links are
  // written.
  size_t sym;
};

Status clearLinks(Store& s) {
  return s.Write([](sql::Tx& tx) -> Status {
    // An empty table is left alone: deleting nothing still writes its pages to the log, and every
    // indexing pass of a long-running owner relinks.
    QELT_ASSIGN_OR_RETURN(int64_t any, tx.QueryInt64("SELECT EXISTS(SELECT 1 FROM note_code_links)"));
    if (any == 0) return Ok();
    return tx.ExecScript("DELETE FROM note_code_links");
  });
}

// The statement must select id, title, path and type in that order, since columns are read by
// position. Each argument is bound as text to the placeholder at its place, counted from 1.
Result<std::vector<NoteCodeRef>> notesQuery(Store& s, const std::string& sqlText,
                                            const std::vector<std::string>& args) {
  std::vector<NoteCodeRef> out;
  QELT_TRY(s.ReadContext(Context::Background(), [&](sql::DB& db) -> Status {
    QELT_ASSIGN_OR_RETURN(auto q, db.Prepare(sqlText));
    for (size_t i = 0; i < args.size(); i++) q.Bind(static_cast<int>(i) + 1, args[i]);
    for (;;) {
      QELT_ASSIGN_OR_RETURN(bool row, q.Step());
      if (!row) return Ok();
      NoteCodeRef r;
      r.NoteID = q.Text(0);
      r.Title = q.Text(1);
      r.Path = q.Text(2);
      r.Type = q.Text(3);
      out.push_back(std::move(r));
    }
  }));
  return out;
}

// name with the LIKE wildcards and the escape character itself escaped by a backslash.
std::string likeEscape(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

bool distinctive(std::string_view token) {
  if (token.size() < 5) return false;
  if (!RE2::FullMatch(re2::StringPiece(token.data(), token.size()), patterns().symbolToken)) return false;
  if (token.find('.') != std::string_view::npos || token.find('_') != std::string_view::npos) return true;
  // An undotted word without an underscore needs mixed case: "Parse" passes, while "parse" and
  // "HTTPS" fail as too close to ordinary words.
  bool upper = false, lower = false;
  for (char c : token) {
    upper = upper || (c >= 'A' && c <= 'Z');
    lower = lower || (c >= 'a' && c <= 'z');
  }
  return upper && lower;
}

Result<int64_t> LinkNotesToCodeContext(Store& s, const Context& ctx, std::string_view vaultRoot) {
  QELT_TRY(CheckContext(ctx));
  QELT_ASSIGN_OR_RETURN(int64_t symbols, s.CountContext(ctx, "code_symbols"));
  if (symbols == 0) {
    (void)clearLinks(s);
    // clearLinks takes no context and its status is dropped, so an ended context has to be caught
    // here.
    QELT_TRY(CheckContext(ctx));
    return int64_t{0};
  }

  std::vector<NoteMeta> notes;
  std::vector<SymRow> syms;
  Resolver resolver;
  QELT_TRY(s.ReadContext(ctx, [&](sql::DB& db) -> Status {
    {
      QELT_ASSIGN_OR_RETURN(auto q, db.Query("SELECT id, path, title FROM notes"));
      for (;;) {
        QELT_TRY(CheckContext(ctx));
        QELT_ASSIGN_OR_RETURN(bool row, q.Step());
        if (!row) break;
        notes.push_back({q.Text(0), q.Text(1), q.Text(2)});
      }
    }
    // Without a note nothing can link: the symbols need not be read.
    if (notes.empty()) return Ok();
    QELT_ASSIGN_OR_RETURN(auto q, db.Query("SELECT id, name FROM code_symbols"));
    for (;;) {
      QELT_TRY(CheckContext(ctx));
      QELT_ASSIGN_OR_RETURN(bool row, q.Step());
      if (!row) return Ok();
      // The size before the push is the position the new row will get, so this must come before
      // the push_back.
      resolver.Add(syms.size(), q.Text(1));
      syms.push_back({q.Text(0), q.Text(1)});
    }
  }));

  const Patterns& pats = patterns();
  const std::string root(vaultRoot);
  std::vector<Link> links;
  for (const auto& n : notes) {
    QELT_TRY(CheckContext(ctx));
    std::vector<std::string> candidates;
    {
      re2::StringPiece in(n.title);
      re2::StringPiece m;
      while (RE2::FindAndConsume(&in, pats.ident, &m)) {
        if (m.empty()) break;
        candidates.emplace_back(m.data(), m.size());
      }
    }
    // A file that cannot be read does not fail the rebuild; its note can still link through the
    // title.
    if (auto body = vault::ReadFileContext(ctx, path::Join({root, n.path}))) {
      re2::StringPiece in(*body);
      // Spans are copied into strings because the candidates outlive the file's contents.
      std::string span;
      while (RE2::FindAndConsume(&in, pats.backtick, &span)) candidates.push_back(std::move(span));
    }
    std::unordered_set<std::string> handled;
    for (const auto& c : candidates) {
      QELT_TRY(CheckContext(ctx));
      const std::string token(utf8::TrimSpace(c));
      // A token is resolved once per note, however often it is repeated. A span such as "Get(x)"
      // is no plain identifier and stops here.
      if (handled.contains(token) || !distinctive(token)) continue;
      handled.insert(token);
      const std::vector<size_t> found = resolver.Resolve(token, resolverLimit);
      // A dotted token is specific enough to link every match within the limit. A plain one must
      // be unique: with Server.Search and Index.Search stored, "Search" finds two and links
      // neither.
      if (token.find('.') != std::string::npos) {
        for (size_t k : found) links.push_back({n.id, k});
      } else if (found.size() == 1) {
        links.push_back({n.id, found[0]});
      }
    }
  }

  // Matching is finished by now, so the write transaction covers only the delete and the inserts.
  // Both belong in one transaction, or readers could see an empty table.
  QELT_TRY(s.WriteContext(ctx, [&](sql::Tx& tx) -> Status {
    QELT_TRY(tx.ExecScript("DELETE FROM note_code_links"));
    // Two tokens of a note, such as "Server.Search" and "Search", can reach the same symbol; OR
    // IGNORE skips a row that breaks a uniqueness rule instead of failing the rebuild.
    QELT_ASSIGN_OR_RETURN(auto ins, tx.Prepare("INSERT OR IGNORE INTO note_code_links(note_id, symbol_id, name) "
                                               "VALUES (?, ?, ?)"));
    for (const auto& l : links) {
      QELT_TRY(CheckContext(ctx));
      ins.Reset(true);
      ins.BindAll(l.noteID, syms[l.sym].id, syms[l.sym].name);
      QELT_TRY(ins.Exec());
    }
    return Ok();
  }));
  // Counted from the table because ignored rows make links.size() too high. The links are already
  // committed, so a failing count gives 0 and no error.
  auto count = s.Count("note_code_links");
  return count ? *count : int64_t{0};
}

void InstallNoteCodeRelink() { SetNoteCodeRelink(LinkNotesToCodeContext); }

Result<int64_t> LinkNotesToCode(Store& s, std::string_view vaultRoot) {
  return LinkNotesToCodeContext(s, Context::Background(), vaultRoot);
}

Result<std::vector<NoteCodeRef>> NotesForSymbol(Store& s, std::string_view symbolID) {
  return notesQuery(s,
                    "SELECT n.id, n.title, n.path, n.type FROM note_code_links AS l "
                    "JOIN notes AS n ON n.id = l.note_id WHERE l.symbol_id = ? ORDER BY n.title, n.id",
                    {std::string(symbolID)});
}

// The name comes from the link row, as it was at the rebuild, so the symbol table is not
// consulted.
Result<std::vector<NoteCodeRef>> SymbolsForNote(Store& s, std::string_view noteID) {
  std::vector<NoteCodeRef> out;
  QELT_TRY(s.ReadContext(Context::Background(), [&](sql::DB& db) -> Status {
    QELT_ASSIGN_OR_RETURN(auto q, db.Query("SELECT symbol_id, name FROM note_code_links WHERE note_id = ? "
                                           "ORDER BY name, symbol_id",
                                           noteID));
    for (;;) {
      QELT_ASSIGN_OR_RETURN(bool row, q.Step());
      if (!row) return Ok();
      NoteCodeRef r;
      r.SymbolID = q.Text(0);
      r.Symbol = q.Text(1);
      out.push_back(std::move(r));
    }
  }));
  return out;
}

// For "my_func" the equality gets the raw name, and the LIKE patterns are "my\_func.%" and
// "%.my\_func". The IN subquery returns a note once even when several of its links match.
Result<std::vector<NoteCodeRef>> NotesForSymbolName(Store& s, std::string_view name) {
  const std::string n(utf8::TrimSpace(name));
  if (n.empty()) return std::vector<NoteCodeRef>{};
  const std::string esc = likeEscape(n);
  return notesQuery(s,
                    "SELECT n.id, n.title, n.path, n.type FROM notes AS n WHERE n.id IN ("
                    "SELECT note_id FROM note_code_links WHERE name = ? OR name LIKE ? ESCAPE '\\' "
                    "OR name LIKE ? ESCAPE '\\') ORDER BY n.title, n.id",
                    {n, esc + ".%", "%." + esc});
}

int64_t NoteCountForSymbol(Store& s, std::string_view symbolID) {
  int64_t n = 0;
  auto st = s.ReadContext(Context::Background(), [&](sql::DB& db) -> Status {
    QELT_ASSIGN_OR_RETURN(n, db.QueryInt64("SELECT COUNT(*) FROM note_code_links AS l JOIN notes AS n "
                                           "ON n.id = l.note_id WHERE l.symbol_id = ?",
                                           symbolID));
    return Ok();
  });
  return st ? n : 0;
}

}  // namespace qelt::index
