// The sync state file, the per-vault lock, the outbox, base64 as the hub speaks it, and the rules
// that decide the next baseline and whether a stored state belongs to this vault.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "merge/merge.h"
#include "qeltclient/sync.h"
#include "qeltclient/sync_state.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_vault.h"

namespace qelt::qeltclient {
namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::TempVault;

// Three ways to have no usable baseline, told apart by what is logged and what survives. A missing
// file is silent, a file that does not parse gives one warning and an empty state, and a null hash
// map costs only the map.
TEST(SyncState, ReadsMissingBrokenAndNullStatesAsEmpty) {
  TempVault v;
  {
    LogCapture logs;
    EXPECT_TRUE(readState(v.root()).hashes.empty());
    EXPECT_EQ(logs.Count("sync.json is unreadable"), 0u);
  }
  v.Write(".qelt/sync.json", "{not json");
  {
    LogCapture logs;
    syncState s = readState(v.root());
    EXPECT_TRUE(s.head_sha.empty());
    EXPECT_EQ(logs.Count("WARN sync: sync.json is unreadable; treating the vault as never synced"), 1u);
  }
  // This one parses, so the fields beside the null must come through: only hashes falls back to
  // empty.
  v.Write(".qelt/sync.json", R"({"head_sha":"h","hashes":null,"tomb_seq":3})");
  syncState s = readState(v.root());
  EXPECT_EQ(s.head_sha, "h");
  EXPECT_TRUE(s.hashes.empty());
  EXPECT_EQ(s.tomb_seq, 3);

  // Round trip: keys in order, hashes sorted, zero values left out; a new file is 0600, a
  // rewrite keeps the mode it has.
  s.hashes = {{"b.md", "2"}, {"a.md", "1"}};
  // With a zero here the key vanishes from the exact text compared below.
  s.tomb_seq = 0;
  ::unlink(statePath(v.root()).c_str());
  // The unlink above matters: a rewrite keeps the old mode, so 0600 can only be seen on a file
  // that writeState creates itself.
  ASSERT_TRUE(writeState(v.root(), s));
  EXPECT_EQ(testsupport::PermOf(statePath(v.root())), 0600u);
  ::chmod(statePath(v.root()).c_str(), 0640);
  ASSERT_TRUE(writeState(v.root(), s));
  EXPECT_EQ(testsupport::PermOf(statePath(v.root())), 0640u);
  // b.md was listed first above but a.md is written first. The text ends at the closing brace,
  // without a line break.
  EXPECT_EQ(testsupport::ReadAll(statePath(v.root())),
            "{\n  \"head_sha\": \"h\",\n  \"hashes\": {\n    \"a.md\": \"1\",\n    \"b.md\": \"2\"\n  }\n}");
  EXPECT_EQ(readState(v.root()).hashes, s.hashes);
}

// One thread holds the lock while another asks for it through a different spelling of the path.
// The entry count shows when the process forgets the vault.
TEST(SyncLock, SerialisesTasksOfOneVaultAndForgetsItWhenFree) {
  TempVault v;
  auto first = acquireVaultSyncLock(v.root());
  ASSERT_TRUE(first);
  std::atomic<bool> got{false};
  // The same vault written another way shares the entry.
  std::thread t([&] {
    // Nothing calls this release function. The count of zero after the join relies on the handle
    // giving the lock back when it goes out of scope.
    auto second = acquireVaultSyncLock(v.root() + "/./");
    got = true;
  });
  // Gives the thread time to reach the lock; checked at once, got could be false merely because
  // the thread had not started.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(got);
  // Holder and waiter together make one entry, since "/./" is normalised away. Two entries would
  // let both run at once.
  EXPECT_EQ(localVaultLockEntries(), 1u);
  (*first)();
  (*first)();  // a second call does nothing
  t.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(localVaultLockEntries(), 0u);
  // Only the in-memory entry goes away; the lock file itself stays on disk after the last release.
  EXPECT_TRUE(testsupport::Exists(v.Path(".qelt/sync.lock")));
}

TEST(SyncOutbox, SendsChangedNewAndDeletedNotesOnly) {
  TempVault v;
  v.Write("same.md", "same\n");
  v.Write("edited.md", "new\n");
  v.Write("empty.md", "");
  v.Write("qelt.toml", "x = 1\n");
  // The outbox compares each note's content hash with this map. same.md matches and is left out,
  // edited.md differs, and empty.md has no entry and so counts as new. The placeholder "h" is
  // enough for gone.md, because a base entry without a file means a delete whatever its hash.
  Hashes base{{"same.md", merge::ContentHash("same\n")},
              {"edited.md", merge::ContentHash("old\n")},
              {"gone.md", "h"},
              {"qelt.toml", "h"}};
  auto out = computeOutbox(v.root(), base);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->items.size(), 3u);
  EXPECT_EQ(out->items[0].path, "edited.md");
  EXPECT_EQ(out->items[0].content_b64, "bmV3Cg==");
  EXPECT_EQ(out->items[1].path, "empty.md");
  // An empty note is still sent. Its content is the empty string, so op is what tells it from a
  // delete.
  EXPECT_EQ(out->items[1].content_b64, "");
  EXPECT_EQ(out->items[2].path, "gone.md");
  EXPECT_EQ(out->items[2].op, "delete");
  // qelt.toml is on disk and in the base, yet it is neither walked nor reported as deleted: with
  // three items above, its absence from current did not turn into a delete.
  EXPECT_EQ(out->current.count("qelt.toml"), 0u);
}

