// `qelt new` through the built binary: the printed report, the exact note written, collisions, and
// refusals that leave the vault untouched.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "support/child_process.h"
#include "support/machine.h"
#include "support/temp_vault.h"

namespace qelt::cmd {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadAll;
using testsupport::RunQelt;
using testsupport::TempVault;
using testsupport::Today;

// Every entry below root, relative and sorted (directories end in "/").
std::vector<std::string> Tree(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out.push_back(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
  }
  // The directory walk has no fixed order, so the list is sorted before it can be compared with a
  // literal one.
  std::sort(out.begin(), out.end());
  return out;
}

std::string DecisionNote(const std::string& id, const std::string& date) {
  // Only the id and the date vary; the date fills both when and created. The title stays the same
  // for the second note, because a collision changes the id and not the title.
  return fmt::format(
      "---\n"
      "id: {0}\n"
      "type: decision\n"
      "title: Use WAL mode\n"
      "when: \"{1}\"\n"
      "created: \"{1}\"\n"
      "do: TODO\n"
      "dont: TODO\n"
      "why: TODO\n"
      "---\n"
      "\n"
      "# Use WAL mode\n"
      "\n"
      "## Context\n"
      "<!-- TODO: what forced a decision; the situation and constraints -->\n"
      "\n"
      "## Decision\n"
      "<!-- TODO: what was decided, stated plainly -->\n"
      "\n"
      "## Consequences\n"
      "<!-- TODO: trade-offs accepted; what this makes easy or hard -->\n"
      "\n"
      "## Related\n"
      "<!-- no related notes yet; add ids to the related: field and they render here -->\n",
      id, date);
}

TEST(NewCommand, DecisionTwiceInARelativeVault) {
  TempVault dir;
  dir.Mkdir("v");
  const std::string fill =
      "  fill: do not filled (required for decision); dont not filled (required for decision); why not filled "
      "(required for decision)\n";
  // The same title is used twice, so the second round meets the file of the first and has to take
  // the suffix -2.
  for (const std::string id : {"use-wal-mode", "use-wal-mode-2"}) {
    // The date is read before and after the run because midnight may pass in between. Whichever of
    // the two the report shows is the one expected in the note.
    const std::string before = Today();
    // The vault is given relative to the working directory, and the report must keep it that way:
    // v/decisions/..., not an absolute path.
    auto r = RunQelt({.args = {"new", "decision", "Use WAL mode", "--vault", "v"}, .cwd = dir.root()});
    const std::string after = Today();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string date = r.out.find(before) != std::string::npos ? before : after;
    EXPECT_EQ(r.out, fmt::format("created v/decisions/{0}.md\n  id: {0}   when: {1}\n{2}", id, date, fill));
    EXPECT_EQ(ReadAll(dir.Path("v/decisions/" + id + ".md")), DecisionNote(id, date));
  }
  // "-2.md" sorts before ".md" because '-' precedes '.' in ASCII. The full listing also shows that
  // nothing besides the two notes and their folder was created.
  EXPECT_EQ(Tree(dir.Path("v")),
            (std::vector<std::string>{"decisions/", "decisions/use-wal-mode-2.md", "decisions/use-wal-mode.md"}));
}

TEST(NewCommand, FlagsAndACleanNote) {
  TempVault v;
  // The title arrives as two arguments that are joined with a space. The tags carry a leading #, a
  // capital, spaces and a blank entry, and should come out as ops and deploy.
  auto r = RunQelt({"new", "note", "Deploy", "runbook", "--vault", v.root(), "--tags", " #Ops, ,deploy ",
                    "--related", "[[alpha]],beta", "--why", "How we ship.", "--by", "ann"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string path = v.root() + "/notes/deploy-runbook.md";
  // Nothing was written for alpha or beta in this vault, and the report still says clean.
  EXPECT_EQ(r.out, fmt::format("created {}\n  id: deploy-runbook   when: {}\n  lint: clean\n", path, Today()));
  const std::string text = ReadAll(path);
  EXPECT_NE(text.find("title: Deploy runbook\n"), std::string::npos) << text;
  // One string covers all three fields, so their order is checked along with their values. The
  // brackets around alpha are gone here and return only in the rendered links.
  EXPECT_NE(text.find("related:\n    - alpha\n    - beta\ntags:\n    - ops\n    - deploy\nwhy: How we ship.\n"),
            std::string::npos)
      << text;
  // The --by value ends up inside an HTML comment, which explains why a value containing "-->" is
  // refused in the next test.
  EXPECT_TRUE(text.ends_with("## Related\n- [[alpha]]\n- [[beta]]\n\n<!-- authored by ann -->\n")) << text;
}

TEST(NewCommand, RefusalsLeaveTheVaultUntouched) {
  TempVault v;
  v.Write("keep.md", "---\nid: keep\n---\n");
  // A relative link target is resolved from the folder of the link, so "entities" leads back to
  // the vault itself. A note written through it would land beside keep.md and show up in the final
  // listing.
  std::filesystem::create_directory_symlink(".", v.Path("entities"));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // One character more than the limit: 248 - 247 = 1, the number the message asks to cut.
  const std::string long_title(248, 'x');
  // Each case holds the arguments without the vault and the complete error text. Byte positions in
  // the messages start at 0: in "bell\a" the letters take bytes 0 to 3, so the control character
  // is at byte 4.
  const std::vector<Case> cases = {
      {{"new", "decision"}, "Error: requires at least 2 arg(s), only received 1\n"},
      {{"new", "Decision", "Use WAL mode"}, "Error: invalid note spec: invalid type \"Decision\"\n"},
      {{"new", "decision", long_title},
       "Error: invalid note spec: title too long: it slugs to 248 characters and the filename limit is 247, so "
       "shorten the title by at least 1 characters\n"},
      {{"new", "note", "Line\n# injected"},
       "Error: invalid note spec: title \"Line\\n# injected\" must be one line without control characters\n"},
      {{"new", "note", "T", "--by", "x --> <!-- y"}, "Error: invalid note spec: by \"x --> <!-- y\" must not "
                                                     "contain \"-->\"\n"},
      {{"new", "note", "T", "--related", "a]] [[b"},
       "Error: invalid note spec: related id \"a]] [[b\" must not contain \"[[\", \"]]\" or line breaks\n"},
      {{"new", "gotcha", "T", "--why", "bell\a"},
       "Error: invalid note spec: why must not contain control characters (U+0007 at byte 4)\n"},
      {{"new", "post-mortem", "T", "--severity", "high\nlow"},
       "Error: invalid note spec: severity \"high\\nlow\" must be one line without control characters\n"},
      {{"new", "entity", "T"},
       "Error: the type folder \"entities\" of this vault is a symbolic link; Qelt never follows links inside a "
       "vault, so a note written there would never be indexed: replace the link with a real folder (move the notes "
       "it holds into it)\n"},
  };
  // A copy is taken because the table is const and the vault flag still has to be appended.
  for (auto c : cases) {
    // The flag and its value do not count as arguments, so the first case is still reported as
    // having received only 1.
    c.args.insert(c.args.end(), {"--vault", v.root()});
    auto r = RunQelt(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  auto missing = RunQelt({"new", "note", "T", "--vault", v.Path("absent")});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_TRUE(missing.err.starts_with("Error: no vault at " + v.Path("absent") + ": that path does not exist"))
      << missing.err;
  // This removes the link and not the folder it leads to. It has to go before the listing, which
  // otherwise would hold more than keep.md.
  std::filesystem::remove(v.Path("entities"));
  // No type folder such as notes/ may be left behind either, so a refusal has to come before any
  // folder is made.
  EXPECT_EQ(Tree(v.root()), std::vector<std::string>{"keep.md"});
}

}  // namespace
}  // namespace qelt::cmd
