// qelt health as a real child process on a small vault whose notes name files of a real git
// repository indexed as code: the exact report, the stored rows, a stale or broken vault, and the
// read-only run beside a live `qelt watch` whose refresh stores the findings.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/health_vault.h"
#include "support/index_dump.h"
#include "support/temp_vault.h"

namespace qelt::cmd {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::IndexRows;
using testsupport::RunQelt;
using testsupport::TempVault;

// Runs the built binary on a prepared vault and compares its exit code, its two output streams and
// the rows of note_health. SetUp indexes first the notes and then the code repository, so each
// test starts with one finding of each kind to report. The first test takes a single vault through
// a good, a stale, a broken and a clean state, and each state builds on the files the one before
// it left. The second compares the stored rows before and after a health run beside a live
// watcher.
const char* const kReport =
    "health: 1 dead refs, 1 overdue, 1 contradictions\n"
    "\n"
    "  [contradiction] gotchas/retry-a.md - guidance may conflict with [[retry-b]]\n"
    "  [dead_ref] gotchas/cache-invalidation.md - pkg/store/old_cache.go\n"
    "  [overdue] gotchas/cache-invalidation.md - review_by 2000-01-01\n";

class HealthCmd : public ::testing::Test {
 protected:
  // A failed ASSERT here also skips the test body, so no test runs on a half-prepared vault.
  void SetUp() override {
    testsupport::HealthVault hv;
    ASSERT_TRUE(testsupport::WriteHealthVault(dir_, hv));
    v_ = hv.vault;
    const std::string repo = hv.repo;
    ASSERT_EQ(RunQelt({"index", v_}).exit_code, 0);
    auto code = RunQelt({"code", "reindex", v_, "--root", repo});
    ASSERT_EQ(code.exit_code, 0) << code.err;
  }

  // Joins the columns with spaces in SQL, so each finding is one string. Sorting by issue fixes
  // the order only while there is at most one finding of each kind, as in this vault.
  std::vector<std::string> Stored() {
    return IndexRows(v_, "SELECT issue || ' ' || note_id || ' ' || detail FROM note_health ORDER BY issue");
  }

  TempVault dir_;
  std::string v_;
};

TEST_F(HealthCmd, ReportsStoresAndRefusesAStaleOrBrokenVault) {
  auto r = RunQelt({"health", v_});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, kReport);
  EXPECT_EQ(Stored(), (std::vector<std::string>{"contradiction retry-a guidance may conflict with [[retry-b]]",
                                                "dead_ref cache-invalidation pkg/store/old_cache.go",
                                                "overdue cache-invalidation review_by 2000-01-01"}));

  // An edited note: no pass at all on a stale index.
  testsupport::WriteAll(v_ + "/gotchas/retry-b.md",
                        "---\nid: retry-b\ntype: gotcha\ntitle: Retry B\ntags: [uploads]\n---\nBody.\n");
  // Ten seconds ahead, so the edited note cannot share a modification time with the version that
  // was indexed.
  testsupport::SetMtime(v_ + "/gotchas/retry-b.md", ::time(nullptr) + 10);
  r = RunQelt({"health", v_});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out,
            fmt::format("health: STALE - index does not match the Markdown vault (+0 new, ~1 changed, -0 removed)\n"
                        "  fix: qelt index {}\n",
                        v_));
  EXPECT_NE(r.err.find("Error: index is stale"), std::string::npos) << r.err;

  // A note that does not parse: the BROKEN block and a failure, never "vault healthy".
  ASSERT_EQ(RunQelt({"index", v_}).exit_code, 0);
  // These two notes carried all three findings. Their new text has no review date, no file
  // reference and nothing to contradict.
  dir_.Write("v/gotchas/cache-invalidation.md", "---\nid: cache-invalidation\ntype: gotcha\n---\nfine now\n");
  dir_.Write("v/gotchas/retry-a.md", "---\nid: retry-a\ntype: gotcha\n---\nfine now\n");
  ASSERT_EQ(RunQelt({"index", v_}).exit_code, 0);
  // Written after the index run, so bad.md is also a file the index has not seen. The BROKEN block
  // is still expected, not the STALE one.
  dir_.Write("v/bad.md", "---\nid: [broken\n---\nx\n");
  r = RunQelt({"health", v_});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.out.starts_with(fmt::format(
      "health: BROKEN - 1 note(s) do not parse, so they are invisible to search, to the graph, and to every lifecycle "
      "check below\n  fix: qelt lint {}\n\n  [unparseable] bad.md - ",
      v_)))
      << r.out;
  EXPECT_EQ(r.out.find("vault healthy"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("Error: 1 note(s) invisible to search"), std::string::npos) << r.err;

  // Without bad.md the vault is again what the last run indexed, so health needs no new index
  // first.
  std::filesystem::remove(v_ + "/bad.md");
  r = RunQelt({"health", v_});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "vault healthy: no dead refs, overdue reviews, or contradictions\n");
  EXPECT_EQ(Stored(), std::vector<std::string>{});
}

TEST_F(HealthCmd, WatchStoresTheFindingsAndHealthBesideItWritesNothing) {
  auto w = ChildProcess::Start({.args = {"watch", v_, "--debounce", "100ms", "--reconcile", "0"}});
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->WaitForStdout("(startup)\n")) << w->Stdout() << w->Stderr();
  // The startup line may come before the findings are stored, so the rows are polled for up to 10
  // s. Three rows are one of each kind.
  ASSERT_TRUE(testsupport::Eventually([&] { return Stored().size() == 3; }, 10s)) << w->Stderr();
  // The ids and detection times can reveal rows that were deleted and written again with the same
  // text.
  const auto before = IndexRows(v_, "SELECT id, detected_at FROM note_health ORDER BY id");

  auto r = RunQelt({"health", v_});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, kReport);
  EXPECT_EQ(IndexRows(v_, "SELECT id, detected_at FROM note_health ORDER BY id"), before);
  w->Signal(SIGINT);
  w->Wait();
}

}  // namespace
}  // namespace qelt::cmd