TEST(SyncBase64, DecodesLikeTheHubsEncoder) {
  // Line breaks between groups are skipped, but padding is required and must end the data: "eA"
  // lacks its "==", and "eA==eA==" carries on after it.
  struct Case {
    std::string in, out, err;
  } cases[] = {
      {"", "", ""},
      {"eA==", "x", ""},
      {"eHk=", "xy", ""},
      {"eHl6", "xyz", ""},
      {"eHl6\r\neA==", "xyzx", ""},
      {"eA", "", "illegal base64 data at input byte 0"},
      {"eHk", "", "illegal base64 data at input byte 0"},
      {"e===", "", "illegal base64 data at input byte 1"},
      {"eA==eA==", "", "illegal base64 data at input byte 4"},
      {"e!==", "", "illegal base64 data at input byte 1"},
  };
  for (const auto& c : cases) {
    auto r = base64Decode(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out);
      // Encoding must give the input back. The row with a line break is the exception, because the
      // encoder writes one unbroken string.
      EXPECT_EQ(base64Encode(c.out), c.in.find('\r') == std::string::npos ? c.in : "eHl6eA==");
    } else {
      ASSERT_FALSE(r) << c.in;
    }
  }
}

TEST(SyncBaseline, EditsMadeDuringTheRoundStayChanged) {
  // Sent: what the outbox saw. Current: the walk after applying.
  Hashes sent{{"pushed.md", "s1"}, {"editedLater.md", "s2"}, {"deletedLater.md", "s3"}, {"pulled.md", "s4"}};
  // Compared with sent, X marks an edit after the outbox was built, Y a note it never saw, and the
  // missing deletedLater.md a deletion since then.
  Hashes current{{"pushed.md", "s1"}, {"editedLater.md", "X"}, {"createdLater.md", "Y"}, {"pulled.md", "whatever"}};
  std::vector<syncproto::Delta> deltas{{"pulled.md", "upsert", "eA=="}, {"removed.md", "delete", ""}};
  current["removed.md"] = "stale";
  // The baseline must hold what the hub has, not what the disk has. editedLater.md goes back to s2
  // so that X differs next round, deletedLater.md returns so that its delete is sent, and
  // createdLater.md is dropped so that it looks new. Pulled notes take the hash of the delta's
  // content, here "eA==" for "x", and a delete delta removes its entry.
  keepWindowEditsDirty(current, sent, deltas, {});
  EXPECT_EQ(current, (Hashes{{"pushed.md", "s1"},
                             {"editedLater.md", "s2"},
                             {"deletedLater.md", "s3"},
                             {"pulled.md", merge::ContentHash("x")}}));
  Hashes base{{"parked.md", "b"}};
  // A parked path returns to its old base hash. With no base entry, as for pushed.md, it is
  // erased, so the next outbox treats the note as new.
  keepParkedDirty(current, base, {park{"parked.md", "sib"}, park{"pushed.md", "sib2"}});
  EXPECT_EQ(current["parked.md"], "b");
  EXPECT_EQ(current.count("pushed.md"), 0u);
}

