// The Galaxy 3D view: the vault as a spiral galaxy drawn with WebGL2, on the canvas it is given.
// Qelt3D.init(canvas, graph, options) gives a view object, or null when WebGL2 or its shaders are
// unavailable (the caller then falls back to the 2D galaxy).
(function () {
  "use strict";

  var DISC = 165, THICK = 13, FALLBACK = "#7c766e";

  function hexRGB(c) {
    if (typeof c !== "string" || !/^#[0-9a-fA-F]{3,8}$/.test(c)) c = FALLBACK;
    var s = c.slice(1);
    if (s.length < 6) s = s.split("").map(function (x) { return x + x; }).join("");
    return [parseInt(s.slice(0, 2), 16) / 255, parseInt(s.slice(2, 4), 16) / 255, parseInt(s.slice(4, 6), 16) / 255];
  }
  // A small seeded generator, so the galaxy is the same on every load.
  function rng(seed) {
    var s = seed >>> 0 || 1;
    return function () {
      s ^= s << 13; s >>>= 0; s ^= s >>> 17; s ^= s << 5; s >>>= 0;
      return s / 4294967296;
    };
  }
  function strHash(t) {
    var x = 2166136261;
    for (var i = 0; i < t.length; i++) { x ^= t.charCodeAt(i); x = Math.imul(x, 16777619); }
    return x >>> 0;
  }
  function gauss(r) { return (r() + r() + r() - 1.5) / 1.5; }

  // ---- small matrix helpers (column-major) ----
  function perspective(fovy, aspect, near, far) {
    var f = 1 / Math.tan(fovy / 2), nf = 1 / (near - far);
    return [f / aspect, 0, 0, 0, 0, f, 0, 0, 0, 0, (far + near) * nf, -1, 0, 0, 2 * far * near * nf, 0];
  }
  function lookAt(e, c, up) {
    var zx = e[0] - c[0], zy = e[1] - c[1], zz = e[2] - c[2];
    var l = Math.hypot(zx, zy, zz) || 1; zx /= l; zy /= l; zz /= l;
    var xx = up[1] * zz - up[2] * zy, xy = up[2] * zx - up[0] * zz, xz = up[0] * zy - up[1] * zx;
    l = Math.hypot(xx, xy, xz) || 1; xx /= l; xy /= l; xz /= l;
    var yx = zy * xz - zz * xy, yy = zz * xx - zx * xz, yz = zx * xy - zy * xx;
    return [xx, yx, zx, 0, xy, yy, zy, 0, xz, yz, zz, 0,
      -(xx * e[0] + xy * e[1] + xz * e[2]), -(yx * e[0] + yy * e[1] + yz * e[2]), -(zx * e[0] + zy * e[1] + zz * e[2]), 1];
  }
  function mul(a, b) {
    var o = new Array(16);
    for (var i = 0; i < 4; i++) for (var j = 0; j < 4; j++) {
      var s = 0;
      for (var k = 0; k < 4; k++) s += a[k * 4 + j] * b[i * 4 + k];
      o[i * 4 + j] = s;
    }
    return o;
  }
  // Differential rotation: what the vertex shader does, for picking and projection.
  function spinAngle(r, t) { return t * 0.04 * (0.4 + 30 / (r + 18)); }

  var VS_POINTS = "#version 300 es\n" +
    "precision highp float;\n" +
    "layout(location=0) in vec3 aPos; layout(location=1) in vec3 aCol; layout(location=2) in float aSize; layout(location=3) in float aAlpha; layout(location=4) in float aKind;\n" +
    "uniform mat4 uVP; uniform float uSpin; uniform float uScale; uniform float uTime;\n" +
    "out vec3 vCol; out float vAlpha; out float vKind;\n" +
    "void main(){\n" +
    "  vec3 p = aPos;\n" +
    "  if (aKind < 2.5) { float r = length(p.xz); float a = uSpin*0.04*(0.4+30.0/(r+18.0)); float c=cos(a), s=sin(a); p.xz = vec2(c*p.x - s*p.z, s*p.x + c*p.z); }\n" +
    "  gl_Position = uVP * vec4(p, 1.0);\n" +
    "  float tw = aKind > 0.5 && aKind < 1.5 ? 0.75 + 0.25*sin(uTime*0.002 + aPos.x*0.37) : 1.0;\n" +
    "  gl_PointSize = clamp(aSize * uScale / max(gl_Position.w, 0.1), 1.0, 256.0);\n" +
    "  vCol = aCol; vAlpha = aAlpha * tw; vKind = aKind;\n" +
    "}\n";
  // Decoration adds up (stars, nebulae); nodes are drawn over what is there (the alpha channel
  // carries their coverage), so a crowd of nodes never sums to white.
  var FS_POINTS = "#version 300 es\n" +
    "precision mediump float;\n" +
    "in vec3 vCol; in float vAlpha; in float vKind; out vec4 o;\n" +
    "void main(){\n" +
    "  float d = length(gl_PointCoord - 0.5) * 2.0;\n" +
    "  if (d > 1.0) discard;\n" +
    "  float core = smoothstep(1.0, 0.55, d);\n" +
    "  float glow = exp(-d*d*3.5);\n" +
    "  float a = vKind > 1.5 ? glow * 0.6 : (vKind < 0.5 ? core : max(core*0.9, glow*0.5));\n" +
    "  o = vKind < 0.5 ? vec4(vCol, a * vAlpha) : vec4(vCol * a * vAlpha, 1.0);\n" +
    "}\n";
  var VS_LINES = "#version 300 es\n" +
    "precision highp float;\n" +
    "layout(location=0) in vec3 aPos; layout(location=1) in float aAlpha;\n" +
    "uniform mat4 uVP; uniform float uSpin; out float vAlpha;\n" +
    "void main(){ vec3 p = aPos; float r = length(p.xz); float a = uSpin*0.04*(0.4+30.0/(r+18.0)); float c=cos(a), s=sin(a); p.xz = vec2(c*p.x - s*p.z, s*p.x + c*p.z);\n" +
    "  gl_Position = uVP * vec4(p,1.0); vAlpha = aAlpha; }\n";
  // Links are laid over what is there too: a hub's thousands of links meet in one bundle, which
  // would add up to white.
  var FS_LINES = "#version 300 es\nprecision mediump float; in float vAlpha; out vec4 o; void main(){ o = vec4(0.55,0.65,0.95, vAlpha); }\n";
  var VS_QUAD = "#version 300 es\nlayout(location=0) in vec2 aPos; out vec2 vUv; void main(){ vUv = aPos*0.5+0.5; gl_Position = vec4(aPos,0.0,1.0); }\n";
  var FS_THRESH = "#version 300 es\nprecision mediump float; in vec2 vUv; uniform sampler2D uTex; out vec4 o;\n" +
    "void main(){ vec3 c = texture(uTex, vUv).rgb; float l = dot(c, vec3(0.299,0.587,0.114)); o = vec4(c * smoothstep(0.35, 0.9, l), 1.0); }\n";
  var FS_BLUR = "#version 300 es\nprecision mediump float; in vec2 vUv; uniform sampler2D uTex; uniform vec2 uDir; out vec4 o;\n" +
    "void main(){ vec3 c = texture(uTex, vUv).rgb*0.227027;\n" +
    " c += texture(uTex, vUv+uDir*1.3846).rgb*0.3162162; c += texture(uTex, vUv-uDir*1.3846).rgb*0.3162162;\n" +
    " c += texture(uTex, vUv+uDir*3.2308).rgb*0.0702703; c += texture(uTex, vUv-uDir*3.2308).rgb*0.0702703; o = vec4(c,1.0); }\n";
  // The bloom is added to the scene and the sum scaled down by its brightest channel where that
  // passes 1, so bright crowds keep their hue instead of clipping to white.
  var FS_COMPOSITE = "#version 300 es\nprecision mediump float; in vec2 vUv; uniform sampler2D uScene; uniform sampler2D uBloom; out vec4 o;\n" +
    "void main(){ vec3 c = texture(uScene, vUv).rgb + texture(uBloom, vUv).rgb*0.9 + vec3(0.012,0.014,0.024);\n" +
    " float m = max(max(c.r, c.g), c.b); if (m > 1.0) c /= m; o = vec4(c, 1.0); }\n";

  function compile(gl, vs, fs) {
    function sh(type, src) {
      var s = gl.createShader(type);
      gl.shaderSource(s, src);
      gl.compileShader(s);
      if (!gl.getShaderParameter(s, gl.COMPILE_STATUS)) throw new Error(gl.getShaderInfoLog(s) || "shader failed");
      return s;
    }
    var p = gl.createProgram();
    gl.attachShader(p, sh(gl.VERTEX_SHADER, vs));
    gl.attachShader(p, sh(gl.FRAGMENT_SHADER, fs));
    gl.linkProgram(p);
    if (!gl.getProgramParameter(p, gl.LINK_STATUS)) throw new Error(gl.getProgramInfoLog(p) || "link failed");
    return p;
  }

  function init(canvas, data, opts) {
    opts = opts || {};
    var gl;
    try {
      gl = canvas.getContext("webgl2", { antialias: false, alpha: false, preserveDrawingBuffer: true, premultipliedAlpha: false });
    } catch (e) { gl = null; }
    if (!gl) return null;
    var progPts, progLines, progThresh, progBlur, progComp;
    try {
      progPts = compile(gl, VS_POINTS, FS_POINTS);
      progLines = compile(gl, VS_LINES, FS_LINES);
      progThresh = compile(gl, VS_QUAD, FS_THRESH);
      progBlur = compile(gl, VS_QUAD, FS_BLUR);
      progComp = compile(gl, VS_QUAD, FS_COMPOSITE);
    } catch (e) {
      return null;
    }

    var nodes = Array.isArray(data.nodes) ? data.nodes : [];
    var N = nodes.length, byId = {};
    nodes.forEach(function (n, i) { byId[n.id] = i; });
    var field = opts.field === "domain" ? "domain" : "community";
    var groupOf = function (i) { return field === "domain" && opts.domainOf ? opts.domainOf[i] : nodes[i].community; };
    var colors = opts.colors || {};
    var groupList = (opts.groups || []).slice();

    // ---- layout: groups dealt round-robin onto spiral arms, each owning a band along its arm ----
    var arms = Math.max(2, Math.min(4, Math.round(Math.sqrt(groupList.length || 1))));
    var perArm = [];
    for (var a = 0; a < arms; a++) perArm.push([]);
    groupList.forEach(function (g, k) { perArm[k % arms].push(g); });
    var band = {};
    perArm.forEach(function (list, arm) {
      list.forEach(function (g, j) {
        band[g] = { arm: arm, lo: 0.30 + (0.70 * j) / list.length, hi: 0.30 + (0.70 * (j + 1)) / list.length };
      });
    });
    var pos = new Float32Array(N * 3);
    nodes.forEach(function (n, i) {
      var r = rng(strHash(String(n.id)) ^ 0x51ed27);
      if (n.id === opts.indexId) { pos[i * 3] = 0; pos[i * 3 + 1] = 0; pos[i * 3 + 2] = 0; return; }
      var b = band[groupOf(i)] || { arm: strHash(String(groupOf(i))) % arms, lo: 0.3, hi: 1.0 };
      var f = b.lo + (b.hi - b.lo) * r();
      var base = (b.arm / arms) * Math.PI * 2;
      var orbit = typeof n.orbit === "number" ? n.orbit : 0;
      var jitter = gauss(r) * (0.10 + 0.025 * Math.min(orbit, 8));
      var ang = base + 2.2 * f + jitter;
      var rad = f * DISC * (1 + gauss(r) * 0.04);
      pos[i * 3] = rad * Math.cos(ang);
      pos[i * 3 + 1] = gauss(r) * THICK * 0.5;
      pos[i * 3 + 2] = rad * Math.sin(ang);
    });

    // ---- decoration (no data) ----
    var dec = [];
    function addDec(x, y, z, c, size, alpha, kind) { dec.push(x, y, z, c[0], c[1], c[2], size, alpha, kind); }
    var dr = rng(1234567);
    for (var s = 0; s < 1400; s++) { // background shell, not turning with the disc (kind 3)
      var u = dr() * 2 - 1, th = dr() * Math.PI * 2, rr = 900 + dr() * 300, q = Math.sqrt(1 - u * u);
      addDec(rr * q * Math.cos(th), rr * u, rr * q * Math.sin(th), [0.8, 0.85, 1], 2 + dr() * 3, 0.5 + dr() * 0.4, 3);
    }
    for (s = 0; s < 11000; s++) { // disc stars along the arms
      var arm = s % arms, ff = Math.pow(dr(), 0.7), ang2 = (arm / arms) * Math.PI * 2 + 2.2 * ff + gauss(dr) * 0.35;
      var rad2 = ff * DISC * 1.15;
      var tint = dr() < 0.3 ? [1, 0.85, 0.7] : [0.75, 0.82, 1];
      addDec(rad2 * Math.cos(ang2), gauss(dr) * THICK * 0.45, rad2 * Math.sin(ang2), tint, 0.9 + dr() * 1.2, 0.25 + dr() * 0.35, 1);
    }
    for (s = 0; s < 70; s++) { // nebulae
      var arm3 = s % arms, f3 = 0.2 + dr() * 0.8, a3 = (arm3 / arms) * Math.PI * 2 + 2.2 * f3 + gauss(dr) * 0.2, r3 = f3 * DISC;
      var nc = [[0.35, 0.25, 0.8], [0.7, 0.25, 0.55], [0.2, 0.45, 0.8]][s % 3];
      addDec(r3 * Math.cos(a3), gauss(dr) * 3, r3 * Math.sin(a3), nc, 60 + dr() * 70, 0.10, 2);
    }
    for (s = 0; s < 150; s++) { // central bulge
      var rb = Math.abs(gauss(dr)) * 22, ab = dr() * Math.PI * 2;
      addDec(rb * Math.cos(ab), gauss(dr) * 8, rb * Math.sin(ab), [1, 0.9, 0.7], 1.5 + dr() * 2, 0.6, 1);
    }
    addDec(0, 0, 0, [1, 0.85, 0.6], 160, 0.35, 2); // corona
    var decCount = dec.length / 9;

    // Node buffers: position, colour, size, alpha, kind (0 = node).
    var nodeData = new Float32Array(N * 9);
    var highlight = null, spotlight = null, focusId = null, filter = null;
    // Point sizes grow with a node's links only up to a bound: a hub of thousands of links would
    // otherwise cover the middle of the disc.
    var SIZE_CAP = 4;
    function fillNodes() {
      var hi = highlight !== null ? byId[highlight] : -1, near = {};
      if (hi >= 0) {
        near[hi] = true;
        (data.edges || []).forEach(function (e) {
          if (e.source === highlight && byId[e.target] !== undefined) near[byId[e.target]] = true;
          if (e.target === highlight && byId[e.source] !== undefined) near[byId[e.source]] = true;
        });
      }
      for (var i = 0; i < N; i++) {
        var c = hexRGB(colors[groupOf(i)]);
        var isIndex = nodes[i].id === opts.indexId;
        if (isIndex) c = [1, 0.95, 0.78];
        var dim = (spotlight !== null && groupOf(i) !== spotlight) || (hi >= 0 && !near[i]) || (filter !== null && !filter[i]);
        var o = i * 9;
        nodeData[o] = pos[i * 3]; nodeData[o + 1] = pos[i * 3 + 1]; nodeData[o + 2] = pos[i * 3 + 2];
        nodeData[o + 3] = c[0]; nodeData[o + 4] = c[1]; nodeData[o + 5] = c[2];
        // Dimmed nodes also shrink, so that the ones left lit stand out of a crowd.
        nodeData[o + 6] = (isIndex ? 9 : 3.2) * Math.min(SIZE_CAP, Math.max(1, nodes[i].size || 1)) * (i === hi ? 1.6 : 1) * (dim ? 0.6 : 1);
        nodeData[o + 7] = dim ? 0.15 : 1;
        nodeData[o + 8] = 0;
      }
      gl.bindBuffer(gl.ARRAY_BUFFER, nodeBuf);
      gl.bufferData(gl.ARRAY_BUFFER, nodeData, gl.DYNAMIC_DRAW);
    }
    function pointVAO(buf) {
      var vao = gl.createVertexArray();
      gl.bindVertexArray(vao);
      gl.bindBuffer(gl.ARRAY_BUFFER, buf);
      var stride = 36;
      gl.enableVertexAttribArray(0); gl.vertexAttribPointer(0, 3, gl.FLOAT, false, stride, 0);
      gl.enableVertexAttribArray(1); gl.vertexAttribPointer(1, 3, gl.FLOAT, false, stride, 12);
      gl.enableVertexAttribArray(2); gl.vertexAttribPointer(2, 1, gl.FLOAT, false, stride, 24);
      gl.enableVertexAttribArray(3); gl.vertexAttribPointer(3, 1, gl.FLOAT, false, stride, 28);
      gl.enableVertexAttribArray(4); gl.vertexAttribPointer(4, 1, gl.FLOAT, false, stride, 32);
      gl.bindVertexArray(null);
      return vao;
    }
    var decBuf = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, decBuf);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array(dec), gl.STATIC_DRAW);
    var decVAO = pointVAO(decBuf);
    var nodeBuf = gl.createBuffer();
    var nodeVAO = pointVAO(nodeBuf);
    fillNodes();

    var lineData = [];
    (data.edges || []).forEach(function (e) {
      var a = byId[e.source], b = byId[e.target];
      if (a === undefined || b === undefined || a === b) return;
      lineData.push(pos[a * 3], pos[a * 3 + 1], pos[a * 3 + 2], 0.10, pos[b * 3], pos[b * 3 + 1], pos[b * 3 + 2], 0.10);
    });
    var lineCount = lineData.length / 4;
    var lineBuf = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, lineBuf);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array(lineData), gl.STATIC_DRAW);
    var lineVAO = gl.createVertexArray();
    gl.bindVertexArray(lineVAO);
    gl.enableVertexAttribArray(0); gl.vertexAttribPointer(0, 3, gl.FLOAT, false, 16, 0);
    gl.enableVertexAttribArray(1); gl.vertexAttribPointer(1, 1, gl.FLOAT, false, 16, 12);
    gl.bindVertexArray(null);

    var quadBuf = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, quadBuf);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
    var quadVAO = gl.createVertexArray();
    gl.bindVertexArray(quadVAO);
    gl.enableVertexAttribArray(0); gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 8, 0);
    gl.bindVertexArray(null);

    // ---- render targets for the bloom (none: draw straight to the canvas) ----
    var targets = null;
    function makeTarget(w, h) {
      var tex = gl.createTexture();
      gl.bindTexture(gl.TEXTURE_2D, tex);
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA8, w, h, 0, gl.RGBA, gl.UNSIGNED_BYTE, null);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
      var fb = gl.createFramebuffer();
      gl.bindFramebuffer(gl.FRAMEBUFFER, fb);
      gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, tex, 0);
      var ok = gl.checkFramebufferStatus(gl.FRAMEBUFFER) === gl.FRAMEBUFFER_COMPLETE;
      gl.bindFramebuffer(gl.FRAMEBUFFER, null);
      return ok ? { tex: tex, fb: fb, w: w, h: h } : null;
    }
    function freeTargets() {
      if (!targets) return;
      [targets.scene, targets.a, targets.b].forEach(function (t) { gl.deleteTexture(t.tex); gl.deleteFramebuffer(t.fb); });
      targets = null;
    }

    // ---- camera ----
    var W = 1, H = 1, dpr = 1;
    var cam = { yaw: 0.6, pitch: 0.42, dist: 175, tx: 0, ty: 0, tz: 0, vyaw: 0, vpitch: 0 };
    var fly = null;        // {frames, n, from, to}
    var locked = false;
    var spin = 0, frames = 0, vp = null;
    var reduced = function () { return !!(opts.reducedMotion && opts.reducedMotion()); };
    if (!opts.still && !reduced()) fly = { n: 0, frames: 175, from: { dist: 820, yaw: 2.0, tx: 0, ty: 0, tz: 0 }, to: { dist: 175, yaw: 0.6, tx: 0, ty: 0, tz: 0 } };
    if (fly) { cam.dist = 820; cam.yaw = 2.0; }

    // ---- labels: a 2D canvas laid over the 3D one ----
    // Named: the hovered node, the selected one, and the best-connected nodes on screen that fit
    // without overlapping.
    var LABEL_TOP = 12;
    var byDegree = nodes.map(function (_, i) { return i; }).sort(function (a, b) {
      return (nodes[b].degree || 0) - (nodes[a].degree || 0) || (nodes[b].size || 0) - (nodes[a].size || 0) || a - b;
    }).slice(0, 400);
    var labelCanvas = document.createElement("canvas");
    labelCanvas.className = "labels3d";
    labelCanvas.style.position = "fixed";
    labelCanvas.style.pointerEvents = "none";
    labelCanvas.style.zIndex = "2";
    canvas.parentNode.insertBefore(labelCanvas, canvas.nextSibling);
    var lg = labelCanvas.getContext("2d");
    var hoverIdx = -1, labelled = [];
    function drawLabels() {
      lg.setTransform(dpr, 0, 0, dpr, 0, 0);
      lg.clearRect(0, 0, W, H);
      labelled = [];
      labelCanvas.hidden = canvas.hidden;
      if (canvas.hidden) return;
      lg.font = "12px Geist, system-ui, sans-serif";
      lg.textBaseline = "middle";
      var boxes = [];
      function place(i, strong) {
        var p = project(i);
        if (!p || p[0] < 0 || p[1] < 0 || p[0] > W || p[1] > H) return false;
        var text = String(nodes[i].label || nodes[i].id);
        if (text.length > 40) text = text.slice(0, 39) + "\u2026";
        var w = lg.measureText(text).width, x = p[0] + 8, y = p[1];
        var box = [x - 2, y - 8, x + w + 2, y + 8];
        for (var b = 0; b < boxes.length; b++) {
          var o = boxes[b];
          if (!strong && box[0] < o[2] && box[2] > o[0] && box[1] < o[3] && box[3] > o[1]) return false;
        }
        boxes.push(box);
        lg.globalAlpha = strong ? 1 : 0.85;
        lg.fillStyle = "rgba(7,8,12,.6)";
        lg.fillRect(box[0], box[1], box[2] - box[0], box[3] - box[1]);
        lg.fillStyle = strong ? "#ffffff" : "#c8cde0";
        lg.fillText(text, x, y);
        labelled.push(nodes[i].id);
        return true;
      }
      var hi = highlight !== null && byId[highlight] !== undefined ? byId[highlight] : -1;
      var always = [hoverIdx, hi].filter(function (i, k, arr) { return i >= 0 && arr.indexOf(i) === k; });
      always.forEach(function (i) { place(i, true); });
      var shown = 0;
      for (var k = 0; k < byDegree.length && shown < LABEL_TOP; k++) {
        if (always.indexOf(byDegree[k]) >= 0) continue;
        if (place(byDegree[k], false)) shown++;
      }
      lg.globalAlpha = 1;
    }

    function resize() {
      dpr = window.devicePixelRatio || 1;
      var r = canvas.getBoundingClientRect();
      W = Math.max(1, r.width); H = Math.max(1, r.height);
      canvas.width = Math.round(W * dpr); canvas.height = Math.round(H * dpr);
      labelCanvas.style.left = r.left + "px"; labelCanvas.style.top = r.top + "px";
      labelCanvas.style.width = W + "px"; labelCanvas.style.height = H + "px";
      labelCanvas.width = canvas.width; labelCanvas.height = canvas.height;
      freeTargets();
      var fw = canvas.width, fh = canvas.height;
      var sc = makeTarget(fw, fh), ta = makeTarget(Math.max(1, fw >> 1), Math.max(1, fh >> 1)), tb = makeTarget(Math.max(1, fw >> 1), Math.max(1, fh >> 1));
      targets = sc && ta && tb ? { scene: sc, a: ta, b: tb } : null;
    }

    function nodeWorld(i) {
      var x = pos[i * 3], y = pos[i * 3 + 1], z = pos[i * 3 + 2];
      var a = spinAngle(Math.hypot(x, z), spin), c = Math.cos(a), s = Math.sin(a);
      return [c * x - s * z, y, s * x + c * z];
    }
    function project(i) {
      if (!vp) return null;
      var p = nodeWorld(i);
      var x = vp[0] * p[0] + vp[4] * p[1] + vp[8] * p[2] + vp[12];
      var y = vp[1] * p[0] + vp[5] * p[1] + vp[9] * p[2] + vp[13];
      var w = vp[3] * p[0] + vp[7] * p[1] + vp[11] * p[2] + vp[15];
      if (w <= 0.1) return null;
      return [(x / w * 0.5 + 0.5) * W, (1 - (y / w * 0.5 + 0.5)) * H, w];
    }
    function pick(mx, my) {
      var best = null, bestD = Infinity;
      for (var i = 0; i < N; i++) {
        var p = project(i);
        if (!p) continue;
        var lim = Math.max(9, ((nodes[i].size || 1) * 90) / p[2]);
        var d = Math.hypot(p[0] - mx, p[1] - my);
        if (d <= lim && d < bestD) { bestD = d; best = i; }
      }
      return best;
    }

    function ease(t) { return 1 - Math.pow(1 - t, 3); }
    function flyTo(to, frames) {
      if (reduced()) frames = 1;
      fly = { n: 0, frames: frames, from: { dist: cam.dist, yaw: cam.yaw, tx: cam.tx, ty: cam.ty, tz: cam.tz }, to: to };
    }

    // Draws one frame; whether the view is still moving (and wants the next one): a camera
    // flight, the inertia of a turn, a drag, or the disc's own spin while input is recent.
    function frame() {
      frames++;
      if (fly) {
        fly.n++;
        var k = ease(Math.min(1, fly.n / fly.frames));
        cam.dist = fly.from.dist + (fly.to.dist - fly.from.dist) * k;
        if (fly.to.yaw !== undefined) cam.yaw = fly.from.yaw + (fly.to.yaw - fly.from.yaw) * k;
        if (fly.to.node !== undefined) { var w = nodeWorld(fly.to.node); fly.to.tx = w[0]; fly.to.ty = w[1]; fly.to.tz = w[2]; }
        cam.tx = fly.from.tx + (fly.to.tx - fly.from.tx) * k;
        cam.ty = fly.from.ty + (fly.to.ty - fly.from.ty) * k;
        cam.tz = fly.from.tz + (fly.to.tz - fly.from.tz) * k;
        if (fly.n >= fly.frames) fly = null;
      }
      if (!dragging) {
        cam.yaw += cam.vyaw; cam.pitch += cam.vpitch;
        cam.vyaw *= 0.94; cam.vpitch *= 0.94;
      }
      cam.pitch = Math.max(-1.45, Math.min(1.45, cam.pitch));
      var spinning = !locked && (opts.autoMotion ? opts.autoMotion() : true);
      if (spinning) spin += 0.03;
      var eye = [cam.tx + cam.dist * Math.cos(cam.pitch) * Math.sin(cam.yaw), cam.ty + cam.dist * Math.sin(cam.pitch), cam.tz + cam.dist * Math.cos(cam.pitch) * Math.cos(cam.yaw)];
      vp = mul(perspective(1.15, W / H, 1, 5000), lookAt(eye, [cam.tx, cam.ty, cam.tz], [0, 1, 0]));
      render();
      drawLabels();
      if (Math.abs(cam.vyaw) + Math.abs(cam.vpitch) < 1e-5) { cam.vyaw = 0; cam.vpitch = 0; }
      return spinning || fly !== null || dragging || cam.vyaw !== 0 || cam.vpitch !== 0;
    }

    function drawScene() {
      gl.clearColor(0.012, 0.014, 0.028, 1);
      gl.clear(gl.COLOR_BUFFER_BIT);
      gl.disable(gl.DEPTH_TEST);
      gl.enable(gl.BLEND);
      gl.blendFunc(gl.SRC_ALPHA, gl.ONE_MINUS_SRC_ALPHA);
      gl.useProgram(progLines);
      gl.uniformMatrix4fv(gl.getUniformLocation(progLines, "uVP"), false, vp);
      gl.uniform1f(gl.getUniformLocation(progLines, "uSpin"), spin);
      gl.bindVertexArray(lineVAO);
      gl.drawArrays(gl.LINES, 0, lineCount);
      gl.blendFunc(gl.ONE, gl.ONE);
      gl.useProgram(progPts);
      gl.uniformMatrix4fv(gl.getUniformLocation(progPts, "uVP"), false, vp);
      gl.uniform1f(gl.getUniformLocation(progPts, "uSpin"), spin);
      gl.uniform1f(gl.getUniformLocation(progPts, "uScale"), (H * dpr) / 2.2);
      gl.uniform1f(gl.getUniformLocation(progPts, "uTime"), performance.now());
      gl.bindVertexArray(decVAO);
      gl.drawArrays(gl.POINTS, 0, decCount);
      gl.blendFunc(gl.SRC_ALPHA, gl.ONE_MINUS_SRC_ALPHA);
      gl.bindVertexArray(nodeVAO);
      gl.drawArrays(gl.POINTS, 0, N);
      gl.bindVertexArray(null);
      gl.disable(gl.BLEND);
    }
    function quad(prog, target, textures, dir) {
      gl.bindFramebuffer(gl.FRAMEBUFFER, target ? target.fb : null);
      gl.viewport(0, 0, target ? target.w : canvas.width, target ? target.h : canvas.height);
      gl.useProgram(prog);
      textures.forEach(function (t, i) {
        gl.activeTexture(gl.TEXTURE0 + i);
        gl.bindTexture(gl.TEXTURE_2D, t[1]);
        gl.uniform1i(gl.getUniformLocation(prog, t[0]), i);
      });
      if (dir) gl.uniform2f(gl.getUniformLocation(prog, "uDir"), dir[0], dir[1]);
      gl.bindVertexArray(quadVAO);
      gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
      gl.bindVertexArray(null);
    }
    function render() {
      if (!targets) {
        gl.bindFramebuffer(gl.FRAMEBUFFER, null);
        gl.viewport(0, 0, canvas.width, canvas.height);
        drawScene();
        return;
      }
      gl.bindFramebuffer(gl.FRAMEBUFFER, targets.scene.fb);
      gl.viewport(0, 0, targets.scene.w, targets.scene.h);
      drawScene();
      quad(progThresh, targets.a, [["uTex", targets.scene.tex]]);
      var a = targets.a, b = targets.b;
      for (var p = 0; p < 4; p++) {
        var horiz = p % 2 === 0;
        quad(progBlur, b, [["uTex", a.tex]], horiz ? [1 / a.w, 0] : [0, 1 / a.h]);
        var t = a; a = b; b = t;
      }
      quad(progComp, null, [["uScene", targets.scene.tex], ["uBloom", a.tex]]);
    }

    // ---- pointer ----
    var dragging = false, down = null;
    function local(ev) { var r = canvas.getBoundingClientRect(); return [ev.clientX - r.left, ev.clientY - r.top]; }
    function input() { if (opts.onInput) opts.onInput(); }
    // Touch: the canvas takes the gestures that start on it; one finger turns the view as the
    // mouse does, two pinch: the camera distance follows the inverse of their spread.
    canvas.style.touchAction = "none";
    var touches = new Map(), pinch = null;
    function spread() {
      var p = Array.from(touches.values()).slice(0, 2);
      return Math.max(1, Math.hypot(p[0][0] - p[1][0], p[0][1] - p[1][1]));
    }
    function onDown(ev) {
      input();
      var m = local(ev);
      if (ev.pointerType === "touch") {
        touches.set(ev.pointerId, m);
        if (touches.size >= 2) {
          if (touches.size === 2) pinch = { d0: spread(), dist0: cam.dist };
          down = null; dragging = false;
          return;
        }
      }
      down = { x: m[0], y: m[1], last: m, moved: false };
      dragging = true;
      canvas.setPointerCapture(ev.pointerId);
    }
    function onMove(ev) {
      input();
      var m = local(ev);
      if (ev.pointerType === "touch" && touches.has(ev.pointerId)) {
        touches.set(ev.pointerId, m);
        if (pinch && touches.size >= 2) {
          cam.dist = Math.max(20, Math.min(1800, pinch.dist0 * pinch.d0 / spread()));
          if (fly) fly = null;
          return;
        }
      }
      if (!down) {
        var i = pick(m[0], m[1]);
        hoverIdx = i === null ? -1 : i;
        if (opts.onHover) opts.onHover(i === null ? null : nodes[i]);
        return;
      }
      var dx = m[0] - down.last[0], dy = m[1] - down.last[1];
      down.last = m;
      if (Math.hypot(m[0] - down.x, m[1] - down.y) > 3) down.moved = true;
      if (!down.moved) return;
      cam.vyaw = -dx * 0.005; cam.vpitch = dy * 0.005;
      cam.yaw += cam.vyaw; cam.pitch += cam.vpitch;
    }
    function onUp(ev) {
      if (ev.pointerType === "touch") {
        touches.delete(ev.pointerId);
        if (touches.size < 2) pinch = null;
      }
      if (!down) return;
      var d = down;
      down = null; dragging = false;
      input();
      if (d.moved || ev.type !== "pointerup") return;
      var i = pick(d.x, d.y);
      if (opts.onSelect) opts.onSelect(i === null ? null : nodes[i]);
    }
    function onWheel(ev) {
      ev.preventDefault();
      input();
      cam.dist = Math.max(20, Math.min(1800, cam.dist * Math.exp(ev.deltaY * 0.0012)));
      if (fly) fly = null;
    }
    canvas.addEventListener("pointerdown", onDown);
    canvas.addEventListener("pointermove", onMove);
    canvas.addEventListener("pointerup", onUp);
    canvas.addEventListener("pointercancel", onUp);
    canvas.addEventListener("wheel", onWheel, { passive: false });

    resize();
    return {
      frame: frame,
      resize: resize,
      frames: function () { return frames; },
      dispose: function (keepContext) {
        canvas.removeEventListener("pointerdown", onDown);
        canvas.removeEventListener("pointermove", onMove);
        canvas.removeEventListener("pointerup", onUp);
        canvas.removeEventListener("pointercancel", onUp);
        canvas.removeEventListener("wheel", onWheel);
        freeTargets();
        labelCanvas.remove();
        [decBuf, nodeBuf, lineBuf, quadBuf].forEach(function (b) { gl.deleteBuffer(b); });
        [progPts, progLines, progThresh, progBlur, progComp].forEach(function (p) { gl.deleteProgram(p); });
        if (!keepContext) { var l = gl.getExtension("WEBGL_lose_context"); if (l) l.loseContext(); }
      },
      setHighlight: function (id) { highlight = id === undefined ? null : id; fillNodes(); },
      setSpotlight: function (g) { spotlight = g === undefined ? null : g; fillNodes(); },
      // hits: per node in the graph's order, true where the name filter matches; null for none.
      setFilter: function (hits) { filter = hits || null; fillNodes(); },
      dimmed: function (id) { var i = byId[id]; return i !== undefined && nodeData[i * 9 + 7] < 1; },
      focusNode: function (id) {
        var i = byId[id];
        if (i === undefined) return;
        focusId = id;
        locked = true;
        flyTo({ dist: 42, node: i, tx: 0, ty: 0, tz: 0 }, 50);
      },
      clearFocus: function () {
        focusId = null;
        locked = false;
        flyTo({ dist: 175, tx: 0, ty: 0, tz: 0 }, 50);
      },
      shown: function (on) { labelCanvas.hidden = !on; },
      // The ids of the nodes named in the last frame.
      labels: function () { return labelled.slice(); },
      project: function (id) {
        var i = byId[id];
        return i === undefined ? null : project(i);
      },
    };
  }

  window.Qelt3D = { init: init };
})();
