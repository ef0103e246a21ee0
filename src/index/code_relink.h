// The rebuild of the note-code links that the indexing passes run after they write notes. The
// links are the code index's (code/note_code_links.h), which depends on this module: the passes
// know it only through this hook, installed by the program at start-up (InstallNoteCodeRelink of
// the code module). Until one is installed, the passes relink nothing.
//
// Thread-safe: the hook is read under a lock at every call.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "index/store.h"

namespace qelt::index {

using NoteCodeRelink = std::function<Result<int64_t>(Store&, const Context&, std::string_view vaultRoot)>;
// Installs the rebuild for every pass of the process (empty: none).
void SetNoteCodeRelink(NoteCodeRelink relink);
// Runs the installed rebuild; without one, 0 links and no error.
Result<int64_t> RelinkNotesToCode(Store& s, const Context& ctx, std::string_view vaultRoot);

}  // namespace qelt::index
