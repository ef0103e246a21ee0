// `qelt migrate` and `qelt scope backfill` through the built binary: dry run, apply, a second apply
// that changes nothing, per-file failures and the printed counts.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support/child_process.h"
#include "support/temp_vault.h"

namespace qelt::cmd {
namespace {

namespace fs = std::filesystem;
using testsupport::RunQelt;
using testsupport::TempVault;

// Every file below root (relative path -> content).
std::map<std::string, std::string> Snapshot(const std::string& root) {
  // An ordered map makes two snapshots comparable with ==, whatever order the directory walk
  // returns the files in.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = testsupport::ReadAll(e.path());
  }
  return out;
}

const char* const kDryRunLine = "dry run (pass --apply to write); nothing on disk is changed\n";
const char* const kFlywheelLine = "note:   1 flywheel notes still need do/dont/why (author them; never auto-filled)\n";

TEST(MigrateCmd, DryRunThenApplyThenNothingLeft) {
  TempVault v;
  // Both files would take the id "a" from their name, which forces the second one to become a-2.
  v.Write("x/a.md", "first\n");
  v.Write("y/a.md", "second\n");
  // CRLF line ends and the stray spaces around Keep would reveal any rewriting of the block. The
  // opening "---\r\n" is 5 bytes long, which is why substr(5) later yields everything below the
  // place where the id goes in.
  const std::string decision = "---\r\ntype: decision\r\ntitle:  Keep  \r\ndo: TODO\r\nwhen: 2024-01-01\r\n---\r\nBody\r\n";
  v.Write("d.md", decision);
  v.Write("clean.md", "---\nid: clean\ntype: note\nwhen: 2024-01-01\n---\nok\n");
  const auto before = Snapshot(v.root());

  auto dry = RunQelt({"migrate", v.root()});
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  // x/a.md, y/a.md and d.md need a change and clean.md does not: 3 of 4.
  EXPECT_EQ(dry.out, std::string(kDryRunLine) + "would migrate 3 of 4 files (1 already clean, 0 errored)\n" +
                         kFlywheelLine);
  EXPECT_EQ(dry.err, "");
  EXPECT_EQ(Snapshot(v.root()), before) << "a dry run writes nothing, not even .qelt";

  // The hidden compatibility flag still forces a dry run.
  auto forced = RunQelt({"migrate", "--apply", "--dry-run", v.root()});
  EXPECT_EQ(forced.exit_code, 0);
  EXPECT_EQ(forced.out, dry.out);
  EXPECT_EQ(Snapshot(v.root()), before);

  auto apply = RunQelt({"migrate", "--apply", v.root()});
  EXPECT_EQ(apply.exit_code, 0) << apply.err;
  EXPECT_EQ(apply.out, "migrated 3 of 4 files (1 already clean, 0 errored)\n" + std::string(kFlywheelLine));
  auto after = Snapshot(v.root());
  // rfind with position 0 can match only at the start, so it works as a prefix test. The prefix
  // stops at the opening quote because the date is not fixed.
  EXPECT_EQ(after["x/a.md"].rfind("---\nid: a\ntype: note\nwhen: \"", 0), 0u) << after["x/a.md"];
  EXPECT_EQ(after["y/a.md"].rfind("---\nid: a-2\ntype: note\nwhen: \"", 0), 0u) << after["y/a.md"];
  EXPECT_TRUE(after["x/a.md"].ends_with("---\n\nfirst\n"));
  // The author's CRLF block stays byte for byte below the added id, and the file stays CRLF.
  EXPECT_EQ(after["d.md"], "---\r\nid: d\r\n" + decision.substr(5));
  EXPECT_EQ(after["clean.md"], before.at("clean.md"));

  // The flag follows the vault this time, so its position must not matter.
  auto again = RunQelt({"migrate", v.root(), "--apply"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  // The files written by the first apply now count as clean, which gives 4. The flywheel line
  // remains because migrating never fills those fields.
  EXPECT_EQ(again.out, "migrated 0 of 4 files (4 already clean, 0 errored)\n" + std::string(kFlywheelLine));
  EXPECT_EQ(Snapshot(v.root()), after);
}

TEST(MigrateCmd, PerFileFailuresAreCountedAndFailTheCommand) {
  TempVault v;
  v.Write("good.md", "plain\n");
  v.Write("open.md", "---\nid: open\n");
  v.Write("bad.md", "---\nid: [x\n---\n");
  auto r = RunQelt({"migrate", "--apply", v.root()});
  EXPECT_EQ(r.exit_code, 1);
  // One failing file does not stop the others: good.md is migrated although the command ends with
  // status 1. With no flywheel note in the vault that line is left out.
  EXPECT_EQ(r.out, "migrated 1 of 3 files (0 already clean, 2 errored)\n");
  const std::string open = v.root() + "/open.md";
  // The path appears twice because the command puts it in front of a message that already begins
  // with it.
  EXPECT_NE(r.err.find("migrate " + open + ": " + open + ": frontmatter opened with --- but is never closed"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("migrate " + v.root() + "/bad.md: frontmatter: "), std::string::npos) << r.err;
  // Only the summary has to come last; the order of the two file messages is left open.
  EXPECT_TRUE(r.err.ends_with("Error: 2 file(s) failed to migrate\n")) << r.err;
  // A file that fails keeps its old content even under --apply.
  EXPECT_EQ(Snapshot(v.root())["open.md"], "---\nid: open\n");

  auto args = RunQelt({"migrate", "a", "b"});
  EXPECT_EQ(args.exit_code, 1);
  EXPECT_EQ(args.err, "Error: accepts at most 1 arg(s), received 2\n");

  auto missing = RunQelt({"migrate", v.root() + "/nope"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("Error: "), std::string::npos);
}

TEST(ScopeBackfillCmd, LabelsUnscopedNotes) {
  TempVault v;
  v.Write("a.md", "---\nid: a\n---\nA\n");
  v.Write("b.md", "---\nid: b\nscope: [sales]\n---\nB\n");
  v.Write("c.md", "plain\n");
  const auto before = Snapshot(v.root());
  const std::string noteLine =
      "note: unlabeled notes already behave as dev by the fail-safe; this just makes it explicit so they can be "
      "relabeled.\n";

  // The quotes are part of the scope value, and the report prints them escaped inside its own
  // quotes.
  auto dry = RunQelt({"scope", "backfill", "--scope", "team \"x\"", v.root()});
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  // a.md has frontmatter without a scope and c.md has no frontmatter, so both count; b.md already
  // has a scope list.
  EXPECT_EQ(dry.out, std::string(kDryRunLine) +
                         "would label 2 of 3 notes with scope \"team \\\"x\\\"\" (1 already scoped, 0 errored)\n" +
                         noteLine);
  EXPECT_EQ(Snapshot(v.root()), before);

  // A scope of spaces only falls back to dev, the same value the later run gets without the flag.
  auto apply = RunQelt({"scope", "backfill", "--apply", "--scope", "   ", v.root()});
  EXPECT_EQ(apply.exit_code, 0) << apply.err;
  EXPECT_EQ(apply.out, "labeled 2 of 3 notes with scope \"dev\" (1 already scoped, 0 errored)\n" + noteLine);
  auto after = Snapshot(v.root());
  // The scope goes directly below the opening line and leaves the rest as it was. A plain file
  // gets a new block holding nothing but the scope, so this command adds no id.
  EXPECT_EQ(after["a.md"], "---\nscope: dev\nid: a\n---\nA\n");
  EXPECT_EQ(after["c.md"], "---\nscope: dev\n---\n\nplain\n");
  EXPECT_EQ(after["b.md"], before.at("b.md"));

  auto again = RunQelt({"scope", "backfill", "--apply", v.root()});
  EXPECT_EQ(again.out, "labeled 0 of 3 notes with scope \"dev\" (3 already scoped, 0 errored)\n" + noteLine);

  // Without a subcommand the group lists what it offers and exits with 0, not with an error.
  auto group = RunQelt({"scope"});
  EXPECT_EQ(group.exit_code, 0);
  EXPECT_NE(group.out.find("backfill"), std::string::npos);
}

}  // namespace
}  // namespace qelt::cmd
