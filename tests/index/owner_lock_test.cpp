/*
 * Exercises the claim that gives one process at a time ownership of a vault's index. A claim is a
 * JSON record in the lock file, taken under a lock on a separate guard file and kept fresh by a
 * heartbeat that touches the record. Some tests plant a record with a chosen pid, host and age and
 * see whether a new claim gets past it. Others take real claims and check how Held, acquireLease
 * and Release answer once a successor has taken over or the guard has gone. The rest cover the
 * wording shown to users and the mode of the working folder.
 */
#include "index/owner_lock.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

#include "index/errors.h"
#include "index_fixture.h"
#include "support/child_process.h"

namespace qelt::index {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testing::TempVault;

// Builds the text of a lock file for an owner that never ran. The start time is long past, yet
// records made here still block when their file is fresh: age is read from the file's modification
// time, not from started_at.
std::string Record(int64_t pid, const std::string& host, const std::string& role, bool preemptible = false) {
  OwnerInfo info;
  info.PID = pid;
  info.Host = host;
  info.Role = role;
  info.Preemptible = preemptible;
  info.StartedAt = 1700000000;
  info.Nonce = "0123456789abcdef";
  return info.JSON();
}

// The refusal text around a holder's description, which must match in full wherever a claim is
// refused.
std::string HeldMessage(const std::string& describe) {
  return "another qelt process already owns this vault's index: " + describe +
         ". Stop it, or run this surface read-only beside it";
}

TEST(OwnerLock, RecordIsCompactJSONInKeyOrder) {
  TempVault v;
  auto lock = AcquireOneShotOwnerLock(v.qelt(), "qelt index");
  ASSERT_TRUE(lock) << lock.error().Message();
  const std::string data = testing::ReadAll(v.lock());
  // The pattern fixes key order and allows no spaces. The literal needs its own delimiter because
  // the pattern contains a parenthesis followed by a quote, which would end a plain raw string.
  std::regex shape(R"re(\{"pid":(\d+),"host":"([^"]*)","role":"qelt index","preemptible":false,"started_at":\d+,"nonce":"[0-9a-f]{16}"\})re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(data, m, shape)) << data;
  EXPECT_EQ(std::stoll(m[1]), getpid());
  EXPECT_EQ(m[2], testing::Hostname());
  EXPECT_EQ(testing::PermOf(v.lock()), 0600);
  EXPECT_EQ(testing::PermOf(v.qelt() + "/owner.lock.guard"), 0600);
  EXPECT_EQ(testing::PermOf(v.qelt()), 0700);
  // The claim in memory and the record on disk must carry the same nonce, since that is what tells
  // two claims of one process apart.
  EXPECT_EQ((*lock)->info().Nonce, DecodeOwnerInfo(data).Nonce);

  ASSERT_TRUE((*lock)->Release());
  EXPECT_FALSE(testing::Exists(v.lock()));
  EXPECT_TRUE((*lock)->Release()) << "a second release changes nothing";
  EXPECT_FALSE((*lock)->Held());
}

TEST(OwnerLock, LivePidOnThisHostRefusesAndLeavesTheRecord) {
  TempVault v;
  v.MakeQeltDir();
  // A sleeping child supplies a pid that is alive but is not this process.
  auto owner = ChildProcess::Start({.args = {"30"}, .binary = "sleep"});
  ASSERT_TRUE(owner);
  const std::string rec = Record(owner->pid(), testing::Hostname(), "qelt watch");
  testing::WriteAll(v.lock(), rec);
  // Taken to the nanosecond, because a refused claim that touched the file would act as a
  // heartbeat for the holder and prolong its hold.
  const auto before = testing::MtimeOf(v.lock());

  auto claim = AcquireOneShotOwnerLock(v.qelt(), "qelt index");
  ASSERT_FALSE(claim);
  EXPECT_TRUE(errors::Is(claim.error(), ErrOwnerHeld));
  EXPECT_EQ(claim.error().Message(),
            HeldMessage(fmt::format("qelt watch (pid {} on {})", owner->pid(), testing::Hostname())));
  // The error answers to the general sentinel and also carries the holder's record, so a caller
  // can get the pid without parsing the message.
  const auto* held = errors::As<OwnerHeldError>(claim.error());
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->Info.PID, owner->pid());

  EXPECT_EQ(testing::ReadAll(v.lock()), rec);
  const auto after = testing::MtimeOf(v.lock());
  EXPECT_EQ(before.tv_sec, after.tv_sec);
  EXPECT_EQ(before.tv_nsec, after.tv_nsec);

