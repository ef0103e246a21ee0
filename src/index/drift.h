// Drift: how far the index has fallen behind the vault on disk, and the plan of the smallest update
// that catches it up.
//
// - The drift report compares every note file (walked and parsed, never trusting modification
//   times) with the `notes` rows: files that are new, files whose retrieval hash changed, and
//   indexed paths that are gone, no longer parse or lost their id to another file. It honours a
//   cancellation context and only reads, so any process may run it at any time.
// - The drift delta is what an incremental pass writes: the notes to upsert, the ids to delete and
//   the files that must stay out of the index. With mtimeFast and the note cache of a long-running
//   owner, a file that the owner read cleanly and whose stamp (size, times to the nanosecond,
//   inode) is still that of the read counts as unchanged without being read again; a whole-second
//   modification time alone never does.
//
// Each id goes to one file: claims are taken in walk order and the first claimant owns the id,
// unless a later claimant's path is the one the index already holds for it. Paths are vault-
// relative and compared as bytes. All functions read through the store's read pool and may run on
// any thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "index/note_cache.h"
#include "index/parse_files.h"
#include "index/store.h"
#include "vault/parse_md.h"

namespace qelt::index {

struct Drift {
  std::vector<std::string> Added;    // byte order
  std::vector<std::string> Changed;  // byte order
  std::vector<std::string> Removed;  // byte order
  bool Any() const { return !Added.empty() || !Changed.empty() || !Removed.empty(); }
};

struct DriftDelta {
  std::vector<vault::ParsedNotePtr> Upserts;  // walk order, vault-relative paths
  std::vector<std::string> RemovedIDs;        // byte order; never an id that is upserted
  index::Drift Drift;
  std::vector<FileError> Dropped;  // by path: files left out (a parse failure or a duplicate id)
  // Files read that hold the very note the index holds, with the stamp of that read: for an owner
  // that remembers what it read (NoteCache::Remember). Only passes given a cache fill it in.
  std::vector<FileRead> Reread;
};

Result<Drift> DriftReportContext(Store& s, const Context& ctx, std::string_view root);
// The same report, also handing back in files what parsing the walked files gave: the notes (with
// vault-relative paths) and the failures (with the paths as walked), each in walk order; and in
// leftOut the files a pass would leave out (vault-relative paths: the parse failures in walk order,
// then the files that lose their id to another, as a full pass lists them). Either may be null.
Result<Drift> DriftReportContext(Store& s, const Context& ctx, std::string_view root, ParsedFiles* files,
                                 std::vector<FileError>* leftOut = nullptr);
Result<Drift> DriftReport(Store& s, std::string_view root);
// The same report, under the name the owner waits use.
inline Result<Drift> PendingDriftContext(Store& s, const Context& ctx, std::string_view root) {
  return DriftReportContext(s, ctx, root);
}
inline Result<Drift> PendingDrift(Store& s, std::string_view root) { return DriftReport(s, root); }

// Without a record of what was read, every note file is read and mtimeFast changes nothing.
Result<DriftDelta> DriftDeltaReport(Store& s, std::string_view root, bool mtimeFast);
// The delta of a long-running owner whose cache remembers what it read: with mtimeFast, a file
// still as the cache read it (NoteCache::StillAsRead) is not read again, and the stats of the cached
// paths run while the vault is walked. The vault-relative paths in mustRead are read in any case.
Result<DriftDelta> DriftDeltaReport(Store& s, std::string_view root, bool mtimeFast, const NoteCache& known,
                                    const std::vector<std::string>* mustRead = nullptr);

// What an authoritative delta tells of each note file whose retrieval hash is the one stored for its
// path (the note, vault-relative, its content released), just before the delta lets it go: the notes
// the index already holds, for a caller that keeps them (a long-running owner's cache).
using UnchangedNote = std::function<void(const vault::ParsedNote&)>;
// The authoritative delta (every note parsed and compared by retrieval hash), with each unchanged
// note handed to unchanged.
Result<DriftDelta> DriftDeltaReport(Store& s, std::string_view root, const UnchangedNote& unchanged);

// The delta of an incremental pass that looks only at the given vault-relative paths (the notes
// that changed on disk, with the files the index left out, which may have become indexable), and
// trusts every other indexed note to be unchanged: no walk, and only the rows of those paths and of
// the ids they claim are read. A path that is no note file of the vault (gone, in a skipped folder,
// a link) counts as removed when the index holds it.
Result<DriftDelta> DriftDeltaForPaths(Store& s, std::string_view root, const std::vector<std::string>& paths);

// Every indexed path with its retrieval hash. On a failure during the rows, out holds the rows read
// so far and the failure is returned.
Status NoteHashes(Store& s, std::map<std::string, std::string>& out);

// For tests: a pass that reads the vault's folders takes the clock as running ahead by aheadNs, so
// that folders changed a moment ago count as settled and their listing serves later passes.
void SetListingClockAheadForTest(int64_t aheadNs);
// For tests: how many passes have read the vault's folders so far.
uint64_t FolderListingsForTest();

}  // namespace qelt::index
