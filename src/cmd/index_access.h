// What the commands print about the index around their one-shot access: the owner line of the
// status commands, the report of notes the index left out and the error that follows it, and the
// starter note that `init` writes into an empty vault.
//
// Plain functions over the caller's streams; safe from any thread that owns those streams.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "base/error.h"
#include "index/store.h"

namespace qelt::cmd {

// "owner:  <holder>" for a live owner (true), else "owner:  NONE" and the advice on starting one,
// indented by two blanks and naming vaultDir as given (false). Never fails.
bool reportOwner(std::ostream& out, std::string_view vaultDir);

// Lists the notes that the index left out on err (nothing when there are none) and returns how
// many there were; a failure to read them is returned.
Result<int> reportDroppedNotes(index::Store& s, std::string_view vaultRoot, std::ostream& err);

// "%d note(s) could not be indexed", or nothing for 0.
Status droppedNotesError(int n);

// Writes text as `index.md` at the vault root and makes it durable (file and folder fsynced). The
// file is only ever created: whatever already stands at that name (a symbolic link to a file
// outside the vault, most of all) is left alone and nothing is written.
Status writeStarterIndex(std::string_view vaultRoot, std::string_view text);

// The text of the starter note, dated with the given local date ("2006-01-02").
std::string starterIndexText(std::string_view date);

}  // namespace qelt::cmd
