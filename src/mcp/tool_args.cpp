#include "mcp/tool_args.h"

#include <limits>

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

int64_t ToolArgs::Int(std::string_view name) const {
  const nlohmann::json* v = impl_->find(name);
  if (v == nullptr) return 0;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
  }
  return 0;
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
