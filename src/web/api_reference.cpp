// The web app's self-description: the agent interface (MCP tools, retrieval contract and a
// ready-to-paste agent configuration for this vault) and the OpenAPI document of the main JSON
// routes. Both are assembled on every request and read neither the index nor the vault.
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_tree.h"
#include "base/path.h"
#include "mcp/catalogue.h"
#include "mcp/contract.h"
#include "web/api_reference.h"
#include "web/server.h"

namespace qelt::web {

namespace {

constexpr std::string_view mcpSetupNote =
    "This is the whole setup. The server claims the vault's owning-writer role when nothing else holds it, so "
    "write-backs are searchable at once and editor changes are picked up live. Beside a running `qelt watch` or "
    "`qelt sync --watch` it reads that owner's index instead. `qelt doctor <vault>` names the owner, or prints "
    "`owner: NONE` with the fix when there is none.";

// Must match the search route's own limit.
constexpr int searchMaxQueryBytes = 4096;

using J = nlohmann::json;

J okResponses() { return J{{"200", J{{"description", "ok"}}}}; }

J op(std::string_view summary) { return J{{"summary", summary}, {"responses", okResponses()}}; }

J param(std::string_view name, std::string_view in, bool required, std::string_view description) {
  return J{{"name", name},
           {"in", in},
           {"required", required},
           {"schema", J{{"type", "string"}}},
           {"description", description}};
}

}  // namespace

// The put operation of /api/config, kept apart so its path item can hold it beside the get.
J putConfigOp() {
  J put = {
      {"summary", "Update editable config fields (writes .qelt/config.toml)."},
      {"requestBody",
       J{{"required", true},
         {"content",
          J{{"application/json",
             J{{"schema",
                J{{"type", "object"},
                  {"properties",
                   J{{"updates", J{{"type", "object"}, {"additionalProperties", J{{"type", "string"}}}}}}}}}}}}}}},
      {"responses",
       J{{"200", J{{"description", "saved"}}},
         {"400", J{{"description", "validation error"}}},
         {"409", J{{"description", "field is env-locked"}}}}},
  };
  return J{{"put", put}};
}

J openAPISpec() {
  J paths = J::object();
  paths["/api/status"] = J{{"get", op("Index counts + active retrieval signals.")}};
  J config = J{{"get", op("Effective config per field (value, source, editable). Secrets are never returned. Admin role "
                         "required in team mode.")}};
  const J put = putConfigOp();
  for (const auto& [k, v] : put.items()) config[k] = v;
  paths["/api/config"] = config;
  paths["/api/reindex"] = J{{"post", op("Re-read the vault and rebuild the graph.")}};
  J search = op("Fused retrieval; returns ranked cards.");
  search["parameters"] = J::array(
      {param("q", "query", true,
             "query; at most " + std::to_string(searchMaxQueryBytes) + " bytes, read as at most 64 distinct terms"),
       param("limit", "query", false, "candidates per signal"),
       param("budget", "query", false, "token budget for packing")});
  paths["/api/search"] = J{{"get", search}};
  J note = op("A note's raw markdown by frontmatter id.");
  note["parameters"] = J::array({param("id", "path", true, "frontmatter id")});
  paths["/api/note/{id}"] = J{{"get", note}};
  paths["/api/docs"] = J{{"get", op("List the embedded doc pages.")}};
  J doc = op("A doc page rendered to HTML.");
  doc["parameters"] = J::array({param("slug", "path", true, "doc slug")});
  paths["/api/docs/{slug}"] = J{{"get", doc}};
  paths["/api/mcp-tools"] = J{{"get", op("The MCP tool reference + retrieval contract + agent config.")}};
  paths["/graph.json"] = J{{"get", op("The full graph (nodes, edges, communities) the viewer renders.")}};

  return J{
      {"openapi", "3.0.3"},
      {"info",
       J{{"title", "Qelt viewer API"},
         {"version", "0.1.0"},
         {"description",
          "Local HTTP API behind `qelt ui`. Loopback binds need no auth; a non-loopback bind requires a bearer token."}}},
      {"servers", J::array({J{{"url", "/"}}})},
      {"security", J::array({J{{"bearerAuth", J::array()}}})},
      {"components",
       J{{"securitySchemes",
          J{{"bearerAuth",
             J{{"type", "http"},
               {"scheme", "bearer"},
               {"description", "Required only when the viewer is bound beyond loopback (--token / QELT_UI_TOKEN)."}}}}}}},
      {"paths", paths},
  };
}

void Server::handleMCPTools(Request&, Response& w) {
  // Outside team mode the pasted configuration must name the vault absolutely: an agent client
  // starts the server in a folder of its own, where "." or a relative path means another folder.
  std::string vault = exposedVaultRoot();
  if (!teamMode()) {
    if (auto abs = path::Abs(vaultRoot_)) vault = *abs;
  }
  json::Writer jw;
  jw.BeginObject();
  jw.Key("config").BeginObject();
  jw.Key("args").StringList({"mcp", "--vault", vault, "--watch"});
  jw.Key("command").String("qelt");
  jw.EndObject();
  jw.Key("contract").String(mcp::Contract());
  jw.Key("note").String(mcpSetupNote);
  jw.Key("tools").Raw(mcp::ToolSpecsJSON());
  jw.Key("vault").String(vault);
  jw.EndObject();
  writeJSON(w, jw.Take());
}

void Server::handleOpenAPI(Request&, Response& w) { writeJSON(w, json::Encode(openAPISpec())); }

}  // namespace qelt::web
