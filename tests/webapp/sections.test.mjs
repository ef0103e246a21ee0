// The seven sections against the real routes, and hostile note text shown as text everywhere.
// Routes still answering 501 (built on another branch) are accepted with their failure line.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync } from 'node:fs';
import { basename, join } from 'node:path';
import { glMode, launch, note, openPage, probe, qelt, realErrors, serveVault, shot, startUI, toastText, waitGraph, waitMs, makeVault } from './harness.mjs';

const standIn = new URL('../support/agent_stand_in.sh', import.meta.url).pathname;
const evil = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>';

const fixture = {
  'orchid.md': note('Orchid watering', { body: 'Water the orchid weekly with rain water.', links: ['tulip'] }),
  'tulip.md': note('Tulip bulbs', { body: 'Plant tulip bulbs in autumn, orchid pots indoors.', links: ['orchid'] }),
  'gotcha-orchid.md': note('Orchid root rot gotcha', { type: 'gotcha', body: 'Never let the orchid sit in water.', links: ['orchid'] }),
  'evil.md': note(`Evil ${evil}`, { tags: [evil], body: `Body ${evil}\n\nkeyword hostilely, watered like an orchid`, links: ['orchid'] }),
};

async function status(origin, path) {
  return (await fetch(origin + '/' + path)).status;
}

