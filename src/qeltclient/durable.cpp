/*
 * Writes, replaces and removes note files so that a local edit made at the same moment is kept
 * instead of overwritten. Paths from the hub first pass safeNotePath or safeSiblingPath. To change
 * an existing note, the steps move it aside to a sibling name, compare the hash of the captured
 * bytes with the expected one, then finish the change or put the note back. New files appear
 * through a hard link that fails when the name is taken, while writeFileAtomic replaces its target
 * by rename. Both flush the data before it gets its final name.
 */
#include "qeltclient/durable.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "base/fileutil.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/utf8.h"
#include "merge/merge.h"
#include "qeltclient/fs_seam.h"
#include "textdiff/textdiff.h"
#include "vault/sync_path.h"

namespace qelt::qeltclient {

using fileutil::PathError;

namespace {

// Bounds for the retry loops below; a loop that uses up its tries ends in an error instead of
// waiting longer.
constexpr int kStableReadTries = 8;
constexpr int kSiblingTries = 8;
constexpr int kParkTries = 8;

// A hub-named path as it may appear in a message printed with %s: terminal-safe.
std::string shown(std::string_view rel) { return textdiff::Sanitize(rel); }

// Go's LinkError shape ("rename a b: reason"), still found as the errno by fileutil::Errno.
Error linkError(std::string_view op, const std::string& from, const std::string& to, int e) {
  return Error::WithCause(fmt::format("{} {} {}: {}", op, from, to, fileutil::ErrnoText(e)), PathError(op, to, e));
}

// Gives nothing for a path that does not exist yet, which is why resolveInVault climbs to a parent
// that does.
std::optional<std::string> realPath(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return std::nullopt;
  std::string out(r);
  ::free(r);
  return out;
}

// Looks for a climb just at the start, so ".." steps must stand at the front of rel. A name such
// as "..notes" still counts as local.
bool isLocal(std::string_view rel) {
  return !path::IsAbs(rel) && rel != ".." && !rel.starts_with("../");
}

using fileutil::Fd;

// A temporary file with the given name prefix in dir, created exclusively with mode 0600.
Result<std::pair<std::string, int>> createTemp(const std::string& dir, std::string_view prefix) {
  std::string tmpl = path::Join({dir, std::string(prefix) + "XXXXXX"});
  // mkstemp writes the chosen name into tmpl, so tmpl is the real path afterwards. The caller owns
  // the descriptor and the file.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Fail(PathError("open", path::Join({dir, std::string(prefix) + "*"}), errno));
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return std::make_pair(tmpl, fd);
}

Status randomHex16(std::string& out) {
  unsigned char b[16];
  size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on until all
  // 16 are there. They become 32 hex digits.
  while (got < sizeof b) {
    ssize_t r = getrandom(b + got, sizeof b - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("read random bytes: {}", fileutil::ErrnoText(errno)));
    }
    got += static_cast<size_t>(r);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.clear();
  for (unsigned char c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return Ok();
}

// Device and inode reveal a file replaced by rename; size and time reveal one written in place.
// The nanoseconds matter for two writes within the same second.
bool sameStat(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

std::string contentHash(std::string_view data) { return merge::ContentHash(data); }

// ---- confinement ----

Result<std::string> resolveInVault(const std::string& vaultDir, std::string_view rel) {
  auto clean = vault::SafeSyncPath(rel);
  if (!clean) return Fail(Errorf("unsafe hub-supplied path {}", fmtx::Quote(rel)));
  QELT_ASSIGN_OR_RETURN(std::string abs, path::Abs(vaultDir));
  // The root is resolved as well, so that a vault reached through a symlink is compared by its
  // real location. Comparing the unresolved root with resolved paths would refuse its notes.
  std::string root = realPath(abs).value_or(abs);
  std::string candidate = path::Join({root, *clean});

  // Climbs until a part of the path exists and collects the missing names in remainder. For
  // "a/b.md" in /v with just /v/a present, remainder is "b.md" and joined is /v/a/b.md. If /v/a
  // links to /etc, joined is /etc/b.md, which lies outside /v and is refused.
  std::string cur = candidate;
  std::string remainder;
  std::optional<std::string> resolved;
  for (;;) {
    resolved = realPath(cur);
    if (resolved) break;
    std::string parent = path::Dir(cur);
    // A parent shorter than the root means the root itself did not resolve, so there is no vault
    // to be inside of.
    if (parent == cur || parent.size() < root.size()) return Fail(Errorf("vault {} does not exist", vaultDir));
    remainder = remainder.empty() ? path::Base(cur) : path::Join({path::Base(cur), remainder});
    cur = parent;
  }
  std::string joined = remainder.empty() ? *resolved : path::Join({*resolved, remainder});
  auto within = path::Rel(root, joined);
  // Returns the path below the root as it was written; the resolved form serves just for this
  // check.
  if (within && isLocal(*within)) return candidate;
  return Fail(Errorf("hub-supplied path {} escapes the vault via a symlink", fmtx::Quote(rel)));
}

Result<std::string> safeNotePath(const std::string& vaultDir, std::string_view rel) {
  // The marker is refused in folder names too, so a hub note path cannot name a conflict sibling.
  if (rel.find(merge::kConflictMarker) != std::string_view::npos) {
    return Fail(Errorf("path {} uses the reserved sync-conflict marker", fmtx::Quote(rel)));
  }
  return resolveInVault(vaultDir, rel);
}

Result<std::string> safeSiblingPath(const std::string& vaultDir, std::string_view rel) {
  size_t slash = rel.rfind('/');
  // The marker must be in the file name itself. Such a path fails safeNotePath, so a path cannot
  // pass as both note and sibling.
  std::string_view last = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  if (last.find(merge::kConflictMarker) == std::string_view::npos) {
    return Fail(Errorf("path {} is not a sync-conflict sibling", fmtx::Quote(rel)));
  }
  return resolveInVault(vaultDir, rel);
}

// ---- writing ----

void syncDir(const std::string& dir) {
  // A negative result is a failed open and a positive one a failed fsync, each carrying the errno.
  // Neither reaches the caller, because by then the change to the directory has been made.
  int rc = fsseam::FsyncDir(dir);
  if (rc < 0) {
    log::Debug("sync: cannot open the note directory to fsync it", {{"dir", dir}, {"err", PathError("open", dir, -rc)}});
  } else if (rc > 0) {
    log::Debug("sync: directory fsync not supported here", {{"dir", dir}, {"err", PathError("sync", dir, rc)}});
  }
}

Status writeFileAtomic(const std::string& target, std::string_view data, mode_t newPerm, bool forceMode) {
  const std::string dir = path::Dir(target);
  QELT_TRY(fileutil::MkdirAll(dir, 0755));
  // Without forceMode an existing target keeps its permission bits, and newPerm applies to new
  // files.
  if (!forceMode) {
    struct stat st{};
    if (::stat(target.c_str(), &st) == 0) newPerm = st.st_mode & 0777;
  }
  // The temporary file sits in the target's own directory because rename cannot move a file
  // between file systems.
  QELT_ASSIGN_OR_RETURN(auto tmp, createTemp(dir, ".qelt-tmp-"));
  const std::string& name = tmp.first;
  Fd fd(tmp.second);
  // Holds the first failure while the later steps still run, so the error names the cause and not
  // a consequence of it.
  Error first;
  if (int e = fileutil::WriteAll(fd.get(), data)) first = PathError("write", name, e);
  if (::fchmod(fd.get(), newPerm & 07777) != 0 && !first) first = PathError("chmod", name, errno);
  // The flush must come before the rename; otherwise a crash could leave the final name pointing
  // at incomplete data.
  if (::fsync(fd.get()) != 0 && !first) first = PathError("sync", name, errno);
  if (int e = fd.Close(); e != 0 && !first) first = PathError("close", name, e);
  if (first) {
    ::unlink(name.c_str());
    return Fail(first);
  }
  if (::rename(name.c_str(), target.c_str()) != 0) {
    // Saved at once, since the unlink below may change errno.
    int e = errno;
    ::unlink(name.c_str());
    return Fail(linkError("rename", name, target, e));
  }
  syncDir(dir);
  return Ok();
}

Status writeFileAtomicPrivate(const std::string& target, std::string_view data, mode_t perm) {
  return writeFileAtomic(target, data, perm, true);
}

Published writeNewFileDurable(const std::string& target, std::string_view data, mode_t perm) {
  // The outcome has three forms: created, not created without an error because the target already
  // exists, and an error. Callers must tell the second from a failure, as it means another writer
  // got there first.
  const std::string dir = path::Dir(target);
  if (auto st = fileutil::MkdirAll(dir, 0755); !st) return {false, st.error()};
  auto tmp = createTemp(dir, ".qelt-new-");
  if (!tmp) return {false, tmp.error()};
  const std::string name = tmp->first;
  Fd fd(tmp->second);
  std::vector<Error> errs;
  if (int e = fileutil::WriteAll(fd.get(), data)) errs.push_back(PathError("write", name, e));
  if (::fchmod(fd.get(), perm & 07777) != 0) errs.push_back(PathError("chmod", name, errno));
  if (::fsync(fd.get()) != 0) errs.push_back(PathError("sync", name, errno));
  if (int e = fd.Close()) errs.push_back(PathError("close", name, e));
  if (!errs.empty()) {
    ::unlink(name.c_str());
    return {false, Error::Join(errs)};
  }
  fsseam::At(FsPoint::BeforeLink, target);
  // link fails with EEXIST when the name is taken, whereas rename would silently replace the other
  // writer's file.
  if (int e = fsseam::Link(name, target)) {
    ::unlink(name.c_str());
    if (e == EEXIST) return {false, Error()};
    return {false, linkError("link", name, target, e)};
  }
  // The new name is flushed before the temporary one is removed, so that a crash in between still
  // leaves a name for the data.
  syncDir(dir);
  // The target is already published here, so a failed removal is reported together with created
  // set to true.
  if (::unlink(name.c_str()) != 0 && errno != ENOENT) return {true, PathError("remove", name, errno)};
  syncDir(dir);
  return {true, Error()};
}

// ---- guard siblings ----

std::string guardBasePath(std::string_view rel) {
  // Markdown names stay as they are, whatever the case of the extension. Others become one:
  // "cfg/.gitignore" gives "cfg/gitignore-root.md", and a name made of dots alone gives
  // "root-file-root.md" in its folder.
  if (utf8::EqualFold(path::Ext(rel), ".md")) return std::string(rel);
  size_t slash = rel.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash + 1);
  std::string_view base = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  while (!base.empty() && base.front() == '.') base.remove_prefix(1);
  std::string name = base.empty() ? "root-file" : std::string(base);
  return std::string(dir) + name + "-root.md";
}

Result<GuardSibling> newGuardSibling(const std::string& vaultDir, std::string_view rel, std::string_view role,
                                     std::string_view content) {
  const std::string base = guardBasePath(rel);
  for (int attempt = 0; attempt < kSiblingTries; ++attempt) {
    auto now = std::chrono::system_clock::now();
    std::string hex;
    QELT_TRY(randomHex16(hex));
    std::string label = fmt::format("{}-{}-{}", role, hex, attempt);
    std::string sib = merge::SiblingPath(base, now, label, content);
    QELT_ASSIGN_OR_RETURN(std::string abs, safeSiblingPath(vaultDir, sib));
    struct stat st{};
    // lstat does not follow links, so a dangling symlink counts as a taken name. The name is found
    // free but not reserved; parkContent therefore still handles losing it.
    if (::lstat(abs.c_str(), &st) != 0) {
      if (errno == ENOENT) return GuardSibling{sib, abs};
      return Fail(PathError("lstat", abs, errno));
    }
  }
  return Fail(Errorf("sync: could not allocate a conflict sibling for {}", shown(rel)));
}

Result<std::optional<guardedFile>> captureGuardedFile(const std::string& vaultDir, std::string_view rel,
                                                      std::string_view expectedHash, std::string_view role) {
  // An empty optional means the note was gone at the open, the check or the move; callers treat
  // that as nothing captured, not as a failure.
  QELT_ASSIGN_OR_RETURN(std::string note, safeNotePath(vaultDir, rel));
  const std::string dir = path::Dir(note);

  std::string stable;
  struct stat readStat{};
  bool isStable = false;
  for (int attempt = 0; attempt < kStableReadTries && !isStable; ++attempt) {
    int raw = fileutil::OpenRetry(note, O_RDWR);
    if (raw < 0) {
      if (errno == ENOENT) return std::optional<guardedFile>();
      return Fail(Error::Wrap(PathError("open", note, errno), fmt::format("open live guard path {}", shown(rel))));
    }
    Fd fd(raw);
    std::vector<Error> errs;
    if (int e = fileutil::ReadAll(fd.get(), stable)) errs.push_back(PathError("read", note, e));
    if (::fstat(fd.get(), &readStat) != 0) errs.push_back(PathError("stat", note, errno));
    if (::fsync(fd.get()) != 0) errs.push_back(PathError("sync", note, errno));
    if (int e = fd.Close()) errs.push_back(PathError("close", note, e));
    if (!errs.empty()) {
      return Fail(Error::Wrap(Error::Join(errs), fmt::format("make live guard path {} durable", shown(rel))));
    }
    fsseam::At(FsPoint::CaptureRead, note);
    struct stat again{};
    if (::stat(note.c_str(), &again) != 0) {
      if (errno == ENOENT) return std::optional<guardedFile>();
      return Fail(Error::Wrap(PathError("stat", note, errno), fmt::format("verify live guard path {}", shown(rel))));
    }
    // The descriptor's state is compared with what the path shows now. A difference means the note
    // was replaced or written during the read, and the read starts over.
    isStable = sameStat(readStat, again);
  }
  if (!isStable) return Fail(Errorf("sync: {} kept changing while preparing a guarded update", shown(rel)));

  QELT_ASSIGN_OR_RETURN(GuardSibling sib, newGuardSibling(vaultDir, rel, role, expectedHash));
  // Takes the note away from its live name in one step. From here on, later writes to that path
  // create a new file and leave the captured one alone.
  if (::rename(note.c_str(), sib.path.c_str()) != 0) {
    if (errno == ENOENT) return std::optional<guardedFile>();
    return Fail(linkError("rename", note, sib.path, errno));
  }
  fsseam::At(FsPoint::CaptureMoved, note);

  // The content is read again because an edit may have landed between the check and the rename; a
  // writer with the file still open can also reach it under its new name. An error from here on
  // leaves the file under the sibling name.
  int raw = fileutil::OpenRetry(sib.path, O_RDWR);
  if (raw < 0) {
    return Fail(
        Error::Wrap(PathError("open", sib.path, errno), fmt::format("open guarded copy {}", shown(sib.rel))));
  }
  Fd fd(raw);
  guardedFile g{sib.rel, sib.path, {}, 0};
  std::vector<Error> errs;
  if (int e = fileutil::ReadAll(fd.get(), g.content)) errs.push_back(PathError("read", sib.path, e));
  struct stat st{};
  // Remembered because st holds nothing useful after a failed fstat; sameFile is then false and
  // the file is flushed.
  bool haveStat = ::fstat(fd.get(), &st) == 0;
  if (!haveStat) errs.push_back(PathError("stat", sib.path, errno));
  // The moved file was flushed by the stable read unless another writer replaced or changed it.
  bool sameFile = haveStat && st.st_dev == readStat.st_dev && st.st_ino == readStat.st_ino &&
                  contentHash(g.content) == contentHash(stable);
  if (!sameFile && ::fsync(fd.get()) != 0) errs.push_back(PathError("sync", sib.path, errno));
  if (int e = fd.Close()) errs.push_back(PathError("close", sib.path, e));
  if (!errs.empty()) {
    return Fail(Error::Wrap(Error::Join(errs), fmt::format("make guarded copy {} durable", shown(sib.rel))));
  }
  g.perm = st.st_mode & 0777;
  syncDir(dir);
  return std::optional<guardedFile>(std::move(g));
}

Status discardGuardedFile(const std::optional<guardedFile>& g, const std::string& dir) {
  if (!g) return Ok();
  // A file that is already gone counts as discarded, so a repeated call succeeds.
  if (::unlink(g->path.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", g->path, errno));
  syncDir(dir);
  return Ok();
}

Restored restoreGuardedFile(const std::optional<guardedFile>& g, const std::string& target) {
  if (!g) return {false, Error()};
  // The content is published at the target before the sibling is removed, so it has a name on disk
  // at each moment. If the target is taken, the sibling stays as the kept copy.
  Published p = writeNewFileDurable(target, g->content, g->perm);
  if (p.err) return {false, p.err};
  if (!p.created) return {false, Error()};
  if (auto st = discardGuardedFile(g, path::Dir(target)); !st) return {true, st.error()};
  return {true, Error()};
}

Result<std::string> parkContent(const std::string& vaultDir, std::string_view rel, std::string_view role,
                                std::string_view content, mode_t perm) {
  // Another try follows just when the name was taken between the check and the link; a real write
  // error ends the loop at once.
  for (int k = 0; k < kParkTries; ++k) {
    QELT_ASSIGN_OR_RETURN(GuardSibling sib, newGuardSibling(vaultDir, rel, fmt::format("{}-{}", role, k), content));
    Published p = writeNewFileDurable(sib.path, content, perm);
    if (p.err) return Fail(p.err);
    if (p.created) return sib.rel;
  }
  return Fail(Errorf("sync: could not park content for {}", shown(rel)));
}

// ---- the steps ----

StepResult removeFileDurable(const std::string& vaultDir, std::string_view rel, std::string_view expectedHash) {
  auto note = safeNotePath(vaultDir, rel);
  if (!note) return {false, "", note.error()};
  auto cap = captureGuardedFile(vaultDir, rel, expectedHash, "delete-guard");
  if (!cap) return {false, "", cap.error()};
  // The note is already gone, so there is nothing left to delete.
  if (!*cap) return {};
  const guardedFile& g = **cap;
  // The hash is taken from the captured bytes, not from the live path, so no edit can slip in
  // between comparing and removing. A match means the note held what the delete was meant for.
  if (contentHash(g.content) == expectedHash) {
    if (auto st = discardGuardedFile(*cap, path::Dir(*note)); !st) return {false, g.rel, st.error()};
    return {true, "", Error()};
  }
  Restored r = restoreGuardedFile(*cap, *note);
  // An error still names the sibling, because the local content may exist just there.
  if (r.err) return {false, g.rel, r.err};
  if (r.restored) return {};
  // A newer file took the note's path while the old one was aside. Both are kept, and the result
  // names the sibling.
  log::Warn("sync: local edit raced a delete; preserved beside a newer live version",
            {{"path", std::string(rel)}, {"sibling", g.rel}});
  return {false, g.rel, Error()};
}

StepResult replaceFileDurable(const std::string& vaultDir, std::string_view rel, bool expectedExists,
                              std::string_view expectedHash, std::string_view incoming) {
  auto note = safeNotePath(vaultDir, rel);
  if (!note) return {false, "", note.error()};
  // A note expected to be new is just linked into place. If the name turns out to be taken,
  // control falls through and the incoming text is parked.
  if (!expectedExists) {
    Published p = writeNewFileDurable(*note, incoming, 0644);
    if (p.err) return {false, "", p.err};
    if (p.created) return {true, "", Error()};
  } else {
    auto cap = captureGuardedFile(vaultDir, rel, expectedHash, "upsert-guard");
    if (!cap) return {false, "", cap.error()};
    if (*cap) {
      const guardedFile& g = **cap;
      if (contentHash(g.content) == expectedHash) {
        // The new text takes over the permission bits of the note it replaces. If this write
        // fails, the old bytes remain in the sibling named in the result.
        Published p = writeNewFileDurable(*note, incoming, g.perm);
        if (p.err) return {false, g.rel, p.err};
        // Either way the capture held only the expected bytes, which the round already knows.
        if (auto st = discardGuardedFile(*cap, path::Dir(*note)); !st) return {false, g.rel, st.error()};
        if (p.created) return {true, "", Error()};
      } else {
        // The note was edited locally, so it goes back to its place. The incoming text is parked
        // below whether or not that place was still free.
        Restored r = restoreGuardedFile(*cap, *note);
        if (r.err) return {false, g.rel, r.err};
        if (!r.restored) {
          log::Warn("sync: local edit raced an upsert; preserved beside a newer live version",
                    {{"path", std::string(rel)}, {"sibling", g.rel}});
        }
      }
    }
  }
  // Reached when the note appeared, vanished or changed against what was expected. The incoming
  // text goes to a sibling and the live path is left alone, so the result reports no replacement.
  auto parked = parkContent(vaultDir, rel, "hub-race", incoming, 0644);
  if (!parked) return {false, "", parked.error()};
  return {false, *parked, Error()};
}

Unparked writeConflictSiblings(const std::string& vaultDir, const std::vector<syncproto::Conflict>& conflicts) {
  // Collects the paths whose local text was not saved to the named sibling. A refused conflict
  // does not stop the others, but a failed write does.
  Unparked out;
  for (const auto& c : conflicts) {
    auto note = safeNotePath(vaultDir, c.path);
    if (!note) {
      log::Warn("sync: refusing hub conflict path", {{"path", c.path}, {"err", note.error()}});
      out.paths.push_back(c.path);
      continue;
    }
    auto sib = safeSiblingPath(vaultDir, c.sibling_path);
    if (!sib) {
      log::Warn("sync: refusing hub conflict sibling path", {{"path", c.sibling_path}, {"err", sib.error()}});
      out.paths.push_back(c.path);
      continue;
    }
    auto local = fileutil::ReadFile(*note);
    if (!local) continue;
    const std::string want = contentHash(*local);
    auto existing = fileutil::ReadFile(*sib);
    if (existing) {
      // An equal hash means the sibling was already written, so repeating the call changes
      // nothing. Different content is left as it is and the conflict is reported.
      if (contentHash(*existing) != want) {
        log::Warn("sync: refusing to overwrite an existing conflict sibling", {{"path", c.sibling_path}});
        out.paths.push_back(c.path);
      }
      continue;
    }
    // Just ENOENT shows that the name is free; after another read error the sibling may exist with
    // content that could not be compared.
    if (fileutil::Errno(existing.error()) != ENOENT) {
      log::Warn("sync: cannot verify existing conflict sibling", {{"path", c.sibling_path}, {"err", existing.error()}});
      out.paths.push_back(c.path);
      continue;
    }
    Published p = writeNewFileDurable(*sib, *local, 0644);
    // Returns at once with the paths gathered so far; the remaining conflicts are not tried.
    if (p.err) {
      out.err = p.err;
      return out;
    }
    if (p.created) continue;
    // The sibling appeared after the check above. If the other writer stored the same text, the
    // conflict is settled all the same.
    auto again = fileutil::ReadFile(*sib);
    if (again && contentHash(*again) == want) continue;
    log::Warn("sync: conflict sibling appeared during publication; preserving it",
              {{"path", c.sibling_path}, {"err", again ? Error() : again.error()}});
    out.paths.push_back(c.path);
  }
  return out;
}

}  // namespace qelt::qeltclient
