/*
 * Turns raw terminal bytes into named keys. Both entry points run the same loop over one buffer,
 * and differ only in what happens to an incomplete tail: Feed leaves it in the buffer for the next
 * call, while Flush settles it at once. The loop splits input into escape sequences, ESC plus a
 * key, ASCII bytes and UTF-8 characters, and the small helpers name what it finds.
 */
#include "tui/keys.h"

#include "base/term_sanitize.h"
#include "base/utf8.h"

namespace qelt::tui {

namespace {

KeyMsg named(std::string name) { return KeyMsg{std::move(name), {}}; }

// The key of a complete CSI sequence (params and final byte), or "" for one we do not know.
std::string csiKey(std::string_view params, char final) {
  switch (final) {
    case 'A': return "up";
    case 'B': return "down";
    case 'C': return "right";
    case 'D': return "left";
    case 'H': return "home";
    case 'F': return "end";
    case 'Z': return "shift+tab";
    case '~': {
      int n = 0;
      // Reading stops at the first non-digit, so "5;5~" gives n = 5 and "pgup"; modifier
      // parameters are ignored.
      for (char c : params) {
        if (c < '0' || c > '9') break;
        n = n * 10 + (c - '0');
      }
      switch (n) {
        case 1: case 7: return "home";
        case 2: return "insert";
        case 3: return "delete";
        case 4: case 8: return "end";
        case 5: return "pgup";
        case 6: return "pgdown";
        default: return "";
      }
    }
    default:
      return "";
  }
}

// A key from one byte below 0x80.
KeyMsg asciiKey(unsigned char c) {
  switch (c) {
    case '\r': case '\n': return named("enter");
    case '\t': return named("tab");
    case 0x7f: case 0x08: return named("backspace");
    case 0x1b: return named("esc");
    case ' ': return KeyMsg{"space", " "};
    default: break;
  }
  if (c == 0) return named("ctrl+@");
  // 0x03 becomes 'a' + 3 - 1, which is "ctrl+c". Tab, enter, backspace and ESC were taken by the
  // switch above, so they don't get ctrl names.
  if (c < 0x20) return named(std::string("ctrl+") + static_cast<char>('a' + c - 1));
  std::string s(1, static_cast<char>(c));
  return KeyMsg{s, s};
}

}  // namespace

std::vector<KeyMsg> KeyDecoder::Feed(std::string_view bytes) {
  buf_.append(bytes);
  return decode(false);
}

std::vector<KeyMsg> KeyDecoder::Flush() { return decode(true); }

// Every early break is guarded by !final, so a final pass consumes the whole buffer and Pending
// turns false after it.
std::vector<KeyMsg> KeyDecoder::decode(bool final) {
  std::vector<KeyMsg> out;
  size_t i = 0;
  const std::string_view b = buf_;
  while (i < b.size()) {
    const unsigned char c = static_cast<unsigned char>(b[i]);
    if (c == 0x1b) {
      if (i + 1 >= b.size()) {
        if (!final) break;  // maybe the start of a sequence still in flight
        out.push_back(named("esc"));
        i++;
        continue;
      }
      const char n = b[i + 1];
      // ESC O is read like ESC [, so both forms of an arrow key give the same name.
      if (n == '[' || n == 'O') {
        size_t j = i + 2;
        while (j < b.size() && !(b[j] >= 0x40 && b[j] <= 0x7e)) j++;
        if (j >= b.size()) {
          if (!final) break;
          i = b.size();  // an unfinished sequence at the end: dropped
          continue;
        }
        std::string key = csiKey(b.substr(i + 2, j - i - 2), b[j]);
        if (!key.empty()) out.push_back(named(std::move(key)));
        i = j + 1;
        continue;
      }
      if (n == 0x1b) {
        out.push_back(named("esc"));
        // Only the first ESC is consumed; the second may open a sequence of its own, so ESC ESC [
        // A gives "esc" and then "up".
        i++;
        continue;
      }
      // ESC before a key: that key with alt held.
      auto d = utf8::DecodeRune(b.substr(i + 1));
      if (static_cast<unsigned char>(n) >= 0x80 && d.rune == utf8::kRuneError && d.size == 1 && !final &&
          i + 1 + 4 > b.size()) {
        break;
      }
      KeyMsg k = static_cast<unsigned char>(n) < 0x80 ? asciiKey(static_cast<unsigned char>(n))
                                                       : KeyMsg{utf8::EncodeRune(d.rune), utf8::EncodeRune(d.rune)};
      k.Name = "alt+" + k.Name;
      out.push_back(std::move(k));
      i += 1 + static_cast<size_t>(d.size);
      continue;
    }
    if (c < 0x80) {
      out.push_back(asciiKey(c));
      i++;
      continue;
    }
    auto d = utf8::DecodeRune(b.substr(i));
    if (d.rune == utf8::kRuneError && d.size == 1) {
      // A character split across reads waits for its other bytes; a bad byte is dropped.
      const int need = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
      // After 0xe2, need is 3: with two bytes buffered the loop waits, but with three present a
      // failed decode means a bad byte.
      if (!final && need > 1 && i + static_cast<size_t>(need) > b.size()) break;
      i++;
      continue;
    }
    i += static_cast<size_t>(d.size);
    if (term::IsControl(d.rune)) continue;
    std::string s = utf8::EncodeRune(d.rune);
    out.push_back(KeyMsg{s, s});
  }
  // b views buf_, so the erase has to come after the loop.
  buf_.erase(0, i);
  return out;
}

}  // namespace qelt::tui
