// Base path, login card, sign-in link, and the empty states.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { glMode, launch, makeVault, note, openPage, qelt, realErrors, serveVault, shot, startUI, waitGraph, waitMs } from './harness.mjs';
import { rmSync } from 'node:fs';
import { join } from 'node:path';

const two = {
  'one.md': note('Orchid runbook', { body: 'Orchid watering schedule.', links: ['two'] }),
  'two.md': note('Tulip notes', { body: 'Tulip bulbs.', links: ['one'] }),
};

describe(`access (${glMode})`, () => {
  let browser;
  before(async () => { browser = await launch(); });
  after(async () => { await browser?.close(); });

  test('under --base-path /app every request stays below /app/', async () => {
    const srv = await serveVault(two, { args: ['--base-path', '/app'] });
    try {
      assert.match(srv.ui.url, /\/app\/$/);
      const { page, log, context } = await openPage(browser);
      await page.goto(srv.ui.url);
      await waitGraph(page);
      // Visit every section so their requests are made too.
      for (const v of ['search', 'ask', 'dashboard', 'review', 'settings', 'docs', 'api']) {
        await page.click(`#rail [data-view="${v}"]`);
        await page.waitForFunction((v) => !document.querySelector(`[data-panel="${v}"]`).hidden, v, { timeout: waitMs });
      }
      await page.waitForFunction(() => document.querySelectorAll('#docs-nav button').length > 0, null, { timeout: waitMs });
      await page.click('#rail [data-view="search"]');
      await page.waitForSelector('[data-panel="search"]:not([hidden]) #search-q', { timeout: waitMs });
      await page.fill('#search-q', 'orchid');
      await page.waitForSelector('.r-card', { timeout: waitMs }).catch(async (e) => { await shot(page, 'debug-search'); throw new Error(e.message + ' / ' + await page.evaluate(() => location.href + ' ' + document.body.innerText.slice(0, 500))); });
      const fonts = await page.evaluate(() => document.fonts.ready.then(() => [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family)));
      assert.ok(fonts.some((f) => /Geist/.test(f)), `fonts: ${fonts}`);
      for (const u of log.requests) assert.ok(u.startsWith(srv.ui.origin + '/app/') || u.startsWith('data:'), u);
      assert.ok(log.requests.some((u) => u.endsWith('/app/assets/fonts/geist.woff2')));
      assert.deepEqual(realErrors(log, [501]), []);
      await context.close();
    } finally {
      await srv.close();
    }
  });

  test('login: a wrong key is refused, the right key reloads into the app; the badge stays hidden', async () => {
    const srv = await serveVault(two, { args: ['--token', 'sesame-123'] });
    try {
      const { page, log, context } = await openPage(browser);
      await page.goto(srv.ui.url);
      await page.waitForSelector('#login:not([hidden])', { timeout: waitMs });
      await page.waitForTimeout(1000); // the badge refresh runs 800 ms after load
      assert.equal(await page.isHidden('#review-badge'), true);
      await shot(page, 'login');
      await page.fill('#login-key', 'wrong');
      await page.click('#login-btn');
      await page.waitForFunction(() => document.getElementById('login-err').textContent !== '', null, { timeout: waitMs });
      assert.equal(await page.textContent('#login-err'), 'That key was not accepted. Check it and try again.');
      assert.equal(await page.isEnabled('#login-btn'), true);
      await page.fill('#login-key', 'sesame-123');
      await Promise.all([page.waitForNavigation({ timeout: waitMs }), page.click('#login-btn')]);
      await waitGraph(page);
      assert.equal(await page.isHidden('#login'), true);
      // 401s before login are expected resource errors; nothing else.
      assert.deepEqual(realErrors(log, [401, 501]), []);
      await context.close();
    } finally {
      await srv.close();
    }
  });

  test('#k=<key> signs in, the fragment goes and no request URL holds the key', async () => {
    const srv = await serveVault(two, { args: ['--token', 'link-key-9'] });
    try {
      const { page, log, context } = await openPage(browser);
      await page.goto(srv.ui.url + '#k=link-key-9');
      await waitGraph(page);
      assert.equal(await page.evaluate(() => location.hash), '');
      assert.equal(await page.isHidden('#login'), true);
      for (const u of log.requests) assert.ok(!u.includes('link-key-9'), u);
      await context.close();
      // A wrong key in the link shows the card.
      const second = await openPage(browser);
      await second.page.goto(srv.ui.url + '#/search&k=nope');
      await second.page.waitForSelector('#login:not([hidden])', { timeout: waitMs });
      assert.equal(await second.page.evaluate(() => location.hash), '');
      await second.context.close();
    } finally {
      await srv.close();
    }
  });

  test('an empty index says how to index; a one-note vault shows the empty state that opens Docs', async () => {
    // An index that holds no note: the vault's only note is indexed, then deleted and indexed again
    // (a folder that never had a note is refused by qelt index).
    const emptyVault = makeVault({ 'readme.txt': 'no notes here', 'gone.md': note('Gone') });
    qelt(['index', emptyVault]);
    rmSync(join(emptyVault, 'gone.md'));
    qelt(['index', emptyVault]);
    const ui = await startUI(emptyVault);
    try {
      const { page, log, context } = await openPage(browser);
      await page.goto(ui.url);
      await page.waitForFunction(() => document.getElementById('overlay-msg').textContent.includes('run:'), null, { timeout: waitMs });
      assert.equal(await page.textContent('#overlay-msg'), 'no notes indexed yet. run: qelt index');
      await shot(page, 'empty-index');
      assert.deepEqual(realErrors(log, [501]), []);
      await context.close();
    } finally {
      await ui.stop();
      rmSync(emptyVault, { recursive: true, force: true });
    }
    const srv = await serveVault({ 'only.md': note('Only note') });
    try {
      const { page, context } = await openPage(browser);
      await page.goto(srv.ui.url);
      await page.waitForSelector('#empty:not([hidden])', { timeout: waitMs });
      await shot(page, 'empty-state');
      await page.click('#empty-docs');
      await page.waitForFunction(() => location.hash === '#/docs' && document.querySelectorAll('#docs-nav button').length > 0, null, { timeout: waitMs });
      await context.close();
    } finally {
      await srv.close();
    }
  });
});
