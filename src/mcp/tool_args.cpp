#include "mcp/tool_args.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_tree.h"

namespace qelt::mcp {

struct ToolArgs::Impl {
  nlohmann::json obj;

  const nlohmann::json* find(std::string_view name) const {
    if (!obj.is_object()) return nullptr;
    auto exact = obj.find(std::string(name));
    if (exact != obj.end()) return &*exact;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      const std::string& k = it.key();
      if (k.size() != name.size()) continue;
      bool same = true;
      for (size_t i = 0; i < k.size() && same; i++) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        same = lower(k[i]) == lower(name[i]);
      }
      if (same) return &it.value();
    }
    return nullptr;
  }
};

ToolArgs::ToolArgs(std::string_view raw) : impl_(std::make_unique<Impl>()) {
  if (raw.empty()) return;
  std::string err;
  nlohmann::json v = json::Parse(raw, &err);
  if (err.empty() && v.is_object()) impl_->obj = std::move(v);
}

ToolArgs::~ToolArgs() = default;

std::string ToolArgs::String(std::string_view name) const {
  const nlohmann::json* v = impl_->find(name);
  if (v == nullptr || !v->is_string()) return std::string();
  return v->get<std::string>();
}

namespace {

// The value as a whole number that fits in 64 bits, if it is one.
std::optional<int64_t> wholeNumber(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
    return std::nullopt;
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // 2^63 is the first double above the range; every double below it in magnitude converts.
    if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      return static_cast<int64_t>(d);
    }
  }
  return std::nullopt;
}

// The JSON type of a value as an agent would name it.
std::string_view jsonKind(const nlohmann::json& v) {
  if (v.is_string()) return "a string";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number()) {
    if (wholeNumber(v)) return "an integer";
    if (v.is_number_integer() || v.is_number_unsigned()) return "a whole number too large for 64 bits";
    const double d = v.get<double>();
    return std::isfinite(d) && std::trunc(d) == d ? "a whole number too large for 64 bits" : "a number with a fraction";
  }
  if (v.is_array()) return "an array";
  if (v.is_object()) return "an object";
  return "null";
}

std::string_view expectedKind(const PropSchema& p) {
  if (p.type == "integer") return "an integer";
  if (p.type == "boolean") return "a boolean";
  if (p.type == "array") return "an array of strings";
  return "a string";
}

bool fits(const PropSchema& p, const nlohmann::json& v) {
  if (p.type == "integer") return wholeNumber(v).has_value();
  if (p.type == "boolean") return v.is_boolean();
  if (p.type == "array") {
    if (!v.is_array()) return false;
    for (const auto& e : v) {
      if (!e.is_string()) return false;
    }
    return true;
  }
  return v.is_string();
}

// The JSON type name of a value, as a schema names types.
std::string_view jsonTypeName(const nlohmann::json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "boolean";
  if (v.is_number_integer() || v.is_number_unsigned()) return "integer";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// {"argument":..,"expected":..,"got":..}: the schema's type names ("got" left out when absent).
std::string problemData(std::string_view name, std::string_view expected, std::string_view got) {
  json::Writer w;
  w.BeginObject().Key("argument").String(name).Key("expected").String(expected);
  if (!got.empty()) w.Key("got").String(got);
  w.EndObject();
  return w.Take();
}

// The values an argument may take, when they are a fixed set: the schema's enumerations, and two
// arguments that the schema leaves as free text whose values are fixed all the same. A value outside
// the set would answer like a valid call (an empty, clean-looking health list, a status call for an
// action nobody knows, no code symbols), so it is refused, naming the values allowed.
struct FixedValues {
  std::vector<std::string> values;
  bool trimmed = false;  // the tool compares the value trimmed of white space
};

std::optional<FixedValues> fixedValues(const ToolSpec& spec, std::string_view name, const PropSchema& prop) {
  // The write tools refuse a note type of their own, in the words of note creation.
  if (spec.name == "qelt_append_note" && name == "type") return std::nullopt;
  if (!prop.enumValues.empty()) return FixedValues{prop.enumValues};
  if (spec.name == "qelt_health" && name == "issue") {
    return FixedValues{{"dead_ref", "overdue", "contradiction", "stale-index", "no-owner", "duplicate-id",
                        "unparseable"},
                       true};
  }
  if (spec.name == "qelt_code_search" && name == "languages") {
    return FixedValues{{"go", "py", "ts", "tsx", "js", "jsx", "mjs", "cjs", "svelte", "astro"}};
  }
  return std::nullopt;
}

std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\n\r\v\f");
  if (first == std::string_view::npos) return "";
  return std::string(s.substr(first, s.find_last_not_of(" \t\n\r\v\f") - first + 1));
}

