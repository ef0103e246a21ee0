// Dashboard: usage, the write-back flywheel, savings, coverage, contributors and knowledge health.
(function () {
  "use strict";
  var Q = window.Qelt, h = Q.h;

  function fmt(n) { return Number(n || 0).toLocaleString("en-US"); }
  function bars(rows) {
    var max = rows.reduce(function (m, r) { return Math.max(m, r[1]); }, 0) || 1;
    return h("div", { class: "bars" }, rows.map(function (r) {
      return h("div", { class: "row" }, h("span", null, String(r[0])),
        h("span", { class: "track" }, h("span", { class: "fill", style: "display:block;width:" + Math.round((r[1] / max) * 100) + "%" })),
        h("span", { class: "muted" }, fmt(r[1])));
    }));
  }
  function hoursText(hrs) {
    if (hrs === null || hrs === undefined) return "\u2014";
    return hrs < 48 ? Math.round(hrs) + " h" : (hrs / 24).toFixed(1) + " days";
  }

  Q.views.dashboard = function (el) {
    Q.fill(el, h("h1", { class: "p-title" }, "Dashboard"), h("p", { class: "muted" }, "Loading..."));
    Q.api("api/dashboard").then(function (d) {
      var u = d.usage || {}, fw = d.flywheel || {};
      var parts = [h("h1", { class: "p-title" }, "Dashboard"),
        h("p", { class: "p-sub" }, "How your agents use the vault, and how healthy it is."),
        h("div", { class: "figs" },
          fig(u.queries, "query served", "queries served"), fig(u.fetches, "note fetched", "notes fetched"),
          fig(u.writes, "note written back", "notes written back"), fig(u.notes, "note in vault", "notes in vault"))];

      var reused = (fw.reused || 0) > 0;
      if (!(fw.authored > 0)) {
        parts.push(h("div", { class: "tile", id: "dash-flywheel" },
          h("h3", null, "Flywheel: no write-backs tracked yet"),
          h("p", { class: "muted" }, "When your agent saves what it learned with the qelt_append_note tool, reuse of those notes shows up here.")));
      } else {
        parts.push(h("div", { class: "tile " + (reused ? "accent-good" : "accent-warn"), id: "dash-flywheel" },
          h("h3", null, "Flywheel: " + Math.round(fw.reuse_rate_pct || 0) + "% of write-backs reused"),
          h("p", null, fmt(fw.reused) + " of " + count(fw.authored, "authored note", "authored notes") + " reused \u00b7 median time to first reuse " +
            hoursText(fw.median_hours_to_reuse) + " \u00b7 " + count(fw.total_reuses, "total reuse", "total reuses") + " \u00b7 " +
            Number(fw.writes_per_100_reads || 0).toFixed(1) + " write-backs per 100 reads")));
      }
      if ((d.pending_review || 0) > 0) {
        parts.push(h("div", { class: "tile accent-warn", id: "dash-pending" },
          h("span", null, count(d.pending_review, "candidate note", "candidate notes") + " waiting for review. "),
          h("button", { class: "btn ghost", onclick: function () { Q.go("review"); } }, "Review")));
      }
      var saved = d.est_tokens_saved || 0;
      parts.push(h("div", { class: "tile", id: "dash-saved" },
        h("h3", null, "Estimated tokens saved"),
        h("div", { class: "fig" }, h("div", { class: "n" }, saved >= 1e6 ? (saved / 1e6).toFixed(2) + "M" : fmt(saved)),
          h("div", { class: "l" }, "about " + count(d.tokens_saved_per_query, "token", "tokens") + " per query"))));

      var cov = d.coverage || {};
      var covRows = Object.keys(cov).map(function (k) { return [k || "(none)", cov[k]]; }).sort(function (a, b) { return b[1] - a[1]; });
      var contrib = Array.isArray(d.contributors) ? d.contributors.map(function (c) { return [c.name, c.count]; }) : [];
      parts.push(h("div", { class: "grid2" },
        h("div", { class: "tile" }, h("h3", null, "Coverage by type"), covRows.length ? bars(covRows) : h("p", { class: "muted" }, "No notes yet.")),
        h("div", { class: "tile" }, h("h3", null, "Contributors"), contrib.length ? bars(contrib) : h("p", { class: "muted" }, "No authors recorded."))));
      var top = Array.isArray(d.top_fetched) ? d.top_fetched : [];
      parts.push(h("div", { class: "tile" }, h("h3", null, "Most reused notes"),
        top.length ? h("div", null, top.map(function (t) {
          return h("div", { class: "src" }, h("button", { class: "src link", onclick: function () { Q.openNote(t.note_id); } }, String(t.note_id)), " \u00b7 " + fmt(t.count));
        })) : h("p", { class: "muted" }, "Nothing fetched yet.")));
      var hl = d.health || {};
      var dead = hl.dead_ref || 0, overdue = hl.overdue || 0, contra = hl.contradiction || 0;
      parts.push(h("div", { class: "tile", id: "dash-health" }, h("h3", null, "Knowledge health"),
        dead + overdue + contra === 0
          ? h("p", null, "Healthy: no dead refs, overdue reviews, or contradictions.")
          : h("p", null, count(dead, "dead reference", "dead references") + " \u00b7 " + fmt(overdue) + " overdue \u00b7 " +
            count(contra, "contradiction", "contradictions"))));
      Q.fill(el, parts);
    }).catch(function (e) {
      Q.fill(el, h("h1", { class: "p-title" }, "Dashboard"), h("p", { class: "err" }, "Could not load dashboard: " + Q.errText(e)));
    });
  };
  function fig(n, one, many) { return h("div", { class: "fig" }, h("div", { class: "n" }, fmt(n)), h("div", { class: "l" }, Q.plural(n || 0, one, many))); }
  function count(n, one, many) { return fmt(n) + " " + Q.plural(n || 0, one, many); }
})();