  auto [info, alive] = OwnerStatus(v.qelt());
  EXPECT_TRUE(alive);
  EXPECT_EQ(info.Role, "qelt watch");
}

// Which records block a claim, by host, pid and age of the file.
TEST(OwnerLock, LivenessOfRecords) {
  auto live = ChildProcess::Start({.args = {"30"}, .binary = "sleep"});
  ASSERT_TRUE(live);
  const pid_t dead = testing::DeadPid();
  const std::string here = testing::Hostname();
  struct Case {
    const char* name;
    std::string content;
    std::chrono::seconds age;
    bool blocks;
    std::string describe;  // of the holder, when it blocks
  };
  // The 29 s and 31 s rows sit on either side of a 30-second limit. A dead pid on this host frees
  // the claim at once, at any age. A live pid here, another host, a missing host or an unreadable
  // record blocks only while the file is younger than the limit. Pid 0 is treated like an
  // unreadable record, so its role is not shown either.
  const std::vector<Case> cases = {
      {"dead pid here, fresh", Record(dead, here, "qelt watch"), 0s, false, ""},
      {"dead pid here, old", Record(dead, here, "qelt watch"), 600s, false, ""},
      {"live pid here, fresh", Record(live->pid(), here, "qelt watch"), 0s, true,
       fmt::format("qelt watch (pid {} on {})", live->pid(), here)},
      // A reused pid must not keep a long-dead owner's claim: the heartbeat has stopped.
      {"live pid here, no heartbeat for 31 s", Record(live->pid(), here, "qelt watch"), 31s, false, ""},
      {"other host, 29 s", Record(4242, "elsewhere.invalid", "qelt sync --watch"), 29s, true,
       "qelt sync --watch (pid 4242 on elsewhere.invalid)"},
      {"other host, 31 s", Record(4242, "elsewhere.invalid", "qelt sync --watch"), 31s, false, ""},
      // No host: the pid cannot be placed on a machine, so only the age counts.
      {"no host, dead pid, fresh", Record(dead, "", "qelt watch"), 0s, true,
       fmt::format("qelt watch (pid {})", dead)},
      {"no host, live pid, 31 s", Record(live->pid(), "", "qelt watch"), 31s, false, ""},
      {"empty file, fresh", "", 0s, true, "an unknown qelt process"},
      {"malformed, 29 s", "{\"pid\":", 29s, true, "an unknown qelt process"},
      {"malformed, 31 s", "{\"pid\":", 31s, false, ""},
      {"pid zero, fresh", Record(0, here, "qelt watch"), 0s, true, "an unknown qelt process"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempVault v;
    v.MakeQeltDir();
    testing::WriteAll(v.lock(), c.content);
    // The age is set after the write, which would otherwise reset the modification time to now.
    testing::SetAge(v.lock(), c.age);

    // The status is read before the claim, because a successful claim replaces the planted record.
    auto [info, alive] = OwnerStatus(v.qelt());
    EXPECT_EQ(alive, c.blocks);

    auto claim = AcquireOneShotOwnerLock(v.qelt(), "qelt index");
    if (c.blocks) {
      ASSERT_FALSE(claim);
      EXPECT_TRUE(errors::Is(claim.error(), ErrOwnerHeld));
      EXPECT_EQ(claim.error().Message(), HeldMessage(c.describe));
      EXPECT_EQ(testing::ReadAll(v.lock()), c.content);
    } else {
      ASSERT_TRUE(claim) << claim.error().Message();
      EXPECT_EQ(DecodeOwnerInfo(testing::ReadAll(v.lock())).PID, getpid());
      EXPECT_TRUE((*claim)->Held());
      ASSERT_TRUE((*claim)->Release());
    }
  }
}

TEST(OwnerLock, PreemptionByRole) {
  TempVault v;
  // Every claim in this test comes from this one process, so the recorded pid is always alive and
  // only the preemptible flags decide who wins.
  auto mcp = AcquireOwnerLock(v.qelt(), "qelt mcp", /*preemptible=*/true);
  ASSERT_TRUE(mcp);

  // One-shot commands and other preemptible claimants may not preempt.
  auto index = AcquireOneShotOwnerLock(v.qelt(), "qelt index");
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().Message(),
            HeldMessage(fmt::format("qelt mcp (pid {} on {})", getpid(), testing::Hostname())));
  auto init = AcquireOwnerLock(v.qelt(), "qelt init", /*preemptible=*/true);
  ASSERT_FALSE(init);
  EXPECT_TRUE(errors::Is(init.error(), ErrOwnerHeld));

  auto watch = AcquireOwnerLock(v.qelt(), "qelt watch", /*preemptible=*/false);
  ASSERT_TRUE(watch) << watch.error().Message();
  EXPECT_FALSE((*mcp)->Held());
  // A preempted claim is not told of its loss; it finds out when it next asks, and from then on it
  // gets no lease.
  EXPECT_FALSE((*mcp)->acquireLease());
  EXPECT_TRUE((*watch)->Held());
  ASSERT_TRUE((*mcp)->Release());
  // Both claims share a pid and host, so the nonce is used to show whose record the file holds.
  EXPECT_EQ(DecodeOwnerInfo(testing::ReadAll(v.lock())).Nonce, (*watch)->info().Nonce)
      << "the preempted claim must not remove its successor's record";

  // A non-preemptible owner cannot be preempted.
  auto ui = AcquireOwnerLock(v.qelt(), "qelt ui --own-index", /*preemptible=*/false);
  ASSERT_FALSE(ui);
  EXPECT_TRUE(errors::Is(ui.error(), ErrOwnerHeld));
}

