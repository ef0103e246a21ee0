/*
 * Finds the notes and folders of a vault and settles the root a walk starts from. The note walks
 * share one routine that drives the raw traversal, asks the context at each entry and hands note
 * paths to a callback; they differ in what they gather and how they are cancelled. The folder and
 * conflict-copy walks drive the traversal themselves and keep what they found before an error.
 */
#include "vault/walk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "base/fileutil.h"
#include "base/path.h"
#include "shellpath/shellpath.h"
#include "vault/cancellable.h"
#include "vault/tree_walk.h"

namespace qelt::vault {

const Error ErrNoVault = Error::New("no vault");

namespace {

constexpr std::array<std::string_view, 4> kSkipDirs = {".git", ".qelt", "node_modules", "_archive"};
constexpr std::array<std::string_view, 2> kSyncRootFiles = {"qelt.toml", ".gitattributes"};

bool hasMarkdownExt(std::string_view name) {
  // The extension starts at the last "."; only ASCII letters can fold to "md".
  size_t dot = name.rfind('.');
  // A dot and two letters make 3: "a.md" passes, "a.mdx" leaves 4 and does not.
  if (dot == std::string_view::npos || name.size() - dot != 3) return false;
  char m = name[dot + 1], d = name[dot + 2];
  return (m == 'm' || m == 'M') && (d == 'd' || d == 'D');
}

// Whether the traversal must leave the directory d at path p unentered.
bool skipDirectory(const detail::DirEntry& d, const std::string& p, const std::string& root) {
  if (IsSkipDir(d.name)) return true;
  // The comparison with root works because the traversal visits the root under the very string it
  // was given.
  return p != root && !d.name.empty() && d.name[0] == '.';
}

Status walkNotesEach(const Context& ctx, const std::string& root, const std::function<void(const std::string&)>& each,
                     std::vector<std::string>* folders = nullptr) {
  QELT_TRY(detail::WalkDir(root, [&](const std::string& p, const detail::DirEntry* d,
                                     const Error& err) -> Result<detail::Step> {
    if (auto e = ctx.Err()) return Fail(e);
    // Must come before any use of d, which is null when the root could not be read.
    if (err) return Fail(err);
    if (d->IsDir()) {
      if (skipDirectory(*d, p, root)) return detail::Step::SkipDir;
      if (folders) folders->push_back(p);
      return detail::Step::Continue;
    }
    if (d->IsRegular() && IsNoteFileName(d->name)) each(p);
    return detail::Step::Continue;
  }));
  // A context that ended after the last entry was visited still fails the walk.
  return CheckContext(ctx);
}

Result<std::vector<std::string>> walkNotes(const Context& ctx, const std::string& root) {
  std::vector<std::string> notes;
  QELT_TRY(walkNotesEach(ctx, root, [&](const std::string& p) { notes.push_back(p); }));
  return notes;
}

}  // namespace

bool IsSkipDir(std::string_view name) {
  for (auto s : kSkipDirs) {
    if (s == name) return true;
  }
  return false;
}

bool IsSyncRootFile(std::string_view name) {
  for (auto s : kSyncRootFiles) {
    if (s == name) return true;
  }
  return false;
}

bool IsConflictSibling(std::string_view name) { return name.find(".sync-conflict-") != std::string_view::npos; }

bool IsNoteFileName(std::string_view name) { return hasMarkdownExt(name) && !IsConflictSibling(name); }

Status RequireRoot(const std::string& root) {
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) {
    // Saved at once, because the calls below may change errno.
    int e = errno;
    if (e == ENOENT) {
      std::string q = shellpath::Quote(root);
      return Fail(Error::WithCause(
          fmt::format("{} at {}: that path does not exist, and Qelt will not create a vault from a typo. "
                      "Check the path, or run `qelt init {}` if you really want a new vault there",
                      ErrNoVault.Message(), root, q),
          ErrNoVault));
    }
    return Fail(fileutil::PathError("stat", root, e));
  }
  if (!S_ISDIR(st.st_mode)) {
    return Fail(Error::WithCause(
        fmt::format("{} at {}: that path is a file, not a vault directory", ErrNoVault.Message(), root),
        ErrNoVault));
  }
  return Ok();
}

