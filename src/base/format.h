// Text formatting that shows in output and must match the Go forms users and peers see.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qelt::fmtx {

// strconv.Quote / %q of a string: double-quoted, Go escapes (\a \b \f \n \r \t \v \\ \", \xNN for
// invalid UTF-8 bytes, \u/\U for non-printable runes), printable non-ASCII kept as is.
std::string Quote(std::string_view s);
// strconv.QuoteToASCII: as Quote, but every non-ASCII rune escaped.
std::string QuoteToASCII(std::string_view s);
// strconv.Unquote of a double-quoted, back-quoted or single-quoted Go literal. Fails with
// ErrSyntax ("invalid syntax").
Result<std::string> Unquote(std::string_view s);
extern const Error ErrSyntax;

// %v of an error: its text, "<nil>" for nil.
std::string ErrorText(const Error& e);
// %v of a string list: "[a b c]".
std::string List(const std::vector<std::string>& items);

// strconv.FormatFloat(f, fmt, prec, 64) for fmt in 'g', 'e', 'f'; prec -1 is the shortest form
// that reads back exactly. %g of fmt.Sprintf is FormatFloat(f, 'g', -1).
std::string FormatFloat(double f, char fmt, int prec);
// As above with bit_size 32 or 64: 32 formats f as a float (shortest digits of the float value).
std::string FormatFloat(double f, char fmt, int prec, int bit_size);
inline std::string G(double f) { return FormatFloat(f, 'g', -1); }

// time.Duration.String(): "0s", "87µs", "12.345ms", "1m2.5s", "1h0m0s", "-1.5s".
std::string Duration(std::chrono::nanoseconds d);

// os.FileMode.String() of permission bits plus the kind of file (e.g. "-rwxr-xr-x", "drwx------").
std::string FileMode(mode_t mode);

// Pads s on the right with spaces to `width` characters (runes, not bytes); longer text is kept.
std::string PadRight(std::string_view s, size_t width);
std::string PadLeft(std::string_view s, size_t width);

// Local-time formatting with a Go reference layout such as "2006-01-02", "15:04:05",
// "2006/01/02 15:04:05" (supports 2006 01 02 15 04 05 Jan Mon MST -0700 Z07:00 .000).
std::string FormatTime(std::chrono::system_clock::time_point t, std::string_view layout, bool utc = false);
// time.Time.Format(time.RFC3339) in local time or UTC.
std::string RFC3339(std::chrono::system_clock::time_point t, bool utc = false);

}  // namespace qelt::fmtx
