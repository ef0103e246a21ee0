// Settings: the index counts and signals, reindex, and the editable fields of .qelt/config.toml with
// where each value comes from (environment, file or default).
(function () {
  "use strict";
  var Q = window.Qelt, h = Q.h;
  var GROUP_DESC = {
    "Semantic search (optional)": "Find notes by meaning through an embedding service.",
    "Reranker (optional)": "A second model re-scores the top hits.",
    "Large-vault scale (pro)": "An approximate vector index for very large vaults.",
    "Secret vault (optional)": "Short-lived tokens for stored keys, without showing the keys to agents.",
  };

  var lastReindex = "";  // the server's warning from the last reindex, shown until one succeeds
  Q.views.settings = function (el) {
    function render() {
      Q.fill(el, h("h1", { class: "p-title" }, "Settings"), h("p", { class: "muted" }, "Loading..."));
      var statusP = Q.status ? Promise.resolve(Q.status) : Q.refreshStatus();
      var metaP = Q.graphMeta ? Q.graphMeta() : Promise.resolve(null);
      Promise.all([Q.api("api/config"), statusP.catch(function () { return null; }), metaP.catch(function () { return null; })]).then(function (res) {
        var cfg = res[0] || {}, st = res[1] || {}, meta = res[2];
        var c = st.counts || {}, s = st.signals || {};
        var reindex = h("button", { class: "btn ghost", id: "settings-reindex" }, "Reindex now");
        // "links" is the graph's count of note-to-note links, as everywhere in the app; the index
        // also stores headings, tags and their edges, counted apart.
        var head = h("div", { class: "tile" },
          h("h3", null, "Index"),
          h("p", { id: "settings-counts" }, count(c.notes, "note", "notes") + " \u00b7 " + (meta ? count(meta.edge_count, "link", "links") + " \u00b7 " : "") +
            count(c.vectors, "vector", "vectors")),
          h("p", { class: "muted", id: "settings-rows" }, "index rows: " + count(c.nodes, "node", "nodes") + " \u00b7 " + count(c.edges, "edge", "edges") + " (notes, headings and tags)"),
          lastReindex ? h("p", { class: "warn-line", id: "settings-warning" }, lastReindex) : null,
          h("div", { class: "chips" }, [["fts", "full-text"], ["graph", "graph"], ["vector", "semantic"], ["rerank", "rerank"], ["ann", "ANN"]].map(function (p) {
            return h("span", { class: "sig" + (s[p[0]] ? " on" : "") }, h("i"), p[1]);
          })),
          h("div", { class: "row-actions" }, reindex));
        var fields = Array.isArray(cfg.fields) ? cfg.fields : [];
        var order = [], byGroup = {};
        fields.forEach(function (f) {
          if (!byGroup[f.group]) { byGroup[f.group] = []; order.push(f.group); }
          byGroup[f.group].push(f);
        });
        var inputs = [];
        var sections = order.map(function (g) {
          return h("details", { class: "sec", open: true },
            h("summary", null, g, GROUP_DESC[g] ? h("span", { class: "desc" }, GROUP_DESC[g]) : null),
            byGroup[g].map(function (f) {
              var id = "cfg-" + f.key.replace(/[^a-z0-9]+/gi, "-");
              var input = h("input", { id: id, type: f.kind === "number" ? "number" : "text", step: "any",
                disabled: !f.editable, "data-key": f.key,
                placeholder: f.kind === "keyref" ? "QELT_..._KEY" : "" });
              input.value = f.value || "";
              inputs.push(input);
              return h("div", { class: "field" },
                h("label", { for: id }, f.label, h("span", { class: "src-badge " + f.source }, f.source)),
                input,
                f.help ? h("div", { class: "help" }, f.help) : null);
            }));
        });
        var save = h("button", { class: "btn", id: "settings-save" }, "Save changes");
        Q.fill(el, h("h1", { class: "p-title" }, "Settings"),
          h("p", { class: "p-sub" }, "Environment variables win over the file, the file over the defaults."),
          head, sections, h("div", { class: "row-actions" }, save));
        save.addEventListener("click", function () {
          var updates = {};
          inputs.forEach(function (i) { if (!i.disabled) updates[i.getAttribute("data-key")] = i.value; });
          save.disabled = true;
          Q.api("api/config", { method: "PUT", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ updates: updates }) })
            .then(function () { Q.toast("Settings saved", "ok"); render(); })
            .catch(function (e) { Q.toast("Save failed: " + Q.errText(e), "err"); save.disabled = false; });
        });
        reindex.addEventListener("click", function () {
          reindex.disabled = true;
          reindex.textContent = "Reindexing...";
          Q.api("api/reindex", { method: "POST" }).then(function (r) {
            var n = r && r.counts ? r.counts.notes : 0;
            if (r && (r.owner_down || r.index_stale)) {
              // The index did not catch up: say so, with the server's own words, and keep them on
              // the page after the toast has gone.
              lastReindex = r.warning || "The index has not caught up.";
              Q.toast("Not reindexed: the index still holds " + count(n, "note", "notes"), "err");
            } else {
              lastReindex = "";
              Q.toast("Reindexed: " + count(n, "note", "notes"), "ok");
            }
            return Q.refreshStatus().catch(function () {}).then(render);
          }).catch(function (e) {
            Q.toast("Reindex failed: " + Q.errText(e), "err");
            reindex.disabled = false;
            reindex.textContent = "Reindex now";
          });
        });
      }).catch(function (e) {
        Q.fill(el, h("h1", { class: "p-title" }, "Settings"), h("p", { class: "err" }, "Could not load settings: " + Q.errText(e)));
      });
    }
    render();
  };
  function fmt(n) { return Number(n || 0).toLocaleString("en-US"); }
  function count(n, one, many) { return fmt(n) + " " + Q.plural(n || 0, one, many); }
})();
