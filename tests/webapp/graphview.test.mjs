// The graph view as a person drives it: "show in graph" from a search result, fly-to beside the
// open panels, node discs that stay small enough to read labels over, the views going idle after
// the last input (and not moving at all under reduced motion), and touch pan and pinch.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { glMode, launch, note, openPage, probe, realErrors, serveVault, waitGraph, waitMs } from './harness.mjs';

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
});
