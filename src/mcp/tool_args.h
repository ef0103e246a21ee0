// Lenient reading of a tool's arguments: a member that is missing, null or of the wrong JSON type
// reads as empty or zero, so decoding never fails a call; members nobody asks for are ignored. Names
// match exactly first, else without regard to ASCII letter case.
//
// A ToolArgs owns its parsed copy; reading is const and safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qelt::mcp {

class ToolArgs {
 public:
  // Arguments as raw JSON text; empty, invalid JSON or anything but an object reads as no members.
  explicit ToolArgs(std::string_view raw);
  ~ToolArgs();
  ToolArgs(const ToolArgs&) = delete;
  ToolArgs& operator=(const ToolArgs&) = delete;

  std::string String(std::string_view name) const;
  // An integer literal that fits in 64 bits; anything else (a fraction, an exponent) reads as 0.
  int64_t Int(std::string_view name) const;
  bool Bool(std::string_view name) const;
  // A list of strings; elements that are not strings read as "". Absent or not a list: empty.
  std::vector<std::string> Strings(std::string_view name) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qelt::mcp
