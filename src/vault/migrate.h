// Rewrites of existing notes that add what the note model expects without losing what the author
// wrote: the migration (id, type, when, related links lifted from the body) and four backfills
// (scope, related ids, filled body sections, a post-mortem chronology).
//
// Each operation reads one file, decides, and in a dry run stops there: the result reports what a
// real run from the same state would do. A real run writes through the verified atomic note write,
// which refuses any text the index would drop; added keys go above the author's frontmatter, which
// stays byte for byte; the file keeps its line-break style. Just before the rename the file is
// checked once more (inode, size, modification time): when someone saved it after it was read, the
// rewrite is abandoned with ErrChangedDuringRewrite and the edit is kept.
//
// A Migration belongs to one run and one thread at a time; the backfills hold no state.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "vault/commit.h"
#include "vault/id_claims.h"

namespace qelt::vault {

// What one operation did, or in a dry run would do, to one file.
struct MigrateResult {
  std::string Path;                  // the path passed in
  bool Changed = false;              // the file was (or would be) rewritten
  std::vector<std::string> Actions;  // what was (or would be) done, in order
  std::vector<std::string> Issues;   // problems that need a person; never fixed automatically
};

// The file changed on disk between the read and the rename of a rewrite; the rewrite was abandoned
// and the file holds the other writer's text.
extern const Error ErrChangedDuringRewrite;

// One migration run over a vault: ids added in the run stay unique among themselves and against
// every id the vault's notes already hold.
class Migration {
 public:
  // Loads the vault's id claims.
  static Result<Migration> New(const std::string& root);

  // Migrates one note. The id claim happens in a dry run too, so a dry run reports the ids that a
  // real run from the same state would write.
  Result<MigrateResult> File(const std::string& path, bool dry_run);

 private:
  explicit Migration(IDClaims claims) : claims_(std::move(claims)) {}
  IDClaims claims_;
};

inline Result<Migration> NewMigration(const std::string& root) { return Migration::New(root); }

// Adds `scope` (the given label, or "dev" when it is blank) to a note that declares none. A file
// without a frontmatter block gets one.
Result<MigrateResult> BackfillScopeFile(const std::string& path, const std::string& scope, bool dry_run);
// Adds `related` with the given ids (trimmed, blanks and repeats dropped) to a note that declares
// none. Refuses a file without a frontmatter block.
Result<MigrateResult> BackfillRelatedFile(const std::string& path, const std::vector<std::string>& ids,
                                          bool dry_run);
// Fills the unfilled body sections of the note's type from its frontmatter (and repairs an entity
// page). Refuses a file without a frontmatter block.
Result<MigrateResult> BackfillBodyFile(const std::string& path, bool dry_run);
// Replaces the untouched "What happened" section of a post-mortem by a chronology assembled from
// the note's own dates and the commits it names (resolved with resolver when given). Refuses a
// file without a frontmatter block.
Result<MigrateResult> BackfillTimelineFile(const std::string& path, const CommitResolver* resolver, bool dry_run);

// The related links of a body: wikilink targets under a level-2 "Related" or "See also" heading,
// outside code and comments, trimmed, ".md" dropped, repeats dropped, in order of appearance.
std::vector<std::string> relatedLinks(std::string_view body);

// The chronology text of a post-mortem (empty when there is nothing to say). text is the whole file.
std::string buildTimeline(std::string_view text, std::string_view when, std::string_view created,
                          std::string_view agent, const CommitResolver* resolver);

// Tests only: called with the note's path right before the pre-rename check of every rewrite, so a
// test can play the editor who saves in that moment. Pass nullptr to remove it.
void SetBeforeRenameHookForTest(std::function<void(const std::string&)> hook);

}  // namespace qelt::vault
