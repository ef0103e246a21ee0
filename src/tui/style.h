// Terminal styling for the UI framework: styled text blocks measured in display cells.
//
// A block is a string of lines separated by '\n' that may hold SGR escape sequences (colours,
// bold); widths skip those sequences and count wide characters (CJK, emoji) as two cells and
// combining marks as none. Every function is pure and thread-safe; a Style is a plain value.
// Callers pass text that is already free of control characters (term::SanitizeText): the only
// escapes these functions expect inside a block are the SGR sequences they wrote themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qelt::tui {

// A 24-bit colour, from "#rrggbb".
struct Color {
  uint8_t r = 0, g = 0, b = 0;
  static Color Hex(std::string_view hex);
  bool operator==(const Color&) const = default;
};

// Display cells of one rune (0 for combining marks and other zero-width runes).
int RuneWidth(char32_t r);
// Display cells of a block's widest line, escape sequences skipped.
int Width(std::string_view block);
// The lines of a block (an empty block is one empty line).
std::vector<std::string> Lines(std::string_view block);
// Cuts every line of a block to at most w cells, keeping its escape sequences (a wide rune that
// would straddle the edge is left out). w <= 0 gives empty lines.
std::string CapWidth(std::string_view block, int w);
// Cuts a plain text to w runes: w <= 0 gives "", a text of at most w runes stays, w == 1 gives its
// first rune, otherwise its first w-1 runes and "…".
std::string Truncate(std::string_view s, int w);
// Wraps a plain text (no escapes) to lines of at most w cells: at spaces where it can, inside a
// word that is longer than a line. Existing line breaks are kept. w <= 0 returns s.
std::string Wrap(std::string_view s, int w);

enum class Align { Start, Center, End };

struct Style {
  std::optional<Color> fg;
  bool bold = false;
  bool reverse = false;
  int padTop = 0, padRight = 0, padBottom = 0, padLeft = 0;
  int width = 0;     // > 0: lines are padded to this many cells (padding included) and cut past it
  int height = 0;    // > 0: the block is filled with blank lines to this many (padding included)
  bool border = false;  // rounded border
  std::optional<Color> borderFg;

  Style& Fg(Color c) { fg = c; return *this; }
  Style& Bold(bool b = true) { bold = b; return *this; }
  Style& Padding(int top, int right, int bottom, int left) {
    padTop = top; padRight = right; padBottom = bottom; padLeft = left; return *this;
  }
  Style& Width(int w) { width = w; return *this; }
  Style& Height(int h) { height = h; return *this; }
  Style& RoundedBorder(std::optional<Color> c = std::nullopt) { border = true; borderFg = c; return *this; }

  // The styled block: each line coloured on its own (so a block can be cut or joined line by
  // line), padded, sized and framed.
  std::string Render(std::string_view block) const;
};

// Blocks side by side, lined up at the top (Start), centre or bottom; shorter blocks are filled
// with blank lines of their own width.
std::string JoinHorizontal(Align a, const std::vector<std::string>& blocks);
// Blocks one above the other, each line padded on the right (Start) to the widest line.
std::string JoinVertical(Align a, const std::vector<std::string>& blocks);
// The block centred in a w x h area (blank cells around it).
std::string Place(int w, int h, std::string_view block);

}  // namespace qelt::tui
