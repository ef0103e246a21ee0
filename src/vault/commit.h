// A git commit as a post-mortem timeline shows it, and the look-up that finds one.
//
// The note rewrites only ever see commits through a CommitResolver, so they can run with none
// (no repository given) or with one backed by a real git repository (git_commits.h).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace qelt::vault {

// A point in time together with the zone offset it was written in.
struct ZonedTime {
  std::chrono::sys_seconds utc{};
  int offset_seconds = 0;  // east of UTC

  // The wall-clock time in its own zone.
  std::chrono::sys_seconds Local() const { return utc + std::chrono::seconds(offset_seconds); }
  // "2024-03-05" in its own zone.
  std::string Date() const;
  // "2024-03-05 14:22 +01:00" in its own zone.
  std::string DateMinuteOffset() const;
};

// Parses an ISO-8601 timestamp with a zone offset ("2024-03-05T14:22:10+01:00", "...Z", an optional
// fraction of a second, which is dropped).
std::optional<ZonedTime> ParseISO8601(std::string_view s);

struct Commit {
  std::string ID;  // as the resolver was asked for it
  ZonedTime When;  // committer time, offset kept
  std::string Subject;
};

// Maps a commit-like id found in a note to the commit, or nullopt when there is none.
using CommitResolver = std::function<std::optional<Commit>(const std::string& id)>;

}  // namespace qelt::vault
