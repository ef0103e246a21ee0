// Galaxy 3D: drawn with WebGL2 where the browser has it, the 2D galaxy in its place where not.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { glMode, hasWebGL2, launch, note, openPage, probe, realErrors, serveVault, shot, waitGraph, waitMs, withFramesHeld } from './harness.mjs';

const files = {};
const topics = [['deploy', 'docker'], ['design', 'css'], ['security', 'audit'], ['seo', 'growth']];
for (let i = 0; i < 40; i++) {
  const links = [`n${(i + 1) % 40}`, `n${(i * 7) % 40}`].filter((l) => l !== `n${i}`);
  files[`n${i}.md`] = note(`Note ${i}`, { tags: topics[i % 4], links });
}

describe(`galaxy 3D (${glMode})`, () => {
  let browser, srv;
  before(async () => {
    browser = await launch();
    srv = await serveVault(files);
  });
  after(async () => {
    await browser?.close();
    await srv?.close();
  });

  if (glMode === 'webgl') {
    test('the canvas draws and a click selects a node', async () => {
      const { page, log, context } = await openPage(browser);
      await page.goto(srv.ui.url + '?still=1');
      assert.equal(await hasWebGL2(page), true);
      await waitGraph(page);
      await page.click('#view-galaxy3d');
      await page.waitForFunction(() => window.Qelt.probe().view === 'galaxy3d' && window.Qelt.probe().frames > 10, null, { timeout: waitMs });
      assert.equal(await page.isVisible('#stage3d'), true);
      // Not blank: count lit pixels of the WebGL canvas.
      const lit = await page.evaluate(() => {
        const src = document.getElementById('stage3d');
        const c = document.createElement('canvas');
        c.width = src.width; c.height = src.height;
        const g = c.getContext('2d');
        g.drawImage(src, 0, 0);
        const d = g.getImageData(0, 0, c.width, c.height).data;
        let n = 0;
        for (let i = 0; i < d.length; i += 4) if (d[i] + d[i + 1] + d[i + 2] > 120) n++;
        return n;
      });
      assert.ok(lit > 500, `lit pixels: ${lit}`);
      await shot(page, 'graph-galaxy3d');
      const box = await page.locator('#stage3d').boundingBox();
      let p, target;
      await withFramesHeld(page, async () => {
        p = await probe(page);
        target = p.nodes.find((n) => n.id !== p.indexId && n.x > box.x + 40 && n.x < box.x + box.width - 340 && n.y > box.y + 80 && n.y < box.y + box.height - 80);
        assert.ok(target, 'a node on screen');
        await page.mouse.click(target.x, target.y);
        await page.waitForFunction(() => window.Qelt.probe(false).selected !== null, null, { timeout: waitMs, polling: 50 });
      });
      const sel = (await probe(page)).selected;
      // The nearest node to the click: the target unless another sits just as close.
      assert.ok(sel === target.id || p.nodes.some((n) => n.id === sel && Math.hypot(n.x - target.x, n.y - target.y) < 12), sel);
      await page.waitForSelector('#card:not([hidden])', { timeout: waitMs });
      assert.deepEqual(realErrors(log, [501]), []);
      await context.close();
    });
  } else {
    test('without WebGL2 the tab is disabled and ?v=galaxy3d opens the 2D galaxy', async () => {
      const { page, log, context } = await openPage(browser);
      await page.goto(srv.ui.url + '?v=galaxy3d');
      assert.equal(await hasWebGL2(page), false);
      await waitGraph(page);
      assert.equal(await page.isDisabled('#view-galaxy3d'), true);
      assert.equal(await page.getAttribute('#view-galaxy3d', 'title'), 'WebGL2 unavailable');
      const p = await probe(page);
      assert.equal(p.view, 'galaxy');
      assert.equal(p.gl3d, false);
      assert.equal(await page.isHidden('#stage3d'), true);
      await shot(page, 'graph-galaxy3d-fallback');
      assert.deepEqual(realErrors(log, [501]), []);
      await context.close();
    });
  }
});
