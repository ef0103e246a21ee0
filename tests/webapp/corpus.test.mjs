// A real vault from the corpus in tests/data, and a login over plain http on a name that is not loopback.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { copyCorpusVault, corpusRoot, glMode, launch, note, openPage, probe, realErrors, serveVault, shot, waitGraph, waitMs } from './harness.mjs';

describe(`real vault (${glMode})`, () => {
  let browser, srv;
  before(async () => {
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await srv?.close();
  });

  test('the foam vault: statistics, reader and every view without a console error', async () => {
    srv = await serveVault(copyCorpusVault('foam/docs'), { indexMayFail: true });
    const { page, log, context } = await openPage(browser);
    await page.goto(srv.ui.url);
    await waitGraph(page);
    const graph = await (await fetch(srv.ui.origin + '/graph.json')).json();
    assert.ok(graph.meta.node_count > 50);
    assert.equal(await page.textContent('#stats'),
      `${graph.meta.node_count} notes · ${graph.meta.edge_count} links · ${graph.communities.length} clusters`);
    // The index note opens in the reader with its rendered HTML.
    await page.evaluate((id) => window.Qelt.openNote(id), graph.meta.index_id);
    await page.waitForFunction(() => document.querySelector('#nd-body h1, #nd-body p'), null, { timeout: waitMs });
    await shot(page, 'corpus-force');
    await page.click('#nd-close');
    await page.click('#view-galaxy');
    await shot(page, 'corpus-galaxy');
    if (glMode === 'webgl') {
      await page.click('#view-galaxy3d');
      await page.waitForFunction(() => window.Qelt.probe().view === 'galaxy3d', null, { timeout: waitMs });
      await page.waitForTimeout(500);
      await shot(page, 'corpus-galaxy3d');
    }
    await page.click('#legend .lg-head button:nth-child(2)');
    assert.match(await page.textContent('#stats'), /topics$/);
    assert.deepEqual(realErrors(log, [501]), []);
    await context.close();
  });

  test('a key the server takes but a cookie the browser drops keeps the card with the reason', async () => {
    // A plain-http origin that is not loopback to the browser: a made-up name mapped to 127.0.0.1.
    const tok = await serveVault({ 'a.md': note('A note', { links: ['b'] }), 'b.md': note('B note', { links: ['a'] }) }, { args: ['--token', 'cookie-key'] });
    const b = await launch(glMode, ['--host-resolver-rules=MAP qelt-viewer.test 127.0.0.1']);
    try {
      const page = await b.newPage();
      const url = tok.ui.url.replace('127.0.0.1', 'qelt-viewer.test');
      await page.goto(url);
      await page.waitForSelector('#login:not([hidden])', { timeout: waitMs });
      await page.fill('#login-key', 'cookie-key');
      await page.click('#login-btn');
      await page.waitForFunction(() => document.getElementById('login-err').textContent !== '', null, { timeout: waitMs });
      assert.equal(await page.textContent('#login-err'),
        'The browser refused the session cookie: open the app over HTTPS or on 127.0.0.1.');
      assert.equal(await page.isVisible('#login'), true);
    } finally {
      await b.close();
      await tok.close();
    }
  });
});
