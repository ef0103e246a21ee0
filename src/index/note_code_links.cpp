#include "index/note_code_links.h"

namespace qelt::index {

Result<int64_t> LinkNotesToCodeContext(Store& s, const Context& ctx, std::string_view vaultRoot) {
  QELT_TRY(s.WriteContext(ctx, [](sql::Tx& tx) -> Status {
    // An empty table is left alone: deleting nothing still writes its pages to the log, and every
    // indexing pass of a long-running owner relinks.
    QELT_ASSIGN_OR_RETURN(int64_t any, tx.QueryInt64("SELECT EXISTS(SELECT 1 FROM note_code_links)"));
    if (any == 0) return Ok();
    return tx.ExecScript("DELETE FROM note_code_links");
  }));
  QELT_TRY(CheckContext(ctx));
  return int64_t{0};
}

}  // namespace qelt::index
