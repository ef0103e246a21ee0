// The fixed surface of the agent server: its seventeen tools (names, descriptions, input schemas) in
// catalogue order, and its four resources. The web app's tool reference shows the same catalogue.
//
// Plain data built on every call; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qelt::mcp {

// One argument's schema: "string", "integer", "boolean", "array" (of strings), or a string with
// an enum list.
struct PropSchema {
  std::string type;
  std::vector<std::string> enumValues;  // only for an enumerated string
};

struct ToolSpec {
  std::string name;
  std::string description;
  std::vector<std::pair<std::string, PropSchema>> properties;  // written with names sorted
  std::vector<std::string> required;                           // empty: no "required" member
};

// The seventeen tools, in catalogue order (a fresh list on every call).
std::vector<ToolSpec> ToolSpecs();
// The name of every tool, in catalogue order.
std::vector<std::string> ToolNames();
// The specification of the tool of that name (compared byte for byte), or null. The catalogue
// behind it is built once and never changes.
const ToolSpec* FindToolSpec(std::string_view name);
// One specification as a JSON object: {"description":...,"inputSchema":{...},"name":...}.
std::string ToolSpecJSON(const ToolSpec& t);
// The whole catalogue as a JSON array.
std::string ToolSpecsJSON();

struct ResourceSpec {
  std::string uri;
  std::string name;
  std::string description;
  std::string mimeType;
};

// The four resources, in the order resources/list gives them.
std::vector<ResourceSpec> Resources();
// The resources/list entries as a JSON array.
std::string ResourcesJSON();

}  // namespace qelt::mcp
