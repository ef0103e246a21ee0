// The two repulsion rules: all pairs up to 1,500 nodes, the neighbour grid above.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { glMode, launch, openPage, probe, serveVault, waitGraph } from './harness.mjs';

function chain(n) {
  const files = {};
  for (let i = 0; i < n; i++) {
    files[`g${i}.md`] = `---\ntitle: G${i}\n---\n\n# G${i}\n\n[[g${(i + 1) % n}]]\n`;
  }
  return files;
}

describe(`repulsion (${glMode})`, () => {
  let browser;
  before(async () => { browser = await launch(); });
  after(async () => { await browser?.close(); });

  for (const [n, rule] of [[1500, 'all-pairs'], [1501, 'grid']]) {
    test(`${n} nodes use the ${rule} rule`, async () => {
      const srv = await serveVault(chain(n));
      try {
        const { page, context } = await openPage(browser);
        await page.goto(srv.ui.url + '?still=1');
        await waitGraph(page);
        const p = await probe(page);
        assert.equal(p.nodeCount, n);
        assert.equal(p.repulsion, rule);
        if (rule === 'all-pairs') assert.equal(p.pairs, (n * (n - 1)) / 2);
        else assert.ok(p.pairs > 0 && p.pairs < (n * (n - 1)) / 2 / 4, `pairs: ${p.pairs}`);
        await context.close();
      } finally {
        await srv.close();
      }
    });
  }
});
