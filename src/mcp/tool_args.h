// Reading a tool's arguments. The dispatcher first checks them against the tool's schema
// (CheckToolArgs): a member of the wrong JSON type, or a required one that is missing, is refused,
// so that a value the agent sent is never silently read as a default. ToolArgs then reads what
// passed: a member that is missing or null reads as empty or zero; members nobody asks for are
// ignored. Names match exactly first, else without regard to ASCII letter case.
//
// A ToolArgs owns its parsed copy; reading is const and safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include "mcp/catalogue.h"

namespace qelt::mcp {

// Why a call's arguments do not fit the tool's schema: the message for the agent and a JSON data
// object {"argument":..., "expected":..., "got":...} ("got" is left out for a missing argument).
struct ArgProblem {
  std::string message;
  std::string data;
};

// Checks raw arguments (empty or null: none) against spec: they must be an object; every property
// of the schema that is present and not null must have its type ("integer" takes a whole number,
// also written with a fraction of zero; "array" a list of strings); a required property that is
// absent or null is refused, except a required string, whose handler refuses a missing or blank
// value in its own words; an argument with a fixed set of values (an enumeration, the health issue
// kinds, the code language tags) must hold one of them or be empty.
std::optional<ArgProblem> CheckToolArgs(const ToolSpec& spec, std::string_view raw);

class ToolArgs {
 public:
  // Arguments as raw JSON text; empty, invalid JSON or anything but an object reads as no members.
  explicit ToolArgs(std::string_view raw);
  ~ToolArgs();
  ToolArgs(const ToolArgs&) = delete;
  ToolArgs& operator=(const ToolArgs&) = delete;

  std::string String(std::string_view name) const;
  // A whole number that fits in 64 bits (also written as 3.0 or 3e2); anything else reads as 0.
  int64_t Int(std::string_view name) const;
  bool Bool(std::string_view name) const;
  // A list of strings; elements that are not strings read as "". Absent or not a list: empty.
  std::vector<std::string> Strings(std::string_view name) const;

 private:
  friend std::optional<ArgProblem> CheckToolArgs(const ToolSpec& spec, std::string_view raw);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qelt::mcp
