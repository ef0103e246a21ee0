// Go's path/filepath semantics for slash-separated Unix paths. These forms show in output
// (`qelt index ./v/` prints `v/.qelt/qelt.db`); do not use std::filesystem path arithmetic for
// anything printed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qelt::path {

std::string Clean(std::string_view p);
// Joins non-empty elements with '/' and cleans; "" when all are empty.
std::string Join(std::initializer_list<std::string_view> parts);
std::string Join(const std::vector<std::string>& parts);
// filepath.Rel: a path relative to base that Joins back to target; errors like Go's.
Result<std::string> Rel(std::string_view base, std::string_view target);
// filepath.Abs: cleans, joining the working directory to a relative path.
Result<std::string> Abs(std::string_view p);
// filepath.Ext: the suffix from the final dot in the final element, or "".
std::string Ext(std::string_view p);
std::string Base(std::string_view p);  // "." for "", "/" for all slashes
std::string Dir(std::string_view p);   // Clean of everything up to the last slash
bool IsAbs(std::string_view p);
// Splits into (dir with trailing slash, file).
std::pair<std::string, std::string> Split(std::string_view p);

}  // namespace qelt::path
