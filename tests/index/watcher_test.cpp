// The vault watcher on real folders with real inotify: which changes start a pass, the debounce,
// new and removed folders, ticks, nudges, overflow and stopping.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "support/eventually.h"
#include "support/temp_vault.h"
#include "watch/inotify.h"
#include "watch/watcher.h"

namespace qelt::watch {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::TempVault;

struct SeenPass {
  Pass pass;
  Clock::time_point at;
};

// Runs the watcher on a thread of its own and records its passes and lines.
class Harness {
 public:
  explicit Harness(Options o) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    auto user = o.OnReindex;
    o.OnReindex = [this, user](const Pass& p) -> qelt::Result<PassResult> {
      qelt::Result<PassResult> r = user ? user(p) : qelt::Result<PassResult>(PassResult{});
      std::lock_guard<std::mutex> lk(mu_);
      passes_.push_back({p, Clock::now()});
      cv_.notify_all();
      return r;
    };
    o.Logf = [this](std::string_view line) {
      std::lock_guard<std::mutex> lk(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    };
    thread_ = std::thread([this, o = std::move(o)]() mutable {
      auto st = Run(ctx_, std::move(o));
      std::lock_guard<std::mutex> lk(mu_);
      result_ = st;
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~Harness() { Stop(); }

  Status Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  // Waits until n passes were seen in all (bounded).
  bool WaitPasses(size_t n, std::chrono::milliseconds bound = testsupport::DefaultWait()) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, bound, [&] { return passes_.size() >= n; });
  }
  bool WaitLine(std::string_view needle, std::chrono::milliseconds bound = testsupport::DefaultWait()) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, bound, [&] {
      for (const auto& l : lines_) {
        if (l.find(needle) != std::string::npos) return true;
      }
      return false;
    });
  }
  std::vector<SeenPass> Passes() {
    std::lock_guard<std::mutex> lk(mu_);
    return passes_;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lk(mu_);
    return passes_.size();
  }

 private:
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SeenPass> passes_;
  std::vector<std::string> lines_;
  Status result_;
  bool ended_ = false;
};

void Append(const std::string& p, const std::string& text) {
  std::ofstream f(p, std::ios::app);
  f << text;
}