TEST(OwnerLock, HeartbeatTouchesTheRecordUntilTakenOver) {
  // The short period covers only the first claim. The setting is raised again before the second
  // claim, whose own heartbeat would otherwise refresh the file during the sleep below and hide
  // what is being tested.
  SetOwnerHeartbeatInterval(50ms);
  TempVault v;
  auto mcp = AcquireOwnerLock(v.qelt(), "qelt mcp", true);
  SetOwnerHeartbeatInterval(5000ms);
  ASSERT_TRUE(mcp);
  // Twenty seconds is old enough for a touch to show clearly, yet still under the 30-second limit,
  // so the claim stays live.
  testing::SetAge(v.lock(), 20s);
  EXPECT_TRUE(testing::Eventually([&] { return testing::MtimeOf(v.lock()).tv_sec > time(nullptr) - 5; }))
      << "the heartbeat did not touch owner.lock";

  auto watch = AcquireOwnerLock(v.qelt(), "qelt watch", false);
  ASSERT_TRUE(watch);
  testing::SetAge(v.lock(), 20s);
  std::this_thread::sleep_for(200ms);  // several heartbeat periods of the preempted claim
  // The sleep spans about four periods of 50 ms. Untouched, the file is now a little over 20 s
  // old, well past the 15 s checked here; one stray touch would bring it back to about zero.
  EXPECT_LT(testing::MtimeOf(v.lock()).tv_sec, time(nullptr) - 15) << "a preempted claim touched its successor";
}

TEST(OwnerLock, GuardFileDeletedWhileHeld) {
  TempVault v;
  auto lock = AcquireOneShotOwnerLock(v.qelt(), "qelt index");
  ASSERT_TRUE(lock);
  ASSERT_EQ(unlink((v.qelt() + "/owner.lock.guard").c_str()), 0);
  // An flock belongs to the file, not to its name. Once the name is gone, a newcomer would create
  // and lock a different file, so the old claim can no longer count on excluding it.
  EXPECT_FALSE((*lock)->Held());
  EXPECT_FALSE((*lock)->acquireLease());
  // Without the guard, Release reports an error and leaves the record in place instead of removing
  // it unprotected.
  auto rel = (*lock)->Release();
  ASSERT_FALSE(rel);
  EXPECT_NE(rel.error().Message().find("owner.lock.guard"), std::string::npos);
  EXPECT_TRUE(testing::Exists(v.lock()));
  // The record names this live process, so the next claim is refused, but it recreates the guard.
  auto again = AcquireOneShotOwnerLock(v.qelt(), "qelt index");
  EXPECT_FALSE(again);
  EXPECT_TRUE(testing::Exists(v.qelt() + "/owner.lock.guard"));
}

