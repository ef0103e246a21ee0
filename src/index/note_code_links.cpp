#include "index/note_code_links.h"

namespace qelt::index {

Result<int64_t> LinkNotesToCodeContext(Store& s, const Context& ctx, std::string_view vaultRoot) {
  QELT_TRY(s.WriteContext(ctx, [](sql::Tx& tx) { return tx.ExecScript("DELETE FROM note_code_links"); }));
  QELT_TRY(CheckContext(ctx));
  return int64_t{0};
}

}  // namespace qelt::index
