// Runs the web app as a user meets it: the built `qelt` indexes a vault on disk and serves it with
// `qelt ui` on 127.0.0.1, and Debian's headless Chromium (driven by playwright-core) opens the page.
//
// Environment:
//   QELT_BIN            the built binary (CTest passes build/qelt)
//   QELT_WEBAPP_GL      "webgl" (software WebGL2 through SwiftShader) or "nogl" (3D APIs disabled)
//   QELT_WEBAPP_OUT     folder for screenshots (kept as artefacts), made when missing
//   QELT_CHROMIUM       the browser binary, /usr/bin/chromium by default
//   QELT_TEST_WAIT_MS   the bound of every wait for an event (default 60000: only a failing test
//                       reaches it, and a loaded two-core machine needs the room)
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync, cpSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { chromium } from 'playwright-core';

export const qeltBin = process.env.QELT_BIN || new URL('../../build/qelt', import.meta.url).pathname;
export const glMode = process.env.QELT_WEBAPP_GL === 'nogl' ? 'nogl' : 'webgl';
export const outDir = process.env.QELT_WEBAPP_OUT || join(tmpdir(), 'qelt-webapp-shots');
export const waitMs = Number(process.env.QELT_TEST_WAIT_MS || 60000);
export const corpusRoot = new URL('../data/corpus', import.meta.url).pathname;

// A vault in a fresh temporary folder: files is {relative path: text}.
export function makeVault(files) {
  const root = mkdtempSync(join(tmpdir(), 'qelt-webapp-'));
  for (const [rel, text] of Object.entries(files)) {
    mkdirSync(dirname(join(root, rel)), { recursive: true });
    writeFileSync(join(root, rel), text);
  }
  return root;
}

// A copy of a corpus vault (the corpus is read-only; indexing writes .qelt/).
export function copyCorpusVault(rel) {
  const root = mkdtempSync(join(tmpdir(), 'qelt-webapp-corpus-'));
  cpSync(join(corpusRoot, rel), root, { recursive: true });
  return root;
}

export function note(title, { type = 'note', tags = [], body = '', links = [], extra = '' } = {}) {
  const tagLines = tags.length ? `tags:\n${tags.map((t) => `    - ${JSON.stringify(t)}`).join('\n')}\n` : '';
  return `---\ntitle: ${JSON.stringify(title)}\ntype: ${type}\n${tagLines}${extra}---\n\n# ${title}\n\n${body}\n${links.map((l) => `- [[${l}]]`).join('\n')}\n`;
}

export function qelt(args, opts = {}) {
  const r = spawnSync(qeltBin, args, { encoding: 'utf8', env: cleanEnv(opts.env), timeout: waitMs * 3 });
  if (r.status !== 0 && !opts.allowFail) throw new Error(`qelt ${args.join(' ')}: ${r.status}\n${r.stdout}\n${r.stderr}`);
  return r;
}

function cleanEnv(extra = {}) {
  const env = { ...process.env };
  for (const k of Object.keys(env)) if (k.startsWith('QELT_UI_') || k === 'QELT_WEB_DEV' || k.startsWith('QELT_CURATOR')) delete env[k];
  // QELT_WEBAPP_DEV serves the scripts from the source folder while iterating (no rebuild).
  if (process.env.QELT_WEBAPP_DEV) env.QELT_WEB_DEV = process.env.QELT_WEBAPP_DEV;
  return { ...env, ...extra };
}

// Starts `qelt ui` on a free loopback port and resolves once it serves.
export async function startUI(vault, { args = [], env = {} } = {}) {
  const child = spawn(qeltBin, ['ui', vault, '--addr', '127.0.0.1:0', ...args], { env: cleanEnv(env), stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '', err = '';
  child.stderr.on('data', (d) => { err += d; });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`qelt ui did not start:\n${out}\n${err}`)), waitMs);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /serving at (http:\/\/127\.0\.0\.1:\d+\S*)/.exec(out);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`qelt ui exited ${code}:\n${out}\n${err}`)); });
  });
  const origin = new URL(url).origin;
  return {
    url, origin, child,
    stderr: () => err,
    async stop() {
      if (child.exitCode !== null) return;
      const done = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      await done;
    },
  };
}

// An indexed vault served by `qelt ui`.
export async function serveVault(files, opts = {}) {
  const vault = typeof files === 'string' ? files : makeVault(files);
  // A real vault may hold notes that index refuses (it exits 1 but indexes the rest).
  if (!opts.noIndex) qelt(['index', vault], { allowFail: opts.indexMayFail });
  const ui = await startUI(vault, opts);
  return { vault, ui, async close() { await ui.stop(); if (!opts.keep) rmSync(vault, { recursive: true, force: true }); } };
}

export function browserArgs(mode = glMode) {
  // No background traffic: this machine's network is closed, and refused connections only add
  // load; no sandbox, since the tests may run as root.
  const args = ['--no-sandbox', '--disable-dev-shm-usage', '--no-first-run', '--disable-extensions',
    '--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-quic',
    '--disable-renderer-backgrounding', '--disable-background-timer-throttling', '--disable-backgrounding-occluded-windows'];
  if (mode === 'webgl') {
    args.push('--use-gl=angle', '--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--ignore-gpu-blocklist');
  } else {
    args.push('--disable-3d-apis', '--disable-gpu');
  }
  return args;
}

