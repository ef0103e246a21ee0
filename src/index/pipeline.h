// The note indexing pipeline: bringing the note side of the index in line with the vault.
//
// - The full pass (ReindexFullContext) walks the vault, parses every note in parallel, gives each
//   note id to exactly one file, builds the graph with its communities, and replaces the notes, the
//   full-text rows, the graph tables and `dropped_notes` in one write transaction. An error before
//   that transaction commits leaves the index as it was.
// - IndexVault writes a set of notes and their graph in the same way but leaves `dropped_notes`
//   alone; IndexVaultIncremental applies changed and removed notes together with the graph of all
//   current notes.
// - Small lookups by note id or by time, through the store's read pool.
//
// The writes release each note's body and raw frontmatter (ParsedNote::ReleaseContent) once its rows
// are computed, whether or not the transaction then commits: the notes stay good for building
// graphs and for the note cache, not for computing rows again.
//
// Every write runs on the store's single writer, so passes never interleave with other writes;
// callers run one pass at a time. Functions without a context behave like the context form with a
// context that never ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "graph/graph.h"
#include "index/claim_ids.h"
#include "index/load_graph.h"
#include "index/parse_files.h"
#include "index/sqlite.h"
#include "index/store.h"
#include "vault/parse_md.h"

namespace qelt::index {

// ---- lookups ----

// Note id to vault-relative path, as `notes` holds them now (the context checked before each row).
Result<IDOwnerMap> IDOwnersContext(Store& s, const Context& ctx);
Result<IDOwnerMap> IDOwners(Store& s);

// A note that changed after some time.
struct NoteRef {
  std::string ID;
  std::string Path;
  std::string Type;
  int64_t Mtime = 0;
  // {"id":...,"path":...,"type":...,"mtime":...}
  std::string JSON() const;
};
// Notes whose modification time is after unixSeconds, newest first.
Result<std::vector<NoteRef>> ChangedSince(Store& s, int64_t unixSeconds);

// The vault-relative path of a note; sql::ErrNoRows for an unknown id.
Result<std::string> NotePathContext(Store& s, const Context& ctx, std::string_view id);
Result<std::string> NotePath(Store& s, std::string_view id);

// The effective scopes of a note (["dev"] when none are stored); sql::ErrNoRows for an unknown id.
Result<std::vector<std::string>> NoteScopeContext(Store& s, const Context& ctx, std::string_view id);
Result<std::vector<std::string>> NoteScope(Store& s, std::string_view id);

// ---- writes ----

// The graph of a write, asked for once every note row is in: a caller may build the graph on
// another thread meanwhile and hand it over (or the build's error) from here.
using GraphSource = std::function<Result<const graph::Graph*>()>;

// Replaces notes, full-text rows and graph tables with these notes and this graph in one write
// transaction, and deletes the vectors of notes that are gone; `dropped_notes` is left alone.
// A later note with an id already written replaces the earlier one. Returns the number of
// distinct ids written.
Result<int64_t> IndexVaultContext(Store& s, const Context& ctx, const std::vector<vault::ParsedNotePtr>& notes,
                                  const graph::Graph& g);
Result<int64_t> IndexVault(Store& s, const std::vector<vault::ParsedNotePtr>& notes, const graph::Graph& g);
// What a caller still building the graph hears from the write, and what it may let the write wait for.
struct WriteHooks {
  // Called once every note's rows are computed (some may still be unwritten), before graph is asked
  // for: from then on the write reads neither the notes nor the vector that holds them, so the
  // caller may take them over, e.g. to build the graph from them and let each go, so that the
  // notes and the graph of a large vault are never in memory whole at the same time.
  std::function<void()> rowsComputed;
  // When given, graph may hand over the graph before its communities are numbered (numbering it
  // under the graph's own locking, changing nothing else): the edge rows are written meanwhile, and
  // the node rows once this returns. Its error ends the transaction.
  std::function<Status()> communities;
};

// The same with the graph still being built; its error ends the transaction. The hooks are not
// called after the write fails.
Result<int64_t> IndexVaultContext(Store& s, const Context& ctx, const std::vector<vault::ParsedNotePtr>& notes,
                                  const GraphSource& graph, const WriteHooks& hooks = {});

// Removes the removed ids, upserts the changed notes, rewrites the graph tables from g (built by
// the caller from all current notes) and deletes orphan vectors, in one write transaction.
// Returns the number of upserts; `dropped_notes` is the caller's.
Result<int64_t> IndexVaultIncremental(Store& s, const std::vector<vault::ParsedNotePtr>& upserts,
                                      const std::vector<std::string>& removedIDs, const graph::Graph& g);

// The note side of an incremental write, inside the caller's transaction: the notes and full-text
// rows of the removed ids deleted, then each upsert's rows written in place of its old ones (the
// context checked before each).
Status writeNoteChangesContext(const Context& ctx, sql::Tx& tx, const std::vector<vault::ParsedNotePtr>& upserts,
                               const std::vector<std::string>& removedIDs);

// Deletes every vector whose note is no longer in `notes`, inside the caller's transaction.
Status pruneOrphanVectorsContext(const Context& ctx, sql::Tx& tx);

// ---- the streamed write of a whole vault ----

// What the streamed write of `qelt index` did.
struct StreamedVault {
  size_t files = 0;                        // note files walked
  std::chrono::nanoseconds parseTime{0};   // from the start until the last file was parsed
  std::vector<FileError> parseErrors;      // paths as walked, in walk order
  std::vector<FileError> duplicates;       // vault-relative, in walk order
  std::map<std::string, int64_t> types;    // the notes written, by type
  int64_t written = 0;                     // distinct ids written
  GraphPtr graph;                          // the graph, without heading nodes when headings > 0
  int64_t headings = 0;                    // heading nodes (and contains edges) written beside it
  int64_t communities = 0;
  std::vector<vault::Issue> issues;        // the graph build's
};

// The vault at root written into the index in one write transaction, as IndexVaultContext writes
// the notes ClaimUniqueIDs keeps (incumbent: the index's record of ids, or none) and their graph:
// the same rows, with `dropped_notes` left alone. The notes are walked, parsed, claimed and
// written as they come, a batch at a time, and let go, keeping only a packed copy of what the graph
// build reads; the graph is built from those copies and keeps its heading nodes apart. So a vault
// never has its notes, nor all of its graph, in memory at once. parseError hears of each file that
// failed to parse as it comes. walked, when given, is the vault's walk (vault::WalkContext) that
// the caller made already; otherwise the vault is walked here.
Result<StreamedVault> IndexVaultStreamContext(Store& s, const Context& ctx, const std::string& root, int workers,
                                              const IDOwnerMap* incumbent,
                                              const std::function<void(const FileError&)>& parseError,
                                              const std::vector<std::string>* walked = nullptr);

// ---- passes ----

struct FullPassResult {
  GraphPtr graph;                          // as built by the pass
  std::vector<vault::ParsedNotePtr> kept;  // walk order, vault-relative paths
};
// The full pass over the vault at root, with one parse worker per CPU. graphBuilt, when given, is
// called on a thread of its own as soon as the graph is built, while the pass goes on (the pass
// returns after it does); the graph's communities may not be numbered yet, so it must read only
// what does not depend on them.
Result<FullPassResult> ReindexFullContext(Store& s, const Context& ctx, std::string_view root,
                                          const std::function<void(const graph::Graph&)>& graphBuilt = {});
Result<FullPassResult> ReindexFull(Store& s, std::string_view root);

// The full pass, then the stored graph read back. When the read-back fails after the context has
// ended, the pass's own graph comes back without an error.
Result<GraphPtr> ReindexContext(Store& s, const Context& ctx, std::string_view root);
Result<GraphPtr> Reindex(Store& s, std::string_view root);

}  // namespace qelt::index