// Queues one candidate note straight into the index's review table (as `qelt extract` would).
function queuePending(vault, id, title) {
  const py = `import sqlite3,sys,time
c=sqlite3.connect(sys.argv[1]); c.execute("INSERT INTO pending_notes(id,type,title,do_text,dont_text,why,confidence,source,created_at) VALUES(?,?,?,?,?,?,?,?,?)",(sys.argv[2],'gotcha',sys.argv[3],'do '+sys.argv[3],'dont '+sys.argv[3],'why '+sys.argv[3],'high','transcript',int(time.time()))); c.commit()`;
  const r = spawnSync('python3', ['-c', py, join(vault, '.qelt', 'qelt.db'), id, title], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
}

describe(`sections (${glMode})`, () => {
  let browser, srv, routes = {};
  before(async () => {
    browser = await launch();
    const vault = makeVault(fixture);
    qelt(['index', vault]);
    queuePending(vault, 'p-evil', `Pending ${evil}`);
    srv = await serveVault(vault, {
      noIndex: true,
      args: ['--own-index'],
      env: {
        QELT_CURATOR_AGENT: 'cli',
        QELT_CURATOR_CMD: `bash ${standIn}`,
        QELT_CURATOR_ENV_PASSTHROUGH: 'AGENT_STANDIN_OUT,AGENT_STANDIN_SLEEP',
        AGENT_STANDIN_OUT: 'Water it weekly [1].',
        AGENT_STANDIN_SLEEP: '1',
      },
    });
    for (const r of ['api/pending', 'api/config', 'api/mcp-tools', 'openapi.json']) routes[r] = await status(srv.ui.origin, r);
    routes['api/ask'] = (await fetch(srv.ui.origin + '/api/ask', { method: 'POST', body: '{}' })).status;
  });
  after(async () => {
    await browser?.close();
    await srv?.close();
  });

  test('search: one request per typing pause with limit=15, tier-0 mark, token count', async () => {
    const { page, log, context } = await openPage(browser);
    await page.goto(srv.ui.url + '#/search');
    await page.waitForSelector('#search-q', { timeout: waitMs });
    assert.equal(await page.textContent('#search-out'), 'Type to search.');
    const before = log.requests.length;
    // Six keystrokes in one burst: a loaded machine cannot stretch the gaps between them past
    // the typing pause, so exactly one search must go out.
    await page.evaluate(() => {
      const q = document.getElementById('search-q');
      for (const prefix of ['o', 'or', 'orc', 'orch', 'orchi', 'orchid']) {
        q.value = prefix;
        q.dispatchEvent(new Event('input', { bubbles: true }));
      }
    });
    await page.waitForSelector('.r-card', { timeout: waitMs });
    const searches = log.requests.slice(before).filter((u) => u.includes('/api/search'));
    assert.equal(searches.length, 1, searches.join('\n'));
    assert.match(searches[0], /\/api\/search\?q=orchid&limit=15$/);
    const reply = await (await fetch(searches[0])).json();
    assert.equal(await page.textContent('#search-tokens'), `${reply.tokens} tokens`);
    assert.equal(await page.locator('.r-card').count(), reply.cards.length);
    const tierCard = page.locator('.r-card', { hasText: 'Orchid root rot gotcha' });
    assert.equal(await tierCard.locator('.tier0').textContent(), 'tier-0');
    assert.ok(await page.locator('.r-snip mark').count() > 0, 'highlighted terms');
    await shot(page, 'search');
    await page.fill('#search-q', 'zzzqqq');
    await page.waitForFunction(() => /No matches/.test(document.getElementById('search-out').textContent), null, { timeout: waitMs });
    await page.fill('#search-q', '');
    await page.waitForFunction(() => document.getElementById('search-out').textContent === 'Type to search.', null, { timeout: waitMs });
    // A card opens the note inline, and back returns to the results.
    await page.fill('#search-q', 'orchid');
    await page.click('.r-card >> nth=0');
    await page.waitForSelector('#search-back', { timeout: waitMs });
    await page.click('#search-back');
    await page.waitForSelector('.r-card', { timeout: waitMs });
    assert.deepEqual(realErrors(log, [501]), []);
    await context.close();
  });

  test('ask: thinking line, then the answer and Sources; a citation opens the reader', async () => {
    const { page, log, context } = await openPage(browser);
    await page.goto(srv.ui.url + '#/ask');
    await page.fill('#ask-q', '  how often do I water the orchid?  ');
    // Record every text the answer area shows, the short-lived thinking line included.
    await page.evaluate(() => {
      window.__askSeen = [];
      new MutationObserver(() => window.__askSeen.push(document.getElementById('ask-out').textContent))
        .observe(document.getElementById('ask-out'), { childList: true, subtree: true });
    });
    await page.click('#ask-btn');
    await page.waitForFunction(() => window.__askSeen.includes('Thinking (reading your notes + code)...'), null, { timeout: waitMs });
    if (routes['api/ask'] === 501) {
      await page.waitForSelector('#ask-out .err', { timeout: waitMs });
      assert.equal(await page.textContent('#ask-out .err'), 'Could not answer: not implemented in this build');
    } else {
      await page.waitForSelector('#ask-answer', { timeout: waitMs });
      assert.equal(await page.textContent('#ask-answer'), 'Water it weekly [1].');
      assert.match(await page.textContent('#ask-sources'), /Sources\[1\] note/);
      // The hostile note is among the sources: its title shows as text.
      assert.ok((await page.textContent('#ask-sources')).includes(`Evil ${evil}`));
      assert.equal(await page.locator('#ask-sources img, #ask-sources script').count(), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      await page.click('#ask-sources .src.link >> nth=0');
      await page.waitForFunction(() => !document.getElementById('note-drawer').hidden && document.querySelector('#nd-body h1'), null, { timeout: waitMs });
    }
    await shot(page, 'ask');
    assert.deepEqual(realErrors(log, [501]), []);
    await context.close();
  });

  test('dashboard: the figures and the Healthy line', async () => {
    const { page, log, context } = await openPage(browser);
    await page.goto(srv.ui.url + '#/dashboard');
    await page.waitForSelector('#dash-health', { timeout: waitMs });
    assert.match(await page.textContent('#dash-health'), /Healthy: no dead refs, overdue reviews, or contradictions\./);
    assert.match(await page.textContent('#dash-flywheel'), /Flywheel: no write-backs tracked yet/);
    await shot(page, 'dashboard');
    assert.deepEqual(realErrors(log, [501]), []);
    await context.close();
  });

  test('docs: 13 pages, the first open at once', async () => {
    const { page, context } = await openPage(browser);
    await page.goto(srv.ui.url + '#/docs');
    await page.waitForFunction(() => document.querySelectorAll('#docs-nav button').length === 13 && document.querySelector('#docs-page h1'), null, { timeout: waitMs });
    assert.equal(await page.getAttribute('#docs-nav button >> nth=0', 'class'), 'active');
    await shot(page, 'docs');
    await context.close();
  });

  test('settings: source badges, saved toast, and the server\'s text on a failed save', async () => {
    const { page, log, context } = await openPage(browser);
    await page.goto(srv.ui.url + '#/settings');
    if (routes['api/config'] === 501) {
      await page.waitForSelector('[data-panel="settings"] .err', { timeout: waitMs });
      assert.equal(await page.textContent('[data-panel="settings"] .err'), 'Could not load settings: not implemented in this build');
    } else {
      await page.waitForSelector('#settings-save', { timeout: waitMs });
      assert.equal(await page.locator('.src-badge').count(), 17);
      const blendBadge = () => page.evaluate(() => document.getElementById('cfg-rerank-blend').closest('.field').querySelector('.src-badge').textContent);
      assert.equal(await blendBadge(), 'default');
      await page.fill('#cfg-rerank-blend', '0.5');
      await page.click('#settings-save');
      assert.equal(await toastText(page, 'ok'), 'Settings saved');
      await page.waitForFunction(() => document.getElementById('cfg-rerank-blend')?.closest('.field').querySelector('.src-badge').textContent === 'file', null, { timeout: waitMs });
      await page.fill('#cfg-rerank-blend', '5');
      await page.click('#settings-save');
      assert.equal(await toastText(page, 'err'), 'Save failed: rerank.blend must be between 0 and 1');
    }
    await shot(page, 'settings');
    assert.deepEqual(realErrors(log, [400, 501]), []);
    await context.close();
  });

  test('api: the agent configuration and the tool cards', async () => {
    const { page, log, context } = await openPage(browser);
    await page.goto(srv.ui.url + '#/api');
    if (routes['api/mcp-tools'] === 501 || routes['openapi.json'] === 501) {
      await page.waitForSelector('[data-panel="api"] .err', { timeout: waitMs });
    } else {
      await page.waitForSelector('#api-config', { timeout: waitMs });
      const cfg = JSON.parse(await page.textContent('#api-config'));
      const mt = await (await fetch(srv.ui.origin + '/api/mcp-tools')).json();
      assert.deepEqual(Object.keys(cfg.mcpServers), [`qelt-${basename(srv.vault)}`]);
      assert.deepEqual(cfg.mcpServers[`qelt-${basename(srv.vault)}`], mt.config);
      assert.equal(await page.locator('.tool').count(), 17);
      assert.ok(await page.locator('.ep').count() >= 10);
    }
    await shot(page, 'api');
    assert.deepEqual(realErrors(log, [501]), []);
    await context.close();
  });

  test('hostile note text stays text in the card, explorer, search, review and reader; no script runs', async () => {
    const { page, log, context } = await openPage(browser);
    await page.goto(srv.ui.url + '?still=1');
    await waitGraph(page);
    // Card: select the node through the explorer.
    await page.click('#browse');
    await page.fill('#exp-filter', 'evil');
    const label = await page.textContent('#exp-list .exp-note');
    assert.equal(label, `Evil ${evil}`);
    await page.click('#exp-list .exp-note');
    await page.waitForSelector('#card:not([hidden])', { timeout: waitMs });
    assert.equal(await page.textContent('#card .c-label'), `Evil ${evil}`);
    assert.equal(await page.textContent('#card .chip'), evil);
    assert.equal(await page.locator('#card img, #card script').count(), 0);
    await page.waitForFunction(() => document.querySelector('#nd-body p'), null, { timeout: waitMs });
    assert.equal(await page.locator('#nd-body img[onerror], #nd-body script').count(), 0);
    await shot(page, 'hostile-card');
    // Search.
    await page.goto(srv.ui.url + '#/search');
    await page.fill('#search-q', 'hostilely');
    await page.waitForSelector('.r-card', { timeout: waitMs });
    assert.equal(await page.textContent('.r-card .r-title'), `Evil ${evil}`);
    assert.equal(await page.locator('#search-out img, #search-out script').count(), 0);
    // Review (once the route is there).
    if (routes['api/pending'] !== 501) {
      await page.goto(srv.ui.url + '#/review');
      await page.waitForSelector('.rv-card', { timeout: waitMs });
      assert.equal(await page.textContent('.rv-card .r-title'), `Pending ${evil}`);
      assert.equal(await page.locator('.rv-card img, .rv-card script').count(), 0);
    }
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(realErrors(log, [501]), []);
    await context.close();
  });

  test('review: Keep it writes the note and lowers the badge', async () => {
    const { page, log, context } = await openPage(browser);
    await page.goto(srv.ui.url + '#/review');
    if (routes['api/pending'] === 501) {
      await page.waitForSelector('[data-panel="review"] .err', { timeout: waitMs });
      await page.waitForTimeout(1000);
      assert.equal(await page.isHidden('#review-badge'), true);
      await shot(page, 'review');
    } else {
      await page.waitForSelector('.rv-card', { timeout: waitMs });
      await page.waitForFunction(() => document.getElementById('review-badge').textContent === '1' && !document.getElementById('review-badge').hidden, null, { timeout: waitMs });
      await shot(page, 'review');
      const before = readdirSync(srv.vault, { recursive: true }).filter((f) => String(f).endsWith('.md')).length;
      await page.click('.rv-card button:has-text("Keep it")');
      await page.waitForSelector('#review-empty', { timeout: waitMs });
      await page.waitForFunction(() => document.getElementById('review-badge').hidden, null, { timeout: waitMs });
      const afterCount = readdirSync(srv.vault, { recursive: true }).filter((f) => String(f).endsWith('.md')).length;
      assert.equal(afterCount, before + 1);
    }
    assert.deepEqual(realErrors(log, [501]), []);
    await context.close();
  });
});