std::string ResolveRoot(const std::string& root) {
  if (root.empty()) return root;
  struct stat ls {};
  // Without the trailing slashes: "v/" would resolve the link in the status call itself.
  std::string p = path::Clean(root);
  if (::lstat(p.c_str(), &ls) != 0 || !S_ISLNK(ls.st_mode)) return root;
  struct stat want {};
  if (::stat(p.c_str(), &want) != 0) return root;  // dangling, or a loop
  // Bounds the steps should the links change while they are followed; after 40 hops realpath
  // decides below.
  for (int hops = 0; hops < 40; hops++) {
    if (::lstat(p.c_str(), &ls) != 0) break;
    if (!S_ISLNK(ls.st_mode)) {
      // A link whose target climbs out of a linked parent ("../x") joins lexically to another
      // place than the system's; only a result that is the same directory is kept.
      struct stat got {};
      if (::stat(p.c_str(), &got) == 0 && got.st_dev == want.st_dev && got.st_ino == want.st_ino) return p;
      break;
    }
    // The size from lstat is only a hint. readlink cuts a long target without an error, so a
    // completely filled buffer is treated as cut; the spare 256 bytes leave room for a target that
    // has grown.
    std::string target(static_cast<size_t>(ls.st_size > 0 ? ls.st_size : 0) + 256, '\0');
    ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) break;
    target.resize(static_cast<size_t>(n));
    // A relative target counts from the folder holding the link: "/a/v" leading to "b" gives
    // "/a/b".
    p = path::IsAbs(target) ? path::Clean(target) : path::Join({path::Dir(p), target});
  }
  // Reached when following by hand failed or ended at another directory. realpath allocates its
  // result, so it is copied and released with free.
  char* real = ::realpath(root.c_str(), nullptr);
  if (real == nullptr) return root;
  std::string out(real);
  ::free(real);
  return out;
}

Result<std::vector<std::string>> Walk(const std::string& root) { return walkNotes(Context::Background(), root); }

Result<std::vector<std::string>> WalkListing(const std::string& root, std::vector<std::string>& folders) {
  // On an error the folders entered so far stay in the list, although no notes are returned.
  folders.clear();
  std::vector<std::string> notes;
  QELT_TRY(walkNotesEach(
      Context::Background(), root, [&](const std::string& p) { notes.push_back(p); }, &folders));
  return notes;
}

Result<std::vector<std::string>> WalkContext(const Context& ctx, const std::string& root) {
  if (auto e = ctx.Err()) return Fail(e);
  // The closure holds copies of both arguments, so the walk does not depend on the caller's
  // objects staying alive.
  return detail::RunCancellable<std::vector<std::string>>(ctx, [ctx, root]() { return walkNotes(ctx, root); });
}

Status WalkEachContext(const Context& ctx, const std::string& root,
                       const std::function<void(const std::string&)>& each) {
  return walkNotesEach(ctx, root, each);
}

PathsAndError Dirs(const std::string& root) {
  PathsAndError out;
  auto st = detail::WalkDir(root, [&](const std::string& p, const detail::DirEntry* d,
                                      const Error& err) -> Result<detail::Step> {
    if (err) return Fail(err);
    if (!d->IsDir()) return detail::Step::Continue;
    if (skipDirectory(*d, p, root)) return detail::Step::SkipDir;
    out.paths.push_back(p);
    return detail::Step::Continue;
  });
  // The paths gathered before the failure are returned beside the error.
  if (!st) out.err = st.error();
  return out;
}

PathsAndError WalkConflictSiblings(const std::string& root) {
  PathsAndError out;
  auto st = detail::WalkDir(root, [&](const std::string& p, const detail::DirEntry* d,
                                      const Error& err) -> Result<detail::Step> {
    if (err) return Fail(err);
    if (d->IsDir()) return skipDirectory(*d, p, root) ? detail::Step::SkipDir : detail::Step::Continue;
    if (hasMarkdownExt(d->name) && IsConflictSibling(d->name)) out.paths.push_back(p);
    return detail::Step::Continue;
  });
  if (!st) out.err = st.error();
  return out;
}

// Comparing whole strings would put "a.md" before "a/b", because "." sorts below "/". By elements
// "a" comes before "a.md", so "a/b" is first, as the walk gives it.
bool WalkOrderLess(std::string_view a, std::string_view b) {
  for (;;) {
    const size_t sa = a.find('/');
    const size_t sb = b.find('/');
    const std::string_view ea = a.substr(0, sa);
    const std::string_view eb = b.substr(0, sb);
    if (ea != eb) return ea < eb;
    // Same element: a path that ends here (the folder itself) comes before what lies inside it.
    if (sa == std::string_view::npos || sb == std::string_view::npos) return sa == std::string_view::npos && sb != sa;
    a.remove_prefix(sa + 1);
    b.remove_prefix(sb + 1);
  }
}

}  // namespace qelt::vault
