/*
 * Replaces and removes the files of a sync conflict so that bytes differing from what the caller
 * observed are kept. An input is first renamed to a capture path and compared there; the capture
 * is then either deleted or put back under its old name. Restoring and publishing both use hard
 * links, which fail when the target name is taken, where a rename would overwrite it. Directory
 * flushes surround these steps, and the error texts say which names still hold the bytes. Calls
 * share no state but the disk, and a resolutionCapture carries one step's outcome to the next.
 */
#include "cmd/resolution_steps.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <typeindex>

#include <fmt/format.h>

#include "base/fileutil.h"
#include "base/path.h"
#include "merge/merge.h"
#include "qeltclient/fs_seam.h"

namespace qelt::cmd {

// Kept as the cause of every inputChanged error, so a caller can tell a concurrent edit from an
// I/O failure with errors::Is.
const Error errConflictInputChanged = Error::New("a conflict-resolution input changed after it was observed");

namespace {

using fileutil::Fd;
using fileutil::PathError;
namespace fsseam = qeltclient::fsseam;
using qeltclient::FsPoint;

// Bounds the retries: a file that is written to constantly ends in an error instead of an endless
// loop.
constexpr int kStableReadTries = 8;
constexpr int kCaptureNameTries = 8;

// "<sentinel text>: <detail>", still found as the sentinel.
Error inputChanged(const std::string& detail) {
  return Error::WithCause(errConflictInputChanged.Message() + ": " + detail, errConflictInputChanged);
}

// Go's LinkError shape ("link a b: reason"), still found as the errno.
Error linkError(const std::string& from, const std::string& to, int e) {
  // The errno in the cause matters: replaceBaseIfUnchanged recognizes a taken target name by
  // matching ErrExist.
  return Error::WithCause(fmt::format("link {} {}: {}", from, to, fileutil::ErrnoText(e)), PathError("link", to, e));
}

Error renameError(const std::string& from, const std::string& to, int e) {
  return Error::WithCause(fmt::format("rename {} {}: {}", from, to, fileutil::ErrnoText(e)),
                          PathError("rename", to, e));
}

Result<std::string> readFile(const std::string& p) { return fileutil::ReadFile(p); }

// Turns success into an empty Error, which Error::Join passes over, so the outcome of a restore
// can be joined without a test.
Error errOf(const Status& st) { return st ? Error() : st.error(); }

// A hidden temporary file with the given prefix in dir, created exclusively with mode 0600.
Result<std::pair<std::string, int>> createTemp(const std::string& dir, std::string_view prefix) {
  // mkstemp overwrites the X characters in place, so tmpl holds the real name afterwards. The
  // caller has to close the descriptor and remove the file.
  std::string tmpl = path::Join({dir, std::string(prefix) + "XXXXXX"});
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Fail(PathError("open", path::Join({dir, std::string(prefix) + "*"}), errno));
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return std::make_pair(tmpl, fd);
}

Status randomBytes(std::string& out, size_t n) {
  out.assign(n, '\0');
  size_t got = 0;
  while (got < n) {
    // getrandom may deliver less than asked: if 10 of 16 bytes arrive, the next call asks for 6 at
    // offset 10. An interrupted call is simply repeated.
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("read random bytes: {}", fileutil::ErrnoText(errno)));
    }
    got += static_cast<size_t>(r);
  }
  return Ok();
}

// Device and inode reveal a file swapped for another under the same name; size and mtime reveal a
// write in place. The change time is left out because captureObservedFile compares across a
// rename, which can alter it although the bytes are the same.
bool sameStat(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The input's bytes with the status of its open file, once a read and a fresh look at the path
// agree that nothing changed in between.
struct stableRead {
  std::string data;
  struct stat st{};
};

Result<stableRead> readStable(const std::string& input) {
  for (int i = 0; i < kStableReadTries; ++i) {
    // Opened for writing too, so an input without write permission fails here, while it still has
    // its name.
    int raw = fileutil::OpenRetry(input, O_RDWR);
    if (raw < 0) return Fail(PathError("open", input, errno));
    Fd fd(raw);
    stableRead r;
    Error readErr, statErr, syncErr, closeErr;
    if (int e = fileutil::ReadAll(fd.get(), r.data)) readErr = PathError("read", input, e);
    if (::fstat(fd.get(), &r.st) != 0) statErr = PathError("stat", input, errno);
    if (::fsync(fd.get()) != 0) syncErr = PathError("sync", input, errno);
    if (int e = fd.Close()) closeErr = PathError("close", input, e);
    // All four steps run even if an early one fails, so the descriptor is closed in any case and
    // the joined error names each failure.
    if (Error j = Error::Join({readErr, statErr, syncErr, closeErr})) {
      return Fail(Error::Wrap(j, "make conflict-resolution input durable"));
    }
    fsseam::At(FsPoint::CaptureRead, input);
    struct stat again{};
    // Looks at the path, not the descriptor, since an editor that saves by renaming leaves the old
    // inode unchanged. A difference starts another try; a path that has vanished is an error at
    // once.
    if (::stat(input.c_str(), &again) != 0) return Fail(PathError("stat", input, errno));
    if (sameStat(r.st, again)) return r;
  }
  return Fail(inputChanged(fmt::format("{} kept changing while Qelt prepared its capture", input)));
}

}  // namespace

