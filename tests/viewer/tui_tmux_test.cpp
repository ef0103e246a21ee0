// `qelt tui` as a user runs it: the built binary on a real terminal (tmux), driven by keys.
#include <gtest/gtest.h>

#include <filesystem>

#include <fstream>
#include <sstream>

#include "support/child_process.h"
#include "support/files.h"
#include "support/tmux.h"
#include "viewer/viewer_fixture.h"

namespace qelt {
namespace {

using testsupport::ColumnsOf;
using testsupport::QeltBinary;
using testsupport::RunQelt;
using testsupport::TempVault;
using testsupport::Tmux;
using viewertest::Note;

// Drives the terminal viewer through tmux and compares what is on the screen with fixed text and
// column positions. The main test builds one shell command that saves the terminal settings, runs
// the viewer, prints its exit status and saves the settings again; quoting the paths keeps that
// line intact. Keys are sent only after the screen shows the result of the earlier ones, since
// drawing runs apart from the test. The second test needs no terminal, because the viewer must
// refuse before it opens a screen.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// A file that cannot be opened reads as empty, so a caller can poll for content without first
// checking that the file exists.
std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// SetUp writes the notes but leaves them unindexed: one test needs a vault without an index, and
// the other indexes it first.
class TuiTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testsupport::FindInPath("tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    v_.Write("notes/hub.md", Note("hub", "Hub note", "Links [[retry-backoff]] and [[deploy]]."));
    v_.Write("notes/deploy.md", Note("deploy", "Deploy windows", "We deploy before noon."));
    v_.Write("gotchas/retry.md", Note("retry-backoff", "Retry with backoff", "Always retry with jitter.", "gotcha"));
  }
  TempVault v_;
};

TEST_F(TuiTmux, BrowsesSearchesAndRestoresTheTerminal) {
  viewertest::Index(v_);
  Tmux t;
  const std::string dir = v_.root();
  // The steps are joined by semicolons, so the status and the second settings file are written
  // however the viewer ends. The sleep keeps the pane alive for the last checks.
  const std::string cmd = "stty -a > " + shellQuote(dir + "/stty.before") + "; " + shellQuote(QeltBinary()) +
                          " tui " + shellQuote(dir) + "; echo \"rc=$?\"; stty -a > " +
                          shellQuote(dir + "/stty.after") + "; exec sleep 600";
  ASSERT_TRUE(t.Start(100, 30, cmd));
  ASSERT_TRUE(t.WaitFor("press / to search")) << t.Screen();
  // The viewer draws on the alternate screen, so the shell's own text can come back when it quits.
  EXPECT_EQ(t.Display("#{alternate_on}"), "1");
  auto lines = t.Lines();
  ASSERT_GE(lines.size(), 30u);
  EXPECT_NE(lines[0].find("qelt"), std::string::npos);
  EXPECT_NE(lines[0].find("3 notes"), std::string::npos);
  EXPECT_EQ(ColumnsOf(lines[1], "╭"), (std::vector<int>{0, 26, 58}));
  EXPECT_NE(lines[2].find("NOTES"), std::string::npos);
  EXPECT_NE(lines[3].find("> Hub note"), std::string::npos);  // degree 2 first
  EXPECT_NE(lines[2].find("│ Hub note"), std::string::npos);  // its preview: title ...
  EXPECT_NE(lines[3].find("note  notes/hub.md"), std::string::npos);  // ... then type and path
  EXPECT_EQ(lines[29], " [tab] pane   [j/k] move   [/] search   [enter] open   [?] help   [q] quit");

  t.Keys({"?"});
  ASSERT_TRUE(t.WaitFor("toggle this help"));
  lines = t.Lines();
  // The last row holding each corner is kept, which gives the top and bottom edge of the help box.
  int top = -1, bottom = -1;
  for (int i = 0; i < static_cast<int>(lines.size()); i++) {
    if (lines[i].find("╭") != std::string::npos) top = i;
    if (lines[i].find("╰") != std::string::npos) bottom = i;
  }
  ASSERT_GE(top, 0);
  // Rows run from 0 to 29, so 29 - bottom is the space below. A box on rows 10 to 19 has 10 above
  // and 10 below; a difference of one is allowed for when the space cannot be halved. Columns work
  // the same way with 99.
  EXPECT_LE(std::abs(top - (29 - bottom)), 1) << "box centred vertically";
  const int left = ColumnsOf(lines[top], "╭")[0];
  const int right = ColumnsOf(lines[top], "╮")[0];
  EXPECT_LE(std::abs(left - (99 - right)), 1) << "box centred horizontally";
  t.Keys({"Escape"});
  ASSERT_TRUE(t.WaitFor("press / to search"));

  t.Keys({"/"});
  t.Type("retry");
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitFor("* Retry with backoff")) << t.Screen();
  ASSERT_TRUE(t.WaitFor("gotcha  gotchas/retry.md")) << t.Screen();

