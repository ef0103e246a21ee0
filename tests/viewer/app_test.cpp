// The terminal UI's model over a real index: layout, the notes list, keys, search and preview.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "tui/app.h"
#include "tui/backend.h"
#include "tui/style.h"
#include "viewer/viewer_fixture.h"

namespace qelt::tui {
namespace {

using testsupport::TempVault;
using viewertest::Note;

// Each id becomes a wiki link on its own line, which the index turns into an edge and so into the
// degree the notes list sorts by.
std::string links(std::initializer_list<const char*> ids) {
  std::string s;
  for (const char* id : ids) s += std::string("See [[") + id + "]].\n";
  return s;
}

// A one-character name doubles as the typed text. Longer names such as "tab" carry no text, so
// they act as commands and cannot end up in the search box.
void press(App& app, const std::string& name) { app.Update(KeyMsg{name, name.size() == 1 ? name : ""}); }
// Sends one key per byte, so the text must be ASCII.
void type(App& app, const std::string& text) {
  for (char c : text) press(app, std::string(1, c));
}

// One vault, index and backend serve the whole suite, and each test builds its own App on them.
// Tests here must therefore leave the vault alone; a note added to it also changes the count and
// order that several of them check.
class AppTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    v_ = new TempVault();
    const TempVault& v = *v_;
    // hub links to five notes and so leads the list with degree 5. a and b tie at three links
    // each, and b is written first so that only sorting by title can put a ahead.
    v.Write("hub.md", Note("hub", "Hub", links({"c1", "c2", "c3", "c4", "c5"})));
    for (const char* c : {"c1", "c2", "c3", "c4", "c5", "x", "y", "z"}) v.Write(std::string(c) + ".md", Note(c, c));
    v.Write("b.md", Note("b", "b", links({"x", "y", "z"})));
    v.Write("a.md", Note("a", "a", links({"x", "y", "z"})));
    // p and q link to each other, and p also has a tag and a heading: the material for the
    // neighbours test.
    v.Write("p.md", "---\nid: p\ntype: note\ntitle: Pee\ntags: [topic]\n---\n## Section\n\nLinks [[q]].\n");
    v.Write("q.md", Note("q", "Queue", "Back to [[p]]."));
    // Titles of 20 and 21 cells sit on either side of what fits in the notes pane at a window
    // width of 100.
    v.Write("t20.md", Note("t20", std::string(20, 't')));
    v.Write("u21.md", Note("u21", std::string(21, 'u')));
    v.Write("cjk.md", Note("cjk", "日本語のタイトルがとても長いです日本語のタイトル"));
    v.Write("retry.md", Note("retry-backoff", "Retry with backoff", "Always retry with jitter.", "gotcha"));
    // The YAML escapes \e and \a put a real ESC and BEL into the title, while the body holds a raw
    // ESC and CR. Both routes to the screen are covered.
    v.Write("evil.md",
            "---\nid: evil\ntype: note\ntitle: \"evil \\e]0;pwned\\a title\"\n---\nbody \x1b[2J cleared\r\nnext\n");
    // The index must be built after the last note is written and before the backend opens it.
    viewertest::Index(v);
    auto be = LocalBackend::New(v.root());
    ASSERT_TRUE(be) << be.error().Message();
    // Ownership moves to the static pointer here, and TearDownTestSuite deletes it, backend before
    // vault.
    be_ = be->release();
  }
  static void TearDownTestSuite() {
    delete be_;
    delete v_;
  }
  static TempVault* v_;
  static LocalBackend* be_;
};
TempVault* AppTest::v_ = nullptr;
LocalBackend* AppTest::be_ = nullptr;

