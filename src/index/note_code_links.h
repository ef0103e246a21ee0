// The links between notes and the code symbols they mention, kept in `note_code_links`. The
// indexing passes relink after every write and ignore the outcome.
//
// This build has no code index: with no symbols stored there is nothing a note can link to, so a
// relink only empties the table (in one write transaction on the store's writer).
#pragma once

#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "index/store.h"

namespace qelt::index {

// The number of links stored after the relink: always 0 while no symbol is indexed; the context's
// error when it has ended.
Result<int64_t> LinkNotesToCodeContext(Store& s, const Context& ctx, std::string_view vaultRoot);

}  // namespace qelt::index