  // C-u empties the search field, so the new text is not added to the query typed before.
  t.Keys({"/", "C-u"});
  t.Type("zzz");
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitFor("no matches for zzz")) << t.Screen();
  t.Keys({"/", "C-u"});
  t.Type("q");  // text while editing, not quit
  ASSERT_TRUE(t.WaitFor("/ q ")) << t.Screen();
  t.Keys({"Escape"});
  // Editing ends (the reversed cursor cell goes) before the next key: an Escape followed at once by
  // another key reads as that key with alt held, as on any terminal.
  ASSERT_TRUE(testsupport::Eventually([&] { return t.Screen(true).find("\x1b[7m") == std::string::npos; }));

  // The accent border follows tab: the results pane's corner turns from dim to accent.
  auto cornerColour = [&](int pane) {
    std::string top = testsupport::SplitLines(t.Screen(true))[1];
    size_t at = 0;
    for (int i = 0; i <= pane; i++) at = top.find("╭", i ? at + 1 : 0);
    const size_t sgr = top.rfind("\x1b[", at);
    return top.substr(sgr, at - sgr);
  };
  const std::string accent = "245;242;236";
  EXPECT_NE(cornerColour(1).find(accent), std::string::npos);  // the search left the focus on results
  t.Keys({"Tab"});
  // Polled because the repaint follows the key with a delay. Once the preview has the accent the
  // whole frame is drawn, so the other two corners can be checked at once.
  ASSERT_TRUE(testsupport::Eventually([&] { return cornerColour(2).find(accent) != std::string::npos; }));
  EXPECT_EQ(cornerColour(1).find(accent), std::string::npos);
  EXPECT_EQ(cornerColour(0).find(accent), std::string::npos);

  // Shrinks the window and then restores it, to show that the layout follows the size both ways.
  t.Run({"resize-window", "-t", "main", "-x", "60", "-y", "20"});
  ASSERT_TRUE(testsupport::Eventually([&] {
    auto l = t.Lines();
    return l.size() >= 20 && ColumnsOf(l[1], "╭") == std::vector<int>{0, 15, 34} &&
           l[19].find("[tab] pane") != std::string::npos;
  })) << t.Screen();
  t.Run({"resize-window", "-t", "main", "-x", "100", "-y", "30"});
  ASSERT_TRUE(testsupport::Eventually([&] { return ColumnsOf(t.Lines()[1], "╭") == std::vector<int>{0, 26, 58}; }));

  t.Keys({"q"});
  ASSERT_TRUE(t.WaitFor("rc=0")) << t.Screen();
  // The shell creates the file before stty writes to it, so the test waits for content and not for
  // the file.
  ASSERT_TRUE(testsupport::Eventually([&] { return !slurp(dir + "/stty.after").empty(); }));
  EXPECT_EQ(slurp(dir + "/stty.before"), slurp(dir + "/stty.after"));
  // Equal settings do not cover the screen itself, so the alternate screen and the cursor are
  // checked separately.
  EXPECT_EQ(t.Display("#{alternate_on}"), "0");
  EXPECT_EQ(t.Display("#{cursor_flag}"), "1");
}

TEST_F(TuiTmux, NoNotesAndNoIndex) {
  auto r = RunQelt({"tui", v_.root()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Error: no index yet at"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");  // no screen was opened

  // An index that holds no note: nothing to browse, and no screen either.
  TempVault empty;
  empty.Write("only.md", viewertest::Note("only", "Only"));
  viewertest::Index(empty);
  // Indexing, deleting the only note and indexing again leaves an index that exists but is empty.
  // That is a different case from the missing index above and has its own message.
  std::filesystem::remove(empty.Path("only.md"));
  viewertest::Index(empty);
  r = RunQelt({"tui", empty.root()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: no notes indexed yet in " + empty.root() + ". run: qelt index " + empty.root() + "\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace qelt