TEST_F(AppTest, LayoutFollowsTheWindow) {
  struct Case {
    int w, h;
    // Each pane costs four cells beyond its text width: (22+4)+(28+4)+(38+4) = 100. Content height
    // is the window less 2, so 30 gives 28, but it never drops below 5, as the window of height 4
    // shows.
    std::array<int, 3> colW;
    int contentH;
  } cases[] = {
      {100, 30, {22, 28, 38}, 28},
      {30, 30, {8, 8, 10}, 28},  // outer 7, 9 and 14: the first two raised to the minimum
      {100, 4, {22, 28, 38}, 5},
  };
  for (const auto& c : cases) {
    App app(*be_);
    // Until the first size message there is no layout, only this placeholder.
    EXPECT_EQ(app.View(), "starting qelt tui...");
    app.Update(WindowSizeMsg{c.w, c.h});
    EXPECT_EQ(app.colW(), c.colW) << c.w;
    EXPECT_EQ(app.contentH(), c.contentH) << c.h;
    EXPECT_EQ(app.preview().Width, c.colW[2]);
    EXPECT_EQ(app.preview().Height, c.contentH - 2);
  }
}

TEST_F(AppTest, ScreenAt100x30) {
  App app(*be_);
  app.Update(WindowSizeMsg{100, 30});
  auto lines = viewertest::PlainLines(app.View());
  ASSERT_EQ(lines.size(), 30u);
  EXPECT_NE(lines[0].find("qelt"), std::string::npos);
  EXPECT_NE(lines[0].find("  18 notes"), std::string::npos);
  // The panes' corners at columns 0, 26 and 58 (in cells; ╭ is one cell of three bytes).
  const std::string& top = lines[1];
  // The expected columns are running sums of the outer widths: 22+4 = 26, then 26+28+4 = 58.
  std::vector<int> corners;
  int col = 0;
  for (size_t i = 0; i < top.size(); col++) {
    if (top.compare(i, 3, "╭") == 0) corners.push_back(col);
    i += (static_cast<unsigned char>(top[i]) >= 0xe0) ? 3 : 1;
  }
  EXPECT_EQ(corners, (std::vector<int>{0, 26, 58}));
  while (lines[29].ends_with(' ')) lines[29].pop_back();
  // The padding to the window's width was stripped above, taking the help text's own final space
  // with it, so one is put back.
  EXPECT_EQ(lines[29] + " ", " [tab] pane   [j/k] move   [/] search   [enter] open   [?] help   [q] quit ");
  for (const auto& l : viewertest::PlainLines(app.View())) EXPECT_LE(Width(l), 100);
  EXPECT_EQ(app.curID(), "hub");  // the first size message previews the first note
}

TEST_F(AppTest, NotesByDegreeThenTitleAndCutToThePane) {
  const auto& notes = *be_->Notes();
  ASSERT_GE(notes.size(), 3u);
  EXPECT_EQ(notes[0].ID, "hub");
  EXPECT_EQ(notes[0].Degree, 5);
  EXPECT_EQ(notes[1].Title, "a");
  EXPECT_EQ(notes[2].Title, "b");
  EXPECT_EQ(notes[1].Degree, 3);

  App app(*be_);
  app.Update(WindowSizeMsg{100, 30});
  const std::string view = viewertest::Plain(app.View());
  // Two of the 22 cells go to the marker in front of the title, which leaves 20. Twenty-one u's
  // become 19 and an ellipsis.
  EXPECT_NE(view.find("  " + std::string(20, 't') + " │"), std::string::npos);  // colW-2: whole
  EXPECT_NE(view.find("  " + std::string(19, 'u') + "… │"), std::string::npos);  // one more: cut
  for (int w : {30, 47, 100}) {
    app.Update(WindowSizeMsg{w, 30});
    // Wide characters take two cells each, so a cut made by counting characters would push the
    // border out. The search starts at byte 3 to pass the row's own left border; the prefix up to
    // the next one must measure the text width plus 4.
    for (const auto& l : viewertest::PlainLines(app.View())) {
      if (l.find("日本") == std::string::npos) continue;
      // The CJK row stays inside its pane: the border after it sits where the others do.
      const std::string border = "│";
      EXPECT_EQ(Width(l.substr(0, l.find(border, 3) + border.size())), app.colW()[0] + 4) << w << " " << l;
    }
  }
}

