/*
 * Implements a one-line text field and a scrolling block of lines. TextInput keeps one encoded
 * character per element of runes_, and pos_ counts elements from 0 to their number, so moving and
 * deleting cannot split a UTF-8 sequence. Viewport keeps its lines and an offset that each change
 * clamps. Both View methods only read that state.
 */
#include "tui/components.h"

#include <algorithm>

#include "base/utf8.h"

namespace qelt::tui {

std::string TextInput::Value() const {
  std::string s;
  for (const auto& r : runes_) s += r;
  return s;
}

void TextInput::SetValue(std::string_view v) {
  runes_.clear();
  for (size_t i = 0; i < v.size();) {
    auto d = utf8::DecodeRune(v.substr(i));
    runes_.push_back(utf8::EncodeRune(d.rune));
    i += static_cast<size_t>(d.size);
  }
  pos_ = runes_.size();
}

void TextInput::Update(const KeyMsg& k) {
  const std::string& n = k.Name;
  if (n == "left" || n == "ctrl+b") {
    if (pos_ > 0) pos_--;
  } else if (n == "right" || n == "ctrl+f") {
    if (pos_ < runes_.size()) pos_++;
  } else if (n == "home" || n == "ctrl+a") {
    pos_ = 0;
  } else if (n == "end" || n == "ctrl+e") {
    pos_ = runes_.size();
  } else if (n == "backspace" || n == "ctrl+h") {
    // The decrement comes first and also names the element to erase: at pos_ 3, element 2 goes and
    // the cursor ends at 2.
    if (pos_ > 0) runes_.erase(runes_.begin() + static_cast<long>(--pos_));
  } else if (n == "delete" || n == "ctrl+d") {
    if (pos_ < runes_.size()) runes_.erase(runes_.begin() + static_cast<long>(pos_));
  } else if (n == "ctrl+u") {
    runes_.erase(runes_.begin(), runes_.begin() + static_cast<long>(pos_));
    pos_ = 0;
  } else if (n == "ctrl+k") {
    runes_.resize(pos_);
  } else if (n == "ctrl+w") {
    // Skips spaces before the cursor, then the word before them: in "foo bar  " with the cursor at
    // 9, p goes to 7 and then 4, which leaves "foo ".
    size_t p = pos_;
    while (p > 0 && runes_[p - 1] == " ") p--;
    while (p > 0 && runes_[p - 1] != " ") p--;
    runes_.erase(runes_.begin() + static_cast<long>(p), runes_.begin() + static_cast<long>(pos_));
    pos_ = p;
  } else if (!k.Runes.empty()) {
    // One message may carry several characters. Control characters are dropped, so a line break or
    // an escape cannot enter the field, and pos_ advances with each insert to keep their order.
    for (size_t i = 0; i < k.Runes.size();) {
      auto d = utf8::DecodeRune(std::string_view(k.Runes).substr(i));
      i += static_cast<size_t>(d.size);
      if (d.rune < 0x20 || d.rune == 0x7f || (d.rune >= 0x80 && d.rune <= 0x9f)) continue;
      runes_.insert(runes_.begin() + static_cast<long>(pos_++), utf8::EncodeRune(d.rune));
    }
  }
}

std::string TextInput::View() const {
  std::string out = PromptStyle.Render(Prompt);
  if (runes_.empty()) {
    std::string ph = Placeholder;
    if (Width > 0) ph = CapWidth(ph, Width);
    if (focused_ && !ph.empty()) {
      auto d = utf8::DecodeRune(ph);
      out += CursorStyle.Render(ph.substr(0, static_cast<size_t>(d.size)));
      out += PlaceholderStyle.Render(ph.substr(static_cast<size_t>(d.size)));
    } else if (focused_) {
      out += CursorStyle.Render(" ");
    } else {
      out += PlaceholderStyle.Render(ph);
    }
    return out;
  }
  // The visible window: the text around the cursor that fits Width cells (the cursor cell counts).
  size_t start = 0;
  if (Width > 0) {
    // Walks back from the cursor while the text fits. With Width 5 and the cursor after ten narrow
    // characters, start stops at 6: four characters and the cursor's cell.
    int w = 1;  // the cursor's own cell at the end
    start = pos_;
    while (start > 0 && w + RuneWidth(utf8::DecodeRune(runes_[start - 1]).rune) <= Width) {
      start--;
      w += RuneWidth(utf8::DecodeRune(runes_[start]).rune);
    }
  }
  std::string before, under, after;
  int used = 0;
  for (size_t i = start; i < runes_.size(); i++) {
    const int rw = RuneWidth(utf8::DecodeRune(runes_[i]).rune);
    if (Width > 0 && used + rw > Width) break;
    used += rw;
    if (i < pos_) before += runes_[i];
    else if (i == pos_) under = runes_[i];
    else after += runes_[i];
  }
  out += TextStyle.Render(before);
  if (focused_) {
    // At the end of the text nothing lies under the cursor, so a space gives it a cell to show in.
    out += CursorStyle.Render(under.empty() ? " " : under);
  } else {
    out += TextStyle.Render(under);
  }
  out += TextStyle.Render(after);
  return out;
}

void Viewport::SetContent(std::string_view block) {
  lines_ = Lines(block);
  // Shorter content pulls the offset back, so Height should be set before this call.
  off_ = std::min(off_, std::max(0, static_cast<int>(lines_.size()) - Height));
}

void Viewport::LineUp(int n) { off_ = std::max(0, off_ - n); }

void Viewport::LineDown(int n) {
  // The last line stops at the bottom edge: 12 lines in a Height of 10 allow an offset of 2, and
  // content that fits allows 0.
  const int maxOff = std::max(0, static_cast<int>(lines_.size()) - Height);
  off_ = std::min(maxOff, off_ + n);
}

// Missing lines come out blank, so the block keeps its height when the content is short.
std::string Viewport::View() const {
  std::string out;
  for (int i = 0; i < Height; i++) {
    if (i) out += '\n';
    const size_t idx = static_cast<size_t>(off_ + i);
    if (idx < lines_.size()) out += CapWidth(lines_[idx], Width);
  }
  return out;
}

}  // namespace qelt::tui
