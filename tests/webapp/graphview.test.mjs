// The graph view as a person drives it: "show in graph" from a search result, fly-to beside the
// open panels, node discs that stay small enough to read labels over, the views going idle after
// the last input (and not moving at all under reduced motion), and touch pan and pinch.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { glMode, launch, note, openPage, probe, realErrors, serveVault, waitGraph, waitMs } from './harness.mjs';

// Counts the page's requestAnimationFrame calls in window.__rafCalls.
async function countFrames(page) {
  await page.addInitScript(() => {
    window.__rafCalls = 0;
    const real = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (cb) => { window.__rafCalls++; return real(cb); };
  });
}
const rafCalls = (page) => page.evaluate(() => window.__rafCalls);
// Resolves once ms have passed on the page's clock since the page time t.
const pageTimeAfter = (page, t, ms) => page.waitForFunction(([t, ms]) => performance.now() - t >= ms, [t, ms], { timeout: ms + waitMs, polling: 100 });


// Notes with UUID ids in a ring of links, one of them findable by a word of its own.
const uuids = Array.from({ length: 30 }, () => randomUUID());
const fixture = {};
uuids.forEach((id, i) => {
  const words = i === 17 ? 'The kestrel hovers over the ridge.' : `Plain note number ${i}.`;
  fixture[`notes/item-${i}.md`] = note(i === 17 ? 'Kestrel sightings' : `Item ${i}`, {
    extra: `id: ${id}\n`, body: words, links: [`item-${(i + 1) % 30}`, `item-${(i + 7) % 30}`],
  });
});
// A hub: the largest disc of the graph.
fixture['hub.md'] = note('Hub of everything', { extra: 'id: hub\n', links: uuids.map((_, i) => `item-${i}`) });

