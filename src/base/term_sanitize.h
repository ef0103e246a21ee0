// Making untrusted text safe to show on a terminal. Text from notes, file names, peers and remote
// clients may hold escape sequences and other control characters that would drive the terminal
// that shows it (move the cursor, retitle the window, rewrite the screen, answer back); these
// functions replace them. Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace qelt::term {

// Whether r is a terminal control character: U+0000-U+0008, U+000A-U+001F (line feed, carriage
// return and escape included), U+007F and U+0080-U+009F. The tab U+0009 is not.
bool IsControl(char32_t r);

// One line, safe to print: every control character and every byte that is not valid UTF-8 becomes
// U+FFFD. Text with no control character is returned unchanged, byte for byte.
std::string Sanitize(std::string_view s);

// As Sanitize, but a tab becomes one space as well, and text with invalid bytes is always rebuilt
// (a stray byte such as 0x9B is a control sequence introducer to a terminal not in UTF-8 mode):
// for a single-line field (a title, a path, an
// error, a remote client's name) whose width is measured before it is drawn.
std::string SanitizeLine(std::string_view s);

// A block of text, safe to print and to measure: line feeds are kept (a CR LF pair counts as one
// line feed), tabs are expanded with spaces to the next multiple of tabWidth display cells, and
// every other control character and invalid byte becomes U+FFFD.
std::string SanitizeText(std::string_view s, int tabWidth = 4);

}  // namespace qelt::term
