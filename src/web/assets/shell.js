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
        throw new Error(rel + ": 401");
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

  Q.route = function (view) {
    view = view || "graph";
    document.querySelectorAll("#rail .rail-btn").forEach(function (b) {
      b.classList.toggle("active", b.getAttribute("data-view") === view);
    });
    var panel = $("panel");
    // The empty state belongs to the graph; the other sections (Docs above all) stay reachable.
    $("empty").hidden = !(Q.emptyVault && view === "graph");
    if (view === "graph") {
      panel.hidden = true;
      $("graph-chrome").hidden = false;
      if (Q.graphShown) Q.graphShown();
      return;
    }
    $("graph-chrome").hidden = true;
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
  var noteSeq = 0;
  Q.openNote = function (id) {
    var drawer = $("note-drawer"), body = $("nd-body");
    var seq = ++noteSeq;
    drawer.hidden = false;
    $("nd-path").textContent = String(id);
    Q.fill(body, h("p", { class: "muted" }, "Loading..."));
    return Q.api("api/note/" + encodeURIComponent(id)).then(function (n) {
      if (seq !== noteSeq) return;
      $("nd-path").textContent = n.path || id;
      if (n.html) {
        // The server renders notes through its sanitiser; this is the one place note HTML enters.
        body.innerHTML = n.html;
      } else {
        Q.fill(body, h("pre", null, n.markdown || ""));
      }
      body.scrollTop = 0;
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
  Q.refreshStatus = function () {
    return Q.api("api/status").then(function (st) {
      Q.status = st;
      var foot = $("rail-status");
      var c = st.counts || {}, s = st.signals || {};
      var dots = h("div", { class: "dots" });
      [["fts", "fts"], ["graph", "graph"], ["vector", "vector"], ["rerank", "rerank"], ["ann", "ann"]].forEach(function (p) {
        dots.appendChild(h("span", { class: "sig" + (s[p[0]] ? " on" : ""), title: p[1] }, h("i"), p[1]));
      });
      Q.fill(foot, 
        h("div", null, String(c.notes || 0) + " notes \u00b7 " + String(c.edges || 0) + " links"), dots);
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
  Q.route(sectionFromHash());
  Q.refreshStatus().catch(function () {});
  if (Q.bootGraph) Q.bootGraph();
  setTimeout(Q.refreshReviewBadge, 800);
})();
