// The graph view: the vault as a force layout or a galaxy on a 2D canvas (and the 3D galaxy through
// gl3d.js), with the node card, legend, clusters explorer and filter. Also sets up the shared
// namespace `Qelt` with the element helper every other script uses.
(function () {
  "use strict";
  var Q = (window.Qelt = window.Qelt || {});
  Q.views = Q.views || {};

  // h(tag, attrs, ...children): an element whose children are nodes or text. Strings always become
  // text nodes, so note-derived text can never turn into markup.
  Q.h = function (tag, attrs) {
    var el = document.createElement(tag);
    if (attrs) {
      for (var k in attrs) {
        if (!Object.prototype.hasOwnProperty.call(attrs, k)) continue;
        var v = attrs[k];
        if (v === null || v === undefined || v === false) continue;
        if (k === "onclick" || k === "oninput" || k === "onchange" || k === "onsubmit" || k === "onkeydown") {
          el.addEventListener(k.slice(2), v);
        } else if (k === "text") {
          el.textContent = String(v);
        } else {
          el.setAttribute(k, v === true ? "" : String(v));
        }
      }
    }
    for (var i = 2; i < arguments.length; i++) append(el, arguments[i]);
    return el;
  };
  function append(el, c) {
    if (c === null || c === undefined || c === false) return;
    if (Array.isArray(c)) { c.forEach(function (x) { append(el, x); }); return; }
    el.appendChild(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  // fill(el, ...children): replaces el's children, with the same rules as h().
  Q.fill = function (el) {
    while (el.firstChild) el.removeChild(el.firstChild);
    for (var i = 1; i < arguments.length; i++) append(el, arguments[i]);
    return el;
  };
  var h = Q.h;
  var $ = function (id) { return document.getElementById(id); };

  // ---- constants ----
  var K = 150;                    // spring length
  var ALL_PAIRS_MAX = 1500;       // all-pairs repulsion up to this many nodes, the grid above
  var RING = 150;                 // galaxy ring gap
  var IDLE_MS = 4000;
  // A node's springs are scaled so that their stiffness together is at most that of this many
  // springs: a hub with thousands of links would otherwise be pulled far past its neighbours each
  // step, and the layout would grow without bound. Nodes with fewer links keep the full spring.
  var SPRING_LINKS = 50;
  var MAX_STEP = K;               // the farthest a node moves in one step
  // The layout has settled when, with alpha at its floor, nodes move less than half a pixel a
  // frame on average and none more than a few, for SETTLE_FRAMES frames in a row. (The grid
  // repulsion of a large graph keeps a sub-pixel shimmer going for ever, so the test is on what
  // shows.) It is also treated as settled once it has been moving for SIM_BUDGET_MS, so that a
  // slow machine stops too.
  var SETTLE_MAX_PX = 4, SETTLE_MEAN_PX = 0.5, SETTLE_FRAMES = 30, SIM_BUDGET_MS = 12000;
  var MAX_LABEL_TRIES = 400;      // label candidates looked at per frame
  var FALLBACK = "#7c766e";
  var DOMAINS = [
    ["Engineering", "#6ea8ff", "qelt frontend backend api database sql sqlc mcp webgl workflow testing refactor go typescript"],
    ["Infra / DevOps", "#54c489", "deploy self-hosted docker kubernetes tailscale infra dns proxy monitoring ci backup networking"],
    ["Marketing / SEO", "#f0a93b", "marketing seo cro content social geo aeo growth newsletter copywriting"],
    ["Sales / Outreach", "#e8629a", "sales outreach leads prospecting legal crm"],
    ["Security / Compliance", "#e0524e", "security gdpr audit compliance owasp pii encryption secrets vault"],
    ["Design", "#38c5d0", "design branding typography visual taste css font"],
    ["Knowledge / Learning", "#b08cf0", "claude-skill learning fundamentals reference concept skill basics guide patterns"],
    ["General", "#8a8f9a", ""],
  ];
  var GENERAL = 7;
  var DOMAIN_OF_TAG = {};
  DOMAINS.forEach(function (d, i) {
    d[2].split(" ").forEach(function (t) { if (t) DOMAIN_OF_TAG[t] = i; });
  });

  function safeColor(c) {
    return typeof c === "string" && /^#[0-9a-fA-F]{3,8}$/.test(c) ? c : FALLBACK;
  }

  // ---- state ----
  var G = null;                   // graph data
  var N = 0;
  var nodes = [];                 // node records
  var byId = {};                  // id -> index
  var adj = [];                   // undirected neighbour lists (indices)
  var edges = [];                 // [a, b] index pairs
  var springW = new Float64Array(0); // per node: the share of the spring force it takes
  var labelOrder = [];
  var px, py, vx, vy;             // force layout
  var gx, gy, gox, goy, gtx, gty; // galaxy: current positions, drag offsets and their targets
  var gal = [];                   // galaxy base: {r, a, speed}
  var galaxyAngle = 0, galaxyScale = 1;
  var alpha = 1;
  var simActive = true;           // the force layout is still moving
  var simSpent = 0, lastStepAt = 0, settleRun = 0, settledAt = 0;
  var zoomFloor = 0.08;           // lowered for vaults whose fit view needs less
  var view = "graph";             // graph | galaxy | galaxy3d
  var grouping = "community";     // community | domain
  var groups = { community: [], domain: [] };
  var groupColor = { community: {}, domain: {} };
  var domainOf = [];
  var cam = { x: 0, y: 0, zoom: 1 };
  var camTarget = null;           // {x, y, zoom, id} while flying or locked onto a node
  var hover = -1, selected = -1, dragNode = -1, spotlight = null, filterText = "";
  var filterHits = null;          // boolean per node, null when no filter
  var lastInput = performance.now();
  var startTime = performance.now();
  var canvas, ctx, W = 0, H = 0, dpr = 1;
  var stars = [];
  var running = false, rafId = 0, frameCount = 0;
  var lastRepulsion = { rule: "", pairs: 0 };
  var sprites = {};
  var gl3d = null, gl3dFailed = false;
  var params = new URLSearchParams(location.search);
  var still = params.get("still") === "1";
  // Under reduced motion nothing moves by itself: the galaxies do not turn, the stars do not drift,
  // the sun does not pulse and the camera goes straight where it is sent.
  var motionQuery = window.matchMedia ? window.matchMedia("(prefers-reduced-motion: reduce)") : null;
  function reducedMotion() { return !!(motionQuery && motionQuery.matches); }
  // The galaxies turn while input is recent, and stop IDLE_MS after the last one (as the force
  // view stops once its layout rests), so an untouched tab costs nothing.
  function autoMotion() { return !reducedMotion() && performance.now() - lastInput < IDLE_MS; }
  function noteInput() { lastInput = performance.now(); wake(); }

  // ---- boot ----
  // The graph's notes, for the reader's links: resolves once the graph is in (an empty list when
  // it could not be loaded).
  var graphReady = null;
  Q.graphNotes = function () { return graphReady || Promise.resolve([]); };
  // The graph's summary (meta), or null without a graph. Its edge_count is the link count the
  // whole app shows: the note-to-note links drawn in the graph.
  Q.graphMeta = function () {
    return Q.graphNotes().then(function () { return G && N ? G.meta : null; });
  };

  Q.bootGraph = function () {
    canvas = $("stage");
    ctx = canvas.getContext("2d");
    graphReady = fetch("graph.json", { credentials: "same-origin" })
      .then(function (res) {
        if (!res.ok) throw new Error("graph.json " + res.status);
        return res.json();
      })
      .then(function (data) { boot(data); return nodes; })
      .catch(function (e) {
        $("overlay").querySelector(".spinner").hidden = true;
        $("overlay-msg").textContent = "could not load the graph: " + (e && e.message ? e.message : e);
        return [];
      });
  };

  function boot(data) {
    G = data || {};
    G.meta = G.meta || {};
    var list = Array.isArray(G.nodes) ? G.nodes : [];
    G.communities = Array.isArray(G.communities) ? G.communities : [];
    G.edges = Array.isArray(G.edges) ? G.edges : [];
    if (list.length === 0) {
      $("overlay").querySelector(".spinner").hidden = true;
      $("overlay-msg").textContent = "no notes indexed yet. run: qelt index";
      return;
    }
    nodes = list;
    N = nodes.length;
    nodes.forEach(function (n, i) {
      byId[n.id] = i;
      n.tags = Array.isArray(n.tags) ? n.tags : [];
      n.size = typeof n.size === "number" ? n.size : 1;
      n.orbit = typeof n.orbit === "number" ? n.orbit : 0;
      n.degree = typeof n.degree === "number" ? n.degree : 0;
      n.label = typeof n.label === "string" && n.label ? n.label : String(n.id);
      n.path = typeof n.path === "string" ? n.path : "";
      n._search = (n.label + "\u0000" + n.path).toLowerCase();
      n._id = String(n.id).toLowerCase();
    });
    adj = nodes.map(function () { return []; });
    var seen = {};
    G.edges.forEach(function (e) {
      var a = byId[e.source], b = byId[e.target];
      if (a === undefined || b === undefined || a === b) return;
      edges.push([a, b]);
      var key = a < b ? a + ":" + b : b + ":" + a;
      if (seen[key]) return;
      seen[key] = 1;
      adj[a].push(b);
      adj[b].push(a);
    });
    var ends = new Float64Array(N);
    edges.forEach(function (e) { ends[e[0]]++; ends[e[1]]++; });
    springW = new Float64Array(N);
    for (var w = 0; w < N; w++) springW[w] = ends[w] > SPRING_LINKS ? SPRING_LINKS / ends[w] : 1;
    computeDomains();
    computeGroups();
    labelOrder = nodes.map(function (_, i) { return i; }).sort(function (a, b) {
      var A = nodes[a], B = nodes[b];
      if (B.degree !== A.degree) return B.degree - A.degree;
      if (B.size !== A.size) return B.size - A.size;
      return A.id < B.id ? -1 : A.id > B.id ? 1 : 0;
    });
    px = new Float64Array(N); py = new Float64Array(N);
    vx = new Float64Array(N); vy = new Float64Array(N);
    var R = Math.sqrt(N + 1) * 95;
    for (var i = 0; i < N; i++) {
      var r = R * Math.sqrt(Math.random()), t = Math.random() * Math.PI * 2;
      px[i] = r * Math.cos(t); py[i] = r * Math.sin(t);
    }
    gx = new Float64Array(N); gy = new Float64Array(N);
    gox = new Float64Array(N); goy = new Float64Array(N);
    gtx = new Float64Array(N); gty = new Float64Array(N);
    layoutGalaxy();
    showStats();
    buildLegend();
    buildExplorer();
    resize();
    fitView();
    $("overlay").hidden = true;
    var v = params.get("v");
    // Probing for WebGL2 can take a moment on software GL, so it waits until the graph is up.
    if (v !== "galaxy3d") setTimeout(function () { if (!gl3d && !webgl2Available()) disable3DTab(); }, 300);
    if (v === "galaxy") setView("galaxy");
    else if (v === "galaxy3d") setView("galaxy3d");
    start();
  }

  function showStats() {
    var groupsCount = groups[grouping].length;
    $("stats").textContent = G.meta.node_count + " " + Q.plural(G.meta.node_count, "note", "notes") + " \u00b7 " +
      G.meta.edge_count + " " + Q.plural(G.meta.edge_count, "link", "links") + " \u00b7 " + groupsCount + " " +
      (grouping === "community" ? Q.plural(groupsCount, "cluster", "clusters") : Q.plural(groupsCount, "topic", "topics"));
  }

  // ---- grouping ----
  function computeDomains() {
    domainOf = nodes.map(function (n) {
      var votes = [0, 0, 0, 0, 0, 0, 0, 0];
      var words = n.tags.map(function (t) { return String(t).toLowerCase(); });
      String(n.id).toLowerCase().split(/[^\p{L}\p{N}]+/u).forEach(function (w) { if (w) words.push(w); });
      n.label.toLowerCase().split(/[^\p{L}\p{N}]+/u).forEach(function (w) { if (w) words.push(w); });
      words.forEach(function (w) {
        var d = DOMAIN_OF_TAG[w];
        if (d !== undefined) votes[d]++;
      });
      var best = GENERAL, top = 0;
      for (var d = 0; d < votes.length; d++) if (votes[d] > top) { top = votes[d]; best = d; }
      return best;
    });
    // A note with no vote takes the dominant topic of its community.
    var perComm = {};
    nodes.forEach(function (n, i) {
      if (domainOf[i] === GENERAL) return;
      var c = perComm[n.community] || (perComm[n.community] = [0, 0, 0, 0, 0, 0, 0, 0]);
      c[domainOf[i]]++;
    });
    nodes.forEach(function (n, i) {
      if (domainOf[i] !== GENERAL) return;
      var c = perComm[n.community];
      if (!c) return;
      var best = -1, top = 0;
      for (var d = 0; d < GENERAL; d++) if (c[d] > top) { top = c[d]; best = d; }
      if (best >= 0) domainOf[i] = best;
    });
    nodes.forEach(function (n, i) { n.domain = domainOf[i]; });
  }

  function computeGroups() {
    var counts = {};
    nodes.forEach(function (n) { counts[n.community] = (counts[n.community] || 0) + 1; });
    var list = [], known = {};
    G.communities.forEach(function (c) {
      known[c.id] = 1;
      if (!counts[c.id]) return;
      list.push({ id: c.id, label: typeof c.label === "string" ? c.label : "", color: safeColor(c.color), size: counts[c.id] });
    });
    list.sort(function (a, b) { return b.size - a.size; });
    Object.keys(counts).map(Number).filter(function (id) { return !known[id]; }).sort(function (a, b) { return counts[b] - counts[a] || a - b; })
      .forEach(function (id) { list.push({ id: id, label: "#" + id, color: FALLBACK, size: counts[id], noRecord: true }); });
    groups.community = list;
    groupColor.community = {};
    list.forEach(function (g) { groupColor.community[g.id] = g.color; });

    var dc = [0, 0, 0, 0, 0, 0, 0, 0];
    domainOf.forEach(function (d) { dc[d]++; });
    groups.domain = DOMAINS.map(function (d, i) { return { id: i, label: d[0], color: d[1], size: dc[i] }; })
      .filter(function (g) { return g.size > 0; })
      .sort(function (a, b) { return b.size - a.size || a.id - b.id; });
    groupColor.domain = {};
    DOMAINS.forEach(function (d, i) { groupColor.domain[i] = d[1]; });
  }

  function groupOf(i) { return grouping === "community" ? nodes[i].community : domainOf[i]; }
  function colorOf(i) { return groupColor[grouping][groupOf(i)] || FALLBACK; }
  function groupLabel(i) {
    var gid = groupOf(i);
    var g = groups[grouping].find(function (x) { return x.id === gid; });
    return g ? g.label : "";
  }

  // ---- galaxy layout ----
  function hash01(n) {
    // Deterministic in [0, 1): an integer mix, so the galaxy is the same on every load.
    var x = (n | 0) ^ 0x9e3779b9;
    x = Math.imul(x ^ (x >>> 16), 0x85ebca6b);
    x = Math.imul(x ^ (x >>> 13), 0xc2b2ae35);
    x ^= x >>> 16;
    return (x >>> 0) / 4294967296;
  }
  function layoutGalaxy() {
    var rings = {};
    nodes.forEach(function (n, i) { (rings[n.orbit] || (rings[n.orbit] = [])).push(i); });
    gal = new Array(N);
    Object.keys(rings).forEach(function (o) {
      var orbit = Number(o), ring = rings[o];
      ring.sort(function (a, b) {
        var A = nodes[a], B = nodes[b];
        if (A.community !== B.community) return A.community - B.community;
        return A.id < B.id ? -1 : A.id > B.id ? 1 : 0;
      });
      var n = ring.length;
      ring.forEach(function (idx, i) {
        var seed = orbit * 131 + i;
        var slot = (Math.PI * 2) / n;
        var a = (i / n) * Math.PI * 2 + (hash01(seed) * 2 - 1) * 0.7 * slot;
        var r = orbit === 0 ? 0 : orbit * RING + (hash01(seed + 7919) * 2 - 1) * 0.425 * RING;
        var speed = (1 / Math.sqrt(orbit + 1)) * (0.8 + 0.5 * hash01(seed + 104729));
        gal[idx] = { r: Math.max(0, r), a: a, speed: speed };
      });
    });
  }
  function galaxyBase(i) {
    var g = gal[i], a = g.a + galaxyAngle * g.speed;
    return [g.r * galaxyScale * Math.cos(a), g.r * galaxyScale * Math.sin(a)];
  }
  var galaxyPulling = false, galaxyOffsetMax = 0;
  function updateGalaxy() {
    var off = 0;
    for (var i = 0; i < N; i++) {
      var b = galaxyBase(i);
      if (galaxyPulling) {
        gox[i] += (gtx[i] - gox[i]) * 0.32;
        goy[i] += (gty[i] - goy[i]) * 0.32;
      } else {
        gox[i] *= 0.86; goy[i] *= 0.86;
      }
      gx[i] = b[0] + gox[i]; gy[i] = b[1] + goy[i];
      var o = Math.abs(gox[i]) + Math.abs(goy[i]);
      if (o > off) off = o;
    }
    galaxyOffsetMax = off;
  }
  function forceRadius() {
    var m = 0;
    for (var i = 0; i < N; i++) {
      var r = Math.hypot(px[i], py[i]);
      if (r > m && isFinite(r)) m = r;
    }
    return m;
  }
  function galaxyRadius() {
    var m = 0;
    for (var i = 0; i < N; i++) m = Math.max(m, gal[i].r);
    return m;
  }

  // ---- force simulation ----
  var fx = new Float64Array(0), fy = new Float64Array(0);
  var gridStep = Math.floor(Math.random() * 1000);
  // The digits of n in base b mirrored behind the point: 1, 2, 3, 4 in base 2 give 0.5, 0.25,
  // 0.75, 0.125; every run of b^m steps visits b^m evenly spaced places.
  function radicalInverse(n, b) {
    var r = 0, f = 1 / b;
    for (; n > 0; n = Math.floor(n / b), f /= b) r += (n % b) * f;
    return r;
  }
  // Nearly on top of each other: a fixed half-unit nudge apart, in a direction from their order.
  function nudge(i, j) {
    var t = ((i * 7 + j * 13) % 628) / 100, c = 0.5 * Math.cos(t), s = 0.5 * Math.sin(t);
    px[i] += c; py[i] += s; px[j] -= c; py[j] -= s;
  }
  // Repulsion by c2 / d^2 between the pairs of nodes in neighbouring cells of a grid of cell size
  // K whose origin is moved by (ox, oy), and within 3K; the number of pairs pushed.
  var gridCX = new Int32Array(0), gridCY = new Int32Array(0);
  function gridRepulsion(ox0, oy0, c2) {
    if (gridCX.length !== N) { gridCX = new Int32Array(N); gridCY = new Int32Array(N); }
    var cells = new Map(), cx = gridCX, cy = gridCY, i, j, dx, dy, d2, f, pairs = 0;
    for (i = 0; i < N; i++) {
      cx[i] = Math.floor((px[i] + ox0) / K); cy[i] = Math.floor((py[i] + oy0) / K);
      var key = cx[i] * 73856093 ^ cy[i] * 19349663;
      var c = cells.get(key);
      if (!c) cells.set(key, (c = []));
      c.push(i);
    }
    var lim = 9 * K * K;
    for (i = 0; i < N; i++) {
      for (var ox = -1; ox <= 1; ox++) for (var oy = -1; oy <= 1; oy++) {
        var cell = cells.get((cx[i] + ox) * 73856093 ^ (cy[i] + oy) * 19349663);
        if (!cell) continue;
        for (var m = 0; m < cell.length; m++) {
          j = cell[m];
          if (j <= i || cx[j] !== cx[i] + ox || cy[j] !== cy[i] + oy) continue;
          dx = px[i] - px[j]; dy = py[i] - py[j];
          d2 = dx * dx + dy * dy;
          if (d2 > lim) continue;
          pairs++;
          if (d2 < 1) { nudge(i, j); continue; }
          f = c2 / d2;
          fx[i] += dx * f; fy[i] += dy * f;
          fx[j] -= dx * f; fy[j] -= dy * f;
        }
      }
    }
    return pairs;
  }
  function stepForce() {
    if (fx.length !== N) { fx = new Float64Array(N); fy = new Float64Array(N); }
    fx.fill(0); fy.fill(0);
    var c2 = K * K * 0.02, pairs = 0, i, j, dx, dy, d2, f, xi, yi, fxi, fyi;
    if (N <= ALL_PAIRS_MAX) {
      lastRepulsion.rule = "all-pairs";
      for (i = 0; i < N; i++) {
        xi = px[i]; yi = py[i]; fxi = 0; fyi = 0;
        for (j = i + 1; j < N; j++) {
          dx = xi - px[j]; dy = yi - py[j];
          d2 = dx * dx + dy * dy;
          if (d2 < 1) { nudge(i, j); xi = px[i]; yi = py[i]; continue; }
          f = c2 / d2;
          fxi += dx * f; fyi += dy * f;
          fx[j] -= dx * f; fy[j] -= dy * f;
        }
        fx[i] += fxi; fy[i] += fyi;
      }
      pairs = (N * (N - 1)) / 2;
    } else {
      lastRepulsion.rule = "grid";
      // The grid moves by a new offset each step. A fixed grid pushes a pair apart across some
      // cell borders and not across others at the same distance, and the settled layout gathers
      // along the borders in rows and columns. Moved, each step still leaves such a pattern, but
      // about another place: the offsets follow a low-discrepancy sequence, so that the patterns
      // of the last steps (which the velocities remember) cover the cell evenly and cancel.
      gridStep++;
      pairs = gridRepulsion(radicalInverse(gridStep, 2) * K, radicalInverse(gridStep ^ 0x2d, 2) * K, c2);
    }
    lastRepulsion.pairs = pairs;
    layoutVersion++;
    for (var e = 0; e < edges.length; e++) {
      var a = edges[e][0], b = edges[e][1];
      dx = px[b] - px[a]; dy = py[b] - py[a];
      var d = Math.sqrt(dx * dx + dy * dy) || 0.01;
      f = ((d - K) * 0.012) / d;
      fx[a] += dx * f * springW[a]; fy[a] += dy * f * springW[a];
      fx[b] -= dx * f * springW[b]; fy[b] -= dy * f * springW[b];
    }
    var idle = performance.now() - lastInput > IDLE_MS;
    var rot = reducedMotion() ? 0 : 0.00005 * (idle ? 0.43 : 1);
    var moveSum = 0, moveMax = 0;
    for (i = 0; i < N; i++) {
      fx[i] += -0.0022 * px[i]; fy[i] += -0.0022 * py[i];
      if (i === dragNode) { vx[i] = 0; vy[i] = 0; continue; }
      vx[i] = (vx[i] + fx[i] * alpha) * 0.9;
      vy[i] = (vy[i] + fy[i] * alpha) * 0.9;
      var sp = Math.sqrt(vx[i] * vx[i] + vy[i] * vy[i]);
      if (sp > MAX_STEP) { vx[i] *= MAX_STEP / sp; vy[i] *= MAX_STEP / sp; sp = MAX_STEP; }
      else if (!(sp >= 0)) { vx[i] = 0; vy[i] = 0; sp = 0; }
      var x = px[i], y = py[i];
      px[i] = x + vx[i] + -y * rot;
      py[i] = y + vy[i] + x * rot;
      if (!isFinite(px[i]) || !isFinite(py[i])) { px[i] = 0; py[i] = 0; vx[i] = 0; vy[i] = 0; }
      moveSum += sp;
      if (sp > moveMax) moveMax = sp;
    }
    if (alpha > 0.045) alpha *= 0.99;
    lastMove.mean = N ? moveSum / N : 0;
    lastMove.max = moveMax;
  }
  var lastMove = { mean: 0, max: 0 };

  // While the layout settles, each step's grid leaves its small pattern on the places (see
  // stepForce); the layout comes to rest at the mean place of each node over the steps of its
  // settling run, over which the grid's offsets cover the cell evenly and their patterns cancel.
  // The nodes then move by less than a pixel or two.
  var sumX = new Float64Array(0), sumY = new Float64Array(0), sumSteps = 0;
  function restSum(on) {
    if (N <= ALL_PAIRS_MAX) return;
    if (sumX.length !== N) { sumX = new Float64Array(N); sumY = new Float64Array(N); sumSteps = 0; }
    if (!on) { sumSteps = 0; return; }
    if (sumSteps === 0) { sumX.fill(0); sumY.fill(0); }
    for (var i = 0; i < N; i++) { sumX[i] += px[i]; sumY[i] += py[i]; }
    sumSteps++;
  }
  function restAtMean() {
    if (N <= ALL_PAIRS_MAX || sumSteps < 8 || sumX.length !== N) return;
    for (var i = 0; i < N; i++) {
      if (i === dragNode) continue;
      px[i] = sumX[i] / sumSteps; py[i] = sumY[i] / sumSteps;
    }
    sumSteps = 0;
    layoutVersion++;
  }
  // Sets the force layout moving again (a drag, a return to the view, a new graph).
  function heat(a) {
    alpha = Math.max(alpha, a);
    simActive = true;
    simSpent = 0;
    lastStepAt = 0;
    settleRun = 0;
    wake();
  }
  // Whether the layout has come to rest after the step just taken.
  function checkSettled() {
    if (dragNode >= 0) { settleRun = 0; return false; }
    var z = cam.zoom;
    if (alpha <= 0.045 && lastMove.max * z < SETTLE_MAX_PX && lastMove.mean * z < SETTLE_MEAN_PX) settleRun++;
    else settleRun = 0;
    restSum(settleRun > 0);
    // The budget counts the time the layout has been stepping, not pauses (a hidden tab, the
    // camera locked on a node), and no more than a second for one slow frame.
    var now = performance.now();
    if (lastStepAt) simSpent += Math.min(now - lastStepAt, 1000);
    lastStepAt = now;
    return settleRun >= SETTLE_FRAMES || simSpent > SIM_BUDGET_MS;
  }

  // ---- camera ----
  function posX(i) { return view === "galaxy" ? gx[i] : px[i]; }
  function posY(i) { return view === "galaxy" ? gy[i] : py[i]; }
  // The screen centre is the middle of the part of the stage that no panel covers: it shifts left
  // while the reader drawer covers the right side and right while Browse covers the left.
  var shiftX = 0;
  function panelShift() {
    var drawer = $("note-drawer"), explorer = $("explorer");
    var right = drawer.hidden ? 0 : Math.min(drawer.offsetWidth, W * 0.6);
    var left = explorer.hidden ? 0 : Math.min(explorer.offsetWidth, W * 0.4);
    return (right - left) / 2;
  }
  function toScreen(x, y) { return [(x - cam.x) * cam.zoom + W / 2 - shiftX, (y - cam.y) * cam.zoom + H / 2]; }
  function toWorld(sx, sy) { return [(sx - W / 2 + shiftX) / cam.zoom + cam.x, (sy - H / 2) / cam.zoom + cam.y]; }
  // Until the user takes the camera, it follows the settling layout so the whole graph stays in view.
  var autoFit = true;
  function fitView(ease) {
    var minX = Infinity, maxX = -Infinity, minY = Infinity, maxY = -Infinity;
    for (var i = 0; i < N; i++) {
      var x = posX(i), y = posY(i);
      if (!isFinite(x) || !isFinite(y)) continue;
      if (x < minX) minX = x; if (x > maxX) maxX = x;
      if (y < minY) minY = y; if (y > maxY) maxY = y;
    }
    if (!isFinite(minX) || !isFinite(maxX)) return;
    var x = view === "galaxy" ? 0 : (minX + maxX) / 2;
    var y = view === "galaxy" ? 0 : (minY + maxY) / 2;
    var span = Math.max(maxX - minX, maxY - minY, 200);
    if (view === "galaxy") span = Math.max(2 * Math.max(Math.abs(minX), Math.abs(maxX), Math.abs(minY), Math.abs(maxY)), 200);
    // The fit shows every node: a large vault may need a zoom below the wheel's usual floor, which
    // then follows it down so the wheel can come back to the whole graph.
    var fit = (Math.min(W, H) * 0.86) / span;
    zoomFloor = Math.min(0.08, fit);
    var zoom = clamp(fit, zoomFloor, 8);
    var k = ease || 1;
    cam.x += (x - cam.x) * k; cam.y += (y - cam.y) * k; cam.zoom += (zoom - cam.zoom) * k;
  }
  function clamp(v, a, b) { return v < a ? a : v > b ? b : v; }
  function resize() {
    if (gl3d) gl3d.resize();
    if (canvas.hidden) return;
    dpr = window.devicePixelRatio || 1;
    var r = canvas.getBoundingClientRect();
    W = Math.max(1, r.width); H = Math.max(1, r.height);
    canvas.width = Math.round(W * dpr); canvas.height = Math.round(H * dpr);
    var count = Math.min(320, Math.round((W * H) / 7000));
    stars = [];
    for (var i = 0; i < count; i++) stars.push({ x: Math.random() * W, y: Math.random() * H, r: Math.random() * 1.1 + 0.2, a: Math.random() * 0.6 + 0.15, s: Math.random() * 0.06 + 0.01 });
  }
  window.addEventListener("resize", function () { if (G && N) { resize(); wake(); } });

  // ---- drawing ----
  function sprite(color) {
    if (sprites[color]) return sprites[color];
    var c = document.createElement("canvas");
    c.width = c.height = 64;
    var g = c.getContext("2d"), grad = g.createRadialGradient(32, 32, 0, 32, 32, 32);
    grad.addColorStop(0, color + "cc");
    grad.addColorStop(0.25, color + "55");
    grad.addColorStop(1, color + "00");
    if (!/^#[0-9a-fA-F]{6}$/.test(color)) {
      grad = g.createRadialGradient(32, 32, 0, 32, 32, 32);
      grad.addColorStop(0, "rgba(160,160,170,.8)");
      grad.addColorStop(1, "rgba(160,160,170,0)");
    }
    g.fillStyle = grad;
    g.fillRect(0, 0, 64, 64);
    return (sprites[color] = c);
  }

  function focusIndex() { return hover >= 0 ? hover : selected; }
  function dimmed(i, focusSet) {
    if (filterHits && !filterHits[i]) return true;
    if (focusSet && !focusSet[i]) return true;
    if (spotlight !== null && groupOf(i) !== spotlight) return true;
    return false;
  }

  var sxBuf = new Float64Array(0), syBuf = new Float64Array(0);
  function draw(t) {
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.globalCompositeOperation = "source-over";
    ctx.globalAlpha = 1;
    ctx.fillStyle = "#07080c";
    ctx.fillRect(0, 0, W, H);
    // drifting stars
    for (var s = 0; s < stars.length; s++) {
      var st = stars[s];
      if (!reducedMotion()) { st.x += st.s; if (st.x > W) st.x -= W; }
      ctx.globalAlpha = st.a;
      ctx.fillStyle = "#cfd6ff";
      ctx.fillRect(st.x, st.y, st.r, st.r);
    }
    ctx.globalAlpha = 1;
    var f = focusIndex(), focusSet = null;
    if (f >= 0) {
      focusSet = {}; focusSet[f] = true;
      adj[f].forEach(function (j) { focusSet[j] = true; });
    }
    if (sxBuf.length !== N) { sxBuf = new Float64Array(N); syBuf = new Float64Array(N); }
    var sx = sxBuf, sy = syBuf, z = cam.zoom, offX = W / 2 - shiftX - cam.x * z, offY = H / 2 - cam.y * z;
    var xs = view === "galaxy" ? gx : px, ys = view === "galaxy" ? gy : py;
    for (var i = 0; i < N; i++) { sx[i] = xs[i] * z + offX; sy[i] = ys[i] * z + offY; }
    // faint bowed edges (from the edge layer while the layout rests), then the lit neighbourhood
    var lit = [];
    var layer = edgeLayerFor(xs, ys, z), coarse = null;
    var quick = quickFrame(z);
    lastQuick = quick;
    if (!layer && quick) coarse = coarseEdgeLayer(xs, ys);
    if (layer) {
      ctx.drawImage(layer.canvas, layer.x * z + offX, layer.y * z + offY, layer.w, layer.h);
      if (f >= 0) for (var e = 0; e < edges.length; e++) if (edges[e][0] === f || edges[e][1] === f) lit.push(e);
    } else if (coarse) {
      // While the view moves: the whole graph's edges from one layer at a fixed scale. Zoomed in
      // past that scale, the layer's lines are magnified and so drawn faded, and the edges lying
      // within the screen are drawn sharp over them (as many as a frame affords).
      var mag = z / coarse.s;
      ctx.globalAlpha = mag > 1.5 ? Math.max(0.3, 1.5 / mag) : 1;
      ctx.drawImage(coarse.canvas, coarse.x * z + offX, coarse.y * z + offY, coarse.w * mag, coarse.h * mag);
      ctx.globalAlpha = 1;
      if (mag > 1.5) strokeEdges(ctx, sx, sy, W, H, f, lit, QUICK_EDGES);
      else if (f >= 0) for (var e2 = 0; e2 < edges.length; e2++) if (edges[e2][0] === f || edges[e2][1] === f) lit.push(e2);
    } else {
      strokeEdges(ctx, sx, sy, W, H, f, lit);
    }
    if (lit.length) {
      ctx.strokeStyle = "rgba(190,210,255,0.75)";
      ctx.lineWidth = 1.4;
      ctx.beginPath();
      lit.forEach(function (e) { curve(ctx, sx[edges[e][0]], sy[edges[e][0]], sx[edges[e][1]], sy[edges[e][1]]); });
      ctx.stroke();
    }
    // The index note's glow pulses, so it is drawn each frame; the other glows and the dots come
    // from the node layer while the layout rests.
    var indexI = byId[G.meta.index_id];
    if (indexI !== undefined) {
      var radI = Math.min(discRadius(indexI) * 5 * 1.6 * (reducedMotion() ? 1 : 1 + 0.12 * Math.sin(t / 400)), 160);
      ctx.globalCompositeOperation = "lighter";
      ctx.globalAlpha = dimmed(indexI, focusSet) ? 0.08 : 0.55;
      ctx.drawImage(sprite(colorOf(indexI)), sx[indexI] - radI, sy[indexI] - radI, radI * 2, radI * 2);
      ctx.globalCompositeOperation = "source-over";
      ctx.globalAlpha = 1;
    }
    var styleKey = f + "|" + filterVersion + "|" + spotlight + "|" + grouping;
    var nodeLayer = layerFor(layers.nodes, styleKey, xs, ys, z, GLOW_MAX + 4, function (g, lx, ly, w, h) {
      paintNodes(g, lx, ly, w, h, focusSet, indexI);
    });
    // A quick frame may take the node layer of a nearby zoom, scaled: the dots grow or shrink a
    // little until the frame in full.
    var near = layers.nodes;
    if (!nodeLayer && quick && near.ok && near.base === layerBase(styleKey) && z / near.z > 0.5 && z / near.z < 2) {
      var k2 = z / near.z;
      ctx.drawImage(near.canvas, near.x * z + offX, near.y * z + offY, near.w * k2, near.h * k2);
    } else if (nodeLayer) ctx.drawImage(nodeLayer.canvas, nodeLayer.x * z + offX, nodeLayer.y * z + offY, nodeLayer.w, nodeLayer.h);
    else paintNodes(ctx, sx, sy, W, H, focusSet, indexI, quick);
    if (indexI !== undefined) {
      var ri = dotRadius(indexI) * 1.6;
      ctx.globalAlpha = dimmed(indexI, focusSet) ? 0.18 : 1;
      ctx.fillStyle = "#fff3c4";
      ctx.beginPath(); ctx.arc(sx[indexI], sy[indexI], ri, 0, Math.PI * 2); ctx.fill();
    }
    if (selected >= 0) {
      var rs = dotRadius(selected) * (selected === indexI ? 1.6 : 1);
      ctx.globalAlpha = 1;
      ctx.strokeStyle = "#ffffff";
      ctx.lineWidth = 1.5;
      ctx.beginPath(); ctx.arc(sx[selected], sy[selected], rs + 3, 0, Math.PI * 2); ctx.stroke();
    }
    ctx.globalAlpha = 1;
    drawLabels(sx, sy, focusSet, f);
  }
  var GLOW_MAX = 160;
  // A node's disc on screen: max(1.4, size x 1.7) x zoom while that is small, then growing with the
  // logarithm of it up to DISC_MAX pixels, so that a hub zoomed into stays a large dot rather than
  // a disc hiding the nodes and labels around it. discRadius may be below a pixel (the glow's
  // measure); dotRadius, what is drawn and picked, is at least 2 pixels.
  var DISC_LINEAR = 12, DISC_MAX = 32;
  function discRadius(i) {
    var r = Math.max(1.4, nodes[i].size * 1.7) * cam.zoom;
    if (r <= DISC_LINEAR) return r;
    return Math.min(DISC_MAX, DISC_LINEAR + 6 * Math.log(r / DISC_LINEAR));
  }
  function dotRadius(i) { return Math.max(2, discRadius(i)); }
  // Glows and dots of every node but the index note on g (drawing area w x h, screen places sx, sy).
  // In a quick frame the small dots are squares of the same area: thousands of round dots cost the
  // rasteriser several times more, and at a few pixels the eye hardly tells them apart.
  function paintNodes(g, sx, sy, w, h, focusSet, indexI, quick) {
    // glow: soft sprites, skipped where they would be smaller than a dot anyway, and for the 1,500
    // best-connected nodes in the area at most (each sprite is a blended image draw; 150 in a
    // quick frame)
    var glows = 0, i;
    g.globalCompositeOperation = "lighter";
    var maxGlows = quick ? 150 : 1500;
    for (var li = 0; li < N && glows < maxGlows; li++) {
      i = labelOrder[li];
      if (i === indexI) continue;
      var rad = discRadius(i) * 5;
      if (rad < 3) continue;
      if (sx[i] < -60 || sy[i] < -60 || sx[i] > w + 60 || sy[i] > h + 60) continue;
      rad = Math.min(rad, GLOW_MAX);
      glows++;
      g.globalAlpha = dimmed(i, focusSet) ? 0.08 : 0.55;
      g.drawImage(sprite(colorOf(i)), sx[i] - rad, sy[i] - rad, rad * 2, rad * 2);
    }
    g.globalCompositeOperation = "source-over";
    // crisp dots, one path per colour and dimming (thousands of separate fills are slow)
    var batches = {};
    for (i = 0; i < N; i++) {
      if (i === indexI || sx[i] < -20 || sy[i] < -20 || sx[i] > w + 20 || sy[i] > h + 20) continue;
      var key = (dimmed(i, focusSet) ? "d" : "b") + colorOf(i);
      (batches[key] || (batches[key] = [])).push(i);
    }
    Object.keys(batches).forEach(function (key) {
      var list = batches[key];
      g.globalAlpha = key[0] === "d" ? 0.18 : 1;
      g.fillStyle = key.slice(1);
      g.beginPath();
      for (var k = 0; k < list.length; k++) {
        var j = list[k], r = dotRadius(j);
        if (quick && r <= 4) { g.rect(sx[j] - r * 0.886, sy[j] - r * 0.886, r * 1.772, r * 1.772); continue; }
        g.moveTo(sx[j] + r, sy[j]);
        g.arc(sx[j], sy[j], r, 0, Math.PI * 2);
      }
      g.fill();
    });
    g.globalAlpha = 1;
  }
  function curve(g, x1, y1, x2, y2) {
    var mx = (x1 + x2) / 2, my = (y1 + y2) / 2;
    var dx = x2 - x1, dy = y2 - y1;
    g.moveTo(x1, y1);
    g.quadraticCurveTo(mx - dy * 0.12, my + dx * 0.12, x2, y2);
  }
  // The faint edges on g, whose drawing area is w x h, at the screen places sx, sy; the edges of
  // node f (when f >= 0) go to lit instead. With a budget, only edges with both ends in the area
  // are drawn, at most budget of them.
  function strokeEdges(g, sx, sy, w, h, f, lit, budget) {
    g.lineWidth = 1;
    g.strokeStyle = "rgba(150,165,210,0.10)";
    // Stroked in short paths: one path of many thousand curves costs the rasteriser far more
    // than the same curves in pieces.
    g.beginPath();
    var inPath = 0;
    for (var e = 0; e < edges.length; e++) {
      var a = edges[e][0], b = edges[e][1];
      if (f >= 0 && (a === f || b === f)) { lit.push(e); continue; }
      var ax = sx[a], ay = sy[a], bx = sx[b], by = sy[b];
      // Off the area on one side, or shorter than a pixel and a half: nothing would show.
      if ((ax < 0 && bx < 0) || (ay < 0 && by < 0) || (ax > w && bx > w) || (ay > h && by > h)) continue;
      if (Math.abs(ax - bx) + Math.abs(ay - by) < 1.5) continue;
      if (budget !== undefined) {
        if (ax < 0 || ay < 0 || bx < 0 || by < 0 || ax > w || bx > w || ay > h || by > h) continue;
        if (--budget < 0) { if (f < 0) break; continue; }
      }
      curve(g, ax, ay, bx, by);
      if (++inPath === 200) { g.stroke(); g.beginPath(); inPath = 0; }
    }
    g.stroke();
  }

  // ---- layers ----
  // On a large graph most of a frame's raster work is the faint edges and the thousands of dots.
  // While the force layout rests they do not change as the view pans, so each is drawn once into
  // a layer at the current zoom and every frame copies the layers. A layer far larger than the
  // screen (a deep zoom) is not made: most of the graph is then off screen and cheap to skip.
  var layoutVersion = 0, filterVersion = 0;
  var layers = { edges: { key: "" }, nodes: { key: "" } };
  var layerX = new Float64Array(0), layerY = new Float64Array(0);
  var LAYER_MAX_PX = 16 * 1024 * 1024;
  // The layer of slot for what key names (beside the layout and the zoom), painted by paint (g,
  // x, y, w, h) with the nodes at x, y in a drawing area of w x h; pad is the margin around the
  // graph in pixels. Null while the layout moves or when the layer would be too large.
  function layerFor(slot, key, xs, ys, z, pad, paint) {
    if (view !== "graph" || simActive || dragNode >= 0) return null;
    var base = layerBase(key);
    key = base + "|" + z;
    if (slot.key === key) return slot.ok ? slot : null;
    // A zoom that is still changing (the wheel, a camera flight) would make a layer each frame:
    // one is made once the same view has been asked for twice.
    if (slot.want !== key) {
      slot.want = key;
      return null;
    }
    slot.key = key;
    slot.base = base;
    slot.z = z;
    slot.ok = false;
    var minX = Infinity, maxX = -Infinity, minY = Infinity, maxY = -Infinity;
    for (var i = 0; i < N; i++) {
      var x = xs[i], y = ys[i];
      if (x < minX) minX = x; if (x > maxX) maxX = x;
      if (y < minY) minY = y; if (y > maxY) maxY = y;
    }
    var w = Math.ceil((maxX - minX) * z + 2 * pad), h = Math.ceil((maxY - minY) * z + 2 * pad);
    var area = w * h * dpr * dpr;
    if (!(area > 0) || area > Math.min(LAYER_MAX_PX, 4 * W * H * dpr * dpr) || w * dpr > 16384 || h * dpr > 16384) return null;
    if (!slot.canvas) slot.canvas = document.createElement("canvas");
    slot.canvas.width = Math.ceil(w * dpr);
    slot.canvas.height = Math.ceil(h * dpr);
    var g = slot.canvas.getContext("2d");
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    g.clearRect(0, 0, w, h);
    if (layerX.length !== N) { layerX = new Float64Array(N); layerY = new Float64Array(N); }
    var ox = pad - minX * z, oy = pad - minY * z;
    for (i = 0; i < N; i++) { layerX[i] = xs[i] * z + ox; layerY[i] = ys[i] * z + oy; }
    paint(g, layerX, layerY, w, h);
    slot.ok = true;
    slot.x = minX - pad / z;
    slot.y = minY - pad / z;
    slot.w = w;
    slot.h = h;
    return slot;
  }
  // Quick frames: while the camera moves (a pan, the wheel, a flight) or frames follow each other
  // closely (hovering from node to node), with the layout at rest, the edges come from the coarse
  // layer instead of being stroked one by one: a hub's thousands of long edges cost the rasteriser
  // far more than a frame. QUICK_MS after the last quick frame, one frame is drawn in full.
  var QUICK_MS = 180, QUICK_EDGES = 2500, lastQuick = false;
  var lastCamKey = "", lastCamMove = -1e9, lastDrawAt = -1e9, fullTimer = 0;
  function quickFrame(z) {
    var now = performance.now();
    var key = cam.x + "," + cam.y + "," + z + "," + shiftX + "," + W + "," + H;
    if (key !== lastCamKey) { lastCamKey = key; lastCamMove = now; }
    var quick = view === "graph" && !simActive && dragNode < 0 && (now - lastCamMove < QUICK_MS || now - lastDrawAt < QUICK_MS);
    lastDrawAt = now;
    if (quick) {
      clearTimeout(fullTimer);
      fullTimer = setTimeout(function () { fullTimer = 0; lastDrawAt = -1e9; lastCamMove = -1e9; wake(); }, QUICK_MS + 20);
    }
    return quick;
  }
  // Every edge of the graph drawn once at a scale that keeps the layer within COARSE_PX pixels
  // (and at most 2 screen pixels per unit); made when a quick frame first needs it after the
  // layout came to rest.
  var COARSE_PX = 4 * 1024 * 1024;
  var coarse = { key: "" };
  function coarseEdgeLayer(xs, ys) {
    var key = layoutVersion + "|" + dpr;
    if (coarse.key === key) return coarse.ok ? coarse : null;
    coarse.key = key;
    coarse.ok = false;
    var minX = Infinity, maxX = -Infinity, minY = Infinity, maxY = -Infinity;
    for (var i = 0; i < N; i++) {
      var x = xs[i], y = ys[i];
      if (x < minX) minX = x; if (x > maxX) maxX = x;
      if (y < minY) minY = y; if (y > maxY) maxY = y;
    }
    var sw = Math.max(1, maxX - minX), sh = Math.max(1, maxY - minY), pad = 4;
    var sc = Math.min(2, Math.sqrt(COARSE_PX / (sw * sh)) / dpr, 8000 / sw / dpr, 8000 / sh / dpr);
    if (!(sc > 0) || !isFinite(sc)) return null;
    var w = Math.ceil(sw * sc + 2 * pad), h = Math.ceil(sh * sc + 2 * pad);
    if (!coarse.canvas) coarse.canvas = document.createElement("canvas");
    coarse.canvas.width = Math.ceil(w * dpr);
    coarse.canvas.height = Math.ceil(h * dpr);
    var g = coarse.canvas.getContext("2d");
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    g.clearRect(0, 0, w, h);
    if (layerX.length !== N) { layerX = new Float64Array(N); layerY = new Float64Array(N); }
    var ox = pad - minX * sc, oy = pad - minY * sc;
    for (i = 0; i < N; i++) { layerX[i] = xs[i] * sc + ox; layerY[i] = ys[i] * sc + oy; }
    strokeEdges(g, layerX, layerY, w, h, -1, null);
    coarse.ok = true;
    coarse.s = sc;
    coarse.x = minX - pad / sc;
    coarse.y = minY - pad / sc;
    coarse.w = w;
    coarse.h = h;
    return coarse;
  }
  // What a layer depends on besides the zoom.
  function layerBase(key) { return key + "|" + layoutVersion + "|" + dpr + "|" + W + "x" + H; }
  function edgeLayerFor(xs, ys, z) {
    return layerFor(layers.edges, "", xs, ys, z, 4, function (g, lx, ly, w, h) { strokeEdges(g, lx, ly, w, h, -1, null); });
  }

  function drawLabels(sx, sy, focusSet, f) {
    ctx.font = "12px Geist, system-ui, sans-serif";
    ctx.textBaseline = "middle";
    var boxes = [];
    function place(i, strong) {
      if (i < 0 || sx[i] < 0 || sy[i] < 0 || sx[i] > W || sy[i] > H) return false;
      var text = ellipsize(nodes[i].label, 140);
      var w = labelWidth(text), x = sx[i] + 8, y = sy[i];
      var box = [x - 2, y - 8, x + w + 2, y + 8];
      for (var b = 0; b < boxes.length; b++) {
        var o = boxes[b];
        if (box[0] < o[2] && box[2] > o[0] && box[1] < o[3] && box[3] > o[1]) { if (!strong) return false; }
      }
      boxes.push(box);
      ctx.globalAlpha = strong ? 1 : dimmed(i, focusSet) ? 0.25 : 0.8;
      ctx.fillStyle = "rgba(7,8,12,.6)";
      ctx.fillRect(box[0], box[1], box[2] - box[0], box[3] - box[1]);
      ctx.fillStyle = strong ? "#ffffff" : "#c8cde0";
      ctx.fillText(text, x, y);
      return true;
    }
    var always = [hover, selected, f].filter(function (i, k, arr) { return i >= 0 && arr.indexOf(i) === k; });
    always.forEach(function (i) { place(i, true); });
    // The best-connected nodes on screen that fit without overlapping, at every zoom: a far view
    // names its hubs. Only a few hundred nodes on screen are tried, so a dense view costs little.
    var max = cam.zoom < 2.2 ? 12 : 18, shown = 0, tries = 0;
    for (var k = 0; k < labelOrder.length && tries < MAX_LABEL_TRIES && shown < max; k++) {
      var i = labelOrder[k];
      if (sx[i] < 0 || sy[i] < 0 || sx[i] > W || sy[i] > H || always.indexOf(i) >= 0) continue;
      tries++;
      if (place(i, false)) shown++;
    }
    lastLabels = shown;
    ctx.globalAlpha = 1;
  }
  var lastLabels = 0;
  var widthCache = {};
  function labelWidth(text) {
    var w = widthCache[text];
    if (w === undefined) w = widthCache[text] = ctx.measureText(text).width;
    return w;
  }
  var ellipsisCache = {};
  function ellipsize(text, maxW) {
    if (ellipsisCache[text] !== undefined) return ellipsisCache[text];
    var out = text;
    if (ctx.measureText(text).width > maxW) {
      var lo = 0, hi = text.length;
      while (lo < hi) {
        var mid = (lo + hi + 1) >> 1;
        if (ctx.measureText(text.slice(0, mid) + "\u2026").width <= maxW) lo = mid; else hi = mid - 1;
      }
      out = text.slice(0, lo) + "\u2026";
    }
    return (ellipsisCache[text] = out);
  }

  // ---- loop ----
  var timing = { firstDraw: 0, stepMs: 0, drawMs: 0, stepOne: 1 };
  var lastFrameAt = 0;
  function frame(t) {
    rafId = 0;
    if (!running) return;
    frameCount++;
    var t0 = performance.now();
    var locked = camTarget !== null && camTarget.locked;
    var stepped = false;
    var gap = lastFrameAt ? t - lastFrameAt : 16;
    lastFrameAt = t;
    if (view === "graph" && !locked && simActive) {
      // Where drawing a frame is slow (a large graph on a slow machine), the layout takes several
      // steps per frame, up to half the time between frames, so that it settles within its
      // budget all the same.
      var steps = gap > 50 && timing.stepMs > 0 ? Math.max(1, Math.min(8, Math.floor((gap * 0.5) / timing.stepOne))) : 1;
      for (var k = 0; k < steps && simActive; k++) {
        var s0 = performance.now();
        stepForce();
        timing.stepOne = Math.max(0.5, performance.now() - s0);
        stepped = true;
        if (checkSettled()) {
          restAtMean();
          simActive = false;
          settledAt = performance.now();
          if (autoFit && !camTarget) fitView();
        }
      }
    } else {
      lastStepAt = 0;
    }
    var t1 = performance.now();
    timing.stepMs = t1 - t0;
    if (autoFit && !camTarget && view === "graph" && stepped && simActive) fitView(0.08);
    if (view === "galaxy") {
      if (!locked && autoMotion()) galaxyAngle += 0.0007;
      updateGalaxy();
    }
    var wantShift = panelShift();
    var ease = reducedMotion() ? 1 : 0.12;
    shiftX += (wantShift - shiftX) * ease;
    if (Math.abs(wantShift - shiftX) < 0.5) shiftX = wantShift;
    var camMoving = false;
    if (camTarget) {
      var id = camTarget.index;
      if (id >= 0 && view !== "galaxy3d") { camTarget.x = posX(id); camTarget.y = posY(id); }
      cam.x += (camTarget.x - cam.x) * ease;
      cam.y += (camTarget.y - cam.y) * ease;
      cam.zoom += (camTarget.zoom - cam.zoom) * ease;
      var there = Math.abs(camTarget.zoom - cam.zoom) < 0.001 && Math.hypot(camTarget.x - cam.x, camTarget.y - cam.y) < 0.5;
      if (!camTarget.locked && there) camTarget = null;
      camMoving = !there;
    }
    var t2 = performance.now();
    var moving3D = false;
    if (view === "galaxy3d" && gl3d) moving3D = gl3d.frame();
    else draw(t);
    timing.drawMs = performance.now() - t2;
    if (!timing.firstDraw) timing.firstDraw = performance.now();
    // Another frame is asked for only while something moves: the force layout settling, a galaxy
    // turning (for a few seconds after the last input) or springing back from a drag, the 3D
    // camera, a camera flight, the view sliding beside the reader, a drag. Otherwise the page
    // waits for input to wake it.
    var more = (view === "graph" && simActive && !locked) || shiftX !== wantShift || camMoving || down !== null ||
      (view === "galaxy" && ((!locked && autoMotion()) || galaxyPulling || galaxyOffsetMax > 0.05)) ||
      (view === "galaxy3d" && moving3D);
    if (more) schedule();
  }
  function schedule() { if (running && !rafId && !document.hidden) rafId = requestAnimationFrame(frame); }
  function start() { running = true; schedule(); }
  // Draws one more frame (and more while anything moves): for input and for changes the loop
  // cannot see.
  function wake() { schedule(); }
  Q.wakeGraph = wake;
  document.addEventListener("visibilitychange", function () {
    if (document.hidden) { if (rafId) cancelAnimationFrame(rafId); rafId = 0; }
    else schedule();
  });

  // ---- views ----
  function webgl2Available() {
    if (!window.WebGL2RenderingContext) return false;
    try {
      var c = document.createElement("canvas");
      var g = c.getContext("webgl2");
      if (!g) return false;
      var lose = g.getExtension("WEBGL_lose_context");
      if (lose) lose.loseContext();
      return true;
    } catch (e) { return false; }
  }
  function disable3DTab() {
    var t = $("view-galaxy3d");
    t.disabled = true;
    t.title = "WebGL2 unavailable";
    gl3dFailed = true;
  }
  function setView(v) {
    if (v === "galaxy3d") {
      if (!gl3d && !gl3dFailed) {
        var c3 = $("stage3d");
        c3.hidden = false;
        try {
          gl3d = window.Qelt3D ? window.Qelt3D.init(c3, G, gl3dOptions()) : null;
        } catch (e) { gl3d = null; }
        if (!gl3d) { c3.hidden = true; disable3DTab(); }
        else gl3d.setFilter(filterHits);
      }
      if (!gl3d) v = "galaxy";
    }
    if (v === "galaxy" && view !== "galaxy") {
      var fr = forceRadius(), gr = galaxyRadius();
      galaxyScale = gr > 0 && fr > 0 && isFinite(fr / gr) ? fr / gr : 1;
      updateGalaxy();
    }
    var prev = view;
    view = v;
    ["graph", "galaxy", "galaxy3d"].forEach(function (name) {
      $("view-" + name).classList.toggle("active", name === v);
    });
    $("stage3d").hidden = v !== "galaxy3d";
    if (gl3d) gl3d.shown(v === "galaxy3d");
    $("stage").hidden = v === "galaxy3d";
    if (v !== "galaxy3d" && prev === "galaxy3d") resize();
    if (v === "galaxy3d") { gl3d.resize(); if (selected >= 0) gl3d.focusNode(nodes[selected].id); }
    else if (prev !== v) { camTarget = null; fitView(); }
    if (v === "graph") heat(0.5);
    wake();
  }
  function gl3dOptions() {
    return {
      colors: groupColor[grouping],
      groups: groups[grouping].map(function (g) { return g.id; }),
      field: grouping,
      indexId: G.meta.index_id,
      still: still,
      domainOf: domainOf,
      onSelect: function (n) { if (n) selectNode(byId[n.id], true); else clearSelection(false); },
      onHover: function (n) { hover = n ? byId[n.id] : -1; showCard(hover >= 0 ? hover : selected); },
      // Whether the disc may turn by itself now, and word of input on the 3D canvas.
      autoMotion: autoMotion,
      reducedMotion: reducedMotion,
      onInput: noteInput,
    };
  }
  function rebuild3D() {
    if (!gl3d) return;
    var was = view === "galaxy3d";
    gl3d.dispose(true);
    gl3d = window.Qelt3D.init($("stage3d"), G, gl3dOptions());
    if (!gl3d) { disable3DTab(); if (was) setView("galaxy"); return; }
    gl3d.setFilter(filterHits);
    if (was) gl3d.resize();
  }
  $("view-graph").addEventListener("click", function () { lastInput = performance.now(); setView("graph"); });
  $("view-galaxy").addEventListener("click", function () { lastInput = performance.now(); setView("galaxy"); });
  $("view-galaxy3d").addEventListener("click", function () { lastInput = performance.now(); setView("galaxy3d"); });
  Q.graphShown = function () {
    lastInput = performance.now();
    if (view === "graph" && N) heat(0.5);
    wake();
  };

  // ---- selection, card ----
  function selectNode(i, fromClick) {
    if (i === undefined || i < 0) return;
    selected = i;
    autoFit = false;
    if (view !== "galaxy3d") camTarget = { index: i, x: posX(i), y: posY(i), zoom: 2.6, locked: true };
    else if (gl3d) gl3d.focusNode(nodes[i].id);
    if (gl3d) gl3d.setHighlight(nodes[i].id);
    showCard(i);
    Q.openNote(nodes[i].id);
    wake();
  }
  function clearSelection(withFilter) {
    selected = -1; hover = -1; spotlight = null; camTarget = null;
    $("card").hidden = true;
    document.querySelectorAll("#legend .lg-item").forEach(function (x) { x.classList.remove("on"); });
    if (gl3d) { gl3d.clearFocus(); gl3d.setHighlight(null); gl3d.setSpotlight(null); }
    if (withFilter) { $("q").value = ""; applyFilter(""); }
    wake();
  }
  Q.onNoteClose = function () {
    if (camTarget) camTarget.locked = false;
    if (camTarget) camTarget = null;
    wake();
  };

  function vaultPath(n) {
    var v = String(G.meta.vault || "").replace(/\/+$/, "");
    return v ? v + "/" + n.path : n.path;
  }
  function showCard(i) {
    var card = $("card");
    if (i < 0 || i === undefined) { card.hidden = true; return; }
    var n = nodes[i];
    var full = vaultPath(n);
    var editor = "vscode://file/" + full.replace(/^\/+/, "").split("/").map(encodeURIComponent).join("/") + ":" + (n.line > 0 ? n.line : 1);
    Q.fill(card, 
      h("div", { class: "c-title" }, h("span", { class: "swatch", style: "background:" + colorOf(i) }), h("span", { class: "c-label" }, n.label)),
      h("div", { class: "c-path" }, n.path),
      h("div", { class: "c-meta" },
        h("span", null, "type"), h("b", null, n.type || "note"),
        h("span", null, "degree"), h("b", null, n.degree + " " + Q.plural(n.degree, "link", "links")),
        h("span", null, grouping === "community" ? "cluster" : "topic"), h("b", null, groupLabel(i) || "\u2014"),
        h("span", null, "orbit"), h("b", null, String(n.orbit))),
      n.tags.length ? h("div", { class: "chips" }, n.tags.map(function (t) { return h("span", { class: "chip" }, String(t)); })) : null,
      h("div", { class: "c-actions" },
        h("button", { id: "card-read", onclick: function () { Q.openNote(n.id); } }, "Read note"),
        h("button", { id: "card-copy", onclick: function () {
          (navigator.clipboard ? navigator.clipboard.writeText(full) : Promise.reject(new Error("no clipboard")))
            .then(function () { Q.toast("Path copied", "ok"); }, function () { Q.toast("Copy failed", "err"); });
        } }, "copy path"),
        h("a", { id: "card-editor", href: editor }, "editor")));
    card.hidden = false;
  }

  // ---- legend ----
  function buildLegend() {
    var lg = $("legend");
    var head = h("div", { class: "lg-head" },
      h("button", { class: grouping === "community" ? "active" : "", onclick: function () { setGrouping("community"); } }, "Clusters"),
      h("button", { class: grouping === "domain" ? "active" : "", onclick: function () { setGrouping("domain"); } }, "Topics"));
    var items = groups[grouping].slice(0, 9).filter(function (g) { return g.label; }).map(function (g) {
      var item = h("div", { class: "lg-item" + (spotlight === g.id ? " on" : ""), "data-group": g.id },
        h("i", { style: "background:" + g.color }), h("span", null, g.label + " (" + g.size + ")"));
      item.addEventListener("click", function () {
        spotlight = spotlight === g.id ? null : g.id;
        document.querySelectorAll("#legend .lg-item").forEach(function (x) {
          x.classList.toggle("on", String(spotlight) === x.getAttribute("data-group"));
        });
        if (gl3d) gl3d.setSpotlight(spotlight);
        wake();
      });
      return item;
    });
    Q.fill(lg, head, items);
  }
  function setGrouping(g) {
    if (grouping === g) return;
    grouping = g;
    spotlight = null;
    buildLegend();
    buildExplorer();
    showStats();
    if (selected >= 0) showCard(selected);
    rebuild3D();
    wake();
  }

  // ---- explorer ----
  // A note type's name as a count of several: "3 decisions", "2 entities".
  function typePlural(t) { return /[^aeiou]y$/.test(t) ? t.slice(0, -1) + "ies" : t + "s"; }

  function buildExplorer() {
    var list = $("exp-list");
    var byGroup = {};
    nodes.forEach(function (n, i) { (byGroup[n.community] || (byGroup[n.community] = [])).push(i); });
    var text = $("exp-filter").value.trim().toLowerCase();
    var out = groups.community.map(function (g) {
      var members = (byGroup[g.id] || []).slice().sort(function (a, b) {
        return nodes[b].degree - nodes[a].degree || (nodes[a].label < nodes[b].label ? -1 : nodes[a].label > nodes[b].label ? 1 : 0);
      });
      var hits = text ? members.filter(function (i) { return nodes[i]._search.indexOf(text) >= 0; }) : members;
      if (text && hits.length === 0) return null;
      var types = {};
      members.forEach(function (i) { var t = nodes[i].type || "note"; types[t] = (types[t] || 0) + 1; });
      var summary = Object.keys(types).sort(function (a, b) { return types[b] - types[a] || (a < b ? -1 : 1); })
        .map(function (t) { return types[t] + " " + Q.plural(types[t], t, typePlural(t)); }).join(" \u00b7 ");
      var det = h("details", { class: "exp-group" },
        h("summary", null, h("i", { style: "background:" + g.color }), h("span", { class: "g-label" }, g.label || "#" + g.id), h("span", { class: "g-count" }, String(members.length))),
        h("span", { class: "g-types" }, summary));
      var filled = false;
      function fill() {
        if (filled) return;
        filled = true;
        hits.forEach(function (i) {
          det.appendChild(h("button", { class: "exp-note", onclick: function () { flyTo(i); } }, nodes[i].label));
        });
      }
      det.addEventListener("toggle", function () { if (det.open) fill(); });
      if (text) { det.open = true; fill(); }
      return det;
    });
    Q.fill(list, out.filter(Boolean));
  }
  function flyTo(i) {
    if (view === "galaxy3d" && gl3d) { selectNode(i, true); return; }
    selectNode(i, true);
  }
  $("browse").addEventListener("click", function () { $("explorer").hidden = !$("explorer").hidden; wake(); });
  $("exp-close").addEventListener("click", function () { $("explorer").hidden = true; wake(); });
  $("exp-filter").addEventListener("input", function () { if (N) buildExplorer(); });

  // ---- filter ----
  function applyFilter(text) {
    filterText = text.trim().toLowerCase();
    filterVersion++;
    if (!filterText) {
      filterHits = null;
      if (gl3d) gl3d.setFilter(null);
      wake();
      return;
    }
    filterHits = new Uint8Array(N);
    var first = -1;
    for (var i = 0; i < N; i++) {
      // Names and paths, and ids too, so that a note id typed or put there ("show in graph")
      // finds its note.
      if (nodes[i]._search.indexOf(filterText) >= 0 || nodes[i]._id.indexOf(filterText) >= 0) { filterHits[i] = 1; if (first < 0) first = i; }
    }
    if (first >= 0 && view !== "galaxy3d") {
      camTarget = { index: first, x: posX(first), y: posY(first), zoom: Math.max(cam.zoom, 1.6), locked: false };
    }
    if (gl3d) gl3d.setFilter(filterHits);
    wake();
  }
  $("q").addEventListener("input", function () { lastInput = performance.now(); if (N) applyFilter($("q").value); });
  Q.setGraphFilter = function (text) {
    $("q").value = text;
    if (N) applyFilter(text);
  };
  // Shows one note in the graph: its id goes into the filter, and the note is selected, flown to
  // and opened, as a note picked in Browse is. Waits for the graph when it is still loading.
  Q.showInGraph = function (id) {
    return Q.graphNotes().then(function () {
      var i = byId[id];
      $("q").value = String(id);
      if (!N) return false;
      applyFilter(String(id));
      if (i === undefined) return false;
      flyTo(i);
      return true;
    });
  };

  // ---- pointer ----
  var down = null;
  function pick(mx, my) {
    var best = -1, bestD = Infinity;
    for (var i = 0; i < N; i++) {
      var p = toScreen(posX(i), posY(i));
      var r = dotRadius(i) + 4;
      var d = Math.hypot(p[0] - mx, p[1] - my);
      if (d <= r && d < bestD) { best = i; bestD = d; }
    }
    return best;
  }
  function local(ev) {
    var r = canvas.getBoundingClientRect();
    return [ev.clientX - r.left, ev.clientY - r.top];
  }
  var stage = $("stage");
  // Touch: the canvas takes every gesture that starts on it (the page neither scrolls nor zooms);
  // one finger drags as the mouse does, two pinch: the zoom follows their distance, and the
  // place between them stays under them.
  stage.style.touchAction = "none";
  var touches = new Map(), pinch = null;
  function pinchSpan() {
    var p = Array.from(touches.values()).slice(0, 2);
    return { d: Math.max(1, Math.hypot(p[0][0] - p[1][0], p[0][1] - p[1][1])), mx: (p[0][0] + p[1][0]) / 2, my: (p[0][1] + p[1][1]) / 2 };
  }
  function touchDown(ev) {
    touches.set(ev.pointerId, local(ev));
    if (touches.size !== 2) return touches.size > 2;
    // A second finger: whatever the first one started (a pan, a node drag) gives way to the pinch.
    if (down) {
      if (down.node >= 0 && view === "galaxy") { gtx.fill(0); gty.fill(0); releaseGalaxy(); }
      down = null;
      dragNode = -1;
      stage.classList.remove("dragging");
    }
    var sp = pinchSpan();
    pinch = { d0: sp.d, z0: cam.zoom, world: toWorld(sp.mx, sp.my) };
    stage.setPointerCapture(ev.pointerId);
    return true;
  }
  function touchMove(ev) {
    if (!touches.has(ev.pointerId)) return false;
    touches.set(ev.pointerId, local(ev));
    if (!pinch || touches.size < 2) return false;
    var sp = pinchSpan();
    cam.zoom = clamp(pinch.z0 * sp.d / pinch.d0, zoomFloor, 8);
    cam.x = pinch.world[0] - (sp.mx - W / 2 + shiftX) / cam.zoom;
    cam.y = pinch.world[1] - (sp.my - H / 2) / cam.zoom;
    camTarget = null;
    autoFit = false;
    noteInput();
    return true;
  }
  function touchUp(ev) {
    touches.delete(ev.pointerId);
    if (touches.size < 2) pinch = null;
  }
  stage.addEventListener("pointerdown", function (ev) {
    if (!N) return;
    lastInput = performance.now();
    if (ev.pointerType === "touch" && touchDown(ev)) { wake(); return; }
    var m = local(ev), i = pick(m[0], m[1]);
    autoFit = false;
    down = { x: m[0], y: m[1], node: i, moved: false, cx: cam.x, cy: cam.y, last: m, vel: [0, 0] };
    if (i >= 0) {
      dragNode = i;
      if (view === "graph") heat(0.9);
    }
    wake();
    stage.setPointerCapture(ev.pointerId);
    stage.classList.add("dragging");
  });
  stage.addEventListener("pointermove", function (ev) {
    if (!N) return;
    if (ev.pointerType === "touch" && touchMove(ev)) return;
    var m = local(ev);
    if (!down) {
      // Hovering is input too: an idle galaxy turns again.
      if (view === "galaxy") noteInput();
      var i = pick(m[0], m[1]);
      if (i !== hover) { hover = i; showCard(hover >= 0 ? hover : selected); wake(); }
      return;
    }
    wake();
    lastInput = performance.now();
    if (Math.hypot(m[0] - down.x, m[1] - down.y) > 3) down.moved = true;
    if (!down.moved) return;
    if (down.node >= 0) {
      var w = toWorld(m[0], m[1]);
      if (view === "graph") {
        var j = down.node;
        down.vel = [w[0] - px[j], w[1] - py[j]];
        px[j] = w[0]; py[j] = w[1];
        layoutVersion++;
      } else if (view === "galaxy") {
        pullGalaxy(down.node, w);
      }
    } else {
      cam.x = down.cx - (m[0] - down.x) / cam.zoom;
      cam.y = down.cy - (m[1] - down.y) / cam.zoom;
      if (camTarget) camTarget = null;
    }
  });
  function endDrag(ev) {
    if (ev.pointerType === "touch") touchUp(ev);
    if (!down) return;
    var d = down;
    down = null;
    stage.classList.remove("dragging");
    if (d.node >= 0 && view === "graph" && d.moved) { vx[d.node] = d.vel[0]; vy[d.node] = d.vel[1]; }
    if (view === "galaxy") { gtx.fill(0); gty.fill(0); releaseGalaxy(); }
    dragNode = -1;
    wake();
    if (!d.moved && ev.type === "pointerup") {
      if (d.node >= 0) selectNode(d.node, true);
      else clearSelection(false);
    }
  }
  stage.addEventListener("pointerup", endDrag);
  stage.addEventListener("pointercancel", endDrag);
  stage.addEventListener("pointerleave", function () { if (!down && hover >= 0) { hover = -1; showCard(selected); wake(); } });
  stage.addEventListener("wheel", function (ev) {
    if (!N) return;
    ev.preventDefault();
    lastInput = performance.now();
    autoFit = false;
    var m = local(ev), before = toWorld(m[0], m[1]);
    cam.zoom = clamp(cam.zoom * Math.exp(-ev.deltaY * 0.0012), zoomFloor, 8);
    var after = toWorld(m[0], m[1]);
    cam.x += before[0] - after[0]; cam.y += before[1] - after[1];
    if (camTarget) { camTarget = null; }
    wake();
  }, { passive: false });
  document.addEventListener("keydown", function (ev) {
    if (ev.key !== "Escape" || !N) return;
    clearSelection(true);
  });

  // Galaxy drag: the node and its neighbourhood follow the pointer with falling weights; released,
  // the offsets decay frame by frame (updateGalaxy).
  function pullGalaxy(i, w) {
    var b = galaxyBase(i), dx = w[0] - b[0], dy = w[1] - b[1];
    gtx.fill(0); gty.fill(0);
    var weight = {};
    weight[i] = 1;
    var first = adj[i].slice(0, 90), second = [];
    first.forEach(function (j) { if (weight[j] === undefined) weight[j] = 0.72; });
    first.forEach(function (j) { adj[j].forEach(function (k) { if (weight[k] === undefined) { weight[k] = 0.42; second.push(k); } }); });
    second.forEach(function (k) { adj[k].forEach(function (m) { if (weight[m] === undefined) weight[m] = 0.18; }); });
    Object.keys(weight).forEach(function (k) { gtx[k] = dx * weight[k]; gty[k] = dy * weight[k]; });
    galaxyPulling = true;
  }
  function releaseGalaxy() { galaxyPulling = false; }

  // ---- read-only test probe ----
  // What a browser test needs to see and cannot read off the pixels: the view, the camera, the
  // repulsion rule of the last step and where each node sits on the screen (page coordinates).
  // probe(false) leaves out the per-node list, for callers that poll it every frame.
  Q.probe = function (withNodes) {
    var out = { view: view, zoom: cam.zoom, alpha: alpha, grouping: grouping, frames: frameCount,
      repulsion: lastRepulsion.rule, pairs: lastRepulsion.pairs, nodeCount: N, indexId: G && G.meta ? G.meta.index_id : "",
      selected: selected >= 0 ? nodes[selected].id : null, spotlight: spotlight, gl3d: !!gl3d,
      firstDrawMs: timing.firstDraw, stepMs: timing.stepMs, drawMs: timing.drawMs,
      animating: rafId !== 0 || fullTimer !== 0, quick: lastQuick, labels3d: gl3d ? gl3d.labels() : [], settled: !simActive, settledMs: settledAt, labels: lastLabels,
      moveMaxPx: lastMove.max * cam.zoom, moveMeanPx: lastMove.mean * cam.zoom,
      width: W, height: H, nodes: [] };
    if (!N || withNodes === false) return out;
    var r = (view === "galaxy3d" ? $("stage3d") : canvas).getBoundingClientRect();
    for (var i = 0; i < N; i++) {
      var p;
      if (view === "galaxy3d" && gl3d) p = gl3d.project(nodes[i].id);
      else p = toScreen(posX(i), posY(i));
      out.nodes.push({ id: nodes[i].id, x: p ? p[0] + r.left : null, y: p ? p[1] + r.top : null, wx: posX(i), wy: posY(i),
        r: view === "galaxy3d" ? null : dotRadius(i),
        dimmed: view === "galaxy3d" && gl3d ? gl3d.dimmed(nodes[i].id) : dimmed(i, null), domain: DOMAINS[domainOf[i]][0], galaxy: { r: gal[i].r, a: gal[i].a } });
    }
    return out;
  };
})();
