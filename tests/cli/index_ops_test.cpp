// `qelt index` applies the writes that read-only processes queued for the owner, after it has
// written the index, through the built binary on a throw-away vault.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "index/sqlite.h"
#include "support/child_process.h"
#include "support/temp_vault.h"

namespace qelt::cmd {
namespace {

using testsupport::RunQelt;
using testsupport::TempVault;

// Puts three op files in the queue by hand, runs the binary once, checks its output and the
// database, then runs it again with the queue empty. Query opens its own read-only connection on
// each call and returns a failed statement as text in angle brackets, so an SQL error shows up in
// the comparison.
std::string Query(const std::string& vault, const std::string& sql) {
  auto db = index::sql::DB::Open(vault + "/.qelt/qelt.db", index::sql::kReadOnly);
  EXPECT_TRUE(db) << db.error().Message();
  if (!db) return "";
  auto v = db->QueryText(sql);
  return v ? *v : "<" + v.error().Message() + ">";
}

TEST(IndexOps, AppliesQueuedOpsAfterWriting) {
  TempVault v;
  v.Write("a.md", "---\nid: a\ntype: note\ntitle: A\nwhen: 2024-01-01\n---\n# A\n");
  v.Write(".qelt/ops/00000000000000000001-00000001.json", R"({"kind":"telemetry","at":1,"counts":{"queries":4}})");
  v.Write(".qelt/ops/00000000000000000002-00000002.json",
          R"({"kind":"add_pending","at":2,"pending":{"type":"gotcha","title":"Cold cache","dont":"x"}})");
  v.Write(".qelt/ops/00000000000000000003-00000003.json", R"({"kind":"rename_everything","at":3})");
  // The writes above made this folder, not qelt, so the owner-only mode is set by hand.
  chmod(v.Path(".qelt").c_str(), 0700);

  auto r = RunQelt({"index", v.root()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Two of the three ops count as applied; the unknown kind is left out of the number.
  EXPECT_TRUE(r.out.ends_with(
      "wrote:  1 notes to " + v.root() +
      "/.qelt/qelt.db\napplied: 2 queued op(s) from read-only surfaces (review-queue changes, usage counters)\n"))
      << r.out;
  EXPECT_NE(r.err.find("WARN qelt: dropping an op of unknown kind file=00000000000000000003-00000003.json "
                       "kind=rename_everything"),
            std::string::npos)
      << r.err;
  // The dropped op's file must go too, or it would be met again on the next run.
  EXPECT_TRUE(std::filesystem::is_empty(v.Path(".qelt/ops")));
  // The vault had no index before this run, so the counter holds just the queued 4.
  EXPECT_EQ(Query(v.root(), "SELECT value FROM metrics WHERE key='queries'"), "4");
  EXPECT_EQ(Query(v.root(), "SELECT title FROM pending_notes WHERE id='pending-44fdd6bae453e64f'"), "Cold cache");

  // Nothing queued: no line about it.
  auto again = RunQelt({"index", v.root()});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out.find("applied:"), std::string::npos) << again.out;
}

}  // namespace
}  // namespace qelt::cmd
