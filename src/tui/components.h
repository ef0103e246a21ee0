// Two small building blocks for models: a one-line text input and a scrolling viewport.
// Plain values, not thread-safe; a model owns its components and feeds them keys.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/keys.h"
#include "tui/style.h"

namespace qelt::tui {

class TextInput {
 public:
  std::string Prompt = "> ";
  std::string Placeholder;
  int Width = 0;  // visible cells for the text (prompt excluded); 0: no limit
  Style PromptStyle, TextStyle, PlaceholderStyle, CursorStyle;

  void Focus() { focused_ = true; }
  void Blur() { focused_ = false; }
  bool Focused() const { return focused_; }
  std::string Value() const;
  void SetValue(std::string_view v);
  // Typing, cursor movement and deletion; other keys are ignored. Keys arrive only while focused.
  void Update(const KeyMsg& k);
  std::string View() const;

 private:
  std::vector<std::string> runes_;  // one encoded rune each
  size_t pos_ = 0;                  // cursor, in runes
  bool focused_ = false;
};

class Viewport {
 public:
  int Width = 0;
  int Height = 0;

  void SetContent(std::string_view block);
  void GotoTop() { off_ = 0; }
  void LineUp(int n);
  void LineDown(int n);
  int YOffset() const { return off_; }
  // Exactly Height lines (blank lines fill the rest), each cut to Width cells.
  std::string View() const;

 private:
  std::vector<std::string> lines_;
  int off_ = 0;
};

}  // namespace qelt::tui