TEST(SyncJoin, AStateOfAnotherVaultOrHubIsNotABaseline) {
  syncState empty;
  syncState known;
  known.head_sha = "h";
  known.vault_id = "v1";
  known.hub_url = "http://hub";
  syncState anonymous;
  anonymous.hashes = {{"a.md", "1"}};
  // True means the stored state must not serve as the baseline. An empty state never conflicts,
  // and a known one conflicts when the vault id or the hub differs; a blank vault id decides
  // nothing by itself. A state with hashes but no identity conflicts once a vault is named. A
  // trailing slash must not make the same hub look like another.
  struct Case {
    const syncState* s;
    std::string prevHub, hub, vault;
    bool want;
  } cases[] = {
      {&empty, "", "http://other", "v9", false},
      {&known, "", "http://hub", "v1", false},
      {&known, "", "http://hub", "v2", true},
      {&known, "", "http://other", "", true},
      {&known, "", "http://hub", "", false},
      {&anonymous, "", "http://hub", "v1", true},
      {&anonymous, "http://hub/", "http://hub", "", false},
      {&anonymous, "", "http://hub", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joinTargetsAnotherVault(*c.s, c.prevHub, c.hub, c.vault), c.want) << c.hub << " " << c.vault;
  }
}

TEST(SyncJoin, ReadsEmbeddingSettingsLineByLine) {
  const std::string toml =
      "model = \"top\"\n[embedding]\n# dim = 1\n  model = \"\"nomic\"\"  \ndim=768\ndim = 9\n[[embedding]]\nx = 1\n"
      "[other]\nmodel = \"no\"\n";
  // Doubled quotes are stripped along with the spaces around the value.
  EXPECT_EQ(tomlSectionString(toml, "embedding", "model"), "nomic");
  // The first assignment wins over the later 9, and the commented-out dim is not read.
  EXPECT_EQ(tomlSectionString(toml, "embedding", "dim"), "768");
  // x stands under [[embedding]], an array table, which does not count as the [embedding] section.
  EXPECT_EQ(tomlSectionString(toml, "embedding", "x"), "");
  EXPECT_EQ(tomlSectionString(toml, "other", "model"), "no");
  // An empty section name does not reach the keys above the first header, although model is set
  // there.
  EXPECT_EQ(tomlSectionString(toml, "", "model"), "");
}

TEST(SyncSummary, PrintsHubPathsTerminalSafe) {
  Summary s;
  s.Head = "abc";
  s.Protected = {"a\x1b[31m.sync-conflict-x.md"};
  auto lines = s.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "synced: pushed 0, pulled 0, 0 conflict(s) (HEAD abc)");
  // Only the ESC byte is replaced. The "[31m" after it stays as harmless visible text.
  EXPECT_EQ(lines[1], "  protected your unsaved local edit; incoming hub version saved at a\uFFFD[31m.sync-conflict-x.md");
  EXPECT_TRUE(s.Moved());
  Summary idle;
  idle.Dropped = {"x.md"};
  // Dropped paths alone do not count as movement, while the protected edit above does.
  EXPECT_FALSE(idle.Moved());
  EXPECT_EQ(idle.HeadlineLines()[0], "synced: pushed 0, pulled 0, 0 conflict(s) (HEAD (none))");
}

}  // namespace
}  // namespace qelt::qeltclient
