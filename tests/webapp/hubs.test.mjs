// Hub-heavy vaults: three index notes of 3,000 links each among 6,000 notes, and the real vaults of
// the corpus. The force layout must stay finite, fit on screen, come to rest and stop drawing; the
// galaxies must stay finite; the 3D glow must not wash out to white and the filter must dim there.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { copyCorpusVault, glMode, launch, openPage, probe, realErrors, serveVault, shot, waitGraph, waitMs } from './harness.mjs';
import { hubVault } from './hub_vault.mjs';

// The force layout comes to rest within 20 s of drawing (more when the run allows longer waits).
const restMs = Math.max(20000, waitMs);

// Where the nodes are against the stage: how many have finite places and how many are on it.
async function placement(page) {
  const box = await page.locator('#stage').boundingBox();
  const p = await probe(page);
  let finite = 0, inside = 0;
  for (const n of p.nodes) {
    if (Number.isFinite(n.x) && Number.isFinite(n.y)) finite++;
    if (n.x >= box.x && n.x <= box.x + box.width && n.y >= box.y && n.y <= box.y + box.height) inside++;
  }
  return { p, finite, inside, places: p.nodes.map((n) => [n.x, n.y]) };
}

// Waits until the page no longer asks for frames; the time it took from the graph's first frame.
async function waitAtRest(page) {
  const t0 = await page.evaluate(() => performance.now());
  await page.waitForFunction(() => { const p = window.Qelt.probe(false); return p.settled && !p.animating; }, null,
    { timeout: restMs, polling: 100 });
  return (await page.evaluate(() => performance.now())) - t0;
}

describe(`hub-heavy vaults (${glMode})`, () => {
  let browser, srv;
  before(async () => {
    browser = await launch();
    srv = await serveVault(hubVault());
  });
  after(async () => {
    await browser?.close();
    await srv?.close();
  });

  if (glMode === 'nogl') {
    test('force view: finite, on screen, at rest, then no frame asked for', async () => {
      const { page, log, context } = await openPage(browser);
      await page.goto(srv.ui.url);
      await waitGraph(page);
      const booted = await page.evaluate(() => performance.now());
      const took = await waitAtRest(page);
      const rest = await placement(page);
      assert.equal(rest.p.nodeCount, 6000);
      assert.equal(rest.finite, 6000, 'every node has a finite place');
      assert.ok(rest.inside >= 0.95 * 6000, `on screen: ${rest.inside} of 6000`);
      // The fit view names the hubs although it is far below the zoom of 0.9.
      assert.ok(rest.p.zoom < 0.9 && rest.p.labels > 0, `zoom ${rest.p.zoom}, labels ${rest.p.labels}`);
      await shot(page, 'hubs-force');
      // Until 30 s after the graph came up nothing more is drawn and nothing moves.
      await page.waitForFunction((t) => performance.now() - t > 30000, booted, { timeout: 40000 + waitMs, polling: 500 });
      const later = await placement(page);
      assert.equal(later.p.frames, rest.p.frames, 'no frame drawn while left alone');
      assert.deepEqual(later.places, rest.places);
      assert.equal(later.finite, 6000);
      // Input wakes it: a wheel step draws again, and it rests again.
      await page.mouse.move(700, 400);
      await page.mouse.wheel(0, -100);
      await page.waitForFunction((f) => window.Qelt.probe(false).frames > f, rest.p.frames, { timeout: waitMs });
      await page.waitForFunction(() => !window.Qelt.probe(false).animating, null, { timeout: restMs });
      console.log(`hubs: at rest ${took.toFixed(0)} ms after the first frame`);
      assert.deepEqual(realErrors(log, [501]), []);
      await context.close();
    });

    test('galaxy view: finite and on screen, scaled from the settled force layout', async () => {
      const { page, context } = await openPage(browser);
      await page.goto(srv.ui.url);
      await waitGraph(page);
      await waitAtRest(page);
      await page.click('#view-galaxy');
      await page.waitForFunction(() => window.Qelt.probe(false).view === 'galaxy', null, { timeout: waitMs });
      const g = await placement(page);
      assert.equal(g.finite, 6000);
      assert.ok(g.inside >= 0.95 * 6000, `on screen: ${g.inside}`);
      await shot(page, 'hubs-galaxy');
      await context.close();
    });
  } else {
    test('galaxy 3D: no white wash over the hubs, and the filter dims', async () => {
      const { page, log, context } = await openPage(browser);
      await page.goto(srv.ui.url + '?v=galaxy3d&still=1');
      await waitGraph(page);
      await page.waitForFunction(() => window.Qelt.probe(false).view === 'galaxy3d' && window.Qelt.probe(false).frames > 10, null, { timeout: waitMs });
      const px = await page.evaluate(() => {
        const src = document.getElementById('stage3d');
        const c = document.createElement('canvas');
        c.width = src.width; c.height = src.height;
        const g = c.getContext('2d');
        g.drawImage(src, 0, 0);
        const d = g.getImageData(0, 0, c.width, c.height).data;
        let white = 0, lit = 0;
        for (let i = 0; i < d.length; i += 4) {
          if (Math.min(d[i], d[i + 1], d[i + 2]) > 235) white++;
          if (d[i] + d[i + 1] + d[i + 2] > 120) lit++;
        }
        return { white, lit, all: d.length / 4 };
      });
      assert.ok(px.lit > 1000, `lit pixels: ${px.lit}`);
      assert.ok(px.white < px.all * 0.01, `white pixels: ${px.white} of ${px.all}`);
      await shot(page, 'hubs-galaxy3d');
      await page.fill('#q', 'hub 1 index');
      await page.waitForFunction(() => window.Qelt.probe().nodes.filter((n) => !n.dimmed).length === 1, null, { timeout: waitMs });
      const lit = (await probe(page)).nodes.filter((n) => !n.dimmed).map((n) => n.id);
      assert.deepEqual(lit, ['n1']);
      await page.fill('#q', '');
      await page.waitForFunction(() => window.Qelt.probe().nodes.every((n) => !n.dimmed), null, { timeout: waitMs });
      assert.deepEqual(realErrors(log, [501]), []);
      await context.close();
    });
  }
});

describe(`real vaults at rest (${glMode})`, () => {
  let browser;
  before(async () => { browser = await launch(); });
  after(async () => { await browser?.close(); });

  for (const rel of ['dendron/vault', 'til']) {
    test(`${rel}: every node in the fit view, names on it, and the page at rest`, async () => {
      const srv = await serveVault(copyCorpusVault(rel), { indexMayFail: true });
      try {
        const { page, log, context } = await openPage(browser);
        await page.goto(srv.ui.url);
        await waitGraph(page);
        await waitAtRest(page);
        const rest = await placement(page);
        assert.ok(rest.p.nodeCount > 900, `nodes: ${rest.p.nodeCount}`);
        assert.equal(rest.finite, rest.p.nodeCount);
        assert.equal(rest.inside, rest.p.nodeCount, 'the fit view shows every node');
        assert.ok(rest.p.labels > 0, 'labels at the fit zoom');
        await shot(page, `rest-${rel.replace('/', '-')}`);
        assert.deepEqual(realErrors(log, [501]), []);
        await context.close();
      } finally {
        await srv.close();
      }
    });
  }
});