// The guard is an flock(2) lock: another process holding it stalls a claim until it lets go.
TEST(OwnerLock, GuardLockExcludesOtherProcesses) {
  TempVault v;
  v.MakeQeltDir();
  const std::string guard = v.qelt() + "/owner.lock.guard";
  const std::string marker = v.qelt() + "/locked";
  // flock(1) holds the lock while cat waits for its standard input to close.
  auto holder =
      ChildProcess::Start({.args = {"-x", guard, "sh", "-c", "touch " + marker + "; cat >/dev/null"}, .binary = "flock"});
  ASSERT_TRUE(holder);
  // The marker is touched by the command that flock runs, so it appears only once the lock is
  // held. Starting the claim earlier could let it win the race.
  ASSERT_TRUE(testing::Eventually([&] { return testing::Exists(marker); }));

  // The flag is atomic because this thread reads it while the other runs. The claim itself is read
  // only after the join, so it needs no lock.
  std::atomic<bool> done{false};
  Result<std::shared_ptr<OwnerLock>> claim = Fail("not run");
  std::thread t([&] {
    claim = AcquireOneShotOwnerLock(v.qelt(), "qelt index");
    done = true;
  });
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(done.load()) << "the claim did not wait for the other process's guard lock";
  // Closing the input ends cat, then the shell, then flock, which lets the guard go and the
  // waiting claim proceed.
  holder->CloseStdin();
  t.join();
  holder->Wait();
  ASSERT_TRUE(claim) << claim.error().Message();
}

TEST(OwnerLock, DescribeAndDecode) {
  struct Case {
    OwnerInfo info;
    std::string want;
  };
  // The host appears only beside a pid: the first row has host "h" but pid 0, so just the role is
  // printed. A missing role becomes the unknown-process wording, with the pid and host still added
  // when there are any.
  const std::vector<Case> cases = {
      {{0, "h", "qelt index", false, 0, ""}, "qelt index"},
      {{0, "", "", false, 0, ""}, "an unknown qelt process"},
      {{12, "", "qelt watch", false, 0, ""}, "qelt watch (pid 12)"},
      {{12, "box", "", false, 0, ""}, "an unknown qelt process (pid 12 on box)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.info.Describe(), c.want);

  // As with op files, keys match without regard to case and unknown ones are ignored.
  EXPECT_EQ(DecodeOwnerInfo(R"({"PID":7,"Role":"qelt mcp","preemptible":true,"extra":1})").Role, "qelt mcp");
  EXPECT_TRUE(DecodeOwnerInfo(R"({"pid":7,"host":"h","role":"r","preemptible":false,"started_at":1,"nonce":"n"})")
                  .Nonce == "n");
  // There is no error to check: a bad record comes back empty as a whole. One wrong field is
  // enough, so the last entry loses its valid pid 7 along with the role. Unlike for an op, null is
  // not accepted as a default value here.
  for (const char* bad : {"", "null", "[]", R"({"pid":"7"})", R"({"pid":1.5})", R"({"pid":-3})", R"({"pid":7} x)",
                          R"({"pid":7,"role":5})"}) {
    EXPECT_TRUE(DecodeOwnerInfo(bad).empty()) << bad;
  }
}

TEST(OwnerLock, NoOwnerRemedy) {
  EXPECT_EQ(NoOwnerRemedy(""),
            "no owning writer detected: nothing is indexing this vault, so notes you write or edit stay invisible to "
            "search. Fix: point your agent at `qelt mcp --vault <vault> --watch`, which elects itself the owner when "
            "nothing else holds the vault, or run `qelt watch <vault>` (or `qelt sync --watch <vault>` on a team "
            "vault) and leave it running.");
  // A name with a space must come out quoted in all three commands, so that each can be pasted
  // into a shell. With no name, as above, the placeholder stays unquoted.
  const std::string r = NoOwnerRemedy("my vault");
  EXPECT_NE(r.find("`qelt mcp --vault 'my vault' --watch`"), std::string::npos);
  EXPECT_NE(r.find("`qelt watch 'my vault'`"), std::string::npos);
  EXPECT_NE(r.find("`qelt sync --watch 'my vault'`"), std::string::npos);
}

TEST(OwnerLock, WorkingFolderIsNarrowed) {
  TempVault v;
  // Starts from a folder that others can read: an existing folder must be narrowed too, not just a
  // new one created with the right mode.
  v.MakeQeltDir(0755);
  ASSERT_TRUE(ensureVaultQeltDir(v.qelt()));
  EXPECT_EQ(testing::PermOf(v.qelt()), 0700);
  // Neither parent exists yet, so the call has to create the whole path.
  ASSERT_TRUE(ensureVaultQeltDir(v.root() + "/a/b/.qelt"));
  EXPECT_EQ(testing::PermOf(v.root() + "/a/b/.qelt"), 0700);
}

}  // namespace
}  // namespace qelt::index