bool isPlainNotFound(const Error& err) {
  // Judges by the stored errno, not the message. An empty error, or one without this payload,
  // gives false.
  const auto* info = static_cast<const fileutil::PathErrorInfo*>(
      err ? err.PayloadIf(std::type_index(typeid(fileutil::PathErrorInfo))) : nullptr);
  return info != nullptr && info->err == ENOENT;
}

Status resolutionSyncDir(const std::string& dir) {
  // The sign tells the failing step: a negative result is the negated errno of the open, a
  // positive one the errno of the flush. With ENOENT as 2, -2 means the directory could not be
  // opened.
  int rc = fsseam::FsyncDir(dir);
  if (rc < 0) return Fail(PathError("open", dir, -rc));
  if (rc > 0) return Fail(PathError("sync", dir, rc));
  return Ok();
}

// Run for its verdict before an input is moved: a directory that cannot be flushed is found out
// while nothing has changed yet.
Status resolutionDurabilityProbe(const std::string& dir) { return resolutionSyncDir(dir); }

// Tries a real link between two throwaway names in the directory itself, because support depends
// on the filesystem mounted there. Both names are removed whether or not the link worked.
Status probeResolutionHardLinks(const std::string& dir) {
  QELT_ASSIGN_OR_RETURN(auto tmp, createTemp(dir, ".qelt-resolution-link-probe-"));
  const std::string name = tmp.first;
  if (::close(tmp.second) != 0) {
    int e = errno;
    ::unlink(name.c_str());
    return Fail(PathError("close", name, e));
  }
  const std::string twin = name + ".link";
  int e = fsseam::Link(name, twin);
  ::unlink(twin.c_str());
  ::unlink(name.c_str());
  if (e != 0) return Fail(linkError(name, twin, e));
  return Ok();
}

Status removeConflictSiblingWithSync(const std::string& p, const std::function<Status(const std::string&)>& syncDir) {
  const std::string dir = path::Dir(p);
  // The first flush shows that the directory can be flushed before anything is deleted. If it
  // fails, the file is still there; if the one after the unlink fails, the file is gone but its
  // removal may not survive a crash.
  if (auto st = syncDir(dir); !st) {
    return Fail(Error::Wrap(st.error(), "conflict sibling retained because its directory cannot be flushed durably"));
  }
  if (::unlink(p.c_str()) != 0) return Fail(PathError("remove", p, errno));
  if (auto st = syncDir(dir); !st) {
    return Fail(
        Error::Wrap(st.error(), "conflict sibling was removed but its directory deletion is not proven durable"));
  }
  return Ok();
}

Status removeConflictSibling(const std::string& p) { return removeConflictSiblingWithSync(p, resolutionSyncDir); }

Result<std::string> newResolutionCapturePath(const std::string& base) {
  for (int i = 0; i < kCaptureNameTries; ++i) {
    std::string losing;
    // Each try draws new random bytes, so a name that was taken is not simply proposed again.
    QELT_TRY(randomBytes(losing, 16));
    std::string candidate =
        merge::SiblingPath(base, std::chrono::system_clock::now(), "resolve-race", losing, merge::Zone::UTC);
    struct stat st{};
    // lstat does not follow links, so a dangling symlink counts as a taken name. Only ENOENT means
    // free; other errors end the search.
    if (::lstat(candidate.c_str(), &st) != 0) {
      if (errno == ENOENT) return candidate;
      return Fail(PathError("lstat", candidate, errno));
    }
  }
  return Fail(Errorf("could not allocate a conflict-resolution capture beside {}", base));
}

