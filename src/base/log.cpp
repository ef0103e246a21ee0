/*
 * Builds one-line log records and sends them to standard error or to a replacement sink. Attr
 * constructors turn values into text, quoting where needed, before Log is entered; FormatLine then
 * joins time, level, message and attributes. One mutex guards both the sink and the writing, so
 * records from different threads do not mix. A sink runs with that mutex held and must not call
 * Log at info or above, or SetSink.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/format.h"
#include "base/utf8.h"

namespace qelt::log {

namespace {

// Whether a key or value must be quoted to read back unambiguously as one token: empty text,
// spaces, '=', '"', control characters, invalid UTF-8 and anything not printable.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b != '\\' && (b == ' ' || b == '=' || b == '"' || b < 0x20)) return true;
      ++i;
      continue;
    }
    utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    // kRuneError covers invalid bytes, and also a real U+FFFD in the text, which is quoted too.
    if (d.rune == utf8::kRuneError || utf8::IsSpace(d.rune) || !utf8::IsPrint(d.rune)) return true;
    i += static_cast<size_t>(d.size);
  }
  return false;
}

std::string TextValue(std::string_view s) { return NeedsQuoting(s) ? fmtx::Quote(s) : std::string(s); }

const char* LevelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

// Created on first use, as is the sink, so logging works even from static initializers in other
// sources.
std::mutex& SinkMutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

void WriteStderr(const std::string& line) {
  const char* p = line.data();
  size_t n = line.size();
  while (n > 0) {
    // write may accept part of the line: if 60 of 100 bytes go out, the loop retries with the
    // other 40. An interrupted call is repeated.
    ssize_t w = ::write(STDERR_FILENO, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

Attr::Attr(std::string k, std::string_view v) : key(std::move(k)), value(TextValue(v)) {}
// A null pointer is logged as empty text, shown as "". Without this overload a string literal
// would convert to bool.
Attr::Attr(std::string k, const char* v) : Attr(std::move(k), std::string_view(v != nullptr ? v : "")) {}
Attr::Attr(std::string k, const std::string& v) : Attr(std::move(k), std::string_view(v)) {}
Attr::Attr(std::string k, int64_t v) : key(std::move(k)), value(std::to_string(v)) {}
Attr::Attr(std::string k, int v) : key(std::move(k)), value(std::to_string(v)) {}
Attr::Attr(std::string k, uint64_t v) : key(std::move(k)), value(std::to_string(v)) {}
// int64_t is a different type from long long here, so both need an overload to avoid ambiguous
// calls.
Attr::Attr(std::string k, long long v) : key(std::move(k)), value(std::to_string(v)) {}
Attr::Attr(std::string k, unsigned long long v) : key(std::move(k)), value(std::to_string(v)) {}
Attr::Attr(std::string k, unsigned v) : key(std::move(k)), value(std::to_string(v)) {}
Attr::Attr(std::string k, double v) : key(std::move(k)), value(fmtx::FormatFloat(v, 'g', -1)) {}
Attr::Attr(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
Attr::Attr(std::string k, std::chrono::nanoseconds v) : key(std::move(k)), value(fmtx::Duration(v)) {}
Attr::Attr(std::string k, const qelt::Error& v) : key(std::move(k)), value(TextValue(v.Message())) {}

std::string FormatLine(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                       std::initializer_list<Attr> attrs) {
  std::string line = fmtx::FormatTime(t, "2006/01/02 15:04:05");
  line.push_back(' ');
  line += LevelName(level);
  line.push_back(' ');
  line.append(msg);
  for (const Attr& a : attrs) {
    line.push_back(' ');
    // Keys are quoted here, but values were quoted at construction, and doing it again would
    // escape their quotes.
    line += TextValue(a.key);
    line.push_back('=');
    line += a.value;
  }
  return line;
}

void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (level < Level::Info) return;  // debug records are never written
  std::string line = FormatLine(std::chrono::system_clock::now(), level, msg, attrs);
  std::lock_guard lk(SinkMutex());
  // An empty function means standard error. A sink gets the line without its newline.
  if (Sink()) {
    Sink()(line);
    return;
  }
  // Added to the buffer so that text and newline go out in the same write where possible.
  line.push_back('\n');
  WriteStderr(line);
}

void SetSink(std::function<void(std::string_view line)> sink) {
  std::lock_guard lk(SinkMutex());
  Sink() = std::move(sink);
}

}  // namespace qelt::log
