// The force layout of a large graph at rest: no trace of the repulsion grid. Above 1,500 nodes the
// repulsion only reaches the neighbouring cells of a grid of the spring length, and a grid that
// stays put gathers the settled nodes along its cell borders in rows and columns.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { glMode, launch, openPage, probe, serveVault, waitGraph, waitMs } from './harness.mjs';
import { hubVault } from './hub_vault.mjs';

const CELL = 150; // the spring length, which is the grid's cell size
const restMs = Math.max(20000, waitMs);

// How far from flat the histogram of the coordinates modulo the cell size is: the largest
// deviation of a bin from the mean bin, as a share of it. A grid puts most nodes in the two bins
// at the cell borders.
function gridDeviation(values, bins = 5) {
  const count = new Array(bins).fill(0);
  for (const v of values) count[Math.min(bins - 1, Math.floor(((((v % CELL) + CELL) % CELL) / CELL) * bins))]++;
  const mean = values.length / bins;
  return { dev: Math.max(...count.map((c) => Math.abs(c - mean))) / mean, count };
}

describe(`force layout at rest (${glMode})`, () => {
  // The layout is the same script with or without WebGL: it runs once.
  if (glMode !== 'nogl') return;
  let browser, srv;
  before(async () => {
    browser = await launch();
    srv = await serveVault(hubVault({ notes: 6000 }));
  });
  after(async () => {
    await browser?.close();
    await srv?.close();
  });

  test('6,000 notes: the node places modulo the grid cell are spread evenly', async () => {
    const { page, context } = await openPage(browser);
    await page.goto(srv.ui.url);
    await waitGraph(page);
    await page.waitForFunction(() => { const p = window.Qelt.probe(false); return p.settled && !p.animating; }, null,
      { timeout: restMs, polling: 100 });
    const p = await probe(page);
    assert.equal(p.repulsion, 'grid');
    for (const axis of ['wx', 'wy']) {
      const h = gridDeviation(p.nodes.map((n) => n[axis]));
      assert.ok(h.dev <= 0.2, `${axis} modulo ${CELL}: ${h.count.join(' ')}`);
    }
    await context.close();
  });
});
