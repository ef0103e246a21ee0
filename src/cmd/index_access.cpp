#include "cmd/index_access.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>

#include <fmt/format.h>

#include "base/fileutil.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "index/dropped.h"
#include "index/owner_lock.h"
#include "shellpath/shellpath.h"

namespace qelt::cmd {

namespace {

// Fsyncs a directory so that a new entry in it survives a crash; failures are only logged at debug
// level (some file systems cannot do it).
void syncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    log::Debug("conflicts: cannot open the note directory to fsync it",
               {{"dir", dir}, {"err", fileutil::PathError("open", dir, errno)}});
    return;
  }
  if (::fsync(fd) != 0) {
    log::Debug("conflicts: directory fsync not supported here",
               {{"dir", dir}, {"err", fileutil::PathError("sync", dir, errno)}});
  }
  ::close(fd);
}

}  // namespace

bool reportOwner(std::ostream& out, std::string_view vaultDir) {
  auto [info, alive] = index::OwnerStatus(path::Join({vaultDir, ".qelt"}));
  if (alive) {
    out << "owner:  " << info.Describe() << "\n";
    return true;
  }
  out << "owner:  NONE\n  " << index::NoOwnerRemedy(vaultDir) << "\n";
  return false;
}

Result<int> reportDroppedNotes(index::Store& s, std::string_view vaultRoot, std::ostream& err) {
  auto dropped = index::DroppedNotesContext(s, Context::Background());
  if (!dropped) return Fail(dropped.error());
  if (dropped->empty()) return 0;
  std::string text = fmt::format("\n{} note(s) are NOT in the index and are invisible to search and the graph:\n",
                                 dropped->size());
  for (const auto& fe : *dropped) text += fmt::format("  {}: {}\n", fe.Path, fmtx::ErrorText(fe.Err));
  text += fmt::format("fix them, then run: qelt index {}\n\n", shellpath::Quote(vaultRoot));
  err << text;
  return static_cast<int>(dropped->size());
}

Status droppedNotesError(int n) {
  if (n == 0) return Ok();
  return Fail(Errorf("{} note(s) could not be indexed", n));
}

std::string starterIndexText(std::string_view date) {
  return fmt::format(
      "---\nid: index\ntype: map\ntitle: Vault index\nwhen: \"{}\"\n---\n\n# Vault index\n\n"
      "A Qelt vault. Add notes with `qelt new <type> \"<title>\"`, then `qelt index`.\n",
      date);
}

Status writeStarterIndex(std::string_view vaultRoot, std::string_view text) {
  const std::string p = path::Join({vaultRoot, "index.md"});
  // The vault holds no note file when this runs, but an entry named index.md may still exist: a
  // symbolic link (the walk skips links), say, whose target lies outside the vault. Creating the
  // file exclusively and never through a link keeps such a target untouched.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return Ok();
    return Fail(fileutil::PathError("open", p, errno));
  }
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return Fail(fileutil::PathError("write", p, e));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return Fail(fileutil::PathError("sync", p, e));
  }
  if (::close(fd) != 0) return Fail(fileutil::PathError("close", p, errno));
  syncDir(path::Clean(std::string(vaultRoot)));
  return Ok();
}

}  // namespace qelt::cmd