TEST_F(AppTest, NeighboursOnceWithTagsWithoutHeadings) {
  auto d = be_->Note("p");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Title, "Pee");
  std::vector<std::string> got;
  for (const auto& n : d->Neighbors) got.push_back(n.Dir + " " + n.Rel + " " + n.ID);
  // q is linked in both directions but is listed once, as outgoing. The heading "Section" is not
  // listed, and the tag is a neighbour with an id of its own.
  EXPECT_EQ(got, (std::vector<std::string>{"out references q", "out tagged tag:topic"}));
  EXPECT_FALSE(be_->Note("no-such-note"));
}

TEST_F(AppTest, KeysMoveFocusSearchAndQuit) {
  App app(*be_);
  app.Update(WindowSizeMsg{100, 30});
  press(app, "tab");
  EXPECT_EQ(app.focus(), focusResults);
  press(app, "enter");  // nothing to open before a search
  EXPECT_EQ(app.focus(), focusResults);
  press(app, "shift+tab");
  EXPECT_EQ(app.focus(), focusNotes);

  press(app, "/");
  EXPECT_TRUE(app.editing());
  type(app, "retry");
  press(app, "enter");
  EXPECT_FALSE(app.editing());
  ASSERT_FALSE(app.cards().empty());
  EXPECT_EQ(app.cards()[0].NoteID, "retry-backoff");
  // Submitting the search also opens the first result in the preview, with no second enter.
  EXPECT_EQ(app.curID(), "retry-backoff");
  std::string view = viewertest::Plain(app.View());
  EXPECT_NE(view.find("* Retry with backoff"), std::string::npos);
  EXPECT_NE(view.find("gotcha  retry.md"), std::string::npos);

  press(app, "/");
  // Clears the previous query, which the box keeps; without this the search would be for
  // "retryzzzq".
  press(app, "ctrl+u");
  type(app, "zzzq");  // q while editing is text
  press(app, "enter");
  EXPECT_TRUE(app.cards().empty());
  EXPECT_NE(viewertest::Plain(app.View()).find("no matches for zzzq"), std::string::npos);

  press(app, "/");
  press(app, "ctrl+u");
  // A query of spaces counts as no search, so the prompt comes back instead of "no matches".
  type(app, "   ");
  press(app, "enter");
  EXPECT_NE(viewertest::Plain(app.View()).find("press / to search"), std::string::npos);

  press(app, "?");
  EXPECT_TRUE(app.helpShown());
  EXPECT_NE(viewertest::Plain(app.View()).find("qelt tui"), std::string::npos);
  press(app, "esc");
  EXPECT_FALSE(app.helpShown());
  press(app, "/");
  EXPECT_TRUE(app.Update(KeyMsg{"ctrl+c", ""}));  // quits while editing too
  // A fresh App is needed because the first is still editing, where q would be typed instead of
  // quitting.
  App app2(*be_);
  EXPECT_TRUE(app2.Update(KeyMsg{"q", "q"}));
}

TEST_F(AppTest, TerminalControlsInNotesNeverReachTheScreen) {
  App app(*be_);
  app.Update(WindowSizeMsg{100, 30});
  std::string view = app.View();
  // Steps down until the note is selected, so its place in the list does not matter. The bound
  // ends the loop if the note is never reached.
  for (int i = 0; i < 40 && app.curID() != "evil"; i++) press(app, "j");
  ASSERT_EQ(app.curID(), "evil");
  view = app.View();
  // Only the colour sequences the UI writes itself: ESC is always followed by "[" and an SGR.
  for (size_t i = view.find('\x1b'); i != std::string::npos; i = view.find('\x1b', i + 1)) {
    ASSERT_LT(i + 1, view.size());
    EXPECT_EQ(view[i + 1], '[');
    // Finds the letter that ends the sequence. Cursor moves and erases end in letters such as H or
    // J, so anything but m means a control from a note got through.
    const size_t end = view.find_first_of("ABCDEFGHJKSTfmnsu", i + 2);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(view[end], 'm') << viewertest::Plain(view.substr(i, 10));
  }
  EXPECT_EQ(view.find('\a'), std::string::npos);
  EXPECT_EQ(view.find('\r'), std::string::npos);
  EXPECT_NE(viewertest::Plain(view).find("evil \uFFFD]0;pwned\uFFFD title"), std::string::npos);
}