TEST(WatchRun, RequiresTheCallback) {
  auto st = watch::Run(Context::Background(), Options{.Root = "/tmp"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "watch: OnReindex is required");
}

TEST(WatchRun, FailsWhenTheVaultCannotBeListed) {
  TempVault v;
  auto st = watch::Run(Context::Background(), Options{.Root = v.Path("missing"), .OnReindex = [](const Pass&) {
                                                 return qelt::Result<PassResult>(PassResult{});
                                               }});
  EXPECT_FALSE(st);
}

TEST(IsNotePath, Table) {
  struct Case {
    const char* path;
    bool want;
  } cases[] = {
      {"/v/a.md", true},           {"/v/A.MD", true},          {"/v/sub/b.Md", true},
      {"/v/a.md.swp", false},      {"/v/.a.md.swp", false},    {"/v/a.md~", false},
      {"/v/4913", false},          {"/v/a.txt", false},        {"/v/.a.md.tmp", false},
      {"/v/a.sync-conflict-20240101-abc.md", false},           {"/v/md", false},
      {"/v/x.md/y", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isNotePath(c.path), c.want) << c.path;
}

TEST(WatchRun, StartupPassThenOneChangePassPerBurst) {
  TempVault v;
  v.Write("a.md", "# A\n");
  Harness h(Options{.Root = v.root(), .Debounce = 400ms});
  ASSERT_TRUE(h.WaitPasses(1));
  EXPECT_EQ(h.Passes()[0].pass.Reason, "startup");
  EXPECT_TRUE(h.Passes()[0].pass.Authoritative);
  EXPECT_FALSE(h.Passes()[0].pass.Changed);

  // Three saves within the debounce: one change pass, a debounce after the last save. The debounce is
  // wide so that a loaded machine cannot stretch the 40 ms gaps past it.
  Clock::time_point lastSave;
  for (int i = 0; i < 3; i++) {
    if (i) std::this_thread::sleep_for(40ms);
    Append(v.Path("a.md"), "more\n");
    lastSave = Clock::now();
  }
  ASSERT_TRUE(h.WaitPasses(2));
  auto p = h.Passes()[1];
  EXPECT_EQ(p.pass.Reason, "change");
  EXPECT_FALSE(p.pass.Authoritative);
  EXPECT_GE(p.at - lastSave, 390ms);
  // The pass is told which note changed, relative to the vault.
  ASSERT_TRUE(p.pass.Changed);
  EXPECT_EQ(*p.pass.Changed, std::vector<std::string>{"a.md"});
  std::this_thread::sleep_for(900ms);
  EXPECT_EQ(h.Count(), 2u);
  // A rename names both files.
  std::filesystem::rename(v.Path("a.md"), v.Path("c.md"));
  ASSERT_TRUE(h.WaitPasses(3));
  ASSERT_TRUE(h.Passes()[2].pass.Changed);
  EXPECT_EQ(*h.Passes()[2].pass.Changed, (std::vector<std::string>{"a.md", "c.md"}));
  EXPECT_TRUE(h.Stop());
}

// A note that changes more often than the debounce must not hold change passes back: each burst
// gets its pass at most maxDebounceFactor debounces after its first event.
TEST(WatchRun, ABusyNoteStillGetsChangePasses) {
  TempVault v;
  v.Write("log.md", "# Log\n");
  constexpr auto debounce = 50ms;
  Harness h(Options{.Root = v.root(), .Debounce = debounce});
  ASSERT_TRUE(h.WaitPasses(1));

  const auto start = Clock::now();
  const auto busyFor = 60 * debounce;
  while (Clock::now() - start < busyFor) {
    Append(v.Path("log.md"), "line\n");
    std::this_thread::sleep_for(debounce / 5);
  }
  std::vector<Clock::time_point> changes;
  for (const auto& p : h.Passes()) {
    if (p.pass.Reason == "change") changes.push_back(p.at);
  }
  // Without the bound no change pass runs until the appends stop.
  ASSERT_GE(changes.size(), 3u);
  // Five times the bound leaves room for a loaded machine's scheduling and is still well inside
  // the appends, which is where an unbounded debounce would put the first pass.
  const auto limit = 5 * maxDebounceFactor * debounce;
  EXPECT_LE(changes.front() - start, limit);
  for (size_t i = 1; i < changes.size() && changes[i] - start < busyFor; i++) {
    EXPECT_LE(changes[i] - changes[i - 1], limit) << "pass " << i;
  }
  EXPECT_TRUE(h.Stop());
}

TEST(WatchRun, OnlyNoteFileChangesStartThePass) {
  TempVault v;
  v.Write("a.md", "# A\n");
  Harness h(Options{.Root = v.root(), .Debounce = 60ms});
  ASSERT_TRUE(h.WaitPasses(1));

  // Editor swap and backup files, temporary files, a conflict copy, and a change of permissions
  // alone: none of them is a note change.
  v.Write(".a.md.swp", "swap");
  v.Write("a.md~", "backup");
  v.Write("4913", "");
  v.Write(".a.md.tmp", "tmp");
  v.Write("a.sync-conflict-20240101-abcdef.md", "# conflict\n");
  ASSERT_EQ(::chmod(v.Path("a.md").c_str(), 0600), 0);
  std::filesystem::remove(v.Path("4913"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(h.Count(), 1u);

  v.Write("B.MD", "# B\n");
  ASSERT_TRUE(h.WaitPasses(2));
  EXPECT_EQ(h.Passes()[1].pass.Reason, "change");
  ASSERT_TRUE(h.Passes()[1].pass.Changed);
  EXPECT_EQ(*h.Passes()[1].pass.Changed, std::vector<std::string>{"B.MD"});
}

TEST(WatchRun, NewFolderIsWatchedAndRemovedFolderStartsThePass) {
  TempVault v;
  v.Write("a.md", "# A\n");
  Harness h(Options{.Root = v.root(), .Debounce = 60ms});
  ASSERT_TRUE(h.WaitPasses(1));

  // The note is written before the folder's watch can exist: the creation of the folder itself
  // starts the pass.
  v.Write("sub/deeper/n.md", "# N\n");
  ASSERT_TRUE(h.WaitPasses(2));
  // That pass cannot know what the new folder holds: it looks at everything.
  EXPECT_FALSE(h.Passes()[1].pass.Changed);
  // Now both new folders are watched: an edit inside starts another pass.
  Append(v.Path("sub/deeper/n.md"), "edit\n");
  ASSERT_TRUE(h.WaitPasses(3));
  ASSERT_TRUE(h.Passes()[2].pass.Changed);
  EXPECT_EQ(*h.Passes()[2].pass.Changed, std::vector<std::string>{"sub/deeper/n.md"});

  std::filesystem::remove_all(v.Path("sub"));
  ASSERT_TRUE(h.WaitPasses(4));
  EXPECT_EQ(h.Passes()[3].pass.Reason, "change");
  // Each file of a removed folder goes with an event of its own; a pass told of files names them.
  const auto passes = h.Passes();
  if (const auto& changed = passes[3].pass.Changed) {
    EXPECT_EQ(*changed, std::vector<std::string>{"sub/deeper/n.md"});
  }
}

TEST(WatchRun, MovedFolderKeepsReportingUnderItsNewPath) {
  TempVault v;
  v.Write("old/n.md", "# N\n");
  Harness h(Options{.Root = v.root(), .Debounce = 60ms});
  ASSERT_TRUE(h.WaitPasses(1));
  std::filesystem::rename(v.Path("old"), v.Path("new"));
  ASSERT_TRUE(h.WaitPasses(2));
  Append(v.Path("new/n.md"), "edit\n");
  ASSERT_TRUE(h.WaitPasses(3));
}

TEST(WatchRun, TicksAndTheirAuthority) {
  TempVault v;
  // A startup pass that fails leaves no authoritative pass behind: the first tick is one.
  int calls = 0;
  Harness h(Options{.Root = v.root(),
                    .Reconcile = 80ms,
                    .FullReconcile = 1h,
                    .OnReindex = [&](const Pass&) -> qelt::Result<PassResult> {
                      if (calls++ == 0) return Fail("boom");
                      return PassResult{.Added = 1, .Changed = 2, .Removed = 3, .Reindexed = true, .Dur = 1250us};
                    }});
  ASSERT_TRUE(h.WaitPasses(3));
  auto p = h.Passes();
  EXPECT_EQ(p[0].pass.Reason, "startup");
  EXPECT_EQ(p[1].pass.Reason, "tick");
  EXPECT_TRUE(p[1].pass.Authoritative);
  EXPECT_GE(p[1].at - p[0].at, 70ms);
  EXPECT_EQ(p[2].pass.Reason, "tick");
  EXPECT_FALSE(p[2].pass.Authoritative);
  h.Stop();
  auto lines = h.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "reindex failed (startup): boom");
  EXPECT_EQ(lines[1], "reindexed +1 ~2 -3 in 1ms (tick)");
}

TEST(WatchRun, PassesThatWriteNothingLogNothing) {
  TempVault v;
  Harness h(Options{.Root = v.root(), .Reconcile = 30ms});
  ASSERT_TRUE(h.WaitPasses(3));
  h.Stop();
  EXPECT_TRUE(h.Lines().empty());
}

TEST(WatchRun, NudgesRestartTheDebounce) {
  TempVault v;
  auto trig = std::make_shared<Trigger>();
  Harness h(Options{.Root = v.root(), .Debounce = 60ms, .Trigger = trig});
  ASSERT_TRUE(h.WaitPasses(1));
  trig->Send();
  trig->Send();  // merged with the one waiting
  ASSERT_TRUE(h.WaitPasses(2));
  EXPECT_EQ(h.Passes()[1].pass.Reason, "change");
  EXPECT_FALSE(h.Passes()[1].pass.Changed);  // a nudge names no file
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(h.Count(), 2u);
}

TEST(WatchRun, OverflowRescansTheWholeTree) {
  TempVault v;
  v.Write("a.md", "# A\n");
  v.Mkdir("bulk");
  // Hold the startup pass while the kernel's queue overflows, and create a folder meanwhile whose
  // creation event is lost with the rest.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  bool inStartup = false;
  Harness h(Options{.Root = v.root(), .Debounce = 60ms, .OnReindex = [&](const Pass& p) -> qelt::Result<PassResult> {
                      if (p.Reason == "startup") {
                        std::unique_lock<std::mutex> lk(mu);
                        inStartup = true;
                        cv.notify_all();
                        cv.wait(lk, [&] { return release; });
                      }
                      return PassResult{};
                    }});
  {
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return inStartup; }));
  }
  std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
  int limit = 16384;
  limitFile >> limit;
  for (int i = 0; i <= limit + 10; i++) {
    std::ofstream(v.Path("bulk/f" + std::to_string(i) + ".txt")) << "x";
  }
  v.Mkdir("later");
  {
    std::lock_guard<std::mutex> lk(mu);
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(h.WaitLine("watch error: inotify event queue overflow"));
  ASSERT_TRUE(h.WaitPasses(2));
  EXPECT_EQ(h.Passes()[1].pass.Reason, "change");
  EXPECT_FALSE(h.Passes()[1].pass.Changed);  // events were lost: the pass looks at everything
  // The rescan put a watch on the folder whose creation was lost.
  std::this_thread::sleep_for(100ms);
  const size_t before = h.Count();
  v.Write("later/n.md", "# N\n");
  ASSERT_TRUE(h.WaitPasses(before + 1));
}

TEST(WatchRun, StopsPromptlyWhenTheContextEnds) {
  TempVault v;
  Harness h(Options{.Root = v.root(), .Reconcile = 1h});
  ASSERT_TRUE(h.WaitPasses(1));
  const auto t0 = Clock::now();
  EXPECT_TRUE(h.Stop());
  EXPECT_LT(Clock::now() - t0, 5s);  // the reconcile tick is an hour away: only the stop ends it
}

}  // namespace
}  // namespace qelt::watch
