// Review: candidate notes proposed from agent sessions; keep one as a note or discard it.
(function () {
  "use strict";
  var Q = window.Qelt, h = Q.h;

  Q.views.review = function (el) {
    function load() {
      Q.fill(el, h("h1", { class: "p-title" }, "Review"), h("p", { class: "muted" }, "Loading..."));
      Q.api("api/pending").then(function (r) {
        var list = Array.isArray(r.pending) ? r.pending : [];
        if (Q.setReviewBadge) Q.setReviewBadge(list.length);
        var cards = h("div", { class: "card-list", id: "review-list" });
        list.forEach(function (p) { cards.appendChild(card(p)); });
        Q.fill(el, 
          h("h1", { class: "p-title" }, "Review"),
          h("p", { class: "p-sub" }, "Notes your agents proposed from their sessions. Keep the ones worth knowing."),
          list.length ? cards : h("p", { class: "muted", id: "review-empty" }, "Nothing waiting for review."));
        function card(p) {
          var keep = h("button", { class: "btn" }, "Keep it");
          var drop = h("button", { class: "btn ghost" }, "Discard");
          var c = h("div", { class: "rv-card", "data-id": p.id },
            h("div", { class: "r-head" }, h("span", { class: "chip" }, String(p.type || "")), h("span", { class: "r-title" }, String(p.title || ""))),
            h("dl", null,
              h("dt", null, "do"), h("dd", null, String(p.do || "")),
              h("dt", null, "don't"), h("dd", null, String(p.dont || "")),
              h("dt", null, "why"), h("dd", null, String(p.why || "")),
              h("dt", null, "confidence"), h("dd", null, String(p.confidence || "")),
              h("dt", null, "source"), h("dd", null, String(p.source || ""))),
            h("div", { class: "rv-actions" }, keep, drop));
          function act(path, btn, busy) {
            var label = btn.textContent;
            keep.disabled = drop.disabled = true;
            btn.textContent = busy;
            Q.api(path, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ id: p.id }) })
              .then(function (r) {
                Q.refreshReviewBadge();
                if (r && r.warning) {
                  // Done on disk, but the index has not caught up: the card stays, marked as
                  // handled and without its buttons, with the server's warning.
                  var done = r.promoted ? "Kept as " + (r.path || r.id || "a new note") : "Discarded";
                  c.classList.add("rv-done");
                  Q.fill(c.querySelector(".rv-actions"),
                    h("div", { class: "rv-status" }, done),
                    h("p", { class: "warn-line rv-warning" }, String(r.warning)));
                  return;
                }
                c.remove();
                if (!cards.children.length) load();
              })
              .catch(function (e) {
                keep.disabled = drop.disabled = false;
                btn.textContent = label;
                window.alert("Failed: " + Q.errText(e));
              });
          }
          keep.addEventListener("click", function () { act("api/pending/promote", keep, "Keeping..."); });
          drop.addEventListener("click", function () { act("api/pending/discard", drop, "Discarding..."); });
          return c;
        }
      }).catch(function (e) {
        Q.fill(el, h("h1", { class: "p-title" }, "Review"), h("p", { class: "err" }, "Could not load the review queue: " + Q.errText(e)));
      });
    }
    load();
  };
})();