TEST(AppScroll, WindowFollowsTheCursor) {
  TempVault v;
  for (int i = 0; i < 40; i++) {
    char id[8];
    // Zero padding makes title order equal number order. No note has links, so title alone decides
    // and row 9 is n09.
    snprintf(id, sizeof id, "n%02d", i);
    v.Write(std::string(id) + ".md", Note(id, id));
  }
  viewertest::Index(v);
  auto be = LocalBackend::New(v.root());
  ASSERT_TRUE(be);
  App app(**be);
  app.Update(WindowSizeMsg{100, 14});  // contentH 12: 9 rows
  // Nine rows show indexes 0 to 8, so eight steps reach the last visible row without scrolling.
  // The ninth moves the cursor to 9 and the offset to 1.
  for (int i = 0; i < 8; i++) press(app, "j");
  EXPECT_EQ(app.notesCur(), 8);
  EXPECT_EQ(app.notesOff(), 0);
  press(app, "down");
  EXPECT_EQ(app.notesCur(), 9);
  EXPECT_EQ(app.notesOff(), 1);
  EXPECT_EQ(app.curID(), "n09");
  press(app, "pgdown");
  press(app, "pgdown");
  press(app, "pgdown");
  press(app, "pgdown");
  // Paging stops at the last of the 40 notes; further presses do not run past it.
  EXPECT_EQ(app.notesCur(), 39);
  while (app.notesCur() > 3) press(app, "k");
  // Less than a page remains above index 3, so the cursor stops at 0 and the offset returns with
  // it.
  press(app, "pgup");
  EXPECT_EQ(app.notesCur(), 0);
  EXPECT_EQ(app.notesOff(), 0);
}

TEST(ReadVaultFile, OnlyRegularFilesInsideTheVault) {
  TempVault v;
  v.Write("ok.md", "hello");
  v.Write("sub/deep.md", "deep");
  // One byte over the limit, the smallest size that must be refused.
  v.Write("big.md", std::string(kMaxPreviewBytes + 1, 'x'));
  TempVault outside;
  outside.Write("secret.txt", "secret");
  v.Symlink(outside.Path("secret.txt"), "link.md");
  // A link in the middle of a path has to be refused as well, not just one at its end.
  v.Symlink(outside.root(), "dirlink");
  v.Symlink("/dev/zero", "zero.md");
  // Opening a FIFO for reading normally blocks until a writer appears, so a reader that opened it
  // carelessly would hang here instead of failing.
  ASSERT_EQ(mkfifo(v.Path("fifo.md").c_str(), 0600), 0);

  EXPECT_EQ(ReadVaultFile(v.root(), "ok.md").value_or("?"), "hello");
  EXPECT_EQ(ReadVaultFile(v.root(), "sub/deep.md").value_or("?"), "deep");
  // Each refusal must give its own reason. Paths with ".." or a leading slash are reported as
  // leaving the vault, not as missing.
  struct Case {
    const char* rel;
    const char* want;
  } cases[] = {
      {"link.md", "symbolic link"},       {"dirlink/secret.txt", "symbolic link"},
      {"zero.md", "symbolic link"},       {"fifo.md", "not a regular file"},
      {"big.md", "1 MiB"},                {"../x.md", "leaves the vault"},
      {"/etc/passwd", "leaves the vault"}, {"missing.md", "no such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = ReadVaultFile(v.root(), c.rel);
    ASSERT_FALSE(r) << c.rel;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << c.rel << ": " << r.error().Message();
  }
}

}  // namespace
}  // namespace qelt::tui
