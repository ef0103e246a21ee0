// Ask: a question answered from the notes and the code, with numbered sources.
(function () {
  "use strict";
  var Q = window.Qelt, h = Q.h;

  Q.views.ask = function (el) {
    var box = h("textarea", { class: "box", id: "ask-q", "aria-label": "Your question", placeholder: "Ask a question about your notes and code" });
    var btn = h("button", { class: "btn", id: "ask-btn", type: "submit" }, "Ask");
    var out = h("div", { id: "ask-out" });
    var form = h("form", null, box, h("div", { class: "row-actions" }, btn));
    Q.fill(el, 
      h("h1", { class: "p-title" }, "Ask"),
      h("p", { class: "p-sub" }, "A grounded answer from your notes and code, with the sources it used."),
      form, out);
    form.addEventListener("submit", function (ev) {
      ev.preventDefault();
      var question = box.value.trim();
      if (!question) return;
      btn.disabled = true;
      Q.fill(out, h("p", { class: "muted", id: "ask-thinking" }, "Thinking (reading your notes + code)..."));
      Q.api("api/ask", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ question: question }),
      }).then(function (r) {
        var cites = Array.isArray(r.citations) ? r.citations : [];
        Q.fill(out, 
          h("div", { class: "answer", id: "ask-answer" }, String(r.answer || "")),
          cites.length ? h("div", { class: "sources", id: "ask-sources" },
            h("h3", null, "Sources"),
            cites.map(function (c) {
              var text = "[" + c.n + "] " + (c.kind || "") + " \u00b7 " + (c.title || c.id || "") + (c.loc ? " \u00b7 " + c.loc : "");
              if (c.kind === "note" && c.id) {
                return h("button", { class: "src link", onclick: function () { Q.openNote(c.id); } }, text);
              }
              return h("span", { class: "src" }, text);
            })) : null);
      }).catch(function (e) {
        Q.fill(out, h("p", { class: "err" }, "Could not answer: " + Q.errText(e)));
      }).then(function () { btn.disabled = false; });
    });
    box.addEventListener("keydown", function (ev) {
      if (ev.key === "Enter" && (ev.metaKey || ev.ctrlKey)) form.requestSubmit();
    });
    box.focus();
  };
})();
