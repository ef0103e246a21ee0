/*
 * Turns the arguments of a write-back call into a note spec, and words the refusals and warnings
 * an agent reads. Decode copies the arguments as they come, Oversize measures that copy, and
 * newNoteSpec maps it to the spec. Only Oversize looks at sizes, so it has to be asked before the
 * spec is used.
 */
#include "mcp/note_tools.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "mcp/tool_args.h"

namespace qelt::mcp {

// The bound itself is accepted: with now = 1700000000 and the slack of 3600, since = 1700003600
// passes and 1700003601 is refused.
std::optional<std::string> changedSinceRefusal(int64_t since, int64_t now) {
  const int64_t latest = now + changedSinceFutureSlack;
  if (since <= latest) return std::nullopt;
  std::string msg = fmt::format(
      "since={} is in the future (server time is {}), so this can only ever report that nothing changed", since, now);
  // Integer division drops the milliseconds: 1700000000000 becomes 1700000000, which is no longer
  // past latest, so the message offers it as the value to pass. A value still past latest after
  // the division gets no hint.
  if (const int64_t seconds = since / 1000; seconds <= latest) {
    msg += fmt::format("; that looks like MILLISECONDS, and since is UNIX SECONDS: pass {}", seconds);
  }
  return msg;
}

// Nothing is checked here. The argument "do" lands in doText because do is a C++ keyword.
WriteBackRequest WriteBackRequest::Decode(const ToolArgs& a) {
  WriteBackRequest r;
  r.type = a.String("type");
  r.title = a.String("title");
  r.doText = a.String("do");
  r.dont = a.String("dont");
  r.why = a.String("why");
  r.related = a.Strings("related");
  r.tags = a.Strings("tags");
  r.status = a.String("status");
  r.severity = a.String("severity");
  r.author = a.String("author");
  r.source = a.String("source");
  r.sourceURL = a.String("source_url");
  r.confidence = a.String("confidence");
  r.reviewBy = a.String("review_by");
  return r;
}

std::optional<std::string> WriteBackRequest::Oversize() const {
  // The cap itself still passes: 65536 bytes are accepted, 65537 refused.
  auto tooBig = [](std::string_view name, size_t size) -> std::optional<std::string> {
    if (size <= maxWriteBackFieldBytes) return std::nullopt;
    return fmt::format("{} is {} bytes long; a write-back field may hold at most 64 KiB ({} bytes). Keep the note to "
                       "the lesson and link to longer material instead",
                       name, size, maxWriteBackFieldBytes);
  };
  // Pointers, so that no field is copied just to be measured. The first field over the cap ends
  // the check, so this order decides which one is named; a new text field must be added here to be
  // capped.
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"type", &type},         {"title", &title},        {"do", &doText},         {"dont", &dont},
      {"why", &why},           {"status", &status},      {"severity", &severity}, {"author", &author},
      {"source", &source},     {"source_url", &sourceURL}, {"confidence", &confidence}, {"review_by", &reviewBy},
  };
  for (const auto& [name, value] : texts) {
    if (auto m = tooBig(name, value->size())) return m;
  }
  const std::pair<std::string_view, const std::vector<std::string>*> lists[] = {{"related", &related}, {"tags", &tags}};
  for (const auto& [name, items] : lists) {
    // The items count together: two tags of 40000 bytes each fit alone but make 80000 and are
    // refused.
    size_t total = 0;
    for (const auto& i : *items) total += i.size();
    if (auto m = tooBig(name, total)) return m;
  }
  return std::nullopt;
}

std::string WriteBackRequest::recordedSource() const {
  std::string_view s = utf8::TrimSpace(source);
  return s.empty() ? std::string("agent") : std::string(s);
}

vault::NewNoteSpec newNoteSpec(const WriteBackRequest& req, std::string_view forcedType, std::string_view agent,
                               std::vector<std::string> related) {
  vault::NewNoteSpec spec;
  if (!forcedType.empty()) {
    spec.Type = vault::NoteType(forcedType);
  } else if (!req.type.empty()) {
    spec.Type = vault::NoteType(req.type);
  } else {
    spec.Type = vault::NoteType("note");
  }
  spec.Title = req.title;
  spec.Do = req.doText;
  spec.Dont = req.dont;
  spec.Why = req.why;
  // req.related is not read here: a caller that wants the requested ids in the note must pass them
  // in as related.
  spec.Related = std::move(related);
  spec.Tags = req.tags;
  spec.Status = req.status;
  spec.Severity = req.severity;
  spec.By = std::string(agent);
  spec.Author = req.author;
  spec.Agent = std::string(agent);
  spec.Source = req.recordedSource();
  spec.SourceURL = req.sourceURL;
  spec.Confidence = req.confidence;
  spec.ReviewBy = req.reviewBy;
  return spec;
}

std::string_view writeBackWarning(bool ownerDown, bool ownerBusy) {
  // Tested first, so busy wins when both flags are set, and the agent is not told to start a
  // writer while one is running. The texts are string literals, so the returned view stays valid.
  if (ownerBusy) {
    return "The note IS saved at the path above, but it is NOT queryable yet: the owning writer is running but did "
           "not index it inside the wait. A busy `qelt watch` / `qelt sync --watch` picks it up on its next pass, so "
           "it becomes queryable shortly on its own; an owner that does not watch the vault (`qelt mcp` without "
           "--watch) indexes it at its next reindex. Do NOT call this tool again: a retry creates a duplicate note.";
  }
  if (ownerDown) {
    return "The note IS saved at the path above, but it is NOT queryable yet: the single owning writer did not index "
           "it inside the wait. The usual cause is that `qelt watch` / `qelt sync --watch` is not running, so check "
           "that first; a busy owner can also miss its file-event window and pick the note up on its next periodic "
           "sweep instead, in which case it becomes queryable shortly on its own. Do NOT call this tool again: a "
           "retry creates a duplicate note. Do NOT call qelt_reindex either: this server is read-only, so a reindex "
           "only re-reads what the owner already wrote. If no owner is running, start one (or run `qelt index` once) "
           "and the note is indexed as soon as it does.";
  }
  return "The note IS saved at the path above. Only the index refresh failed, so it is not queryable yet. Do NOT call "
         "this tool again: a retry creates a duplicate note. Call qelt_reindex instead.";
}

}  // namespace qelt::mcp
