// Decoding terminal input bytes into named keys.
//
// Names follow the usual terminal-program convention: a printable character is its own text
// ("a", "Q", "é", " " is "space"), and the others are "enter", "tab", "shift+tab", "esc",
// "backspace", "delete", "up", "down", "left", "right", "home", "end", "pgup", "pgdown",
// "ctrl+a" ... "ctrl+z", "alt+<key>". Sequences the decoder does not know are dropped whole.
// A lone ESC byte is ambiguous (the Escape key, or the start of a sequence split across reads):
// the decoder holds it until more bytes come or the driver calls Flush.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qelt::tui {

struct KeyMsg {
  std::string Name;
  std::string Runes;  // the typed text for printable keys (also for "space"), else empty
};

class KeyDecoder {
 public:
  // Appends bytes and returns the keys they complete.
  std::vector<KeyMsg> Feed(std::string_view bytes);
  // Whether bytes are held back (an ESC that may begin a sequence, or a partial character).
  bool Pending() const { return !buf_.empty(); }
  // Takes whatever is held as it stands: a lone ESC becomes "esc".
  std::vector<KeyMsg> Flush();

 private:
  std::vector<KeyMsg> decode(bool final);
  std::string buf_;
};

}  // namespace qelt::tui