// Starts Chromium with a bound that holds on a loaded machine. The browser's own log is kept, so
// that a browser that dies under a test says so (with its last words) instead of leaving the test to
// fail later on "Target page, context or browser has been closed".
export async function launch(mode = glMode, extraArgs = []) {
  const said = [];
  let launched;
  try {
    launched = await chromium.launch({
      executablePath: process.env.QELT_CHROMIUM || '/usr/bin/chromium',
      headless: true,
      args: [...browserArgs(mode), ...extraArgs],
      timeout: waitMs * 3,
      logger: {
        isEnabled: (name) => name === 'browser',
        log: (name, severity, message) => { said.push(String(message)); if (said.length > 40) said.shift(); },
      },
    });
  } catch (e) {
    throw new Error(`chromium did not start within ${waitMs * 3} ms (${mode}): ${e.message}\n${said.join('\n')}`);
  }
  const browser = launched;
  let closing = false;
  const close = browser.close.bind(browser);
  browser.close = async () => { closing = true; return close(); };
  browser.on('disconnected', () => {
    if (closing) return;
    console.error(`chromium exited while a test was using it (it crashed or was killed), ${mode}; its last lines:\n` +
      said.join('\n'));
  });
  return browser;
}

// A page that records what must not happen: console errors, uncaught exceptions, CSP violations,
// and every request URL it made.
export async function openPage(browser, { width = 1280, height = 800 } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  // Every action and navigation waits as long as an event may (the library's own default is 30 s).
  context.setDefaultTimeout(waitMs);
  context.setDefaultNavigationTimeout(waitMs);
  const page = await context.newPage();
  const log = { errors: [], requests: [], tolerated: [] };
  page.on('crash', () => {
    log.errors.push('the page crashed (its renderer process is gone)');
    console.error('chromium: the page crashed (its renderer process is gone)');
  });
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    log.errors.push(m.text());
  });
  page.on('pageerror', (e) => log.errors.push('pageerror: ' + e.message));
  page.on('request', (r) => log.requests.push(r.url()));
  page.on('dialog', (d) => { log.errors.push('dialog: ' + d.message()); d.dismiss().catch(() => {}); });
  return { context, page, log };
}

// Console errors other than resource failures of the given statuses (routes another branch is building).
export function realErrors(log, toleratedStatuses = []) {
  return log.errors.filter((t) => !toleratedStatuses.some((s) => t.includes(`status of ${s}`)));
}

export async function hasWebGL2(page) {
  return page.evaluate(() => !!document.createElement('canvas').getContext('webgl2'));
}

export async function probe(page) {
  return page.evaluate(() => window.Qelt.probe());
}

export async function waitGraph(page) {
  await page.waitForFunction(() => window.Qelt && window.Qelt.probe && window.Qelt.probe(false).frames > 2, null, { timeout: waitMs });
}

// The text of the toast of a kind ('ok' or 'err') as soon as one shows. Read in the same step that
// finds it: a toast goes away after a few seconds, which on a loaded machine can fall between two
// steps of the test.
export async function toastText(page, kind) {
  const h = await page.waitForFunction((k) => document.querySelector(`.toast.${k}`)?.textContent, kind, { timeout: waitMs });
  return h.jsonValue();
}

export async function shot(page, name) {
  mkdirSync(outDir, { recursive: true });
  await page.screenshot({ path: join(outDir, `${glMode}-${name}.png`) });
}

// Runs fn while the page draws no frame. The layout and the camera move every frame, and a loaded
// machine can draw several between reading a node's place and pressing the mouse there; with frames
// held, the press lands where the probe saw the node. The pointer handlers run without a frame, so
// a click is handled in full while held. The frame the page had asked for runs once fn is done.
export async function withFramesHeld(page, fn) {
  await page.evaluate(() => new Promise((resolve) => {
    const real = window.requestAnimationFrame.bind(window);
    const held = [];
    window.__qeltFrames = { real, held };
    window.requestAnimationFrame = (cb) => { held.push(cb); resolve(); return 1e9 + held.length; };
  }));
  try {
    return await fn();
  } finally {
    await page.evaluate(() => {
      const { real, held } = window.__qeltFrames;
      window.requestAnimationFrame = real;
      for (const cb of held) real(cb);
    });
  }
}

// Clicks a node of the 2D views where the probe says it is, with frames held so it is still there.
// Panels lie over the edges of the graph (the node card, which the hover itself brings up at the top
// right, and the legend), so the node is clicked only in the middle of the stage; until it is there,
// the view is zoomed out about that middle, which draws every node towards it.
export async function clickNode(page, id, attempts = 12) {
  const box = await page.locator('#stage').boundingBox();
  const inMiddle = (n) => n.x > box.x + box.width * 0.25 && n.x < box.x + box.width * 0.7 &&
    n.y > box.y + box.height * 0.2 && n.y < box.y + box.height * 0.75;
  for (let k = 0; k < attempts; k++) {
    const clicked = await withFramesHeld(page, async () => {
      const n = (await probe(page)).nodes.find((x) => x.id === id);
      if (!inMiddle(n)) return false;
      await page.mouse.click(n.x, n.y);
      await page.waitForFunction((id) => window.Qelt.probe(false).selected === id, id, { timeout: waitMs, polling: 50 });
      return true;
    });
    if (clicked) return;
    await page.mouse.move(box.x + box.width * 0.475, box.y + box.height * 0.475);
    const f = (await probe(page)).frames;
    await page.mouse.wheel(0, 400);
    // A layout at rest draws one frame for the wheel and then none.
    await page.waitForFunction((f) => window.Qelt.probe(false).frames > f, f, { timeout: waitMs });
  }
  throw new Error(`node ${id} did not come into the middle of the stage`);
}
