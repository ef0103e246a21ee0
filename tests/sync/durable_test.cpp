// The durable file steps on real files: hub paths confined to the vault, no-clobber publication,
// guarded replace and remove under racing writers (driven through the file-system seam's hooks),
// and the hub's conflict siblings. After every race each version's bytes are somewhere in the vault.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/fileutil.h"
#include "qeltclient/durable.h"
#include "qeltclient/fs_seam.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_vault.h"

namespace qelt::qeltclient {
namespace {

using testsupport::Exists;
using testsupport::LogCapture;
using testsupport::PermOf;
using testsupport::ReadAll;
using testsupport::TempVault;

// Every file below root (relative, sorted), symbolic links included.
std::vector<std::string> Files(const std::string& root) {
  // Directories are skipped, so empty folders that a step created do not show up in the expected
  // lists.
  std::vector<std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    if (!it->is_directory()) out.push_back(std::filesystem::relative(it->path(), root).string());
  }
  // Directory iteration has no fixed order, so only the sorted list can be compared with a
  // literal.
  std::sort(out.begin(), out.end());
  return out;
}

// The contents of every file below root, sorted: where each version ended up does not matter here.
std::vector<std::string> Contents(const std::string& root) {
  // Duplicates stay in the list: the same bytes in two files count twice. Comparing with an exact
  // list therefore catches a lost version as well as a surplus copy or a leftover temporary file.
  std::vector<std::string> out;
  for (const auto& f : Files(root)) out.push_back(ReadAll(root + "/" + f));
  std::sort(out.begin(), out.end());
  return out;
}

// Resolves symbolic links in p, and falls back to p itself when realpath fails. The temp directory
// may lie behind a link, while accepted paths are expected below the resolved root. The bytes are
// copied into s before free, which accepts null.
std::string Real(const std::string& p) {
  char* r = realpath(p.c_str(), nullptr);
  std::string s = r != nullptr ? r : p;
  free(r);
  return s;
}

// A guard sibling of notes/a.md with the role in the layout role-<32 hex>-<attempt>.
bool IsGuardSibling(const std::string& rel, const std::string& stem, const std::string& role) {
  // The stem and the role go into the pattern unescaped, so a caller with a dot in the stem must
  // escape it. The parts are the date of eight digits, the role, 32 hex digits, one attempt digit
  // from 0 to 7 and a 16-digit hash; regex_match demands that the whole name fits.
  static const std::string hex16 = "[0-9a-f]{16}";
  std::regex re(stem + "\\.sync-conflict-[0-9]{8}-" + role + "-[0-9a-f]{32}-[0-7]-" + hex16 + "\\.md");
  return std::regex_match(rel, re);
}

// Builds one link that leaves the vault (out), one that stays inside (linked) and one note that is
// itself a link to an outside file (leak.md). Each row then goes through the check for notes or
// the one for siblings, and the exact message tells which rule refused it.
TEST(Confinement, RefusesWhatLeavesTheVault) {
  TempVault v;
  TempVault outside;
  v.Mkdir("notes");
  v.Symlink(outside.root(), "out");
  v.Symlink(v.Path("notes"), "linked");
  outside.Write("secret.md", "s");
  v.Symlink(outside.Path("secret.md"), "leak.md");
  struct Case {
    std::string rel;
    bool sibling;
    std::string want;  // "" = accepted
  };
  // The same name can fail for different reasons: a.sync-conflict-1/x.md is reserved as a note
  // path, and is no sibling either, because the marker sits in the folder and not in the file
  // name. The rows below new/ and out/deep/ name folders that do not exist, so the check has to
  // work before anything is created.
  const Case cases[] = {
      {"../x.md", false, R"(unsafe hub-supplied path "../x.md")"},
      {"/x.md", false, R"(unsafe hub-supplied path "/x.md")"},
      {"a\\b.md", false, R"(unsafe hub-supplied path "a\\b.md")"},
      {"  ", false, R"(unsafe hub-supplied path "  ")"},
      {".git/x.md", false, R"(unsafe hub-supplied path ".git/x.md")"},
      {"notes/x.txt", false, R"(unsafe hub-supplied path "notes/x.txt")"},
      {"a.sync-conflict-1/x.md", false, R"(path "a.sync-conflict-1/x.md" uses the reserved sync-conflict marker)"},
      {"a.sync-conflict-1/x.md", true, R"(path "a.sync-conflict-1/x.md" is not a sync-conflict sibling)"},
      {"notes/x.md", true, R"(path "notes/x.md" is not a sync-conflict sibling)"},
      {"out/x.md", false, R"(hub-supplied path "out/x.md" escapes the vault via a symlink)"},
      {"out/deep/x.md", false, R"(hub-supplied path "out/deep/x.md" escapes the vault via a symlink)"},
      {"leak.md", false, R"(hub-supplied path "leak.md" escapes the vault via a symlink)"},
      {"linked/x.md", false, ""},
      {"new/deeper/x.md", false, ""},
      {"qelt.toml", false, ""},
      {"notes/x.sync-conflict-20250101-hub-0123456789abcdef.md", true, ""},
  };
  for (const auto& c : cases) {
    auto got = c.sibling ? safeSiblingPath(v.root(), c.rel) : safeNotePath(v.root(), c.rel);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.rel << ": " << got.error().Message();
      // The returned path keeps the link's own name.
      EXPECT_EQ(*got, Real(v.root()) + "/" + c.rel);
    } else {
      ASSERT_FALSE(got) << c.rel;
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
  // A missing vault root gets its own message rather than being reported as an escape.
  std::string missing = v.Path("nope");
  auto got = resolveInVault(missing, "a.md");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "vault " + missing + " does not exist");
}

// A name that already ends in .md, in either case, is kept. Another name loses its leading dots
// and gains -root.md, so .gitattributes becomes gitattributes-root.md. A name of dots alone has
// nothing left and takes root-file instead; the folder part is unchanged.
TEST(GuardBasePath, RootFilesBecomeNotes) {
  EXPECT_EQ(guardBasePath("notes/A.MD"), "notes/A.MD");
  EXPECT_EQ(guardBasePath("qelt.toml"), "qelt.toml-root.md");
  EXPECT_EQ(guardBasePath(".gitattributes"), "gitattributes-root.md");
  EXPECT_EQ(guardBasePath("d/..."), "d/root-file-root.md");
}

TEST(Publish, NeverReplacesATakenName) {
  TempVault v;
  v.Write("notes/a.md", "old");
  // The mode differs from the 0644 requested below, so a replaced or re-chmodded file would show
  // up in the permission check.
  chmod(v.Path("notes/a.md").c_str(), 0600);
  Published p = writeNewFileDurable(v.Path("notes/a.md"), "new", 0644);
  // A taken name is an ordinary outcome and not an error: callers must look at created as well as
  // err.
  EXPECT_FALSE(p.created);
  EXPECT_FALSE(p.err) << p.err.Message();
  EXPECT_EQ(ReadAll(v.Path("notes/a.md")), "old");
  EXPECT_EQ(PermOf(v.Path("notes/a.md")), 0600u);

  // A name taken between the temporary file and the link: the newcomer stays.
  ScopedFsHooks hooks({.at = [&](FsPoint pt, const std::string& path) {
    if (pt == FsPoint::BeforeLink) testsupport::WriteAll(path, "racer");
  }});
  p = writeNewFileDurable(v.Path("notes/b.md"), "new", 0644);
  EXPECT_FALSE(p.created);
  EXPECT_FALSE(p.err);
  EXPECT_EQ(ReadAll(v.Path("notes/b.md")), "racer");
  // The exact list also shows that the temporary file is gone after the lost race.
  EXPECT_EQ(Files(v.root()), (std::vector<std::string>{"notes/a.md", "notes/b.md"}));
}

TEST(Publish, CreatesFlushedFileWithMode) {
  TempVault v;
  Published p = writeNewFileDurable(v.Path("x/y/n.md"), "body", 0640);
  EXPECT_TRUE(p.created);
  EXPECT_FALSE(p.err);
  EXPECT_EQ(ReadAll(v.Path("x/y/n.md")), "body");
  EXPECT_EQ(PermOf(v.Path("x/y/n.md")), 0640u);
  // The umask can only be read by setting it, so the lambda sets 0 and puts the old value back at
  // once. New folders follow it: 0755 stays 0755 under 022 and becomes 0700 under 077. The file's
  // own mode is expected to be exactly the one requested.
  EXPECT_EQ(PermOf(v.Path("x/y")), 0755u & ~[] { mode_t m = umask(0); umask(m); return m; }());
  EXPECT_EQ(Files(v.root()), (std::vector<std::string>{"x/y/n.md"}));
}

// Each block owns its hooks, which end with the scope, so the failing link does not reach the
// second block. That block can reuse n.md only because the first one left nothing behind.
TEST(Publish, LinkAndDirectoryFsyncFailures) {
  TempVault v;
  {
    // A file system without hard links fails the publication; no temporary file stays.
    ScopedFsHooks hooks({.link = [](const std::string&, const std::string&) -> std::optional<int> { return EPERM; }});
    Published p = writeNewFileDurable(v.Path("n.md"), "body", 0644);
    EXPECT_FALSE(p.created);
    ASSERT_TRUE(p.err);
    // The message names the call that failed, and the errno stays readable from the error, so
    // callers can tell causes apart.
    EXPECT_NE(p.err.Message().find("link "), std::string::npos) << p.err.Message();
    EXPECT_EQ(fileutil::Errno(p.err), EPERM);
    EXPECT_TRUE(Files(v.root()).empty());
  }
  {
    // A directory that cannot be fsynced is no failure.
    ScopedFsHooks hooks({.fsyncDir = [](const std::string&) -> std::optional<int> { return EINVAL; }});
    Published p = writeNewFileDurable(v.Path("n.md"), "body", 0644);
    EXPECT_TRUE(p.created);
    EXPECT_FALSE(p.err);
    // The atomic write has to tolerate the failed directory fsync too, not just the publication by
    // link.
    EXPECT_TRUE(writeFileAtomic(v.Path(".qelt/state.json"), "{}", 0600));
  }
}

TEST(AtomicWrite, KeepsOrForcesTheMode) {
  TempVault v;
  const std::string f = v.Path(".qelt/sync.json");
  ASSERT_TRUE(writeFileAtomic(f, "1", 0600));
  EXPECT_EQ(PermOf(f), 0600u);
  // Widens the mode so that it differs from the 0600 passed to both following writes. The plain
  // write keeps 0644 and uses its argument only for a new file; the private one applies 0600 to an
  // existing file as well.
  chmod(f.c_str(), 0644);
  ASSERT_TRUE(writeFileAtomic(f, "2", 0600));
  EXPECT_EQ(PermOf(f), 0644u);
  ASSERT_TRUE(writeFileAtomicPrivate(f, "3", 0600));
  EXPECT_EQ(PermOf(f), 0600u);
  EXPECT_EQ(ReadAll(f), "3");
  EXPECT_EQ(Files(v.root()), (std::vector<std::string>{".qelt/sync.json"}));
}

TEST(Replace, ExpectedBytesAreReplacedKeepingTheMode) {
  TempVault v;
  v.Write("notes/a.md", "old");
  chmod(v.Path("notes/a.md").c_str(), 0640);
  // The flag says whether a file is expected at the path, and the hash which bytes it should hold.
  // Only when both match is the note replaced; the 0640 set above must carry over to the new file.
  StepResult r = replaceFileDurable(v.root(), "notes/a.md", true, contentHash("old"), "new");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(r.done);
  EXPECT_EQ(r.sibling, "");
  EXPECT_EQ(ReadAll(v.Path("notes/a.md")), "new");
  EXPECT_EQ(PermOf(v.Path("notes/a.md")), 0640u);
  // Neither a guard sibling nor a temporary file may remain after a clean replacement.
  EXPECT_EQ(Files(v.root()), (std::vector<std::string>{"notes/a.md"}));

  // A new note where none was expected.
  r = replaceFileDurable(v.root(), "notes/b.md", false, "", "fresh");
  EXPECT_TRUE(r.done);
  // With no earlier file to copy the mode from, a new note gets 0644.
  EXPECT_EQ(PermOf(v.Path("notes/b.md")), 0644u);
}

// In every row the step ends without an error but with done false, and the incoming "new" is
// parked under the hub-race role. What differs is what stays at the path and whether the
// moved-away local bytes need a guard sibling of their own.
TEST(Replace, RacesKeepTheLocalStateAndParkTheIncomingVersion) {
  struct Case {
    const char* name;
    std::string local;  // at the path when the step starts ("" = none)
    bool expectedExists;
    std::string newer;  // written at the path just after the capture moved it ("" = none)
    std::vector<std::string> wantContents;
    bool upsertGuardKept;
  };
  // Take "edit, then a newer file": "edited" is moved away, its hash does not match "old", and
  // "newer" already occupies the path, so "edited" stays at its upsert guard. In the last row the
  // moved bytes are the expected "old", which the hub's version supersedes, so they are dropped
  // and no guard remains.
  const Case cases[] = {
      {"racing edit", "edited", true, "", {"edited", "new"}, false},
      {"vanished", "", true, "", {"new"}, false},
      {"appeared", "surprise", false, "", {"new", "surprise"}, false},
      {"edit, then a newer file", "edited", true, "newer", {"edited", "new", "newer"}, true},
      {"expected, then a newer file", "old", true, "newer", {"new", "newer"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempVault v;
    v.Mkdir("notes");
    if (!c.local.empty()) v.Write("notes/a.md", c.local);
    ScopedFsHooks hooks({.at = [&](FsPoint pt, const std::string& path) {
      // Fires once the note has been moved off its path, the window in which another program can
      // create a new file there.
      if (pt == FsPoint::CaptureMoved && !c.newer.empty()) testsupport::WriteAll(path, c.newer);
    }});
    LogCapture logs;
    StepResult r = replaceFileDurable(v.root(), "notes/a.md", c.expectedExists, contentHash("old"), "new");
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_FALSE(r.done);
    EXPECT_TRUE(IsGuardSibling(r.sibling, "notes/a", "hub-race-0")) << r.sibling;
    EXPECT_EQ(ReadAll(v.Path(r.sibling)), "new");
    EXPECT_EQ(PermOf(v.Path(r.sibling)), 0644u);
    // A newer file wins the path; otherwise the local bytes are back where they were. In the
    // "vanished" row both are empty, and the path must stay free rather than receive "new".
    std::string atPath = !c.newer.empty() ? c.newer : c.local;
    EXPECT_EQ(Exists(v.Path("notes/a.md")), !atPath.empty());
    if (!atPath.empty()) {
      EXPECT_EQ(ReadAll(v.Path("notes/a.md")), atPath);
    }
    EXPECT_EQ(Contents(v.root()), c.wantContents);
    // Looks through all files because r.sibling names the parked incoming version, not the guard
    // that holds the local edit.
    bool kept = false;
    for (const auto& f : Files(v.root())) kept = kept || IsGuardSibling(f, "notes/a", "upsert-guard");
    EXPECT_EQ(kept, c.upsertGuardKept);
    EXPECT_EQ(logs.Count("sync: local edit raced an upsert; preserved beside a newer live version"),
              c.upsertGuardKept ? 1u : 0u);
  }
}

// A delete brings no incoming bytes, so there is nothing of the hub's to park. A sibling appears
// only when an unexpected local edit cannot return to its path because a newer file has taken it;
// without that newer file the edit is put back and r.sibling stays empty.
TEST(Remove, ExpectedBytesOnlyAndEveryVersionKept) {
  struct Case {
    const char* name;
    std::string local;
    std::string newer;
    bool wantRemoved;
    bool wantSibling;
    std::vector<std::string> wantContents;
  };
  const Case cases[] = {
      {"expected bytes", "old", "", true, false, {}},
      {"racing edit", "edited", "", false, false, {"edited"}},
      {"already gone", "", "", false, false, {}},
      {"edit, then a newer file", "edited", "newer", false, true, {"edited", "newer"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempVault v;
    v.Mkdir("notes");
    if (!c.local.empty()) v.Write("notes/a.md", c.local);
    ScopedFsHooks hooks({.at = [&](FsPoint pt, const std::string& path) {
      if (pt == FsPoint::CaptureMoved && !c.newer.empty()) testsupport::WriteAll(path, c.newer);
    }});
    LogCapture logs;
    StepResult r = removeFileDurable(v.root(), "notes/a.md", contentHash("old"));
    ASSERT_FALSE(r.err) << r.err.Message();
    // A note that is already gone gives false without an error: done means this step removed it,
    // not merely that the path is empty.
    EXPECT_EQ(r.done, c.wantRemoved);
    EXPECT_EQ(!r.sibling.empty(), c.wantSibling);
    if (c.wantSibling) {
      EXPECT_TRUE(IsGuardSibling(r.sibling, "notes/a", "delete-guard")) << r.sibling;
      EXPECT_EQ(ReadAll(v.Path(r.sibling)), c.local);
      EXPECT_EQ(ReadAll(v.Path("notes/a.md")), c.newer);
      EXPECT_EQ(logs.Count("sync: local edit raced a delete; preserved beside a newer live version"), 1u);
    }
    // The std::string makes this a comparison of text; two bare char pointers would compare
    // addresses.
    if (c.name == std::string("racing edit")) {
      EXPECT_EQ(ReadAll(v.Path("notes/a.md")), "edited");
    }
    EXPECT_EQ(Contents(v.root()), c.wantContents);
  }
}

TEST(Replace, AFailedPublicationLeavesTheCapturedBytesAtTheirSibling) {
  TempVault v;
  v.Write("notes/a.md", "old");
  // Links to the note itself fail; the capture's own steps (renames) are unaffected.
  ScopedFsHooks hooks({.link = [](const std::string&, const std::string& to) -> std::optional<int> {
    // Only the link onto the note itself fails with EIO. Returning nullopt lets other links run
    // for real.
    if (to.ends_with("/notes/a.md")) return EIO;
    return std::nullopt;
  }});
  StepResult r = replaceFileDurable(v.root(), "notes/a.md", true, contentHash("old"), "new");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(fileutil::Errno(r.err), EIO);
  EXPECT_FALSE(r.done);
  // The old bytes had already been moved away when the publication failed, so the result must name
  // their sibling along with the error. Without it the caller could not tell where the only
  // remaining copy is.
  EXPECT_TRUE(IsGuardSibling(r.sibling, "notes/a", "upsert-guard")) << r.sibling;
  EXPECT_EQ(ReadAll(v.Path(r.sibling)), "old");
  EXPECT_EQ(Files(v.root()), std::vector<std::string>{r.sibling});

  StepResult del = removeFileDurable(v.root(), "notes/a.md", contentHash("old"));
  EXPECT_FALSE(del.err);  // nothing at the path any more: nothing to do
  EXPECT_FALSE(del.done);
}

TEST(Capture, AFileRewrittenOnEveryReadFailsAndStays) {
  TempVault v;
  const std::string rel = "notes/\x1b[2Ja.md";  // a hub-named path is printed terminal-safe
  v.Write(rel, "v0");
  int reads = 0;
  ScopedFsHooks hooks({.at = [&](FsPoint pt, const std::string& path) {
    // Each read is preceded by a rewrite with a new length: "vx", then "vxx" and so on. No two
    // reads therefore find the same content, and the capture cannot settle.
    if (pt == FsPoint::CaptureRead) testsupport::WriteAll(path, "v" + std::string(++reads, 'x'));
  }});
  StepResult r = replaceFileDurable(v.root(), rel, true, contentHash("v0"), "new");
  ASSERT_TRUE(r.err);
  // The escape byte is shown as U+FFFD in the message, while the file on disk keeps its real name,
  // as the Files check below confirms.
  EXPECT_EQ(r.err.Message(), "sync: notes/\xEF\xBF\xBD[2Ja.md kept changing while preparing a guarded update");
  // The capture gives up after eight reads instead of looping for as long as the writer goes on.
  // The last rewrite, v with eight x, is left at the path.
  EXPECT_EQ(reads, 8);
  EXPECT_EQ(Files(v.root()), std::vector<std::string>{rel});
  EXPECT_EQ(ReadAll(v.Path(rel)), "v" + std::string(8, 'x'));
}

TEST(Capture, UnwritableNoteFailsTheStep) {
  if (geteuid() == 0) GTEST_SKIP() << "root opens any file";
  TempVault v;
  v.Write("a.md", "old");
  // The owner can still read a 0444 file, so the failure shows that the guard opens the note for
  // writing before it moves anything.
  chmod(v.Path("a.md").c_str(), 0444);
  StepResult r = removeFileDurable(v.root(), "a.md", contentHash("old"));
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.Message().starts_with("open live guard path a.md: open ")) << r.err.Message();
  EXPECT_EQ(ReadAll(v.Path("a.md")), "old");
}

TEST(ConflictSiblings, KeepsTheLocalVersionWhereTheHubSays) {
  TempVault v;
  v.Write("notes/a.md", "mine-a");
  v.Write("notes/b.md", "mine-b");
  v.Write("notes/c.md", "mine-c");
  v.Write("notes/e.md", "mine-e");
  const std::string sa = "notes/a.sync-conflict-20250307-bob-0000000000000001.md";
  const std::string sb = "notes/b.sync-conflict-20250307-bob-0000000000000002.md";
  const std::string sc = "notes/c.sync-conflict-20250307-bob-0000000000000003.md";
  const std::string sd = "notes/d.sync-conflict-20250307-bob-0000000000000004.md";
  const std::string se = "notes/e.sync-conflict-20250307-bob-0000000000000005.md";
  v.Write(sb, "mine-b");      // parked by an earlier round
  v.Write(sc, "someone-else"); // not ours to overwrite
  struct stat before{};
  // The inode is taken before the step: writing the sibling anew through a temporary file would
  // change it even with equal bytes.
  stat(v.Path(sb).c_str(), &before);
  ScopedFsHooks hooks({.at = [&](FsPoint pt, const std::string& path) {
    // Limited to the sibling of e.md, so the publication for a.md runs undisturbed.
    if (pt == FsPoint::BeforeLink && path.ends_with(se)) testsupport::WriteAll(path, "appeared");
  }});
  LogCapture logs;
  // Each pair holds the note's path and the sibling path the hub chose for it. One call mixes good
  // and bad pairs to show that a refused pair does not stop those after it.
  Unparked u = writeConflictSiblings(v.root(), {{"notes/a.md", sa},
                                                {"notes/b.md", sb},
                                                {"notes/c.md", sc},
                                                {"notes/d.md", sd},  // no such note: skipped
                                                {"../x.md", "x.sync-conflict-1.md"},
                                                {"notes/a.md", "notes/plain.md"},
                                                {"notes/e.md", se}});
  ASSERT_FALSE(u.err) << u.err.Message();
  // Lists the notes whose local version was not parked, in the order given. b.md is absent because
  // its sibling already holds the same bytes, and d.md because there is no note to keep.
  EXPECT_EQ(u.paths, (std::vector<std::string>{"notes/c.md", "../x.md", "notes/a.md", "notes/e.md"}));
  EXPECT_EQ(ReadAll(v.Path(sa)), "mine-a");
  EXPECT_EQ(PermOf(v.Path(sa)), 0644u);
  struct stat after{};
  stat(v.Path(sb).c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(ReadAll(v.Path(sc)), "someone-else");
  EXPECT_FALSE(Exists(v.Path(sd)));
  EXPECT_EQ(ReadAll(v.Path(se)), "appeared");
  // Each of the four refusals has its own message, logged once: c.md, ../x.md, notes/plain.md and
  // e.md in this order.
  EXPECT_EQ(logs.Count("sync: refusing to overwrite an existing conflict sibling"), 1u);
  EXPECT_EQ(logs.Count("sync: refusing hub conflict path"), 1u);
  EXPECT_EQ(logs.Count("sync: refusing hub conflict sibling path"), 1u);
  EXPECT_EQ(logs.Count("sync: conflict sibling appeared during publication; preserving it"), 1u);
}

TEST(ConflictSiblings, AFailedPublicationEndsTheStep) {
  TempVault v;
  v.Write("a.md", "mine-a");
  v.Write("b.md", "mine-b");
  ScopedFsHooks hooks({.link = [](const std::string&, const std::string&) -> std::optional<int> { return EXDEV; }});
  // The first pair is refused for its path and only recorded. The second reaches the failing link,
  // which ends the whole step with an error.
  Unparked u = writeConflictSiblings(v.root(), {{"../a.md", "a.sync-conflict-1.md"},
                                                {"a.md", "a.sync-conflict-20250307-bob-0000000000000001.md"},
                                                {"b.md", "b.sync-conflict-20250307-bob-0000000000000002.md"}});
  ASSERT_TRUE(u.err);
  EXPECT_EQ(fileutil::Errno(u.err), EXDEV);
  // Refusals collected before the failure are still returned beside the error; a.md, whose
  // publication failed, is not among them.
  EXPECT_EQ(u.paths, std::vector<std::string>{"../a.md"});
  EXPECT_EQ(Files(v.root()), (std::vector<std::string>{"a.md", "b.md"}));
}

TEST(Park, RootFilesParkAsNotes) {
  TempVault v;
  // The result is the path relative to the vault. qelt.toml first becomes qelt.toml-root.md, so
  // that the parked copy is a note.
  auto rel = parkContent(v.root(), "qelt.toml", "hub-protected", "[embedding]\n", 0644);
  ASSERT_TRUE(rel) << rel.error().Message();
  // The stem is part of a regular expression, hence the escaped dot. The role carries a -0 that
  // the caller did not pass.
  EXPECT_TRUE(IsGuardSibling(*rel, "qelt\\.toml-root", "hub-protected-0")) << *rel;
  EXPECT_EQ(ReadAll(v.Path(*rel)), "[embedding]\n");
}

}  // namespace
}  // namespace qelt::qeltclient
