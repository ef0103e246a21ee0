// The note-code bridge: links between notes and the code symbols they name, kept in
// `note_code_links`. The whole table is derived: a rebuild reads every note's title and file and
// every symbol name, and replaces all rows in one write transaction on the store's writer, so
// readers see the old links until it commits. The indexing passes relink after every write and
// ignore the outcome; `code reindex` relinks after the code tables changed.
//
// Look-ups read through the read pool without a deadline. All functions are safe from any thread;
// the store must outlive each call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "index/store.h"

namespace qelt::index {

// One link as a look-up returns it: by symbol, the note's four fields; by note, the symbol's two.
struct NoteCodeRef {
  std::string NoteID;
  std::string Title;
  std::string Path;  // vault-relative
  std::string Type;
  std::string SymbolID;
  std::string Symbol;
};

// Rebuilds the link table and returns its row count afterwards. With no symbol indexed the table
// is only emptied (a failure of that is not reported) and 0 returned. An ended context stops the
// rebuild before the next note or token and returns its error; the previous links then stay.
Result<int64_t> LinkNotesToCodeContext(Store& s, const Context& ctx, std::string_view vaultRoot);
Result<int64_t> LinkNotesToCode(Store& s, std::string_view vaultRoot);
// Makes LinkNotesToCodeContext the rebuild that every indexing pass of the process runs after its
// write (index/code_relink.h). The program calls it once at start-up.
void InstallNoteCodeRelink();

// Notes linked to a symbol id, by title (notes that left the index are not returned).
Result<std::vector<NoteCodeRef>> NotesForSymbol(Store& s, std::string_view symbolID);
// Symbols linked to a note, by symbol name.
Result<std::vector<NoteCodeRef>> SymbolsForNote(Store& s, std::string_view noteID);
// Distinct notes linked to a symbol named name, to one of its members ("name.*", ASCII case
// ignored) or to a member of that name ("*.name"), by title. The name is matched literally:
// "_" and "%" in it are no wildcards. A blank name gives no notes without touching the index.
Result<std::vector<NoteCodeRef>> NotesForSymbolName(Store& s, std::string_view name);
// Links of a symbol whose note is indexed; 0 on any failure.
int64_t NoteCountForSymbol(Store& s, std::string_view symbolID);

// Whether a token may link: at least 5 bytes, an identifier or dotted identifiers, and holding a
// "." or "_" or both ASCII letter cases.
bool distinctive(std::string_view token);

}  // namespace qelt::index
