// Search: ranked cards for the typed text, one request per typing pause; a card opens its note inline.
(function () {
  "use strict";
  var Q = window.Qelt, h = Q.h;
  var state = { q: "", seq: 0 };

  // The snippet marks matched terms with square brackets; each bracketed run becomes a <mark>,
  // built from text nodes only.
  function highlight(snippet) {
    var out = [], re = /\[([^\[\]]*)\]/g, last = 0, m;
    while ((m = re.exec(snippet)) !== null) {
      if (m.index > last) out.push(snippet.slice(last, m.index));
      out.push(h("mark", null, m[1]));
      last = re.lastIndex;
    }
    if (last < snippet.length) out.push(snippet.slice(last));
    return out;
  }

  Q.views.search = function (el) {
    var box = h("input", { class: "box", id: "search-q", type: "search", "aria-label": "Search your notes", placeholder: "Search your notes", autocomplete: "off", spellcheck: "false" });
    var out = h("div", { id: "search-out" });
    Q.fill(el, 
      h("h1", { class: "p-title" }, "Search"),
      h("p", { class: "p-sub" }, "Keyword, link and meaning signals fused into one ranked list, as your agent sees it."),
      box, out);
    box.value = state.q;
    var timer = 0;

    function showResults(q, reply) {
      var cards = Array.isArray(reply.cards) ? reply.cards : [];
      if (!cards.length) {
        Q.fill(out, h("p", { class: "muted" }, "No matches for \u201c" + q + "\u201d."));
        return;
      }
      Q.fill(out, 
        h("div", { class: "r-bar" }, h("span", { id: "search-count" }, cards.length + " " + Q.plural(cards.length, "result", "results")),
          h("span", { id: "search-tokens" }, String(reply.tokens || 0) + " " + Q.plural(reply.tokens || 0, "token", "tokens"))),
        h("div", { class: "card-list" }, cards.map(function (c) {
          var card = h("div", { class: "r-card", tabindex: "0", role: "button" },
            h("div", { class: "r-head" },
              h("span", { class: "r-title" }, c.Title || c.NoteID),
              c.Tier0 ? h("span", { class: "tier0" }, "tier-0") : null,
              h("span", { class: "r-score" }, Number(c.Score || 0).toFixed(2))),
            h("div", { class: "r-path" }, c.Path || ""),
            c.Snippet ? h("div", { class: "r-snip" }, highlight(String(c.Snippet))) : null,
            c.Reason ? h("div", { class: "r-reason" }, String(c.Reason)) : null);
          card.addEventListener("click", function () { openInline(q, reply, c); });
          // A card takes the focus, so the keys that press a button open it too.
          card.addEventListener("keydown", function (ev) {
            if (ev.target !== card || (ev.key !== "Enter" && ev.key !== " ")) return;
            ev.preventDefault();
            openInline(q, reply, c);
          });
          return card;
        })));
    }

    function openInline(q, reply, c) {
      var body = h("div", { class: "prose" }, h("p", { class: "muted" }, "Loading..."));
      Q.fill(out, h("div", { class: "inline-note" },
        h("div", { class: "bar" },
          h("button", { class: "btn ghost", id: "search-back", onclick: function () { showResults(q, reply); } }, "\u2190 Results"),
          h("button", { class: "btn ghost", id: "search-show", onclick: function () {
            Q.go("graph");
            if (Q.showInGraph) Q.showInGraph(c.NoteID);
          } }, "show in graph")),
        h("div", { class: "r-path" }, c.Path || c.NoteID), body));
      Promise.all([Q.api("api/note/" + encodeURIComponent(c.NoteID)), Q.graphNotes ? Q.graphNotes() : []]).then(function (r) {
        var n = r[0];
        // Sanitised by the server; its links open notes in the reader, never a page of their own.
        if (n.html) Q.showNoteHTML(body, n, r[1]);
        else Q.fill(body, h("pre", null, n.markdown || ""));
      }).catch(function (e) {
        Q.fill(body, h("p", { class: "err" }, "Could not load note: " + Q.errText(e)));
      });
    }

    function run() {
      var q = box.value.trim();
      state.q = box.value;
      var seq = ++state.seq;
      if (!q) { Q.fill(out, h("p", { class: "muted" }, "Type to search.")); return; }
      Q.api("api/search?q=" + encodeURIComponent(q) + "&limit=15").then(function (reply) {
        if (seq !== state.seq) return; // a newer query is on its way
        showResults(q, reply);
      }).catch(function (e) {
        if (seq !== state.seq) return;
        Q.fill(out, h("p", { class: "err" }, "Search failed: " + Q.errText(e)));
      });
    }
    box.addEventListener("input", function () {
      state.q = box.value;
      clearTimeout(timer);
      timer = setTimeout(run, 250);
    });
    run();
    box.focus();
  };
})();