Status restoreResolutionCapture(const resolutionCapture& c) {
  // For a moment both names point to the same file, so the bytes are never without a name. If
  // something new already sits at the original path, the link fails and the capture stays.
  if (int e = fsseam::Link(c.path, c.original)) {
    return Fail(Error::Wrap(linkError(c.path, c.original, e),
                            fmt::format("captured bytes remain at {} because {} could not be restored", c.path,
                                        c.original)));
  }
  // The capture name may go only after the restored name is flushed; if the flush fails, both are
  // kept.
  if (auto st = resolutionSyncDir(path::Dir(c.original)); !st) {
    return Fail(Error::Wrap(st.error(), fmt::format("captured bytes were restored at {} and retained at {} because "
                                                    "the directory flush failed",
                                                    c.original, c.path)));
  }
  return removeConflictSibling(c.path);
}

// The checks that can refuse come before the rename, so their failure leaves the input in place.
// After the rename, each failure tries to put the file back and reports both errors.
Result<resolutionCapture> captureObservedFile(const std::string& input, const std::string& base,
                                              std::string_view observed) {
  QELT_ASSIGN_OR_RETURN(std::string capPath, newResolutionCapturePath(base));
  const std::string dir = path::Dir(input);
  if (auto st = probeResolutionHardLinks(dir); !st) {
    return Fail(Error::Wrap(st.error(), "conflict-resolution input retained because this filesystem cannot make the "
                                        "required no-clobber hard link"));
  }
  QELT_ASSIGN_OR_RETURN(stableRead stable, readStable(input));
  if (auto st = resolutionDurabilityProbe(dir); !st) {
    return Fail(
        Error::Wrap(st.error(), "conflict-resolution input retained because its directory cannot be flushed durably"));
  }
  // From here, opening the input path no longer reaches this file, but a process that already had
  // it open can still write to it. That is why the bytes are read again below.
  if (::rename(input.c_str(), capPath.c_str()) != 0) return Fail(renameError(input, capPath, errno));
  // The last field is false when the base itself is captured, since a replacement will take its
  // name, and true for a sibling. Cleaned paths are compared, so a/./b.md and a/b.md count as the
  // same.
  resolutionCapture c{capPath, input, base, std::string(observed), path::Clean(input) != path::Clean(base)};
  fsseam::At(FsPoint::CaptureMoved, input);

  auto restoreJoined = [&](Error e) { return Error::Join({std::move(e), errOf(restoreResolutionCapture(c))}); };

  int raw = fileutil::OpenRetry(capPath, O_RDWR);
  if (raw < 0) return Fail(restoreJoined(PathError("open", capPath, errno)));
  Fd fd(raw);
  std::string captured;
  struct stat st{};
  Error readErr, statErr, syncErr, closeErr;
  if (int e = fileutil::ReadAll(fd.get(), captured)) readErr = PathError("read", capPath, e);
  if (::fstat(fd.get(), &st) != 0) statErr = PathError("stat", capPath, errno);
  // The stable read already flushed this very file with these bytes; anything else is flushed now.
  const bool alreadyFlushed = !readErr && !statErr && sameStat(st, stable.st) && captured == stable.data;
  if (!alreadyFlushed && ::fsync(fd.get()) != 0) syncErr = PathError("sync", capPath, errno);
  if (int e = fd.Close()) closeErr = PathError("close", capPath, e);
  if (Error j = Error::Join({readErr, statErr, syncErr, closeErr})) return Fail(restoreJoined(j));

  if (auto sd = resolutionSyncDir(dir); !sd) {
    return Fail(restoreJoined(Error::Wrap(sd.error(), "conflict-resolution capture directory is not durable")));
  }
  // Compared with what the caller saw, not with the stable read, which may already be newer. If
  // the caller saw A and the file held B, the stable read and the capture agree on B, yet B is
  // restored and the change reported.
  if (captured == observed) return c;
  return Fail(restoreJoined(inputChanged(fmt::format("{} changed before removal", input))));
}

Status discardResolutionCapture(const std::optional<resolutionCapture>& c) {
  if (!c) return Ok();
  // Read once more, because a writer with an old descriptor may have changed the capture since it
  // was checked. Newer bytes are kept and their path is reported.
  QELT_ASSIGN_OR_RETURN(std::string now, readFile(c->path));
  if (now != c->observed) return Fail(inputChanged(fmt::format("newer bytes were preserved at {}", c->path)));
  if (c->originalMustBeGone) {
    struct stat st{};
    // Finding something here is the failure: a new file under the old name means the conflict came
    // back. A missing name is the wanted result.
    if (::lstat(c->original.c_str(), &st) == 0) {
      return Fail(inputChanged(
          fmt::format("a new conflict-resolution input appeared at {}; both versions were kept", c->original)));
    }
    if (errno != ENOENT) return Fail(PathError("lstat", c->original, errno));
  }
  return removeConflictSibling(c->path);
}

