// The vault on disk: the root check and the walk rules that the indexer, the watcher, migrations
// and sync share.
//
// A note file is a regular file (never a symbolic link) whose extension is ".md" in any letter case
// and whose name does not contain ".sync-conflict-". Directories named ".git", ".qelt",
// "node_modules" or "_archive" are skipped with everything below them, and so is every directory
// whose name begins with "." except the root of the walk (the table test applies to the root too).
// Walks visit each directory's entries in byte order of their names, never follow symbolic links
// (not even a root that is one), and return paths as the root joined with the names below it and
// lexically cleaned.
//
// All functions are safe from any thread; the tables are fixed.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qelt::vault {

// "no vault": wrapped by RequireRoot's messages.
extern const Error ErrNoVault;

// Whether name is one of the directories every walk skips (".git", ".qelt", "node_modules",
// "_archive"); hidden directories below the root are skipped besides these.
bool IsSkipDir(std::string_view name);
// Whether name is one of the two files at the vault root that sync carries beside the notes
// ("qelt.toml", ".gitattributes").
bool IsSyncRootFile(std::string_view name);
// Whether a file name marks a parked sync-conflict copy (contains ".sync-conflict-").
bool IsConflictSibling(std::string_view name);
// Whether a file name (not a path) names a note, leaving the file-kind test to the caller.
bool IsNoteFileName(std::string_view name);

// Nothing when root is an existing directory (a symbolic link to one counts). A missing root or a
// root that is a file gives an error wrapping ErrNoVault; other status errors pass through. Never
// creates anything.
Status RequireRoot(const std::string& root);

// The vault root a command works on: when root itself is a symbolic link, the directory it leads to
// (link by link, keeping a relative form where the links allow it, else the absolute real path);
// otherwise root unchanged. The walks never follow links, the root's own included, so a command
// resolves its root once here and every walk, watch and write then sees the real folder. A link
// that cannot be resolved comes back unchanged, for RequireRoot to report.
std::string ResolveRoot(const std::string& root);

// The vault's note files in walk order. The first unreadable entry (the root missing, a directory
// that cannot be listed) fails the walk with that error and no list. WalkContext returns the
// context's error as soon as the context ends.
Result<std::vector<std::string>> Walk(const std::string& root);
Result<std::vector<std::string>> WalkContext(const Context& ctx, const std::string& root);
// The same walk on the calling thread, handing each note path to each as it is found (in walk
// order), for a caller that starts on the first notes while the walk goes on. It stops at the
// first error, or when the context has ended (checked at every entry), and returns that error.
Status WalkEachContext(const Context& ctx, const std::string& root,
                       const std::function<void(const std::string&)>& each);
// The same walk as Walk, also giving every folder whose entries it read (the root first, then in
// walk order): only an entry added to, taken from or renamed in one of them changes what it finds.
Result<std::vector<std::string>> WalkListing(const std::string& root, std::vector<std::string>& folders);

// What a traversal gathered, together with the error that stopped it (nil when none).
struct PathsAndError {
  std::vector<std::string> paths;
  Error err;
};
// The root and every directory the walk enters (for the file watcher), root first; stops at the
// first unreadable entry.
PathsAndError Dirs(const std::string& root);
// Every non-directory entry whose name marks a sync-conflict copy of a note (extension ".md" in any
// case), symbolic links included; stops at the first unreadable entry.
PathsAndError WalkConflictSiblings(const std::string& root);

// Whether vault-relative path a comes before b in walk order: compared folder element by element,
// each element by bytes; a folder comes before what lies inside it.
bool WalkOrderLess(std::string_view a, std::string_view b);

}  // namespace qelt::vault