// The first value of v (a string, or each string of a list) outside the fixed set; an empty value
// stands for an absent one and passes.
std::optional<ArgProblem> checkFixedValues(std::string_view name, const FixedValues& fixed, const nlohmann::json& v) {
  std::vector<std::string> given;
  if (v.is_string()) given.push_back(v.get<std::string>());
  if (v.is_array()) {
    for (const auto& e : v) given.push_back(e.get<std::string>());
  }
  for (const auto& g : given) {
    const std::string value = fixed.trimmed ? trimmed(g) : g;
    if (value.empty()) continue;
    if (std::find(fixed.values.begin(), fixed.values.end(), value) != fixed.values.end()) continue;
    std::string allowed;
    for (const auto& a : fixed.values) allowed += (allowed.empty() ? "" : ", ") + a;
    json::Writer w;
    w.BeginObject().Key("allowed").StringList(fixed.values).Key("argument").String(name).Key("got").String(g).EndObject();
    return ArgProblem{fmt::format("argument {} must be one of {}; got {}", json::Quote(name), allowed, json::Quote(g)),
                      w.Take()};
  }
  return std::nullopt;
}

}  // namespace

int64_t ToolArgs::Int(std::string_view name) const {
  const nlohmann::json* v = impl_->find(name);
  if (v == nullptr) return 0;
  return wholeNumber(*v).value_or(0);
}

std::optional<ArgProblem> CheckToolArgs(const ToolSpec& spec, std::string_view raw) {
  ToolArgs args("");
  if (!raw.empty()) {
    std::string err;
    nlohmann::json v = json::Parse(raw, &err);
    if (!err.empty() || !(v.is_object() || v.is_null())) {
      const std::string got = err.empty() ? std::string(jsonKind(v)) : "text that is not JSON";
      return ArgProblem{"arguments must be a JSON object, not " + got,
                        problemData("arguments", "object", err.empty() ? jsonTypeName(v) : "invalid")};
    }
    if (v.is_object()) args.impl_->obj = std::move(v);
  }
  for (const auto& [name, prop] : spec.properties) {
    const nlohmann::json* v = args.impl_->find(name);
    const bool absent = v == nullptr || v->is_null();
    const std::string_view expected = expectedKind(prop);
    if (absent) {
      const bool required = std::find(spec.required.begin(), spec.required.end(), name) != spec.required.end();
      if (required && prop.type != "string") {
        return ArgProblem{fmt::format("{} is required ({})", name, expected), problemData(name, prop.type, "")};
      }
      continue;
    }
    if (!fits(prop, *v)) {
      std::string got(jsonKind(*v));
      if (prop.type == "array" && v->is_array()) got = "an array holding something other than strings";
      return ArgProblem{fmt::format("argument {} must be {}, not {}", json::Quote(name), expected, got),
                        problemData(name, prop.type, jsonTypeName(*v))};
    }
    if (auto fixed = fixedValues(spec, name, prop)) {
      if (auto problem = checkFixedValues(name, *fixed, *v)) return problem;
    }
  }
  return std::nullopt;
}

bool ToolArgs::Bool(std::string_view name) const {
  const nlohmann::json* v = impl_->find(name);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::vector<std::string> ToolArgs::Strings(std::string_view name) const {
  std::vector<std::string> out;
  const nlohmann::json* v = impl_->find(name);
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& e : *v) out.push_back(e.is_string() ? e.get<std::string>() : std::string());
  return out;
}

}  // namespace qelt::mcp
