// The terminal framework on its own: key decoding, measuring and cutting styled text, and the
// program loop's frames.
#include <gtest/gtest.h>

#include "tui/components.h"
#include "tui/keys.h"
#include "tui/program.h"
#include "tui/style.h"
#include "viewer/viewer_fixture.h"

namespace qelt::tui {
namespace {

std::vector<std::string> names(const std::vector<KeyMsg>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.push_back(k.Name);
  return out;
}

TEST(KeyDecoder, NamesKeysAndSequences) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"q/", {"q", "/"}},
      {"\r\t\x7f\x03 ", {"enter", "tab", "backspace", "ctrl+c", "space"}},
      {"\x1b[A\x1b[B\x1bOC\x1b[D", {"up", "down", "right", "left"}},
      {"\x1b[5~\x1b[6~\x1b[Z\x1b[3~", {"pgup", "pgdown", "shift+tab", "delete"}},
      {"\x1b[1;5A", {"up"}},
      {"\x1b[99~x", {"x"}},  // unknown sequences are dropped whole
      {"é日", {"é", "日"}},
      {"\x1b" "x", {"alt+x"}},
  };
  // Feed returns the keys that are complete and Flush whatever was still held back, so both
  // together give the full result. Each case needs a new decoder, or held bytes would leak into
  // the next.
  for (const auto& c : cases) {
    KeyDecoder d;
    auto got = names(d.Feed(c.in));
    auto rest = names(d.Flush());
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, c.want) << viewertest::Plain(c.in);
  }
}

// An ESC byte may be the Escape key or the start of a sequence. The decoder holds it until more
// bytes settle the question or Flush declares it a key press; incomplete UTF-8 is held in the same
// way.
TEST(KeyDecoder, HoldsALoneEscapeAndSplitSequences) {
  KeyDecoder d;
  EXPECT_TRUE(d.Feed("\x1b").empty());
  EXPECT_TRUE(d.Pending());
  EXPECT_EQ(names(d.Feed("[A")), std::vector<std::string>{"up"});  // the rest of the arrow arrived
  EXPECT_TRUE(d.Feed("\x1b").empty());
  EXPECT_EQ(names(d.Flush()), std::vector<std::string>{"esc"});
  EXPECT_TRUE(d.Feed("\xe6\x97").empty());  // half of 日
  EXPECT_EQ(names(d.Feed("\xa5")), std::vector<std::string>{"日"});
}

TEST(Style, MeasuresCutsAndWrapsInCells) {
  // Colour sequences count as nothing and 日 as two cells: 2 + 2 = 4.
  EXPECT_EQ(Width("\x1b[1mab\x1b[0m日"), 4);
  EXPECT_EQ(Truncate("abcdef", 0), "");
  EXPECT_EQ(Truncate("abcdef", 1), "a");
  EXPECT_EQ(Truncate("abcdef", 4), "abc…");
  EXPECT_EQ(Truncate("abcd", 4), "abcd");
  // The limit here counts characters, not cells: two and the ellipsis make three, though they fill
  // five cells. CapWidth is the one that keeps to a width in cells.
  EXPECT_EQ(Truncate("日本語です", 3), "日本…");
  EXPECT_EQ(CapWidth("日本語", 5), "日本");  // a wide rune never straddles the edge
  EXPECT_EQ(viewertest::Plain(CapWidth("\x1b[1mabcdef\x1b[0m", 3)), "abc");
  EXPECT_EQ(CapWidth("\x1b[1mabcdef\x1b[0m", 3), "\x1b[1mabc\x1b[0m");  // the reset survives the cut
  EXPECT_EQ(Wrap("the quick brown fox", 10), "the quick\nbrown fox");
  EXPECT_EQ(Wrap("abcdefghij", 4), "abcd\nefgh\nij");
  // Two wide characters fill four of the five cells and a third would need six, so each line holds
  // two.
  EXPECT_EQ(Wrap("日本語日本語", 5), "日本\n語日\n本語");
}

