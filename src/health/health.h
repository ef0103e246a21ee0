// Knowledge health: the lifecycle checks over an index and its vault. Three kinds of rot are
// found: a note naming a source file that lies in a directory the code index covers but exists
// nowhere (dead_ref), a review_by date in the past (overdue), and two tier-0 notes sharing a tag
// whose do and dont overlap (contradiction).
//
// Scans only read (the store's read pool, the note files, the code roots' git trees and files);
// the Compute operations then replace the stored findings of their kinds in note_health in one
// write transaction, so they need an owned store. Every pass reads afresh and keeps no cache; the
// functions keep no state of their own and any thread may call them. The store must outlive each
// call. git children run one at a time, each under gitTimeLimit().
#pragma once

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qelt::index {
class Store;
}  // namespace qelt::index

namespace qelt::health {

struct HealthFinding {
  std::string NoteID;  // note_id
  std::string Path;    // path
  std::string Issue;   // issue: "dead_ref", "overdue", "contradiction" or a kind made elsewhere
  std::string Detail;  // detail
};

using HealthClock = std::chrono::system_clock::time_point;

// Dead references and overdue reviews; stores nothing.
Result<std::vector<HealthFinding>> ScanHealth(index::Store& s, std::string_view vaultRoot, HealthClock now);
// ScanHealth, then replaces the dead_ref and overdue rows in one transaction. A scan or write
// error is returned and leaves the stored rows as they were (ErrReadOnly on a store that may not
// write).
Result<std::vector<HealthFinding>> ComputeHealth(index::Store& s, std::string_view vaultRoot, HealthClock now);
// Contradictions; stores nothing.
Result<std::vector<HealthFinding>> ScanContradictions(index::Store& s);
// ScanContradictions, then RecordHealth("contradiction", ...).
Result<std::vector<HealthFinding>> ComputeContradictions(index::Store& s, HealthClock now);
// One write transaction: the rows of issue deleted, the findings inserted with detected_at = now.
Status RecordHealth(index::Store& s, std::string_view issue, const std::vector<HealthFinding>& findings, HealthClock now);
// Stored findings: of one issue ordered by note id, or (issue empty) all, by issue then note id.
Result<std::vector<HealthFinding>> ListHealth(index::Store& s, std::string_view issue);
// Stored rows per issue.
Result<std::map<std::string, int64_t>> HealthCountsContext(index::Store& s, const Context& ctx);
Result<std::map<std::string, int64_t>> HealthCounts(index::Store& s);

// Installs ComputeHealth and ComputeContradictions as the live indexer's health refresh.
void InstallHealthRefresh();

// ---- pieces exposed for tests ----
bool isChangelogNote(std::string_view id);
// The members of a note's stored frontmatter JSON that the checks read: ExpectDeadRefs (a
// boolean), ExpectDeadRefPaths and Tags (the strings of a list), Do and Dont (strings). A member of
// another kind reads as false or empty, and so does everything when the text is not one JSON
// object; of repeated keys the last counts.
struct HealthFrontmatter {
  bool expectDeadRefs = false;
  std::vector<std::string> expectDeadRefPaths, tags;
  std::string doText, dontText;
};
HealthFrontmatter readHealthFrontmatter(const std::string& text);
// The refs found under the roots: first in their git trees, then on disk.
std::set<std::string> existsUnderRoots(const std::vector<std::string>& roots, const std::set<std::string>& refs);
void markGitKnown(const std::string& root, const std::set<std::string>& refs, std::set<std::string>& found);
bool shareTag(const std::vector<std::string>& a, const std::vector<std::string>& b);
std::set<std::string> tokenSet(std::string_view text);
// How long one git child may run before it is killed and its run counts as failed (30 s).
std::chrono::milliseconds gitTimeLimit();
void setGitTimeLimitForTest(std::chrono::milliseconds limit);

}  // namespace qelt::health
