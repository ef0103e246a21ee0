// The process's default structured logger: lines on standard error of the form
//   2006/01/02 15:04:05 LEVEL message key=value key2="quoted value"
// in local time, at info and above. Debug records are never written. Values are quoted like Go's
// text handler does (when empty or holding spaces, '=', '"' or non-printable characters).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qelt::log {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One attribute, rendered at construction.
struct Attr {
  std::string key;
  std::string value;
  Attr(std::string k, std::string_view v);
  Attr(std::string k, const char* v);
  Attr(std::string k, const std::string& v);
  Attr(std::string k, int64_t v);
  Attr(std::string k, int v);
  Attr(std::string k, uint64_t v);
  Attr(std::string k, long long v);
  Attr(std::string k, unsigned long long v);
  Attr(std::string k, unsigned v);
  Attr(std::string k, double v);
  Attr(std::string k, bool v);
  Attr(std::string k, std::chrono::nanoseconds v);
  Attr(std::string k, const Error& v);
};

void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
inline void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Debug, msg, attrs); }
inline void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Info, msg, attrs); }
inline void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Warn, msg, attrs); }
inline void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Error, msg, attrs); }

// Formats one line without the trailing newline (for tests), given the time.
std::string FormatLine(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                       std::initializer_list<Attr> attrs);

// Redirects output (tests); nullptr restores standard error. Thread-safe.
void SetSink(std::function<void(std::string_view line)> sink);

}  // namespace qelt::log
