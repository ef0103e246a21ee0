// The graph section: boot, statistics, node card and reader, filter, legend and explorer.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  clickNode, glMode, hasWebGL2, launch, note, openPage, probe, realErrors, serveVault, shot, waitGraph, waitMs,
} from './harness.mjs';

const fixture = {
  'alpha.md': note('Alpha deploy runbook', { tags: ['deploy', 'docker'], body: 'How we ship.', links: ['beta', 'gamma'] }),
  'beta.md': note('Beta kubernetes cluster', { tags: ['kubernetes'], links: ['alpha', 'gamma'] }),
  'gamma.md': note('Gamma monitoring', { tags: ['monitoring'], links: ['alpha', 'beta', 'delta'] }),
  // No topic word of its own: its community is Infra, so it shows under Infra / DevOps.
  'delta.md': note('Delta notes', { body: 'Plain words only.', links: ['alpha', 'beta', 'gamma'] }),
  'sub/epsilon.md': note('Epsilon design system', { tags: ['design', 'css'], body: 'Colours.', links: ['zeta'] }),
  'sub/zeta.md': note('Zeta typography', { tags: ['typography'], links: ['epsilon'] }),
};

describe(`graph (${glMode})`, () => {
  let browser, srv;
  before(async () => {
    browser = await launch();
    srv = await serveVault(fixture);
  });
  after(async () => {
    await browser?.close();
    await srv?.close();
  });

  test('boots with the statistics of /graph.json, no console error, requests below the base', async () => {
    const { page, log, context } = await openPage(browser);
    const graphReply = page.waitForResponse((r) => r.url().endsWith('/graph.json'));
    await page.goto(srv.ui.url);
    // Brotli at its top quality takes seconds on a graph of a few megabytes: the server answers gzip.
    assert.equal((await graphReply).headers()['content-encoding'], 'gzip');
    const gl = await hasWebGL2(page);
    assert.equal(gl, glMode === 'webgl', 'getContext("webgl2") matches the run\'s GL case');
    await waitGraph(page);
    const graph = await (await fetch(srv.ui.origin + '/graph.json')).json();
    const stats = await page.textContent('#stats');
    assert.match(stats, new RegExp(`^${graph.meta.node_count} notes · ${graph.meta.edge_count} links · ${graph.communities.length} clusters$`));
    assert.equal(await page.isHidden('#overlay'), true);
    const p = await probe(page);
    assert.equal(p.view, 'graph');
    assert.equal(p.repulsion, 'all-pairs');
    assert.equal(p.nodes.length, graph.meta.node_count);
    // Rail foot: counts and five signal dots.
    await page.waitForFunction(() => document.querySelectorAll('#rail-status .sig').length === 5, null, { timeout: waitMs });
    assert.match(await page.textContent('#rail-status'), /6 notes/);
    await shot(page, 'graph-force');
    assert.deepEqual(realErrors(log, [501]), []);
    for (const u of log.requests) assert.ok(u.startsWith(srv.ui.origin + '/') || u.startsWith('data:'), u);
    await context.close();
  });

  test('a node click opens the card and the reader; the editor link; the filter dims', async () => {
    const { page, log, context } = await openPage(browser);
    await page.goto(srv.ui.url + '?still=1');
    await waitGraph(page);
    await clickNode(page, 'gamma');
    await page.waitForSelector('#card:not([hidden])', { timeout: waitMs });
    assert.match(await page.textContent('#card .c-label'), /Gamma monitoring/);
    await page.waitForFunction(() => document.querySelector('#nd-body h1'), null, { timeout: waitMs });
    assert.equal(await page.textContent('#nd-path'), 'gamma.md');
    assert.match(await page.innerHTML('#nd-body'), /<h1[^>]*>Gamma monitoring<\/h1>/);
    const href = await page.getAttribute('#card-editor', 'href');
    assert.equal(href, `vscode://file/${srv.vault.replace(/^\//, '')}/gamma.md:1`);
    assert.equal((await probe(page)).selected, 'gamma');
    await shot(page, 'graph-card-reader');
    await page.click('#nd-close');
    await page.keyboard.press('Escape');
    await page.fill('#q', 'epsilon');
    const dim = await probe(page);
    for (const n of dim.nodes) assert.equal(n.dimmed, n.id !== 'epsilon', n.id);
    assert.deepEqual(realErrors(log, [501]), []);
    await context.close();
  });

  test('topics: an untagged note of an Infra community shows under Infra / DevOps', async () => {
    const { page, context } = await openPage(browser);
    await page.goto(srv.ui.url);
    await waitGraph(page);
    const p = await probe(page);
    const d = Object.fromEntries(p.nodes.map((n) => [n.id, n.domain]));
    assert.equal(d.alpha, 'Infra / DevOps');
    assert.equal(d.delta, 'Infra / DevOps');
    assert.equal(d.epsilon, 'Design');
    await page.click('#legend .lg-head button:nth-child(2)');
    assert.match(await page.textContent('#legend'), /Infra \/ DevOps \(4\)/);
    assert.match(await page.textContent('#stats'), /topics$/);
    // Spotlight one group, then clear it.
    await page.click('#legend .lg-item');
    assert.notEqual((await probe(page)).spotlight, null);
    await page.click('#legend .lg-item');
    assert.equal((await probe(page)).spotlight, null);
    await context.close();
  });

  test('explorer lists the clusters and a note click opens the reader', async () => {
    const { page, context } = await openPage(browser);
    await page.goto(srv.ui.url);
    await waitGraph(page);
    await page.click('#browse');
    assert.equal(await page.isVisible('#explorer'), true);
    await page.fill('#exp-filter', 'zeta');
    await page.click('#exp-list .exp-note');
    await page.waitForFunction(() => document.getElementById('nd-path').textContent === 'sub/zeta.md', null, { timeout: waitMs });
    await shot(page, 'graph-explorer');
    await context.close();
  });

  test('galaxy centres the index note, the same layout on two loads', async () => {
    const layouts = [];
    for (let k = 0; k < 2; k++) {
      const { page, context } = await openPage(browser);
      await page.goto(srv.ui.url + '?v=galaxy&still=1');
      await waitGraph(page);
      const p = await probe(page);
      assert.equal(p.view, 'galaxy');
      const idx = p.nodes.find((n) => n.id === p.indexId);
      const box = await page.locator('#stage').boundingBox();
      assert.ok(Math.abs(idx.x - (box.x + box.width / 2)) < 1 && Math.abs(idx.y - (box.y + box.height / 2)) < 1, JSON.stringify(idx));
      layouts.push(p.nodes.map((n) => [n.id, n.galaxy.r.toFixed(6), n.galaxy.a.toFixed(6)]));
      if (k === 0) await shot(page, 'graph-galaxy');
      await context.close();
    }
    assert.deepEqual(layouts[0], layouts[1]);
  });
});
