/*
 * Pins the catalogue that agents are shown: the tool names and their order, the argument schemas,
 * and the order in which object keys are written. The first test checks the name list, then the
 * parsed specs, looking tools up by name or by position, so a tool that is added or moved changes
 * the counts and indexes here. The second reads the raw text, since a parsed object no longer
 * shows its key order.
 */
#include "mcp/catalogue.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qelt::mcp {
namespace {

TEST(Catalogue, SeventeenToolsInOrderWithTheirSchemas) {
  EXPECT_EQ(ToolNames(), (std::vector<std::string>{
                             "qelt_search", "qelt_fetch", "qelt_god_nodes", "qelt_changed_since", "qelt_neighbors",
                             "qelt_community", "qelt_append_note", "qelt_write_entity", "qelt_reindex", "qelt_health",
                             "qelt_code_search", "qelt_code_neighbors", "qelt_code_context", "qelt_secret_status",
                             "qelt_secret_list", "qelt_secret_use", "qelt_setup_hooks"}));

  auto tools = nlohmann::json::parse(ToolSpecsJSON());
  ASSERT_EQ(tools.size(), 17u);
  struct Want {
    size_t props;
    std::vector<std::string> required;  // empty: no "required" member
  };
  // Ten of the seventeen tools have their argument count and required arguments pinned; the others
  // go through the general checks alone.
  const std::map<std::string, Want> want = {
      {"qelt_search", {3, {"query"}}},
      {"qelt_god_nodes", {1, {}}},
      {"qelt_community", {2, {}}},
      {"qelt_append_note", {14, {"type", "title"}}},
      {"qelt_write_entity", {4, {"title"}}},
      {"qelt_reindex", {0, {}}},
      {"qelt_health", {1, {}}},
      {"qelt_secret_status", {0, {}}},
      {"qelt_secret_list", {0, {}}},
      {"qelt_setup_hooks", {4, {}}},
  };
  for (const auto& t : tools) {
    const std::string name = t.at("name");
    EXPECT_FALSE(t.at("description").get<std::string>().empty()) << name;
    const auto& schema = t.at("inputSchema");
    EXPECT_EQ(schema.at("type"), "object") << name;
    ASSERT_TRUE(schema.at("properties").is_object()) << name;
    auto it = want.find(name);
    if (it == want.end()) continue;
    EXPECT_EQ(schema.at("properties").size(), it->second.props) << name;
    // A tool without required arguments must leave the key out; an empty array would fail. Where
    // the key is present its order counts too: type before title for qelt_append_note.
    if (it->second.required.empty()) {
      EXPECT_FALSE(schema.contains("required")) << name;
    } else {
      EXPECT_EQ(schema.at("required").get<std::vector<std::string>>(), it->second.required) << name;
    }
  }
  // Positions follow the name list above: 16 is qelt_setup_hooks and 6 is qelt_append_note.
  const auto& hooks = tools[16].at("inputSchema").at("properties");
  EXPECT_EQ(hooks.at("action"), nlohmann::json::parse(R"({"enum":["status","install","uninstall"],"type":"string"})"));
  EXPECT_EQ(tools[6].at("inputSchema").at("properties").at("tags"),
            nlohmann::json::parse(R"({"items":{"type":"string"},"type":"array"})"));
}

TEST(Catalogue, ObjectsAreWrittenWithSortedKeys) {
  std::string search = ToolSpecJSON(ToolSpecs()[0]);
  EXPECT_EQ(search.find("{\"description\":"), 0u);
  EXPECT_NE(search.find(R"("inputSchema":{"properties":{"budget":{"type":"integer"},"limit":{"type":"integer"},)"
                        R"("query":{"type":"string"}},"required":["query"],"type":"object"},"name":"qelt_search"})"),
            std::string::npos)
      << search;
  EXPECT_EQ(nlohmann::json::parse(ResourcesJSON())[1],
            nlohmann::json::parse(R"({"description":"How to retrieve from Qelt cheaply","mimeType":"text/markdown",)"
                                  R"("name":"Agent usage contract","uri":"qelt://contract"})"));
}

}  // namespace
}  // namespace qelt::mcp
