/*
 * Runs the file helpers on real files in a temporary directory and checks contents, permission
 * bits, error text and what is left behind. Failures come from real conditions: missing parents,
 * links, directories in the way and a file size limit. The umask and the size limit are changed
 * only inside scoped guards, so a test that stops early does not pass them on to the next one.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "base/fileutil.h"
#include "support/file_size_limit.h"
#include "support/temp_vault.h"

namespace qelt::fileutil {
namespace {

namespace fs = std::filesystem;
using testsupport::ScopedFileSizeLimit;

class FileUtil : public testing::Test {
 protected:
  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  // Masks off the file type and keeps the permission, setuid, setgid and sticky bits, so the
  // result compares directly with values such as 0644. If stat fails the expectation reports it
  // and the zeroed struct yields 0.
  static mode_t ModeOf(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // Directory order is unspecified, hence the sort. Dot files are listed too, which is how a
  // leftover temporary would show up.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  testsupport::TempVault tmp_;
  // Initialised from tmp_, so tmp_ has to stay declared above it.
  std::string dir_ = tmp_.root();
};

// Sets the umask for a scope.
struct ScopedUmask {
  // umask() sets the new mask and returns the previous one, which the destructor puts back even
  // when an ASSERT leaves the test early. The mask belongs to the whole process, not to a thread.
  explicit ScopedUmask(mode_t m) : old(::umask(m)) {}
  ~ScopedUmask() { ::umask(old); }
  mode_t old;
};

TEST(PathError, TextSentinelsAndParts) {
  Error e = PathError("open", "/x", ENOENT);
  EXPECT_EQ(e.Message(), "open /x: no such file or directory");
  EXPECT_TRUE(errors::Is(e, ErrNotExist));
  EXPECT_FALSE(errors::Is(e, ErrExist));
  EXPECT_EQ(Errno(e), ENOENT);

  // Wrapping only adds a prefix: the sentinel, the errno and the typed info all stay reachable.
  Error wrapped = Error::Wrap(PathError("mkdir", "/a/b", EEXIST), "create vault");
  EXPECT_EQ(wrapped.Message(), "create vault: mkdir /a/b: file exists");
  EXPECT_TRUE(errors::Is(wrapped, ErrExist));
  EXPECT_EQ(Errno(wrapped), EEXIST);
  const auto* info = errors::As<PathErrorInfo>(wrapped);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->op, "mkdir");
  EXPECT_EQ(info->path, "/a/b");

  // Several errno values share a sentinel: ENOTEMPTY counts as "exists", and both EACCES and EPERM
  // count as "permission".
  EXPECT_TRUE(errors::Is(PathError("rmdir", "d", ENOTEMPTY), ErrExist));
  EXPECT_TRUE(errors::Is(PathError("open", "f", EACCES), ErrPermission));
  EXPECT_TRUE(errors::Is(PathError("chmod", "f", EPERM), ErrPermission));
  EXPECT_EQ(PathError("chmod", "f", EPERM).Message(), "chmod f: operation not permitted");
  EXPECT_EQ(PathError("flock", "l", EWOULDBLOCK).Message(), "flock l: resource temporarily unavailable");
  EXPECT_EQ(PathError("open", "l", ELOOP).Message(), "open l: too many levels of symbolic links");
  // An error with no errno in its chain reports 0.
  EXPECT_EQ(Errno(Error::New("plain")), 0);
  EXPECT_EQ(ErrNotExist.Message(), "file does not exist");
}

TEST_F(FileUtil, ReadFile) {
  // The explicit length of 8 keeps the NUL and the five letters after it; a plain literal would
  // stop at "hi".
  testsupport::WriteAll(P("a.md"), std::string("hi\0there", 8));
  auto r = ReadFile(P("a.md"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, std::string("hi\0there", 8));

  auto missing = ReadFile(P("none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "open " + P("none") + ": no such file or directory");
  EXPECT_TRUE(errors::Is(missing.error(), ErrNotExist));

  auto d = ReadFile(dir_);
  ASSERT_FALSE(d.has_value());
  // A directory can be opened for reading and fails only at the read, so the message names "read"
  // and not "open".
  EXPECT_EQ(d.error().Message(), "read " + dir_ + ": is a directory");
}

TEST_F(FileUtil, WriteFileExclusive) {
  // This mask would cut 0644 down to 0600, so the mode check below passes only if the requested
  // bits are applied in full.
  ScopedUmask um(077);
  ASSERT_TRUE(WriteFileExclusive(P("n.md"), "one", 0644));
  EXPECT_EQ(*ReadFile(P("n.md")), "one");
  EXPECT_EQ(ModeOf(P("n.md")), 0644u);  // exact, not narrowed by the umask

  auto again = WriteFileExclusive(P("n.md"), "two", 0644);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(errors::Is(again.error(), ErrExist));
  EXPECT_EQ(again.error().Message(), "open " + P("n.md") + ": file exists");
  EXPECT_EQ(*ReadFile(P("n.md")), "one");  // untouched

  // A symlink in place, even a dangling one, is never followed.
  fs::create_symlink(P("target"), P("link"));
  auto via_link = WriteFileExclusive(P("link"), "x", 0644);
  ASSERT_FALSE(via_link.has_value());
  EXPECT_TRUE(errors::Is(via_link.error(), ErrExist));
  // The target does not exist, so a write that followed the link would have created it here.
  EXPECT_FALSE(fs::exists(P("target")));

  auto no_dir = WriteFileExclusive(P("missing/n.md"), "x", 0644);
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_TRUE(errors::Is(no_dir.error(), ErrNotExist));
}

TEST_F(FileUtil, WriteFileExclusiveRemovesPartialFile) {
  // Declared outside the block so that the limit is lifted before the checks run.
  Status st;
  {
    ScopedFileSizeLimit limit(4);
    // 100 bytes against a limit of 4: the file is created, the write then fails with EFBIG, and
    // the part already on disk must be removed.
    st = WriteFileExclusive(P("big.md"), std::string(100, 'x'), 0644);
  }
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(Errno(st.error()), EFBIG);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(st.error().Message().rfind("write " + P("big.md") + ": ", 0), 0u) << st.error().Message();
  EXPECT_FALSE(fs::exists(P("big.md")));
}

TEST_F(FileUtil, WriteFileAtomic) {
  ScopedUmask um(022);
  ASSERT_TRUE(WriteFileAtomic(P("state.json"), "v1", 0666));
  EXPECT_EQ(*ReadFile(P("state.json")), "v1");
  EXPECT_EQ(ModeOf(P("state.json")), 0666u);
  // Replacing a file also replaces its mode: 0666 from the first call gives way to 0600.
  ASSERT_TRUE(WriteFileAtomic(P("state.json"), "v2", 0600));
  EXPECT_EQ(*ReadFile(P("state.json")), "v2");
  EXPECT_EQ(ModeOf(P("state.json")), 0600u);
  EXPECT_EQ(Names(), std::vector<std::string>{"state.json"});  // no temporary left behind

  auto no_dir = WriteFileAtomic(P("missing/s.json"), "x", 0644);
  ASSERT_FALSE(no_dir.has_value());
  // The temporary is a dot file in the target's own directory, which keeps the final rename within
  // one file system. The * stands for the part chosen at run time.
  EXPECT_EQ(no_dir.error().Message(), "createtemp " + P("missing/.s.json.tmp*") + ": no such file or directory");
  EXPECT_TRUE(errors::Is(no_dir.error(), ErrNotExist));
}

TEST_F(FileUtil, WriteFileAtomicFailureKeepsOldAndRemovesTemp) {
  testsupport::WriteAll(P("state.json"), "old");
  Status st;
  {
    ScopedFileSizeLimit limit(4);
    // The limit strikes the temporary, not state.json, so the old contents survive and only the
    // temporary has to be cleaned up.
    st = WriteFileAtomic(P("state.json"), std::string(100, 'x'), 0644);
  }
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(Errno(st.error()), EFBIG);
  EXPECT_EQ(*ReadFile(P("state.json")), "old");
  EXPECT_EQ(Names(), std::vector<std::string>{"state.json"});

  // Renaming over a directory fails after the temp is complete; it must still go.
  fs::create_directory(P("sub"));
  fs::create_directory(P("sub/d"));
  testsupport::WriteAll(P("sub/d/keep"), "k");
  auto over_dir = WriteFileAtomic(P("sub/d"), "x", 0644);
  ASSERT_FALSE(over_dir.has_value());
  // Only the prefix is compared because the rest of the temporary's name varies from run to run.
  EXPECT_EQ(over_dir.error().Message().rfind("rename " + P("sub/.d.tmp"), 0), 0u) << over_dir.error().Message();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(P("sub"))) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"d"});
}

TEST_F(FileUtil, FsyncDir) {
  EXPECT_TRUE(FsyncDir(dir_));
  auto r = FsyncDir(P("nope"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrNotExist));
}

TEST_F(FileUtil, MkdirAll) {
  ASSERT_TRUE(MkdirAll(P("a/b/c"), 0755));
  EXPECT_TRUE(fs::is_directory(P("a/b/c")));
  EXPECT_TRUE(MkdirAll(P("a/b/c"), 0755));  // already there
  EXPECT_TRUE(MkdirAll(P("a/b/c/"), 0755));
  EXPECT_TRUE(MkdirAll(P("x/y/."), 0755));
  EXPECT_TRUE(fs::is_directory(P("x/y")));
  {
    // With an empty mask, a parent created with wider bits than the 0700 asked for would be
    // visible here.
    ScopedUmask um(0);
    ASSERT_TRUE(MkdirAll(P("m/n"), 0700));
    EXPECT_EQ(ModeOf(P("m")), 0700u);
    EXPECT_EQ(ModeOf(P("m/n")), 0700u);
  }

  testsupport::WriteAll(P("f"), "file");
  auto on_file = MkdirAll(P("f"), 0755);
  ASSERT_FALSE(on_file.has_value());
  EXPECT_EQ(on_file.error().Message(), "mkdir " + P("f") + ": not a directory");
  auto under_file = MkdirAll(P("f/sub"), 0755);
  ASSERT_FALSE(under_file.has_value());
  // The error names f, the component that blocks the path, not the full f/sub that was requested.
  EXPECT_EQ(under_file.error().Message(), "mkdir " + P("f") + ": not a directory");
}

TEST_F(FileUtil, FileLockExcludesAndReleases) {
  const std::string lock_path = P("owner.lock");
  auto first = FileLock::Acquire(lock_path);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->held());
  EXPECT_EQ(ModeOf(lock_path), 0600u);

  // flock conflicts between separate opens of a file even inside one process, so the test needs no
  // second process. TryAcquire reports the conflict at once instead of waiting.
  auto second = FileLock::TryAcquire(lock_path);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(Errno(second.error()), EWOULDBLOCK);
  EXPECT_EQ(second.error().Message(), "flock " + lock_path + ": resource temporarily unavailable");

  // A waiting Acquire gets the lock once the holder lets go.
  auto waiter = std::async(std::launch::async, [&] { return FileLock::Acquire(lock_path); });
  // A timeout here means the waiter is still blocked while first holds the lock.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Moving hands the lock over without a release: first stops holding it, and only moved.Release()
  // lets the waiter through.
  FileLock moved = std::move(*first);
  EXPECT_FALSE(first->held());
  EXPECT_TRUE(moved.held());
  moved.Release();
  EXPECT_FALSE(moved.held());
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto got = waiter.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->held());
  // Let go by hand, since got lives to the end of the test and the next TryAcquire needs the lock
  // free.
  got->Release();

  auto third = FileLock::TryAcquire(lock_path);
  ASSERT_TRUE(third.has_value());

  // Acquire creates the lock file when needed but not its parent directory.
  auto bad = FileLock::Acquire(P("missing/owner.lock"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(errors::Is(bad.error(), ErrNotExist));
}

}  // namespace
}  // namespace qelt::fileutil
