// Docs: the built-in documentation pages (trusted text compiled into the binary).
(function () {
  "use strict";
  var Q = window.Qelt, h = Q.h;

  Q.views.docs = function (el) {
    var nav = h("nav", { id: "docs-nav" }), page = h("article", { class: "prose", id: "docs-page" }, h("p", { class: "muted" }, "Loading..."));
    Q.fill(el, h("div", { class: "docs" }, nav, page));
    function open(slug, btn) {
      nav.querySelectorAll("button").forEach(function (b) { b.classList.toggle("active", b === btn); });
      Q.api("api/docs/" + encodeURIComponent(slug)).then(function (d) {
        page.innerHTML = d.html || ""; // compiled-in pages, not vault content
        page.scrollTop = 0;
      }).catch(function (e) {
        Q.fill(page, h("p", { class: "err" }, "Could not load page: " + Q.errText(e)));
      });
    }
    Q.api("api/docs").then(function (r) {
      var pages = Array.isArray(r.pages) ? r.pages : [];
      pages.forEach(function (p, i) {
        var b = h("button", { "data-slug": p.slug }, p.title || p.slug);
        b.addEventListener("click", function () { open(p.slug, b); });
        nav.appendChild(b);
        if (i === 0) open(p.slug, b);
      });
      if (!pages.length) Q.fill(page, h("p", { class: "muted" }, "No pages."));
    }).catch(function (e) {
      Q.fill(page, h("p", { class: "err" }, "Could not load docs: " + Q.errText(e)));
    });
  };
})();
