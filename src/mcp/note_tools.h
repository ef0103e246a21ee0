// The limits and the pure pieces of the note tools (fetch, hubs, recent changes and the two
// write-back tools), kept apart from the handlers so that they can be checked without a server.
//
// Pure functions and constants; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault/create.h"

namespace qelt::mcp {

class ToolArgs;

inline constexpr int64_t GodNodesLimitDefault = 10;
inline constexpr int64_t GodNodesLimitMax = 100;
// How far `since` may lie ahead of the server clock before it is refused.
inline constexpr int64_t changedSinceFutureSlack = 3600;
inline constexpr int64_t changedSinceLimitDefault = 100;
inline constexpr int64_t changedSinceLimitMax = 500;
// Seconds between a note's write-back and a fetch of it before the fetch counts as a reuse.
inline constexpr int64_t flywheelReuseGap = 600;
// Related ids derived for a write-back that names none.
inline constexpr int relatedDeriveMax = 3;

// The refusal of a `since` more than changedSinceFutureSlack seconds ahead of now, with a hint when
// since looks like milliseconds; nothing when since is accepted.
std::optional<std::string> changedSinceRefusal(int64_t since, int64_t now);

// The arguments of both write-back tools.
// The most one write-back field (or one list, all its items together) may hold. A lesson is a few
// lines; anything near this is a pasted document, and the note would outgrow what sync carries.
inline constexpr size_t maxWriteBackFieldBytes = 64 * 1024;

struct WriteBackRequest {
  std::string type, title, doText, dont, why;
  std::vector<std::string> related, tags;
  std::string status, severity, author, source, sourceURL, confidence, reviewBy;

  static WriteBackRequest Decode(const ToolArgs& args);
  // Nothing when every text field, and every list taken whole, is within maxWriteBackFieldBytes;
  // else the message that names the field, its size and the cap.
  std::optional<std::string> Oversize() const;
  // The source recorded for the note: source trimmed, or "agent" when that leaves nothing.
  std::string recordedSource() const;
};

// The note to create: the type forced (qelt_write_entity), else the requested one, else "note";
// the agent's client name as both the author comment and the agent; related as given.
vault::NewNoteSpec newNoteSpec(const WriteBackRequest& req, std::string_view forcedType, std::string_view agent,
                               std::vector<std::string> related);

// The warning of a write-back whose note is saved but not queryable: the owner is down (its lock
// is stale), alive but did not index the note in time (busy), or the refresh itself failed.
std::string_view writeBackWarning(bool ownerDown, bool ownerBusy = false);

}  // namespace qelt::mcp
