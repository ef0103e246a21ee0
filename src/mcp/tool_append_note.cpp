// The write-back tools: qelt_append_note (any note type) and, through the same path,
// qelt_write_entity. The note is created exclusively in the vault and then published so that the
// next search finds it; a failed publication never undoes the note, and the answer tells the agent
// not to retry (a retry would create a duplicate).
#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/utf8.h"
#include "index/owner_wait.h"
#include "index/usage.h"
#include "mcp/note_tools.h"
#include "mcp/scrub_paths.h"
#include "mcp/server.h"
#include "mcp/tool_args.h"
#include "relate/relate.h"
#include "vault/create.h"

namespace qelt::mcp {

namespace {

RPCError cancelledBeforeWrite() {
  return RPCError{codeInternalError, "request cancelled before the note was written", ""};
}

}  // namespace

Reply Server::toolAppendNote(const CallContext& cc, std::string_view rawArgs) { return toolWrite(cc, rawArgs, ""); }

Reply Server::toolWrite(const CallContext& cc, std::string_view rawArgs, std::string_view forcedType) {
  ToolArgs args(rawArgs);
  const WriteBackRequest req = WriteBackRequest::Decode(args);
  if (auto oversize = req.Oversize()) return Reply::Err(invalidParams(*oversize));
  // The type decides where the note goes and what it must hold: a note written without one would
  // land as a plain note the agent never chose.
  if (forcedType.empty() && utf8::TrimSpace(req.type).empty()) {
    return Reply::Err(invalidParams(
        "type is required: one of note, decision, gotcha, post-mortem, entity, concept, map",
        R"({"argument":"type","expected":"string"})"));
  }
  if (cc.ctx.Done()) return Reply::Err(cancelledBeforeWrite());

  const std::string agent = agentName();
  std::vector<std::string> related = req.related;
  if (related.empty()) {
    Snapshot snap = snapshot();
    const std::string query(utf8::TrimSpace(req.title + "\n" + req.doText + "\n" + req.why));
    related = relate::Derive(cc.ctx, snap.retriever.get(), snap.graph.get(), query, "", req.tags, relatedDeriveMax);
  }
  if (cc.ctx.Done()) return Reply::Err(cancelledBeforeWrite());

  const vault::NewNoteSpec spec = newNoteSpec(req, forcedType, agent, std::move(related));
  auto created = vault::CreateNote(vaultRoot_, spec);
  if (!created) {
    const Error& err = created.error();
    if (errors::Is(err, vault::ErrInvalidSpec)) return Reply::Err(invalidParams(err.Message()));
    log::Error("qelt write: the note could not be created", {{"type", std::string(spec.Type)}, {"error", err}});
    return Reply::Err(invalidParams("the note could not be written: " + ScrubPathsUnder(err.Message(), vaultRoot_)));
  }
  const vault::CreateResult& res = *created;

  Error published;
  if (Status st = publishWriteBack(cc.ctx, res.ID, res.Path); !st) published = st.error();
  bool ownerDown = false;
  bool ownerBusy = false;
  std::string indexError;
  if (published) {
    // A wait that ran out says only that the owner was slow; it is down only when its lock has gone
    // stale too. A live owner that is busy (a vault that keeps changing) indexes the note shortly.
    const bool timedOut = errors::Is(published, index::ErrOwnerNotIndexing);
    ownerDown = timedOut && !index::OwnerStatus(qeltDir_).second;
    ownerBusy = timedOut && !ownerDown;
    log::Error("qelt write: the note was saved but the index did not refresh",
               {{"id", res.ID}, {"path", res.Path}, {"owner_down", ownerDown}, {"error", published}});
    indexError = ScrubPathsUnder(published.Message(), vaultRoot_);
  }

  index::IncrMetric(*store_, "writes", 1);
  (void)index::RecordWritebackContext(*store_, Context::Background(), res.ID, spec.Source);

  std::string shownPath = path::Base(res.Path);
  if (auto rel = path::Rel(vaultRoot_, res.Path); rel && !rel->starts_with("..")) shownPath = *rel;

  json::Writer w;
  w.BeginObject();
  w.Key("id").String(res.ID);
  if (published) {
    w.Key("index_error").String(indexError);
    w.Key("index_stale").Bool(true);
    if (ownerDown) w.Key("owner_down").Bool(true);
  }
  w.Key("path").String(shownPath);
  w.Key("todo").StringList(res.TODOs, /*empty_as_null=*/true);
  if (published) w.Key("warning").String(writeBackWarning(ownerDown, ownerBusy));
  w.Key("when").String(res.When);
  w.EndObject();
  return Reply::Ok(textResult(w.str()));
}

}  // namespace qelt::mcp
