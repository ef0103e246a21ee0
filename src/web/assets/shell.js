// The shell: fetch helper, routing between the graph and the panels, the note reader, the login card,
// the sign-in link and the status foot. Loaded last, so every view script has registered by now.
(function () {
  "use strict";
  var Q = window.Qelt;
  var h = Q.h;
  var $ = function (id) { return document.getElementById(id); };

  // Every path is relative to <base href>, so the page works under any base path.
  Q.api = function (path, options) {
    var rel = String(path).replace(/^\//, "");
    var opts = Object.assign({ credentials: "same-origin" }, options || {});
    return fetch(rel, opts).then(function (res) {
      if (res.status === 401) {
        Q.showLogin();
        var denied = new Error(rel + ": 401");
        denied.status = 401;
        throw denied;
      }
      var ct = res.headers.get("content-type") || "";
      var body = ct.indexOf("application/json") >= 0 ? res.json() : res.text();
      if (!res.ok) {
        // The server's plain-text reason is worth more than the bare code.
        return Promise.resolve(body).catch(function () { return ""; }).then(function (b) {
          var e = new Error(rel + ": " + res.status);
          e.status = res.status;
          e.body = typeof b === "string" ? b.trim() : "";
          throw e;
        });
      }
      return body;
    });
  };

  // The error text a view shows: the server's own words when it gave some.
  Q.errText = function (e) {
    if (e && e.body) return e.body;
    return e && e.message ? e.message : String(e);
  };

  Q.toast = function (message, kind) {
    var t = h("div", { class: "toast " + (kind || "") }, String(message));
    $("toasts").appendChild(t);
    setTimeout(function () { t.remove(); }, 2600);
  };

  // ---- routing ----
  function sectionFromHash() {
    var m = /^#\/(\w+)/.exec(location.hash || "");
    return m ? m[1] : "graph";
  }

  // Keeps the reader and the explorer below the graph's top bar while it is shown.
  function placeChrome() {
    var bar = document.querySelector("#graph-chrome .topbar");
    var top = !$("graph-chrome").hidden && bar ? Math.ceil(bar.getBoundingClientRect().bottom + 8) : 0;
    document.documentElement.style.setProperty("--chrome-top", top + "px");
  }
  window.addEventListener("resize", placeChrome);
  // The bar grows a line when its statistics or a narrow window make it wrap.
  if (window.ResizeObserver) new ResizeObserver(placeChrome).observe(document.querySelector("#graph-chrome .topbar"));

  var routed = null;  // the section shown now
  Q.route = function (view) {
    view = view || "graph";
    // The reader belongs to the section it was opened from: left open, it would lie over the
    // next section's controls (on a phone, over all of them).
    if (routed !== null && view !== routed) Q.closeNote();
    routed = view;
    document.querySelectorAll("#rail .rail-btn").forEach(function (b) {
      b.classList.toggle("active", b.getAttribute("data-view") === view);
    });
    var panel = $("panel");
    // The empty state belongs to the graph; the other sections (Docs above all) stay reachable.
    $("empty").hidden = !(Q.emptyVault && view === "graph");
    if (view === "graph") {
      panel.hidden = true;
      $("graph-chrome").hidden = false;
      placeChrome();
      if (Q.graphShown) Q.graphShown();
      return;
    }
    $("graph-chrome").hidden = true;
    placeChrome();
    $("overlay").hidden = true;
    $("explorer").hidden = true;
    panel.hidden = false;
    var section = null;
    panel.querySelectorAll("section[data-panel]").forEach(function (s) {
      var on = s.getAttribute("data-panel") === view;
      s.hidden = !on;
      if (on) section = s;
    });
    if (!section) {
      section = h("section", { "data-panel": view });
      panel.appendChild(section);
    }
    var render = Q.views[view];
    if (typeof render !== "function") {
      Q.fill(section, h("p", { class: "err" },
        "The script of this section could not load. Try a hard refresh (Ctrl+Shift+R)."));
      return;
    }
    try {
      render(section, Q);
    } catch (e) {
      Q.fill(section, h("p", { class: "err" }, "Failed to render: " + (e && e.message ? e.message : e)));
    }
  };

  function go(view) {
    var want = view === "graph" ? "" : "#/" + view;
    if ((location.hash || "") === want) {
      Q.route(view);
    } else if (want === "") {
      history.pushState(null, "", location.pathname + location.search);
      Q.route("graph");
    } else {
      location.hash = want;
    }
  }
  Q.go = go;
  document.querySelectorAll("#rail .rail-btn").forEach(function (b) {
    b.addEventListener("click", function () { go(b.getAttribute("data-view")); });
  });
  window.addEventListener("hashchange", function () { Q.route(sectionFromHash()); });
  window.addEventListener("popstate", function () { Q.route(sectionFromHash()); });
  $("empty-docs").addEventListener("click", function () { go("docs"); });
  $("to-search").addEventListener("click", function () { go("search"); });

  // ---- note reader ----
  // Links inside a note stay in the app: [[wikilinks]] and relative links to notes of the vault
  // open their note here, anchors scroll the reader, outside links open in a new tab, and any
  // other relative link is refused with a word instead of leaving the app for a missing page.
  function canonKey(s) {
    return String(s).trim().toLowerCase().normalize("NFC");
  }
  function stripMd(s) { return s.replace(/\.md$/, ""); }
  // Lookup tables over the graph's notes, made once: by path (without ".md"), by file name
  // without its extension, and by note id; names that several notes share resolve to none.
  var linkTables = null;
  function tables(list) {
    if (linkTables && linkTables.list === list) return linkTables;
    var t = { list: list, path: {}, name: {}, id: {} };
    list.forEach(function (n) {
      var p = canonKey(String(n.path || "").replace(/\\/g, "/"));
      if (p) t.path[stripMd(p)] = n.id;
      var base = p.split("/").pop() || "";
      var dot = base.lastIndexOf(".");
      var name = dot > 0 ? base.slice(0, dot) : base;
      if (name) t.name[name] = Object.prototype.hasOwnProperty.call(t.name, name) && t.name[name] !== n.id ? null : n.id;
      var idKey = canonKey(n.id);
      t.id[idKey] = Object.prototype.hasOwnProperty.call(t.id, idKey) && t.id[idKey] !== n.id ? null : n.id;
    });
    return (linkTables = t);
  }
  function own(o, k) { return Object.prototype.hasOwnProperty.call(o, k) ? o[k] : undefined; }
  // The note a wikilink target names, as the indexer resolves it: the "#anchor" and one ".md"
  // dropped; a target with a "/" is a vault path; otherwise a file name or a note id, and none
  // when they name different notes.
  function resolveWikilink(t, target) {
    var key = String(target).replace(/\\+$/, "");
    var hash = key.indexOf("#");
    if (hash >= 0) key = key.slice(0, hash);
    key = stripMd(canonKey(key));
    if (!key) return null;
    if (key.indexOf("/") >= 0) {
      var byPath = own(t.path, key.replace(/^\/+/, ""));
      if (byPath) return byPath;
    }
    var byName = own(t.name, key), byId = own(t.id, key);
    if (byName === null || byId === null) return null;
    if (byName && byId && byName !== byId) return null;
    return byName || byId || null;
  }
  // A relative link of the note at notePath, as a vault path (decoded, no fragment), or null
  // when it climbs out of the vault.
  function vaultPathOf(href, notePath) {
    var dir = String(notePath || "").split("/").slice(0, -1).join("/");
    var u;
    try { u = new URL(href, "http://vault.invalid/" + (dir ? dir + "/" : "")); } catch (e) { return null; }
    if (u.host !== "vault.invalid") return null;
    var p;
    try { p = decodeURIComponent(u.pathname); } catch (e) { p = u.pathname; }
    return { path: p.replace(/^\/+/, ""), anchor: u.hash ? u.hash.slice(1) : "" };
  }
  function isOutside(href) { return /^[a-z][a-z0-9+.-]*:/i.test(href) || href.indexOf("//") === 0; }

  // Turns [[target]] and [[target|label]] in the note's text into links (outside code).
  function linkifyWikilinks(root, t) {
    var walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT, {
      acceptNode: function (node) {
        if (node.nodeValue.indexOf("[[") < 0) return NodeFilter.FILTER_REJECT;
        for (var p = node.parentNode; p && p !== root; p = p.parentNode) {
          if (/^(CODE|PRE|A|TT|KBD|SAMP)$/.test(p.nodeName) || (p.classList && p.classList.contains("math"))) return NodeFilter.FILTER_REJECT;
        }
        return NodeFilter.FILTER_ACCEPT;
      },
    });
    var texts = [];
    while (walker.nextNode()) texts.push(walker.currentNode);
    var re = /\[\[([^\[\]\n]+?)\]\]/g;
    texts.forEach(function (node) {
      var s = node.nodeValue, frag = document.createDocumentFragment(), last = 0, m;
      re.lastIndex = 0;
      while ((m = re.exec(s))) {
        var inner = m[1], bar = inner.indexOf("|");
        var target = (bar >= 0 ? inner.slice(0, bar) : inner).trim();
        var label = (bar >= 0 ? inner.slice(bar + 1) : inner).trim() || target;
        if (!target) continue;
        frag.appendChild(document.createTextNode(s.slice(last, m.index)));
        var id = resolveWikilink(t, target);
        if (id) {
          var hashAt = target.indexOf("#");
          frag.appendChild(h("a", { class: "wikilink", href: "#", "data-note": id, title: target,
            "data-anchor": hashAt >= 0 ? target.slice(hashAt + 1) : null }, label));
        } else {
          frag.appendChild(h("span", { class: "wikilink missing", title: "No note named \u201c" + target + "\u201d in this vault" }, label));
        }
        last = m.index + m[0].length;
      }
      if (last === 0) return;
      frag.appendChild(document.createTextNode(s.slice(last)));
      node.parentNode.replaceChild(frag, node);
    });
    // A vault that also writes "[name]: path.md" definitions has its [[name]] rendered as a link
    // inside brackets: the brackets go, the link (a relative one) stays.
    root.querySelectorAll("a[href]").forEach(function (a) {
      var before = a.previousSibling, after = a.nextSibling;
      if (isOutside(a.getAttribute("href")) || !before || !after || before.nodeType !== 3 || after.nodeType !== 3) return;
      if (!/\[$/.test(before.nodeValue) || !/^\]/.test(after.nodeValue)) return;
      before.nodeValue = before.nodeValue.slice(0, -1);
      after.nodeValue = after.nodeValue.slice(1);
      a.classList.add("wikilink-ref");
    });
  }

  // A heading's id as the renderer makes it from its text.
  function headingSlug(text) {
    var out = "", dash = false;
    for (var i = 0; i < text.length; i++) {
      var c = text.charAt(i);
      if (/[a-z0-9_]/.test(c) || c.charCodeAt(0) >= 0x80) { if (dash && out) out += "-"; dash = false; out += c; }
      else if (/[A-Z]/.test(c)) { if (dash && out) out += "-"; dash = false; out += c.toLowerCase(); }
      else if (c === " " || c === "-" || c === "\t") dash = true;
    }
    return out;
  }
  // Scrolls the reader to a heading of the note shown: an id as written ("h-x"), or the anchor
  // of a heading's text.
  function scrollToAnchor(body, anchor) {
    if (!anchor) return;
    var el = null;
    try { anchor = decodeURIComponent(anchor); } catch (e) { /* kept as written */ }
    try {
      el = body.querySelector("#" + CSS.escape(anchor)) || body.querySelector("#" + CSS.escape("h-" + headingSlug(anchor)));
    } catch (e) { el = null; }
    if (el) el.scrollIntoView({ block: "start" });
  }

  // Puts a note's sanitised HTML into el with its links made to stay in the app (list: the graph's
  // notes). The reader uses it, and so does the search panel's inline view.
  // The page loads images only from itself (and data: URLs); any other image would show as a
  // broken icon, so it becomes its alt text, linked to the image. Done in an inert template, so
  // the browser never tries the blocked load.
  function blockedImagesAsLinks(root) {
    root.querySelectorAll("img").forEach(function (img) {
      var src = img.getAttribute("src") || "", u = null;
      if (src) try { u = new URL(src, document.baseURI); } catch (e) { u = null; }
      if (u && (u.protocol === "data:" || u.origin === location.origin)) return;
      var alt = img.getAttribute("alt") || "";
      var label = alt || (u ? u.pathname.split("/").pop() : "") || "image";
      var shown = u ? h("a", { class: "img-blocked", href: u.href, title: "Image from " + u.host + " (not loaded here): open it" }, label)
        : h("span", { class: "img-blocked" }, label);
      img.parentNode.replaceChild(shown, img);
    });
  }

  Q.showNoteHTML = function (el, n, list) {
    // The server renders notes through its sanitiser; this is where note HTML enters the page.
    var t = document.createElement("template");
    t.innerHTML = n.html;
    blockedImagesAsLinks(t.content);
    el.replaceChildren(t.content);
    el.setAttribute("data-note-path", n.path || "");
    linkifyWikilinks(el, tables(list || []));
    if (!el.hasAttribute("data-note-links")) {
      el.setAttribute("data-note-links", "");
      el.addEventListener("click", followNoteLink);
    }
  };
  // A click inside a note's HTML: linked notes open in the reader, anchors scroll, outside links
  // open in a new tab, and anything else stays put with a word.
  function followNoteLink(ev) {
    var el = ev.currentTarget;
    var a = ev.target.closest ? ev.target.closest("a") : null;
    if (!a || !el.contains(a)) return;
    if (a.classList.contains("wikilink")) {
      ev.preventDefault();
      Q.openNote(a.getAttribute("data-note"), a.getAttribute("data-anchor") || "");
      return;
    }
    var href = a.getAttribute("href");
    if (href === null) return;
    if (isOutside(href)) {
      if (/^mailto:/i.test(href)) return;
      ev.preventDefault();
      // Only web addresses open (the sanitiser lets no other scheme through anyway).
      if (/^(https?|ftp):/i.test(a.href)) window.open(a.href, "_blank", "noopener,noreferrer");
      return;
    }
    ev.preventDefault();
    if (href.charAt(0) === "#") {
      scrollToAnchor(el, href.slice(1));
      return;
    }
    var target = vaultPathOf(href, el.getAttribute("data-note-path") || "");
    Q.graphNotes().then(function (list) {
      var t = tables(list || []);
      var id = target ? own(t.path, stripMd(canonKey(target.path))) : undefined;
      if (id) Q.openNote(id, target.anchor);
      else Q.toast("Not a note of this vault: " + (target ? target.path : href), "err");
    });
  }

  var noteSeq = 0;
  Q.openNote = function (id, anchor) {
    var drawer = $("note-drawer"), body = $("nd-body");
    var seq = ++noteSeq;
    drawer.hidden = false;
    if (Q.wakeGraph) Q.wakeGraph();
    $("nd-path").textContent = String(id);
    Q.fill(body, h("p", { class: "muted" }, "Loading..."));
    return Promise.all([Q.api("api/note/" + encodeURIComponent(id)), Q.graphNotes ? Q.graphNotes() : []]).then(function (r) {
      if (seq !== noteSeq) return;
      var n = r[0];
      $("nd-path").textContent = n.path || id;
      if (n.html) {
        Q.showNoteHTML(body, n, r[1]);
      } else {
        Q.fill(body, h("pre", null, n.markdown || ""));
      }
      body.scrollTop = 0;
      scrollToAnchor(body, anchor);
    }).catch(function (e) {
      if (seq !== noteSeq) return;
      Q.fill(body, h("p", { class: "err" }, "Could not load note: " + Q.errText(e)));
    });
  };
  Q.closeNote = function () {
    if ($("note-drawer").hidden) return;
    $("note-drawer").hidden = true;
    noteSeq++;
    if (typeof Q.onNoteClose === "function") Q.onNoteClose();
  };
  $("nd-close").addEventListener("click", function () { Q.closeNote(); });
  document.addEventListener("keydown", function (ev) {
    if (ev.key === "Escape" && !$("note-drawer").hidden) Q.closeNote();
  });

  // ---- login ----
  var loginMsg = "That key was not accepted. Check it and try again.";
  var cookieRefused = "The browser refused the session cookie: open the app over HTTPS or on 127.0.0.1.";
  Q.showLogin = function () {
    $("login").hidden = false;
    $("overlay").hidden = true;
    setTimeout(function () { $("login-key").focus(); }, 0);
  };

  // Posts the key; resolves to "ok", "refused" (the key was wrong) or "nocookie" (the key was right
  // but the browser did not keep the Secure session cookie, as on plain http beyond loopback).
  function postKey(key) {
    return fetch("api/login", {
      method: "POST",
      credentials: "same-origin",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ key: key }),
    }).then(function (res) {
      if (!res.ok) return "refused";
      return fetch("api/status", { credentials: "same-origin" }).then(function (st) {
        return st.status === 401 ? "nocookie" : "ok";
      });
    }).catch(function () { return "refused"; });
  }

  function loginOutcome(outcome) {
    if (outcome === "ok") {
      location.reload();
      return;
    }
    Q.showLogin();
    var btn = $("login-btn");
    btn.disabled = false;
    btn.textContent = "Unlock";
    $("login-err").textContent = outcome === "nocookie" ? cookieRefused : loginMsg;
    $("login-key").select();
  }

  $("login-form").addEventListener("submit", function (ev) {
    ev.preventDefault();
    var key = $("login-key").value.trim();
    if (!key) return;
    var btn = $("login-btn");
    btn.disabled = true;
    btn.textContent = "Checking...";
    $("login-err").textContent = "";
    postKey(key).then(loginOutcome);
  });

  // A sign-in link carries the key in the fragment: #k=<key> or ...&k=<key>. The fragment leaves the
  // address bar before any request, so the key never sits in history or a request URL.
  function signInKey() {
    var frag = (location.hash || "").replace(/^#/, "");
    var m = /(?:^|&)k=([^&]*)/.exec(frag);
    if (!m) return null;
    var key;
    try { key = decodeURIComponent(m[1].replace(/\+/g, " ")); } catch (e) { key = m[1]; }
    history.replaceState(null, "", location.pathname + location.search);
    return key;
  }

  // ---- status ----
  // The word that goes with a count: "1 note", "2 notes", "0 notes".
  Q.plural = function (n, one, many) { return Number(n) === 1 ? one : many; };
  function count(n, one, many) { return String(n || 0) + " " + Q.plural(n || 0, one, many); }
  // The rail's counts once the graph is in (links are the graph's note-to-note links).
  function railGraphCounts() {
    if (Q.graphMeta) Q.graphMeta().then(function (m) {
      var el = $("rail-counts");
      if (m && el) el.textContent = count(m.node_count, "note", "notes") + " \u00b7 " + count(m.edge_count, "link", "links");
    });
  }
  Q.refreshStatus = function () {
    return Q.api("api/status").then(function (st) {
      Q.status = st;
      var foot = $("rail-status");
      var c = st.counts || {}, s = st.signals || {};
      var dots = h("div", { class: "dots" });
      [["fts", "fts"], ["graph", "graph"], ["vector", "vector"], ["rerank", "rerank"], ["ann", "ann"]].forEach(function (p) {
        dots.appendChild(h("span", { class: "sig" + (s[p[0]] ? " on" : ""), title: p[1] }, h("i"), p[1]));
      });
      // Links are the graph's note-to-note links, the count the graph view shows too; until the
      // graph is in, the line holds the notes alone.
      var counts = h("div", { id: "rail-counts" }, count(c.notes, "note", "notes"));
      Q.fill(foot, counts, dots);
      railGraphCounts();
      Q.emptyVault = (c.notes || 0) <= 1;
      $("empty").hidden = !(Q.emptyVault && sectionFromHash() === "graph");
      return st;
    }).catch(function (e) {
      Q.fill($("rail-status"));
      throw e;
    });
  };

  function badgeOnly(count) {
    var b = $("review-badge");
    b.textContent = String(count);
    b.hidden = !(count > 0);
  }
  // Silent: before login, or without the route, the badge simply stays as it is.
  Q.refreshReviewBadge = function () {
    return fetch("api/pending", { credentials: "same-origin" }).then(function (res) {
      if (!res.ok) return;
      return res.json().then(function (j) {
        badgeOnly(j && Array.isArray(j.pending) ? j.pending.length : 0);
      });
    }).catch(function () {});
  };
  Q.setReviewBadge = badgeOnly;

  // ---- start ----
  var key = signInKey();
  if (key !== null) {
    if (key === "") {
      Q.showLogin();
    } else {
      postKey(key).then(loginOutcome);
    }
    return;
  }
  // The status first: when the viewer needs a key it is the one request refused before the login
  // card shows, instead of one per section, graph and badge.
  function start() {
    Q.route(sectionFromHash());
    if (Q.bootGraph) Q.bootGraph();
    railGraphCounts();
    setTimeout(Q.refreshReviewBadge, 800);
  }
  Q.refreshStatus().then(start, function (e) {
    if (e && e.status === 401) return;
    start();
  });
})();
