/*
 * Runs the vault's file functions on real temporary folders: listing notes, directories and
 * conflict copies, resolving and judging a root, checking sync paths, and reading under a context
 * that can end. A typical test fills a TempVault with files and links, calls one function and
 * compares the whole ordered result, so the order of the paths is pinned along with their
 * membership. ResolveRoot, RequireRoot and Walk treat a link at the root differently, and the
 * tests fix each answer: the first follows it, the second accepts it, the third returns nothing
 * for it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/context.h"
#include "base/fileutil.h"
#include "shellpath/shellpath.h"
#include "support/temp_vault.h"
#include "vault/fs.h"
#include "vault/sync_path.h"
#include "vault/walk.h"

namespace qelt::vault {
namespace {

using testsupport::TempVault;
using Paths = std::vector<std::string>;

// Relative forms of walked paths, for readable expectations.
Paths rel(const TempVault& v, const Paths& ps) {
  // Drops the root and the one separator after it: with root "/tmp/v", 7 characters go and
  // "/tmp/v/a.md" becomes "a.md". The root itself is too short for that and makes substr throw, so
  // it must not be among the paths.
  Paths out;
  for (const auto& p : ps) out.push_back(p.substr(v.root().size() + 1));
  return out;
}

TEST(Walk, ListsOnlyRealNotes) {
  TempVault v;
  // The upper-case extension must count as a note. "Notes" and "notes" are meant as two folders,
  // which needs a file system that tells case apart.
  v.Write("Notes/A.MD", "a");
  v.Write("notes/b.md", "b");
  // These five files all end in .md, so only the name of their folder can keep them out of the
  // result.
  v.Write(".obsidian/x.md", "x");
  v.Write("node_modules/y.md", "y");
  v.Write("_archive/z.md", "z");
  v.Write(".git/g.md", "g");
  v.Write(".qelt/q.md", "q");
  v.Write("a.sync-conflict-x.md", "conflict");
  v.Write("c.txt", "text");
  v.Write(".draft.md", "a hidden file is still a note");
  // If links were followed, b.md would turn up twice more, as link.md and as linkdir/b.md.
  v.Symlink(v.Path("notes/b.md"), "link.md");
  v.Symlink(v.Path("notes"), "linkdir");
  v.Mkdir("empty.md");  // a directory named like a note

  auto got = Walk(v.root());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(rel(v, *got), (Paths{".draft.md", "Notes/A.MD", "notes/b.md"}));

  // A context that is still live must not change the result, so both entry points have to return
  // the same list.
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto got2 = WalkContext(ctx, v.root());
  ASSERT_TRUE(got2);
  EXPECT_EQ(*got2, *got);
  cancel();
}

TEST(Walk, PathsAreCleanedAndEntriesInByteOrder) {
  TempVault v;
  v.Write("b.md", "");
  v.Write("B.md", "");
  v.Write("a/z.md", "");
  v.Write("a-b.md", "");
  v.Write("\xc3\xa9.md", "");  // é sorts after every ASCII name
  // The untidy root must not show in the results: rel cuts a fixed length, so a leftover "//./"
  // would spoil each expected name.
  auto got = Walk(v.root() + "//./");
  ASSERT_TRUE(got);
  // Order is by entry name within each folder, not by whole path. As whole strings "a-b.md" would
  // precede "a/z.md", since '-' is below '/', but the entry "a" sorts before "a-b.md" and its
  // contents come with it.
  EXPECT_EQ(rel(v, *got), (Paths{"B.md", "a/z.md", "a-b.md", "b.md", "\xc3\xa9.md"}));
}

TEST(Walk, RootRules) {
  TempVault v;
  v.Write(".vault/n.md", "");
  v.Write("_archive/n.md", "");
  v.Write("node_modules/n.md", "");
  v.Write("real/n.md", "");
  v.Symlink(v.Path("real"), "via-link");

  auto hidden = Walk(v.Path(".vault"));
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->size(), 1u) << "a hidden root is still walked";
  // These folder names are skipped even when given as the root, and that is a success with an
  // empty list, not an error.
  for (const char* skipped : {"_archive", "node_modules"}) {
    auto got = Walk(v.Path(skipped));
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty()) << skipped;
  }
  auto linked = Walk(v.Path("via-link"));
  ASSERT_TRUE(linked);
  EXPECT_TRUE(linked->empty()) << "a root that is a symbolic link is not followed";

  auto missing = Walk(v.Path("nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), fileutil::ErrNotExist));
}

TEST(Walk, UnreadableDirectoryFailsTheWalk) {
  // Permission bits do not hold root back, so the walk would succeed and the test would fail for
  // the wrong reason.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  TempVault v;
  v.Write("ok.md", "");
  v.Write("locked/n.md", "");
  std::filesystem::permissions(v.Path("locked"), std::filesystem::perms::none);
  // ok.md is readable, yet the result must be an error: a partial list could pass for the whole
  // vault.
  auto got = Walk(v.root());
  // Restored before the asserts, because a failing ASSERT leaves the test at once and the folder
  // would stay locked against clean-up.
  std::filesystem::permissions(v.Path("locked"), std::filesystem::perms::owner_all);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("locked"), std::string::npos);
}

TEST(Walk, EndedContextStopsTheWalk) {
  TempVault v;
  v.Write("n.md", "");
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the walk starts, so the outcome does not hang on timing.
  cancel();
  auto got = WalkContext(ctx, v.root());
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrCanceled));
}

TEST(Walk, DirsAndConflictSiblings) {
  TempVault v;
  v.Write("a/b/n.md", "");
  v.Write("a/n.sync-conflict-20240101.md", "");
  v.Write("a/n.sync-conflict-20240101.txt", "");
  v.Write(".hidden/x.sync-conflict-1.md", "");
  v.Write("top.sync-conflict-2.MD", "");
  // Unlike Walk, the search for conflict copies does report a symbolic link, so this one is
  // expected below.
  v.Symlink(v.Path("a/b/n.md"), "l.sync-conflict-3.md");
  v.Mkdir("_archive/deep");
  v.Mkdir("c");

  auto dirs = Dirs(v.root());
  EXPECT_TRUE(dirs.err.IsNil());
  ASSERT_FALSE(dirs.paths.empty());
  EXPECT_EQ(dirs.paths[0], v.root());
  // The root comes first in the list and has no relative form, so it is checked by itself and
  // removed before rel sees it.
  dirs.paths.erase(dirs.paths.begin());
  EXPECT_EQ(rel(v, dirs.paths), (Paths{"a", "a/b", "c"}));

  auto sib = WalkConflictSiblings(v.root());
  EXPECT_TRUE(sib.err.IsNil());
  EXPECT_EQ(rel(v, sib.paths), (Paths{"a/n.sync-conflict-20240101.md", "l.sync-conflict-3.md",
                                     "top.sync-conflict-2.MD"}));

  // Dirs returns paths and error side by side, so a failure has to be checked on both.
  auto missing = Dirs(v.Path("nope"));
  EXPECT_FALSE(missing.err.IsNil());
  EXPECT_TRUE(missing.paths.empty());
}

TEST(RequireRoot, Messages) {
  TempVault v;
  v.Write("file.md", "x");
  v.Symlink(v.root(), "link");
  EXPECT_TRUE(RequireRoot(v.root()));
  EXPECT_TRUE(RequireRoot(v.Path("link"))) << "a symbolic link to a directory counts";

  // The space in the name shows why the suggested command needs its quotes: without them the shell
  // would pass two arguments.
  std::string missing = v.Path("my vault");
  auto st = RequireRoot(missing);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrNoVault));
  EXPECT_EQ(st.error().Message(),
            "no vault at " + missing +
                ": that path does not exist, and Qelt will not create a vault from a typo. Check the path, "
                "or run `qelt init '" +
                missing + "'` if you really want a new vault there");
  EXPECT_FALSE(std::filesystem::exists(missing)) << "the check never creates anything";

  st = RequireRoot(v.Path("file.md"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrNoVault));
  EXPECT_EQ(st.error().Message(), "no vault at " + v.Path("file.md") + ": that path is a file, not a vault directory");

  st = RequireRoot(v.Path("file.md/below"));  // ENOTDIR passes through unchanged
  ASSERT_FALSE(st);
  EXPECT_FALSE(errors::Is(st.error(), ErrNoVault));
}

// The root a command works on: a link at the root is resolved (to the same directory, keeping a
// relative form where it can), anything else passes through for RequireRoot to judge.
TEST(ResolveRoot, Table) {
  TempVault v;
  v.Write("real/a.md", "x");
  v.Write("deep/dir/keep.md", "x");
  v.Write("file.md", "x");
  v.Symlink("real", "rel");                     // relative target
  v.Symlink(v.Path("real"), "abs");             // absolute target
  v.Symlink("rel", "chain");                    // a link to a link
  v.Symlink("deep/dir", "x");                   // a linked parent ...
  v.Symlink("../../real", "deep/dir/up");       // ... whose target climbs: lexically x/../../real
  v.Symlink("missing", "dangling");
  v.Symlink("file.md", "tofile");
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {v.root(), v.root()},
      {v.Path("real"), v.Path("real")},
      {v.Path("real/"), v.Path("real/")},  // not a link: unchanged, not even cleaned
      {v.Path("rel"), v.Path("real")},
      {v.Path("rel/"), v.Path("real")},
      {v.Path("abs"), v.Path("real")},
      {v.Path("chain"), v.Path("real")},
      {v.Path("x"), v.Path("deep/dir")},
      {v.Path("x/up"), v.Path("real")},  // the system's answer, not the lexical one
      {v.Path("dangling"), v.Path("dangling")},
      {v.Path("tofile"), v.Path("file.md")},  // RequireRoot refuses the file it leads to
      {v.Path("nowhere"), v.Path("nowhere")},
  };
  // The temporary folder itself may lie below a link; the real path is the one to compare with.
  char* real = ::realpath(v.root().c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  // Copied because the buffer from realpath is freed on the next line.
  const std::string realRoot(real);
  ::free(real);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string got = ResolveRoot(c.in);
    // Maps an answer given in real-path form back to the table's form. If the root "/tmp/v" is
    // really "/private/tmp/v", then "/private/tmp/v/real" is compared as "/tmp/v/real".
    if (got != c.want && got.starts_with(realRoot)) got = v.root() + got.substr(realRoot.size());
    EXPECT_EQ(got, c.want);
  }
  EXPECT_EQ(ResolveRoot(""), "");
  // The walk under a resolved link finds the notes of the folder itself.
  auto notes = Walk(ResolveRoot(v.Path("chain")));
  ASSERT_TRUE(notes);
  // The path carries the folder's own name, "real", and not the link "chain" the walk was asked
  // for.
  EXPECT_EQ(*notes, Paths{v.Path("real/a.md")});
}

TEST(ShellQuote, Table) {
  // Quoting depends on position for some characters: "a=b" stays bare while "=a" is quoted. A
  // single quote cannot stand inside single quotes, so "it's" closes the string, adds an escaped
  // quote and opens it again.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "''"},
      {"/tmp/v", "/tmp/v"},
      {"a=b", "a=b"},
      {"=a", "'=a'"},
      {"-v", "'-v'"},
      {"~/v", "'~/v'"},
      {"my vault", "'my vault'"},
      {"it's", "'it'\\''s'"},
      {"caf\xc3\xa9/n%+,.:@_", "caf\xc3\xa9/n%+,.:@_"},
      {"a$b", "'a$b'"},
      {"a\tb", "'a\tb'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shellpath::Quote(c.in), c.want) << c.in;
}

TEST(SafeSyncPath, Table) {
  // Folder names are judged without regard to case or trailing dots and spaces, so "_ARCHIVE
  // /x.md" and "a/.Git./x.md" are refused, while "Notes. /x.md" is returned with its dot and space
  // kept. The name qelt.toml passes only at the top level and in exactly that case.
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"a//b/../c.md", "a/c.md"},
      {"Notes. /x.md", "Notes. /x.md"},
      {"qelt.toml", "qelt.toml"},
      {".gitattributes", ".gitattributes"},
      {"a/b.MD", "a/b.MD"},
      {"./n.md", "n.md"},
      {"../c.md", nullptr},
      {"a/../../c.md", nullptr},
      {"/c.md", nullptr},
      {"a\\c.md", nullptr},
      {".", nullptr},
      {"a/..", nullptr},
      {"", nullptr},
      {"   ", nullptr},
      {"Node_Modules/x.md", nullptr},
      {".hidden/x.md", nullptr},
      {"_ARCHIVE /x.md", nullptr},
      {"a/.Git./x.md", nullptr},
      {"... /x.md", nullptr},
      {"a/qelt.toml", nullptr},
      {"QELT.toml", nullptr},
      {"a/c.txt", nullptr},
  };
  for (const auto& c : cases) {
    auto got = SafeSyncPath(c.in);
    if (c.want == nullptr) {
      // The message dereferences got, which is fine because it is evaluated only when the check
      // fails and got holds a value.
      EXPECT_FALSE(got) << "accepted " << c.in << " as " << *got;
    } else {
      ASSERT_TRUE(got) << "refused " << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
  // The note variant refuses the two non-note files that SafeSyncPath lets through.
  EXPECT_FALSE(SafeSyncNotePath("qelt.toml"));
  EXPECT_FALSE(SafeSyncNotePath(".gitattributes"));
  EXPECT_EQ(SafeSyncNotePath("a//n.Md").value_or(""), "a/n.Md");
}

TEST(CancellableReads, WholeAndHead) {
  TempVault v;
  // The size, 102407 bytes, lies between the two head limits used below, 65536 and 1048576, so one
  // cuts the file and the other does not.
  std::string big(100 * 1024 + 7, 'x');  // several chunks
  v.Write("big.md", big);
  v.Write("empty.md", "");
  auto [ctx, cancel] = WithCancel(Context::Background());

  // Runs with and without a cancel function, as contents and error texts must be the same either
  // way.
  for (const Context& c : {Context::Background(), ctx}) {
    auto whole = ReadFileContext(c, v.Path("big.md"));
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, big);
    auto empty = ReadFileContext(c, v.Path("empty.md"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    auto head = ReadFileHeadContext(c, v.Path("big.md"), 65536);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->size(), 65536u);
    auto none = ReadFileHeadContext(c, v.Path("big.md"), 0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    auto all = ReadFileHeadContext(c, v.Path("big.md"), 1 << 20);
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, big);

    auto missing = ReadFileContext(c, v.Path("nope.md"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message(), "open " + v.Path("nope.md") + ": no such file or directory");
    // A directory can be opened but not read, so the message starts with "read" where a missing
    // file gives "open".
    auto dir = ReadFileContext(c, v.root());
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().Message(), "read " + v.root() + ": is a directory");
  }
  // A limit of 0 is a valid empty read, but a negative one is an error. The context is still live
  // here, so it cannot be the cause.
  auto neg = ReadFileHeadContext(ctx, v.Path("big.md"), -1);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().Message(), "read file head: negative byte limit -1");
  cancel();
}

TEST(CancellableReads, StatAndLstat) {
  TempVault v;
  v.Write("n.md", "12345");
  v.Symlink(v.Path("n.md"), "l.md");
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto st = StatContext(ctx, v.Path("l.md"));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->IsRegular());
  EXPECT_EQ(st->size, 5);
  // Size and type come from the link's target, but the name stays that of the path asked for.
  EXPECT_EQ(st->name, "l.md");
  EXPECT_GT(st->ModTimeUnix(), 0);
  auto lst = LstatContext(ctx, v.Path("l.md"));
  ASSERT_TRUE(lst);
  EXPECT_TRUE(lst->IsSymlink());
  auto missing = LstatContext(ctx, v.Path("x.md"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "lstat " + v.Path("x.md") + ": no such file or directory");
  cancel();
  // n.md exists, so only the ended context can make this fail.
  auto ended = StatContext(ctx, v.Path("n.md"));
  ASSERT_FALSE(ended);
  EXPECT_TRUE(errors::Is(ended.error(), ErrCanceled));
}

// A read blocked on a pipe with no writer yet: the caller must get the context's error as soon as
// the context ends, while the worker stays blocked in its read.
TEST(CancellableReads, CancelDuringBlockedReadReturnsAtOnce) {
  TempVault v;
  std::string fifo = v.Path("pipe.md");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The context ends by timeout, so the expected error is the deadline one and not ErrCanceled.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  auto got = ReadFileContext(ctx, fifo);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrDeadlineExceeded));
  cancel();
  // Release the worker still blocked in open(): a writer that opens and closes at once.
  int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  // With O_NONBLOCK the open fails instead of waiting if no reader is at the pipe, and then there
  // is nothing to close.
  if (fd >= 0) ::close(fd);
}

}  // namespace
}  // namespace qelt::vault
