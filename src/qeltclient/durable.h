// The durable file steps of team sync, and the confinement of hub-named paths to the vault.
//
// Every path the hub names is checked before any file is touched: it must be a syncable
// vault-relative path, and once the symbolic links of its existing part are resolved it must still
// lie inside the vault root.
//
// No version of a note is lost to another writer racing a sync round:
//   - new content is published by hard-linking a complete, flushed hidden temporary file
//     (".qelt-new-*") at its name, which never replaces anything already there;
//   - a note about to be replaced or removed is first moved aside to a fresh guard sibling
//     (captured) and its moved bytes compared with what the round expected; the copy is then
//     discarded, put back, or kept as a sibling;
//   - content that cannot go to its own path is parked in a fresh sibling.
// writeFileAtomic (temporary ".qelt-tmp-*" file renamed over the target) is only for the client's
// own files in ".qelt/", never for notes.
//
// Guard siblings carry their role ("hub-race", "upsert-guard", "delete-guard", ...) in the user
// field of the sibling name: role-<32 hex random>-<attempt>.
//
// No locks of their own (a sync round holds the vault's sync lock); the steps are built for other
// writers that hold none. Safe from any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "syncproto/syncproto.h"

namespace qelt::qeltclient {

// The lower-case hex SHA-256 of a file's bytes.
std::string contentHash(std::string_view data);

// The absolute path of a hub-named note inside the vault. Refuses a path holding
// ".sync-conflict-" anywhere ("path %q uses the reserved sync-conflict marker"), then as
// resolveInVault.
Result<std::string> safeNotePath(const std::string& vaultDir, std::string_view rel);
// The same for a hub-named sibling, whose last element must hold the marker ("path %q is not a
// sync-conflict sibling").
Result<std::string> safeSiblingPath(const std::string& vaultDir, std::string_view rel);
// The vault root joined with the cleaned rel (links not resolved), when rel is syncable ("unsafe
// hub-supplied path %q"), the vault exists ("vault %s does not exist") and no link on the existing
// part of the path leads out of it ("hub-supplied path %q escapes the vault via a symlink").
Result<std::string> resolveInVault(const std::string& vaultDir, std::string_view rel);

// Replaces path with data through a renamed temporary file, directory made (0755) and fsynced.
// An existing target keeps its permission bits unless forceMode.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t newPerm, bool forceMode = false);
Status writeFileAtomicPrivate(const std::string& path, std::string_view data, mode_t perm);

// A step's outcome with Go's shape: a result that may hold together with an error.
struct Published {
  bool created = false;
  Error err;
};
// Publishes data at path only when nothing exists there (created = false, no error, when taken).
Published writeNewFileDurable(const std::string& path, std::string_view data, mode_t perm);

// Fsyncs a directory; failures are debug records only.
void syncDir(const std::string& dir);

// A non-note path as a ".md" name in its directory ("qelt.toml" -> "qelt.toml-root.md"); note
// paths unchanged.
std::string guardBasePath(std::string_view rel);

struct GuardSibling {
  std::string rel;
  std::string path;
};
// A fresh, unused guard sibling name of rel (at most 8 tries).
Result<GuardSibling> newGuardSibling(const std::string& vaultDir, std::string_view rel, std::string_view role,
                                     std::string_view content);

// A captured file: the sibling that now holds what was at the note's path.
struct guardedFile {
  std::string rel;
  std::string path;
  std::string content;
  mode_t perm = 0;
};
// Moves the live note aside after a stable read. Nothing when there is no file to protect.
Result<std::optional<guardedFile>> captureGuardedFile(const std::string& vaultDir, std::string_view rel,
                                                      std::string_view expectedHash, std::string_view role);
// Removes the capture's sibling and fsyncs dir.
Status discardGuardedFile(const std::optional<guardedFile>& g, const std::string& dir);
struct Restored {
  bool restored = false;
  Error err;
};
// Publishes the captured bytes back at path; restored = false (copy kept) when path is taken.
Restored restoreGuardedFile(const std::optional<guardedFile>& g, const std::string& path);
// Publishes content at a fresh sibling of rel named with role-k (k = 0..7); the sibling rel.
Result<std::string> parkContent(const std::string& vaultDir, std::string_view rel, std::string_view role,
                                std::string_view content, mode_t perm);

struct StepResult {
  bool done = false;    // removed / replaced
  std::string sibling;  // a sibling that holds a version; empty when none
  Error err;
};
// Removes rel when it still holds the expected bytes; a local edit stays at its path, or at its
// "delete-guard" sibling when a newer file took the path.
StepResult removeFileDurable(const std::string& vaultDir, std::string_view rel, std::string_view expectedHash);
// Puts incoming at rel when the path holds what the caller found there (expectedExists and
// expectedHash); otherwise the local state wins and incoming goes to a "hub-race" sibling.
StepResult replaceFileDurable(const std::string& vaultDir, std::string_view rel, bool expectedExists,
                              std::string_view expectedHash, std::string_view incoming);

struct Unparked {
  std::vector<std::string> paths;
  Error err;
};
// Keeps the local version of each conflicted note at the sibling the hub named; the notes whose
// local version is not confirmed there.
Unparked writeConflictSiblings(const std::string& vaultDir, const std::vector<syncproto::Conflict>& conflicts);

}  // namespace qelt::qeltclient
