/*
 * Turns keys and window sizes into state changes, and that state into one string per frame. Update
 * sends a size to layout and a key to handleKey, which moves a cursor, runs a search or loads a
 * preview; View then builds the header, the bordered panes and the footer from what was stored.
 * The column widths and the content height set by layout are shared by scrolling, wrapping and
 * drawing. Backend calls run inside Update, so the next frame waits for them.
 */
#include "tui/app.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/term_sanitize.h"
#include "base/utf8.h"

namespace qelt::tui {

namespace {

const Color colorAccent = Color::Hex("#f5f2ec");
const Color colorDim = Color::Hex("#3a342e");
const Color colorMuted = Color::Hex("#a8a199");
const Color colorFaint = Color::Hex("#6e665c");
const Color colorTier0 = Color::Hex("#e0a86b");
const Color colorErr = Color::Hex("#e0746b");

const Style titleStyle = Style().Fg(colorFaint).Bold();
const Style selectedStyle = Style().Fg(colorAccent).Bold();
const Style mutedStyle = Style().Fg(colorMuted);
const Style faintStyle = Style().Fg(colorFaint);
const Style tier0Style = Style().Fg(colorTier0);
const Style headerStyle = Style().Fg(colorAccent).Bold().Padding(0, 1, 0, 1);
const Style footerStyle = Style().Fg(colorFaint).Padding(0, 1, 0, 1);
const Style errStyle = Style().Fg(colorErr);

constexpr const char* kFooter = "[tab] pane   [j/k] move   [/] search   [enter] open   [?] help   [q] quit";

// Each line of a wrapped text in a style of its own, so that cutting a line never strands a
// colour.
std::string styledLines(const Style& s, const std::string& text) {
  std::string out;
  bool first = true;
  for (const auto& l : Lines(text)) {
    if (!first) out += '\n';
    first = false;
    out += s.Render(l);
  }
  return out;
}

// Shifts the offset o by the least that brings cursor c into the r rows shown. With o = 0 and r =
// 10, c = 12 gives o = 3, so rows 3 to 12 are visible; a cursor above the window becomes its first
// row.
void scrollWindow(int c, int& o, int r) {
  if (r < 1) r = 1;
  if (c < o) {
    o = c;
  } else if (c >= o + r) {
    o = c - r + 1;
  }
}

}  // namespace

// notes_ refers into the list that notesList_ keeps alive, so notesList_ must stay declared before
// notes_: members are initialized in declaration order.
App::App(const Backend& be) : be_(be), notesList_(be.Notes()), notes_(*notesList_) {
  search_.Placeholder = "search the vault";
  search_.Prompt = "/ ";
  search_.PlaceholderStyle = faintStyle;
  search_.CursorStyle.reverse = true;
}

Cmd App::Init() { return {}; }

Cmd App::Update(const Msg& msg) {
  if (auto* ws = std::get_if<WindowSizeMsg>(&msg)) {
    width_ = ws->Width;
    height_ = ws->Height;
    layout();
    // Has to follow layout, because the note is wrapped to the preview column's width. If the load
    // fails, curID_ stays empty and the next resize tries again.
    if (curID_.empty() && !notes_.empty()) loadPreview(notes_[static_cast<size_t>(notesCur_)].ID);
    return {};
  }
  if (auto* k = std::get_if<KeyMsg>(&msg)) return handleKey(*k);
  return {};
}

// Splits the width 26% / 32% / rest, then takes 4 cells from each pane for border and padding. At
// 100 by 30 the shares are 26, 32 and 42, so colW_ is 22, 28, 38 and contentH_ is 28. The last
// pane takes the remainder, so rounding loses no column. The minimum of 5 for contentH_ leaves
// both lists at least one row after their own subtractions.
void App::layout() {
  if (width_ < 1 || height_ < 1) return;
  contentH_ = std::max(height_ - 2, 5);
  const int w0 = width_ * 26 / 100;
  const int w1 = width_ * 32 / 100;
  const int w2 = width_ - w0 - w1;
  colW_ = {std::max(w0 - 4, 8), std::max(w1 - 4, 8), std::max(w2 - 4, 8)};
  // Two cells go to the prompt and one stays spare.
  search_.Width = colW_[1] - 3;
  preview_.Width = colW_[2];
  preview_.Height = contentH_ - 2;
}

// The order of the checks sets the precedence: ctrl+c quits from every mode, then the help overlay
// takes the key, then the search field, and only then do the pane commands apply.
Cmd App::handleKey(const KeyMsg& k) {
  const std::string& key = k.Name;
  if (key == "ctrl+c") return Quit();
  if (help_) {
    if (key == "q") return Quit();
    // Other keys are swallowed here, so nothing changes behind the overlay.
    if (key == "?" || key == "esc") help_ = false;
    return {};
  }
  // Must come before the commands below, so that q, j or / typed into a query is text. Esc leaves
  // without running a search, and the cards of the last one stay.
  if (editing_) {
    if (key == "esc") {
      editing_ = false;
      search_.Blur();
    } else if (key == "enter") {
      editing_ = false;
      search_.Blur();
      runSearch(search_.Value());
    } else {
      search_.Update(k);
    }
    return {};
  }
  if (key == "/") {
    // Focus moves along with the editing, so after enter j and k step through the new cards.
    focus_ = focusResults;
    editing_ = true;
    search_.Focus();
  } else if (key == "?") {
    help_ = true;
  } else if (key == "j" || key == "down") {
    move(1);
  } else if (key == "k" || key == "up") {
    move(-1);
  } else if (key == "pgdown") {
    move(10);
  } else if (key == "pgup") {
    move(-10);
  } else if (key == "tab") {
    focus_ = (focus_ + 1) % 3;
  } else if (key == "shift+tab") {
    // Adding 2 modulo 3 is one step back without a negative operand: pane 0 goes to (0 + 2) % 3 =
    // 2.
    focus_ = (focus_ + 2) % 3;
  } else if (key == "enter") {
    openSelected();
  } else if (key == "q") {
    return Quit();
  }
  return {};
}

// Moves the focused list's cursor by d, or scrolls the preview. Clamping lets a jump of ten stop
// at the end of a short list: in 7 rows, 2 + 10 becomes 6. Each list also previews the row it
// lands on.
void App::move(int d) {
  if (focus_ == focusNotes) {
    if (notes_.empty()) return;
    notesCur_ = std::clamp(notesCur_ + d, 0, static_cast<int>(notes_.size()) - 1);
    // The row count must equal the one in notesView: the pane's contentH_ - 2 lines less the
    // heading. If the two differed, the cursor could stand on a row that is not drawn.
    scrollWindow(notesCur_, notesOff_, contentH_ - 3);
    loadPreview(notes_[static_cast<size_t>(notesCur_)].ID);
  } else if (focus_ == focusResults) {
    if (cards_.empty()) return;
    cardsCur_ = std::clamp(cardsCur_ + d, 0, static_cast<int>(cards_.size()) - 1);
    // The same pairing with resultsView, which draws contentH_ - 4 cards under the search line.
    scrollWindow(cardsCur_, cardsOff_, contentH_ - 4);
    loadPreview(cards_[static_cast<size_t>(cardsCur_)].NoteID);
  } else {
    if (d < 0) {
      preview_.LineUp(-d);
    } else {
      preview_.LineDown(d);
    }
  }
}

// Loading matters when the preview shows a note chosen in the other list, or after a failed load;
// otherwise loadPreview returns at once and only the focus moves. An empty list keeps the focus
// where it is.
void App::openSelected() {
  if (focus_ == focusNotes) {
    if (notes_.empty()) return;
    loadPreview(notes_[static_cast<size_t>(notesCur_)].ID);
  } else if (focus_ == focusResults) {
    if (cards_.empty()) return;
    loadPreview(cards_[static_cast<size_t>(cardsCur_)].NoteID);
  } else {
    return;
  }
  focus_ = focusPreview;
}

// Old cards and cursor are dropped before the query runs, so a blank query or a failed search
// leaves an empty list instead of hits for another query. lastQuery_ is set first because
// resultsView picks its hint by it.
void App::runSearch(const std::string& text) {
  const std::string q(utf8::TrimSpace(text));
  lastQuery_ = q;
  cards_.clear();
  cardsCur_ = cardsOff_ = 0;
  if (q.empty()) return;
  auto r = be_.Search(q);
  if (!r) {
    lastErr_ = r.error().Message();
    return;
  }
  // Cleared before the first card is previewed, so that an error from loadPreview remains for the
  // footer.
  lastErr_.clear();
  cards_ = std::move(*r);
  if (!cards_.empty()) loadPreview(cards_[0].NoteID);
}

// An id already on display returns early, which spares a file read and keeps the scroll position.
// curID_ changes only once the note has been read: after a failure the former preview stays and
// the same id can be tried again.
void App::loadPreview(const std::string& id) {
  if (id.empty() || id == curID_) return;
  auto d = be_.Note(id);
  if (!d) {
    lastErr_ = d.error().Message();
    return;
  }
  lastErr_.clear();
  curID_ = id;
  preview_.SetContent(renderDetail(*d));
  // SetContent keeps the old offset as far as the new text allows, so without this a note would
  // open partway down.
  preview_.GotoTop();
}

// Collects blocks and joins them with line breaks; an empty block becomes a blank line. Text is
// wrapped first and styled afterwards, so colour codes take no part in the wrapping.
std::string App::renderDetail(const NoteDetail& d) const {
  const int w = colW_[2];
  std::vector<std::string> parts;
  parts.push_back(styledLines(selectedStyle, Wrap(term::SanitizeLine(d.Title.empty() ? d.ID : d.Title), w)));
  const std::string path = term::SanitizeLine(d.Path);
  const std::string meta = d.Type.empty() ? path : term::SanitizeLine(d.Type) + "  " + path;
  parts.push_back(styledLines(faintStyle, Wrap(meta, w)));
  parts.emplace_back();
  // Trailing line breaks are removed so that one blank line separates the body from the
  // neighbours, however the file ends.
  std::string body = term::SanitizeText(d.Body);
  while (!body.empty() && body.back() == '\n') body.pop_back();
  parts.push_back(Wrap(body, w));
  if (!d.Neighbors.empty()) {
    parts.emplace_back();
    parts.push_back(titleStyle.Render("NEIGHBORS"));
    for (const auto& n : d.Neighbors) {
      const std::string lead = std::string(n.Dir == "in" ? "<-" : "->") + " " + term::SanitizeLine(n.Rel) + " ";
      const std::string title = term::SanitizeLine(n.Title);
      // Wrapped as one text; on the first line the lead is muted, the rest of the text is faint.
      std::string line;
      bool first = true;
      for (const auto& l : Lines(Wrap(lead + title, w))) {
        if (first) {
          // In a narrow column the first line can be shorter than the lead: with "-> links_to "
          // (12 bytes) and a line of 8, take is 8. Without the cap, substr would throw for a start
          // beyond the end.
          const size_t take = std::min(lead.size(), l.size());
          line += mutedStyle.Render(l.substr(0, take)) + faintStyle.Render(l.substr(take));
        } else {
          line += '\n' + faintStyle.Render(l);
        }
        first = false;
      }
      parts.push_back(line);
    }
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out += '\n';
    out += parts[i];
  }
  return out;
}

std::string App::notesView() const {
  std::vector<std::string> lines{titleStyle.Render("NOTES")};
  const int rows = contentH_ - 3;
  for (int i = notesOff_; i < static_cast<int>(notes_.size()) && i < notesOff_ + rows; i++) {
    // Two cells are kept for the cursor marker. The title is cut before it is styled, so the cut
    // works on plain text.
    const std::string title = Truncate(term::SanitizeLine(notes_[static_cast<size_t>(i)].Title), colW_[0] - 2);
    std::string row = i == notesCur_ ? "> " + selectedStyle.Render(title) : "  " + mutedStyle.Render(title);
    lines.push_back(CapWidth(row, colW_[0]));
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string App::resultsView() const {
  std::vector<std::string> lines{CapWidth(search_.View(), colW_[1])};
  if (!cards_.empty()) {
    const int rows = contentH_ - 4;
    for (int i = cardsOff_; i < static_cast<int>(cards_.size()) && i < cardsOff_ + rows; i++) {
      const auto& c = cards_[static_cast<size_t>(i)];
      const std::string marker = c.Tier0 ? tier0Style.Render("* ") : "  ";
      const std::string title = Truncate(term::SanitizeLine(c.Title), colW_[1] - 4);
      const Style& s = i == cardsCur_ ? selectedStyle : mutedStyle;
      lines.push_back(CapWidth(marker + s.Render(title), colW_[1]));
    }
  } else {
    // An empty lastQuery_ means that no search has run or the last one was blank. The hint can
    // still be wider than the column, hence the Wrap below.
    std::string hint = lastQuery_.empty() ? "press / to search"
                                          : "no matches for " + Truncate(term::SanitizeLine(lastQuery_), colW_[1] - 12);
    lines.push_back(styledLines(faintStyle, Wrap(hint, colW_[1])));
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// An error stays here until a later note load or search succeeds.
std::string App::footerView() const {
  std::string out = footerStyle.Render(kFooter);
  if (!lastErr_.empty()) out += "  " + errStyle.Render(term::SanitizeLine(lastErr_));
  return out;
}

std::string App::helpView() const {
  std::string body = titleStyle.Render("qelt tui") + "\n\n" +
                     "  tab / shift+tab   cycle panes (notes, results, preview)\n"
                     "  j / k, up / down  move in a list, or scroll the preview\n"
                     "  pgup / pgdown     jump by ten\n"
                     "  /                 search the vault (enter runs, esc cancels)\n"
                     "  enter             open the selected note in the preview\n"
                     "  ?                 toggle this help\n"
                     "  q                 quit\n\n" +
                     faintStyle.Render("  the notes list is hub-first; results are the same ranked") + "\n" +
                     faintStyle.Render("  cards the agent gets; the preview shows the note + its links.");
  Style box;
  box.RoundedBorder(colorAccent).Padding(1, 2, 1, 2);
  return Place(width_, height_, box.Render(body));
}

std::string App::View() {
  // No size has arrived yet, so there is no layout to draw with.
  if (width_ == 0) return "starting qelt tui...";
  if (help_) return helpView();
  const std::string header =
      headerStyle.Render("qelt") + faintStyle.Render(fmt::format("  {} notes", notes_.size()));
  auto paneOf = [&](const std::string& content, int idx) {
    Style s;
    s.RoundedBorder(focus_ == idx ? colorAccent : colorDim).Padding(0, 1, 0, 1);
    // colW_ is the width of the text alone; the 2 added here are the padding cells left and right.
    s.Width(colW_[static_cast<size_t>(idx)] + 2).Height(contentH_ - 2);
    auto lines = Lines(content);
    // Holds the content to the height set above, for example when a wrapped hint needs more lines
    // than a small pane has.
    if (static_cast<int>(lines.size()) > contentH_ - 2) lines.resize(static_cast<size_t>(contentH_ - 2));
    std::string cut;
    for (size_t i = 0; i < lines.size(); i++) cut += (i ? "\n" : "") + lines[i];
    return s.Render(cut);
  };
  const std::string panes = JoinHorizontal(Align::Start, {paneOf(notesView(), focusNotes),
                                                          paneOf(resultsView(), focusResults),
                                                          paneOf(preview_.View(), focusPreview)});
  return JoinVertical(Align::Start, {header, panes, footerView()});
}

}  // namespace qelt::tui
