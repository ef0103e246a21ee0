// qelt doctor (and qelt status without an index) through the built binary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index/owner_lock.h"
#include "support/child_process.h"
#include "support/temp_vault.h"

namespace qelt::cmd {
namespace {

using testsupport::RunQelt;
using testsupport::SplitLines;
using testsupport::TempVault;

// Checks the verdicts of qelt doctor on a vault that is fresh, stale, broken or without an index.
// The fixture writes and indexes ten notes, and a test then edits files behind the index's back,
// or takes the owner lock in this process, and runs doctor as a child to see how its verdict
// moves. Order matters inside a test: a change counts as drift until qelt index runs again, and
// the lock has to be released before a run that expects no owner. The output is compared line by
// line through lineWith.
std::string note(const std::string& id, const std::string& body, const std::string& extra = "when: 2024-01-01\n") {
  // An empty id drops the whole id line, while the title line stays with an empty value; this is
  // how a note without an id is made.
  return "---\n" + (id.empty() ? std::string() : "id: " + id + "\n") + "type: note\ntitle: " + id + "\n" + extra +
         "---\n" + body + "\n";
}

// The line that begins with prefix, or "".
std::string lineWith(const std::string& out, const std::string& prefix) {
  for (const auto& l : SplitLines(out)) {
    // The first match wins and leading blanks count, so an indented line has to be asked for with
    // its indentation, as in "  fix:".
    if (l.starts_with(prefix)) return l;
  }
  return "";
}

// Each test gets a new fixture, and so its own vault with n0.md to n9.md already indexed. Ten is
// chosen to be more than the eight changed notes that doctor lists by name. If indexing fails in
// SetUp, the test body is skipped.
class DoctorE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 10; i++) v_.Write("n" + std::to_string(i) + ".md", note("n" + std::to_string(i), "body"));
    auto r = RunQelt({"index", v_.root()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // This test process becomes the live owner of the vault.
  std::shared_ptr<index::OwnerLock> Own() {
    // The lock is held by the test process while doctor runs in a child, so doctor sees an owner
    // that is alive and is not itself.
    auto lock = index::AcquireOwnerLock(v_.qelt(), "qelt watch", false);
    EXPECT_TRUE(lock) << lock.error().Message();
    return lock ? *lock : nullptr;
  }
  TempVault v_;
};

TEST_F(DoctorE2E, Verdicts) {
  auto r = RunQelt({"doctor", v_.root()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lineWith(r.out, "drift:"), "drift:  +0 new  ~0 changed  -0 removed");
  EXPECT_EQ(lineWith(r.out, "lint:"), "lint:   0 problems (run qelt lint for detail)");
  // A fresh index without an owner is still a success: the missing writer is only a notice, and
  // the exit code stays 0.
  EXPECT_EQ(lineWith(r.out, "status:"),
            "status: OK (index fresh) - NOTICE: no owning writer, so nothing will keep it fresh (see owner: NONE above)");
  {
    auto lock = Own();
    r = RunQelt({"doctor", v_.root()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(lineWith(r.out, "status:"), "status: healthy");
    // Gives up ownership so that the stale run below reports both problems. With the lock still
    // held it would say just "index stale".
    lock->Release();
  }

  // Ten changed notes: eight listed, then the rest counted.
  for (int i = 0; i < 10; i++) v_.Write("n" + std::to_string(i) + ".md", note("n" + std::to_string(i), "new body"));
  r = RunQelt({"doctor", v_.root()});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.err, "Error: index stale, and no owning writer\n");
  const auto lines = SplitLines(r.out);
  auto at = std::find(lines.begin(), lines.end(), "drift:  +0 new  ~10 changed  -0 removed");
  ASSERT_NE(at, lines.end()) << r.out;
  // at[9] is read below, which needs ten lines from the drift line on: the line itself, n0 to n7,
  // and the count of the remaining 10 - 8 = 2.
  ASSERT_GE(lines.end() - at, 10);
  EXPECT_EQ(at[1], "          changed n0.md");
  EXPECT_EQ(at[8], "          changed n7.md");
  EXPECT_EQ(at[9], "          ... and 2 more changed");
  EXPECT_EQ(lineWith(r.out, "status:"),
            "status: STALE - the index is behind the vault and no owning writer is running to catch it up");
  EXPECT_EQ(lineWith(r.out, "  fix:"), "  fix: qelt index " + v_.root() + ", then start an owner (see the owner line above)");

  // The same stale index, now with a live owner: the verdict stays STALE, but the advice shrinks
  // to running qelt index and no further line follows it.
  auto lock = Own();
  r = RunQelt({"doctor", v_.root()});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.err, "Error: index stale\n");
  EXPECT_TRUE(r.out.ends_with("status: STALE - run qelt index\n")) << r.out;
}

TEST_F(DoctorE2E, NotesOutsideTheIndexAreBroken) {
  // Notes without an id are no lint problem; a note that does not parse beats the drift.
  v_.Write("noid.md", note("", "text"));
  auto r = RunQelt({"index", v_.root()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = RunQelt({"doctor", v_.root()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lineWith(r.out, "lint:"), "lint:   0 problems (run qelt lint for detail)");

  // The bracket is never closed, so the front matter is not valid YAML. The file is also new to
  // the index, yet the verdict must be BROKEN and not STALE.
  v_.Write("bad.md", "---\nid: [unclosed\n---\nbody\n");
  r = RunQelt({"doctor", v_.root()});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.err, "Error: 1 note(s) invisible to search\n");
  EXPECT_EQ(lineWith(r.out, "status:"), "status: BROKEN - 1 note(s) invisible to search (they do not parse)");
  EXPECT_EQ(lineWith(r.out, "lint:"), "lint:   1 problems (run qelt lint for detail)");
  // Has to go before the next case, which expects the duplicate id to be the one problem reported.
  std::filesystem::remove(v_.Path("bad.md"));

  // Reuses the id of n3.md from SetUp. This note parses, so it is reported with a different reason
  // from the one above.
  v_.Write("twin.md", note("n3", "same id as n3.md"));
  r = RunQelt({"doctor", v_.root()});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.err, "Error: 1 note(s) share an id with another note\n");
  EXPECT_EQ(lineWith(r.out, "status:"),
            "status: BROKEN - 1 note(s) invisible to search (another note already claims their id)");
}

// Uses a bare vault instead of the fixture, whose SetUp would create an index. Doctor explains the
// problem on stdout and keeps stderr short, while status puts path and remedy in one stderr line.
TEST(StatusDoctor, NoIndex) {
  TempVault v;
  auto r = RunQelt({"doctor", v.root()});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.out, "no index at " + v.db() + "\n  fix: qelt index " + v.root() + "\n");
  EXPECT_EQ(r.err, "Error: no index\n");
  r = RunQelt({"status", v.root()});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.err, "Error: no index at " + v.db() + " (run: qelt index " + v.root() + ")\n");
}

}  // namespace
}  // namespace qelt::cmd