describe(`graph view (${glMode})`, () => {
  let browser, srv;
  before(async () => {
    browser = await launch();
    srv = await serveVault(fixture);
  });
  after(async () => {
    await browser?.close();
    await srv?.close();
  });

  test('"show in graph" from a search selects, lights and opens exactly that note', async () => {
    const { page, log, context } = await openPage(browser);
    await page.goto(srv.ui.url + '#/search');
    await waitGraph(page);
    await page.fill('#search-q', 'kestrel');
    await page.click('.r-card');
    await page.click('#search-show');
    const want = uuids[17];
    await page.waitForFunction((id) => window.Qelt.probe(false).selected === id, want, { timeout: waitMs });
    const p = await probe(page);
    assert.equal(p.view, 'graph');
    assert.deepEqual(p.nodes.filter((n) => !n.dimmed).map((n) => n.id), [want]);
    assert.equal(await page.inputValue('#q'), want);
    await page.waitForFunction(() => document.getElementById('nd-path').textContent === 'notes/item-17.md', null, { timeout: waitMs });
    assert.equal(await page.isHidden('#panel'), true);
    assert.deepEqual(realErrors(log, [501]), []);
    await context.close();
  });

  test('a disc grows with the zoom only up to a bound: the hub at the deepest zoom', async () => {
    const { page, context } = await openPage(browser);
    await page.goto(srv.ui.url + '?still=1');
    await waitGraph(page);
    const at = (await probe(page)).nodes.find((n) => n.id === 'hub');
    await page.mouse.move(at.x, at.y);
    for (let k = 0; k < 6; k++) await page.mouse.wheel(0, -1500);
    await page.waitForFunction(() => window.Qelt.probe(false).zoom === 8, null, { timeout: waitMs });
    const p = await probe(page);
    const hub = p.nodes.find((n) => n.id === 'hub'), item = p.nodes.find((n) => n.id === uuids[0]);
    // Unbounded, the hub would be a disc of hundreds of pixels here.
    assert.ok(hub.r <= 32, `hub radius ${hub.r}`);
    assert.ok(hub.r > item.r, `hub ${hub.r} against ${item.r}`);
    await context.close();
  });

  // The views that move by themselves: Force while its layout settles, the galaxies while they
  // turn. 5 s after the last input none of them asks for a frame; input wakes it again.
  const views = glMode === 'webgl' ? ['graph', 'galaxy', 'galaxy3d'] : ['graph', 'galaxy'];
  for (const v of views) {
    test(`${v}: no frame asked for 5 s after the last input, and input wakes it`, async () => {
      const { page, log, context } = await openPage(browser);
      await countFrames(page);
      await page.goto(srv.ui.url + `?v=${v}&still=1`);
      await waitGraph(page);
      const stage = page.locator(v === 'galaxy3d' ? '#stage3d' : '#stage');
      await page.waitForFunction((v) => window.Qelt.probe(false).view === v, v, { timeout: waitMs });
      // The force layout first comes to rest (its settling takes its own time, input or not).
      if (v === 'graph') await page.waitForFunction(() => window.Qelt.probe(false).settled, null, { timeout: Math.max(20000, waitMs) });
      const box = await stage.boundingBox();
      await page.mouse.move(box.x + 100, box.y + 150);
      await page.mouse.move(box.x + 120, box.y + 170);
      const last = await page.evaluate(() => performance.now());
      await pageTimeAfter(page, last, 5000);
      const before = await rafCalls(page);
      await pageTimeAfter(page, last, 6000);
      assert.equal(await rafCalls(page), before, 'frames asked for between 5 s and 6 s after the last input');
      assert.equal((await probe(page)).animating, false);
      // A wheel step is input: frames again.
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.wheel(0, -120);
      await page.waitForFunction((n) => window.__rafCalls > n, before, { timeout: waitMs });
      assert.deepEqual(realErrors(log, [501]), []);
      await context.close();
    });
  }

  test('reduced motion: the galaxy does not turn by itself', async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, reducedMotion: 'reduce' });
    context.setDefaultTimeout(waitMs);
    const page = await context.newPage();
    await page.goto(srv.ui.url + '?v=galaxy&still=1');
    // Nothing moves, so the page draws a frame or two and waits.
    await page.waitForFunction(() => window.Qelt && window.Qelt.probe && window.Qelt.probe(false).view === 'galaxy' &&
      window.Qelt.probe(false).frames >= 1, null, { timeout: waitMs });
    const places = async () => (await probe(page)).nodes.map((n) => [n.wx, n.wy]);
    const a = await places();
    // Hovering is input, and input draws frames; with motion reduced, nothing in them turns.
    const box = await page.locator('#stage').boundingBox();
    const f = (await probe(page)).frames;
    await page.mouse.move(box.x + 100, box.y + 150);
    await page.mouse.move(box.x + 120, box.y + 170);
    await page.waitForFunction((f) => window.Qelt.probe(false).frames > f, f, { timeout: waitMs });
    assert.deepEqual(await places(), a);
    await context.close();
  });

  test('fly-to from Browse centres the note in the part of the stage the panels leave free', async () => {
    const { page, context } = await openPage(browser);
    await page.goto(srv.ui.url + '?still=1');
    await waitGraph(page);
    await page.click('#browse');
    await page.fill('#exp-filter', 'kestrel');
    await page.click('#exp-list .exp-note');
    const want = uuids[17];
    await page.waitForFunction((id) => window.Qelt.probe(false).selected === id && !window.Qelt.probe(false).animating, want, { timeout: waitMs });
    const n = (await probe(page)).nodes.find((x) => x.id === want);
    const left = (await page.locator('#explorer').boundingBox());
    const right = (await page.locator('#note-drawer').boundingBox());
    const free = (left.x + left.width + right.x) / 2;
    assert.ok(Math.abs(n.x - free) < 4, `node at ${n.x}, the free part's middle at ${free}`);
    await context.close();
  });

  test('touch: one finger pans, two pinch, and the page itself stays put', async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, hasTouch: true });
    context.setDefaultTimeout(waitMs);
    const page = await context.newPage();
    await page.goto(srv.ui.url + '?still=1');
    await waitGraph(page);
    await page.waitForFunction(() => window.Qelt.probe(false).settled, null, { timeout: Math.max(20000, waitMs) });
    const cdp = await context.newCDPSession(page);
    const touch = (type, points) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: points.map(([x, y], id) => ({ x, y, id })) });
    const box = await page.locator('#stage').boundingBox();
    // Empty space: the top left of the stage, below the bar.
    const sx = box.x + 60, sy = box.y + 120;
    const at = async () => page.evaluate(() => { const p = window.Qelt.probe(); return { zoom: p.zoom, x: p.nodes[0].x, y: p.nodes[0].y }; });
    const a = await at();
    await touch('touchStart', [[sx, sy]]);
    for (let k = 1; k <= 10; k++) await touch('touchMove', [[sx + 10 * k, sy + 6 * k]]);
    await touch('touchEnd', []);
    const b = await at();
    assert.ok(Math.abs(b.x - a.x - 100) < 2 && Math.abs(b.y - a.y - 60) < 2, `panned from ${JSON.stringify(a)} to ${JSON.stringify(b)}`);
    // Two fingers 100 px apart moving to 200 px apart: twice the zoom.
    const cx = box.x + box.width / 2, cy = box.y + box.height / 2;
    await touch('touchStart', [[cx - 50, cy]]);
    await touch('touchStart', [[cx - 50, cy], [cx + 50, cy]]);
    for (let k = 1; k <= 10; k++) await touch('touchMove', [[cx - 50 - 5 * k, cy], [cx + 50 + 5 * k, cy]]);
    await touch('touchEnd', []);
    const c = await at();
    assert.ok(Math.abs(c.zoom / b.zoom - 2) < 0.01, `zoom ${b.zoom} -> ${c.zoom}`);
    const page0 = await page.evaluate(() => ({ sx: window.scrollX, sy: window.scrollY, scale: window.visualViewport ? window.visualViewport.scale : 1 }));
    assert.deepEqual(page0, { sx: 0, sy: 0, scale: 1 });
    await context.close();
  });

  if (glMode === 'webgl') {
    test('3D names the best-connected nodes, and the selected one', async () => {
      const { page, context } = await openPage(browser);
      await page.goto(srv.ui.url + '?v=galaxy3d&still=1');
      await waitGraph(page);
      await page.waitForFunction(() => window.Qelt.probe(false).labels3d.includes('hub'), null, { timeout: waitMs });
      const want = uuids[5];
      await page.evaluate((id) => window.Qelt.showInGraph(id), want);
      await page.waitForFunction((id) => window.Qelt.probe(false).labels3d.includes(id), want, { timeout: waitMs });
      // Back in 2D, the names of the 3D view go with it.
      await page.click('#view-graph');
      assert.equal(await page.isHidden('canvas.labels3d'), true);
      await context.close();
    });

    test('3D by touch: a pinch brings the camera closer', async () => {
      const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, hasTouch: true });
      context.setDefaultTimeout(waitMs);
      const page = await context.newPage();
      await page.goto(srv.ui.url + '?v=galaxy3d&still=1');
      await waitGraph(page);
      const cdp = await context.newCDPSession(page);
      const touch = (type, points) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: points.map(([x, y], id) => ({ x, y, id })) });
      // The spread of the nodes on screen grows as the camera comes closer.
      const spread = () => page.evaluate(() => {
        const xs = window.Qelt.probe().nodes.filter((n) => n.x !== null).map((n) => n.x);
        return Math.max(...xs) - Math.min(...xs);
      });
      const before = await spread();
      const box = await page.locator('#stage3d').boundingBox();
      const cx = box.x + box.width / 2, cy = box.y + box.height / 2;
      await touch('touchStart', [[cx - 50, cy]]);
      await touch('touchStart', [[cx - 50, cy], [cx + 50, cy]]);
      for (let k = 1; k <= 10; k++) await touch('touchMove', [[cx - 50 - 5 * k, cy], [cx + 50 + 5 * k, cy]]);
      await touch('touchEnd', []);
      await page.waitForFunction(() => !window.Qelt.probe(false).animating, null, { timeout: waitMs });
      const after = await spread();
      assert.ok(after > before * 1.3, `spread ${before} -> ${after}`);
      assert.equal(await page.evaluate(() => window.visualViewport.scale), 1);
      await context.close();
    });
  }
});
