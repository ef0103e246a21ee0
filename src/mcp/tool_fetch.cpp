// qelt_fetch: one note's markdown, whole or one heading section; imported notes come back inside the
// untrusted-content envelope.
#include <fmt/format.h>

#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "index/pipeline.h"
#include "index/usage.h"
#include "mcp/note_sections.h"
#include "mcp/note_tools.h"
#include "mcp/server.h"
#include "mcp/tool_args.h"
#include "mcp/untrusted.h"
#include "vault/fs.h"

namespace qelt::mcp {

namespace {

std::string joinAnchors(const std::vector<std::string>& anchors) {
  std::string out;
  for (const auto& a : anchors) {
    if (!out.empty()) out += ", ";
    out += a;
  }
  return out;
}

}  // namespace

Reply Server::toolFetch(const CallContext& cc, std::string_view rawArgs) {
  ToolArgs args(rawArgs);
  const std::string id = args.String("id");
  const std::string anchor = args.String("anchor");

  auto rel = index::NotePathContext(*store_, cc.ctx, id);
  if (!rel) return Reply::Err(invalidParams("unknown note id", json::Quote(id)));
  auto file = vault::ReadFileContext(cc.ctx, path::Join({vaultRoot_, *rel}));
  if (!file) return Reply::Err(internalErr(file.error()));

  const Provenance prov = frontmatterProvenance(*file);
  std::string text;
  if (!anchor.empty()) {
    auto section = sectionByAnchor(*file, anchor);
    if (!section) {
      return Reply::Err(invalidParams(fmt::format("note {} has no section with anchor {}; available anchors: {}",
                                                  fmtx::Quote(id), fmtx::Quote(anchor),
                                                  joinAnchors(anchorsOf(*file)))));
    }
    text = std::move(*section);
  } else {
    text = std::move(*file);
  }

  std::optional<std::string> label;
  if (prov.source.starts_with("import:")) {
    label = prov.source;
  } else {
    label = importedSource(*rel);
  }
  if (label) text = wrapUntrusted(*label, prov.url, text);

  index::IncrMetric(*store_, "fetches", 1);
  index::IncrMetric(*store_, "fetch:" + id, 1);
  index::RecordReuse(*store_, id, flywheelReuseGap);
  return Reply::Ok(textResult(text));
}

}  // namespace qelt::mcp
