// qelt_changed_since: the notes changed after a Unix time, newest first, so that a resuming agent
// reads only what is new.
#include <chrono>

#include <fmt/format.h>

#include "base/json.h"
#include "index/pipeline.h"
#include "mcp/note_tools.h"
#include "mcp/server.h"
#include "mcp/tool_args.h"

namespace qelt::mcp {

Reply Server::toolChangedSince(const CallContext&, std::string_view rawArgs) {
  ToolArgs args(rawArgs);
  int64_t since = args.Int("since");
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The check gets `since` as the agent sent it, before a negative value is raised to 0, so a
  // refusal can still depend on the raw number.
  if (auto refusal = changedSinceRefusal(since, now)) return Reply::Err(invalidParams(std::move(*refusal)));
  if (since < 0) since = 0;
  int64_t limit = args.Int("limit");
  // A missing, null, zero or negative limit takes the default, while one above the maximum is
  // lowered to it instead of being refused.
  if (limit <= 0) limit = changedSinceLimitDefault;
  if (limit > changedSinceLimitMax) limit = changedSinceLimitMax;

  auto changed = index::ChangedSince(*store_, since);
  if (!changed) return Reply::Err(internalErr(changed.error()));
  const int64_t total = static_cast<int64_t>(changed->size());
  // The look-up takes no limit, so the cut happens here: with 120 changes and a limit of 50,
  // listed is 50 and total stays 120.
  const int64_t listed = std::min(limit, total);

  json::Writer w;
  w.BeginObject();
  w.Key("changed").BeginArray();
  // Taking the first entries keeps the most recent ones only because the look-up returns them
  // newest first; another order would make the note below untrue.
  for (int64_t i = 0; i < listed; i++) w.Raw((*changed)[static_cast<size_t>(i)].JSON());
  w.EndArray();
  w.Key("count").Int(listed);
  if (total > limit) {
    w.Key("limit").Int(limit);
    w.Key("note").String(fmt::format("{} notes changed since that timestamp; only the {} most recent are listed. "
                                     "Pass a more recent `since`, or a larger `limit` (max {}).",
                                     total, limit, changedSinceLimitMax));
    w.Key("total").Int(total);
    w.Key("truncated").Bool(true);
  }
  w.EndObject();
  return Reply::Ok(textResult(w.str()));
}

}  // namespace qelt::mcp
