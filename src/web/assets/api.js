// API: the agent configuration for this vault, the MCP tools and the HTTP endpoints.
(function () {
  "use strict";
  var Q = window.Qelt, h = Q.h;
  var METHODS = ["get", "post", "put", "delete", "patch"];

  function typeOf(schema) {
    if (!schema || typeof schema !== "object") return "any";
    if (schema.type === "array") return typeOf(schema.items) + "[]";
    return Array.isArray(schema.type) ? schema.type.join("|") : String(schema.type || "any");
  }

  Q.views.api = function (el) {
    Q.fill(el, h("h1", { class: "p-title" }, "API"), h("p", { class: "muted" }, "Loading..."));
    Promise.all([Q.api("api/mcp-tools"), Q.api("openapi.json")]).then(function (res) {
      var mt = res[0] || {}, spec = res[1] || {};
      var parts = String(mt.vault || "").split("/").filter(Boolean);
      var name = "qelt-" + (parts.length ? parts[parts.length - 1] : "vault");
      var servers = {};
      servers[name] = mt.config || {};
      var cfgText = JSON.stringify({ mcpServers: servers }, null, 2);
      var copy = h("button", { class: "btn ghost", id: "api-copy" }, "Copy");
      copy.addEventListener("click", function () {
        (navigator.clipboard ? navigator.clipboard.writeText(cfgText) : Promise.reject(new Error("no clipboard")))
          .then(function () { Q.toast("Config copied", "ok"); }, function () { Q.toast("Copy failed", "err"); });
      });
      var tools = Array.isArray(mt.tools) ? mt.tools : [];
      var paths = spec.paths || {};
      Q.fill(el, 
        h("h1", { class: "p-title" }, "API"),
        h("p", { class: "p-sub" }, "Connect an agent over MCP, or call the HTTP API of this viewer."),
        h("h3", null, "Agent configuration"),
        h("div", { class: "cfg" }, h("pre", { id: "api-config" }, cfgText), copy),
        mt.note ? h("p", { class: "muted", id: "api-note" }, String(mt.note)) : null,
        mt.contract ? h("details", { class: "sec" }, h("summary", null, "Retrieval contract"), h("pre", { style: "white-space:pre-wrap;padding:0 14px 14px" }, String(mt.contract))) : null,
        h("h3", null, "MCP tools (" + tools.length + ")"),
        h("div", { id: "api-tools" }, tools.map(function (t) {
          var schema = t.inputSchema || {}, props = schema.properties || {}, req = Array.isArray(schema.required) ? schema.required : [];
          return h("div", { class: "tool" },
            h("div", { class: "t-name" }, String(t.name)),
            h("div", { class: "t-desc" }, String(t.description || "")),
            Object.keys(props).map(function (p) {
              return h("div", { class: "param" }, p, ": ", h("span", { class: "ty" }, typeOf(props[p])),
                req.indexOf(p) >= 0 ? h("span", { class: "req" }, "required") : null);
            }));
        })),
        h("h3", null, "HTTP endpoints"),
        h("div", { id: "api-endpoints" }, Object.keys(paths).sort().map(function (p) {
          var item = paths[p] || {};
          return METHODS.filter(function (m) { return item[m]; }).map(function (m) {
            var op = item[m], params = Array.isArray(op.parameters) ? op.parameters.map(function (x) { return x.name; }) : [];
            return h("div", { class: "ep" }, h("span", { class: "m" }, m), h("span", { class: "p" }, p),
              h("span"), h("span", { class: "muted" }, String(op.summary || "") + (params.length ? " \u00b7 " + params.join(", ") : "")));
          });
        })));
    }).catch(function (e) {
      Q.fill(el, h("h1", { class: "p-title" }, "API"), h("p", { class: "err" }, "Could not load the API reference: " + Q.errText(e)));
    });
  };
})();
