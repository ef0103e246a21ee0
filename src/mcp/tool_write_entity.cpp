// qelt_write_entity: a page about a system, tool or concept; the write-back path of qelt_append_note
// with the type fixed to entity.
#include "mcp/server.h"

namespace qelt::mcp {

Reply Server::toolWriteEntity(const CallContext& cc, std::string_view rawArgs) {
  return toolWrite(cc, rawArgs, "entity");
}

}  // namespace qelt::mcp