// Creates target with its full content or fails if the name exists. The temporary file lies in the
// same directory because hard links cannot cross filesystems.
Status writeFileExclusiveDurable(const std::string& target, std::string_view data, mode_t perm) {
  const std::string dir = path::Dir(target);
  QELT_TRY(fileutil::MkdirAll(dir, 0755));
  if (auto st = probeResolutionHardLinks(dir); !st) {
    return Fail(
        Error::Wrap(st.error(), "replacement not published because this filesystem lacks no-clobber hard links"));
  }
  QELT_ASSIGN_OR_RETURN(auto tmp, createTemp(dir, ".qelt-resolve-exclusive-"));
  const std::string name = tmp.first;
  Fd fd(tmp.second);
  // Keeps the first failure and skips the later steps, so a partly written file is never linked to
  // the target.
  Error first;
  if (int e = fileutil::WriteAll(fd.get(), data)) first = PathError("write", name, e);
  // mkstemp creates the file with mode 0600. fchmod sets the wanted bits exactly, without the
  // umask.
  if (!first && ::fchmod(fd.get(), perm & 07777) != 0) first = PathError("chmod", name, errno);
  if (!first && ::fsync(fd.get()) != 0) first = PathError("sync", name, errno);
  if (!first) {
    if (int e = fd.Close()) first = PathError("close", name, e);
  }
  if (first) {
    ::unlink(name.c_str());  // the descriptor, when still open, closes with fd
    return Fail(first);
  }
  if (auto st = resolutionSyncDir(dir); !st) {
    ::unlink(name.c_str());
    return Fail(Error::Wrap(st.error(), "replacement not published because its directory cannot be flushed durably"));
  }
  fsseam::At(FsPoint::BeforeLink, target);
  // The link is the moment of publication. The temporary name goes in either case; after a success
  // the target still holds the file.
  int e = fsseam::Link(name, target);
  ::unlink(name.c_str());
  if (e != 0) return Fail(linkError(name, target, e));
  if (auto st = resolutionSyncDir(dir); !st) {
    return Fail(Error::Wrap(st.error(), "replacement was published but its directory entry is not proven durable"));
  }
  return Ok();
}

Result<std::optional<resolutionCapture>> replaceBaseIfUnchanged(const std::string& base, std::string_view observedBase,
                                                                bool baseExisted, std::string_view replacement) {
  // Read before the capture moves the base away, so the replacement inherits its permission bits.
  // Without a base it stays 0644.
  mode_t perm = 0644;
  if (struct stat st{}; ::stat(base.c_str(), &st) == 0) perm = st.st_mode & 0777;
  std::optional<resolutionCapture> cap;
  // If the caller saw no base there is nothing to capture, and a base created since then makes the
  // publication fail instead of being overwritten.
  if (baseExisted) {
    QELT_ASSIGN_OR_RETURN(resolutionCapture c, captureObservedFile(base, base, observedBase));
    cap = std::move(c);
  }
  auto published = writeFileExclusiveDurable(base, replacement, perm);
  // On success the old base still exists as the capture, and the caller decides what becomes of
  // it. The result is empty when there was no base.
  if (published) return cap;
  Error restoreErr;
  if (cap) restoreErr = errOf(restoreResolutionCapture(*cap));
  Error failure = Error::Join({published.error(), restoreErr});
  if (errors::Is(failure, fileutil::ErrExist)) {
    // Someone recreated the base meanwhile: theirs stays, and the restore's message (when it could
    // not link the old base back) says where the old bytes are.
    return Fail(Error::Join({inputChanged("the base appeared during take-mine publication"), restoreErr}));
  }
  return Fail(failure);
}

Status removeConflictSiblingIfUnchanged(const std::string& sibling, const std::string& base,
                                        std::string_view observedSibling, std::string_view observedBase) {
  QELT_ASSIGN_OR_RETURN(resolutionCapture c, captureObservedFile(sibling, base, observedSibling));
  // The base is read only after the sibling was moved aside, so the sibling is deleted only if the
  // version being kept still holds the observed bytes. A changed or unreadable base puts the
  // sibling back.
  auto now = readFile(base);
  if (now && *now == observedBase) return discardResolutionCapture(c);
  Error restoreErr = errOf(restoreResolutionCapture(c));
  Error why = now ? inputChanged(fmt::format("the kept base {} changed before sibling removal", base))
                  : inputChanged(fmt::format("cannot verify the kept base {}: {}", base, now.error().Message()));
  return Fail(Error::Join({why, restoreErr}));
}

}  // namespace qelt::cmd