TEST(Style, BordersPaddingAndJoins) {
  Style s;
  s.RoundedBorder().Padding(0, 1, 0, 1).Width(6).Height(2);
  auto lines = viewertest::PlainLines(s.Render("abcdefgh"));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "╭──────╮");
  EXPECT_EQ(lines[1], "│ abcd │");
  EXPECT_EQ(lines[2], "│      │");
  EXPECT_EQ(lines[3], "╰──────╯");
  // The shorter block is padded with blanks to its own width, so the rows stay equally wide.
  EXPECT_EQ(JoinHorizontal(Align::Start, {"a\nb", "cc"}), "acc\nb  ");
  EXPECT_EQ(Place(5, 3, "x"), "     \n  x  \n     ");
}

// Records each key and size it receives and shows their number on the second line. A message thus
// changes that line only, which lets the redraw test see what is sent again.
class Echo : public Model {
 public:
  std::vector<std::string> seen;
  Cmd Init() override { return {}; }
  Cmd Update(const Msg& m) override {
    if (auto* k = std::get_if<KeyMsg>(&m)) {
      seen.push_back(k->Name);
      if (k->Name == "q") return Quit();
    }
    if (auto* w = std::get_if<WindowSizeMsg>(&m)) {
      seen.push_back(std::to_string(w->Width) + "x" + std::to_string(w->Height));
    }
    return {};
  }
  std::string View() override { return "line one\nline " + std::to_string(seen.size()); }
};

TEST(Program, RedrawsChangedLinesAndRestoresTheScreen) {
  Echo m;
  std::string out;
  // Output is collected in a string, and 50 ms is how long a lone ESC may wait for the rest of a
  // sequence.
  Program p(m, [&](std::string_view s) { out += s; }, std::chrono::milliseconds(50));
  p.Start();
  EXPECT_TRUE(out.starts_with(kEnterAltScreen));
  p.Resize(20, 5);
  out.clear();
  p.Feed("j");
  // Only the second line changed.
  EXPECT_EQ(out.find("line one"), std::string::npos);
  // Row 2, column 1, then the new text. The resize and the "j" make two recorded messages.
  EXPECT_NE(out.find("\x1b[2;1Hline 2"), std::string::npos);
  auto t0 = Program::Clock::now();
  p.Feed("\x1b", t0);
  p.Tick(t0 + std::chrono::milliseconds(10));
  EXPECT_EQ(m.seen.back(), "j");  // still waiting: this may be the start of a sequence
  // At 60 ms the wait has passed the 50 ms limit, so the held ESC is delivered as a key. Passing
  // the times in avoids real sleeping.
  p.Tick(t0 + std::chrono::milliseconds(60));
  EXPECT_EQ(m.seen.back(), "esc");
  p.Feed("q");
  EXPECT_TRUE(p.Done());
  out.clear();
  // The second Stop must write nothing, or the terminal would be told to leave the alternate
  // screen twice.
  p.Stop();
  p.Stop();
  EXPECT_EQ(out, kLeaveAltScreen);
}

// A terminal that reports no size is drawn at 80x24 until it tells its real one.
TEST(Program, ANoSizeTerminalIsDrawnAt80x24) {
  Echo m;
  std::string out;
  Program p(m, [&](std::string_view s) { out += s; });
  p.Start();
  p.Resize(0, 0);
  p.Resize(100, 0);
  p.Resize(120, 40);
  // A zero is replaced for each dimension separately, so 100x0 keeps its width and becomes 100x24.
  EXPECT_EQ(m.seen, (std::vector<std::string>{"80x24", "100x24", "120x40"}));
  EXPECT_NE(out.find("line one"), std::string::npos);
  p.Stop();
}

// After a, b, c and left, the cursor stands before c. Backspace removes b, 日 goes in at that spot,
// and ctrl+u deletes only what lies before the cursor, which leaves c. Backspace has to remove a
// whole character, not a byte.
TEST(TextInput, EditsAroundTheCursor) {
  TextInput in;
  in.Focus();
  for (const char* k : {"a", "b", "c"}) in.Update(KeyMsg{k, k});
  in.Update(KeyMsg{"left", ""});
  in.Update(KeyMsg{"backspace", ""});
  in.Update(KeyMsg{"日", "日"});
  EXPECT_EQ(in.Value(), "a日c");
  in.Update(KeyMsg{"ctrl+u", ""});
  EXPECT_EQ(in.Value(), "c");
}

}  // namespace
}  // namespace qelt::tui
