// The app on a vault as its owner meets it in the default (reader) mode: the note reader follows
// [[wikilinks]] and relative note links without leaving the page, the renderer's definition lists,
// math and fractions show, the reader and the explorer leave the top bar free, review and reindex
// say what the server said, one link count everywhere, and the dashboard counts the searches.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readdirSync, rmSync, writeFileSync } from 'node:fs';
import { hostname } from 'node:os';
import { join } from 'node:path';
import { copyCorpusVault, glMode, launch, makeVault, note, openPage, qelt, realErrors, serveVault, shot, toastText, waitGraph, waitMs } from './harness.mjs';

// What the server answers when a write has reached the disk but not the index.
const warning = 'This took effect on disk but the index has NOT caught up: the single owning writer did not apply it inside the ' +
  'wait, and this viewer only reads what that writer persists. The usual cause is that `qelt watch` / `qelt sync ' +
  '--watch` is not running, so check that first; the change is picked up as soon as one runs.';
// A write in the default mode waits up to 10 s for an owner that is not there.
const ownerWaitMs = 10000 + waitMs;

const fixture = {
  'start.md': note('Reader start', {
    body: [
      'Wiki: [[target-a]], labelled [[target-b|Bee label]], missing [[no-such-note]], in code `[[target-a]]`.',
      '',
      'Relative: [the c note](sub/c-note.md#second-part), [a file](files/data.csv), [web](https://example.com/).',
      '',
      'Apple',
      ': A fruit that grows on trees',
      '',
      'Area $x^2$ of 1/2 a square.',
    ].join('\n'),
  }),
  'target-a.md': note('Target A', { body: 'Alpha text.', links: ['start'] }),
  'media.md': note('Media note', {
    body: 'Before <script>document.title = "ran"</script> after <style>body { display: none }</style> end.\n\n' +
      'A chart: ![Latency chart](https://images.example.com/charts/latency.png) and ![](https://cdn.example.org/pic.png).',
  }),
  'other/target-b.md': note('Target B', { body: 'Bravo text.', links: ['start'] }),
  'sub/c-note.md': note('C note', { body: 'Intro.\n\n## First part\n\nOne.\n\n## Second part\n\nTwo.', links: ['start'] }),
};

function noteFiles(root) {
  return readdirSync(root, { recursive: true }).filter((f) => String(f).endsWith('.md') && !String(f).startsWith('.qelt')).length;
}

// Queues one candidate note straight into the index's review table, as `qelt extract` would.
function queuePending(vault, id, title) {
  const py = `import sqlite3,sys,time
c=sqlite3.connect(sys.argv[1]); c.execute("INSERT INTO pending_notes(id,type,title,do_text,dont_text,why,confidence,source,created_at) VALUES(?,?,?,?,?,?,?,?,?)",(sys.argv[2],'gotcha',sys.argv[3],'do it','do not','because','high','transcript',int(time.time()))); c.commit()`;
  const r = spawnSync('python3', ['-c', py, join(vault, '.qelt', 'qelt.db'), id, title], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
}

// A live owner of the vault's index that never indexes (this test process, by its claim record):
// writes of the viewer wait for it and then say that the index has not caught up. Returns the release.
function holdIdleOwner(vault) {
  const lock = join(vault, '.qelt', 'owner.lock');
  writeFileSync(lock, JSON.stringify({ pid: process.pid, host: hostname(), role: 'test owner that does not index',
    preemptible: false, started_at: Math.floor(Date.now() / 1000), nonce: 'idle-owner' }));
  return () => rmSync(lock, { force: true });
}

// The reader shows "Loading..." until the note is in, and the note's id in its path line meanwhile.
async function openReader(page, id) {
  await page.evaluate((id) => window.Qelt.openNote(id), id);
  await page.waitForFunction((id) => !document.getElementById('note-drawer').hidden && !document.querySelector('#nd-body > p.muted') &&
    document.getElementById('nd-path').textContent !== id, id, { timeout: waitMs });
}
async function readerPath(page, want) {
  await page.waitForFunction((want) => !document.querySelector('#nd-body > p.muted') &&
    document.getElementById('nd-path').textContent === want, want, { timeout: waitMs });
}
// Whether the element's middle is what the pointer would hit there (nothing lies over it).
async function uncovered(page, sel) {
  return page.evaluate((sel) => {
    const el = document.querySelector(sel);
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return hit === el || el.contains(hit);
  }, sel);
}

describe(`reader and writes in the default mode (${glMode})`, () => {
  let browser, srv;
  before(async () => {
    browser = await launch();
    const vault = makeVault(fixture);
    qelt(['index', vault]);
    queuePending(vault, 'p-keep', 'Keep this once');
    srv = await serveVault(vault, { noIndex: true });
  });
  after(async () => {
    await browser?.close();
    await srv?.close();
  });

  test('reader: wikilinks and relative note links open in the reader, the page never leaves', async () => {
    const { page, log, context } = await openPage(browser);
    await page.goto(srv.ui.url + '?still=1');
    await waitGraph(page);
    const url = page.url();
    await openReader(page, 'start');
    assert.equal(await page.locator('#nd-body a.wikilink').count(), 2);
    assert.equal(await page.textContent('#nd-body .wikilink.missing'), 'no-such-note');
    assert.equal(await page.textContent('#nd-body code'), '[[target-a]]');
    // The renderer's definition list, math and fraction.
    assert.equal(await page.textContent('#nd-body dl dt'), 'Apple');
    assert.equal(await page.textContent('#nd-body dl dd'), 'A fruit that grows on trees');
    assert.equal(await page.textContent('#nd-body .math.inline'), '\\(x^2\\)');
    assert.match(await page.textContent('#nd-body'), /of \u00bd a square/);
    await shot(page, 'reader-links');

    await page.click('#nd-body a.wikilink:has-text("target-a")');
    await readerPath(page, 'target-a.md');
    await openReader(page, 'start');
    await page.click('#nd-body a.wikilink:has-text("Bee label")');
    await readerPath(page, 'other/target-b.md');
    await openReader(page, 'start');
    await page.click('#nd-body a:has-text("the c note")');
    await readerPath(page, 'sub/c-note.md');
    // The link's anchor scrolled the reader to its heading.
    await page.waitForFunction(() => document.getElementById('nd-body').scrollTop > 0 ||
      document.getElementById('nd-body').scrollHeight <= document.getElementById('nd-body').clientHeight, null, { timeout: waitMs });
    // A relative link to something that is not a note stays in the app and says so.
    await openReader(page, 'start');
    await page.click('#nd-body a:has-text("a file")');
    assert.equal(await toastText(page, 'err'), 'Not a note of this vault: files/data.csv');
    assert.equal(await page.textContent('#nd-path'), 'start.md');
    // An outside link opens beside the app.
    const [popup] = await Promise.all([context.waitForEvent('page', { timeout: waitMs }), page.click('#nd-body a:has-text("web")')]);
    await popup.close();
    assert.equal(page.url(), url);
    for (const u of log.requests) assert.ok(!/\/(sub|files|other)\//.test(new URL(u).pathname), u);
    assert.deepEqual(realErrors(log, [501]), []);
    await context.close();
  });

  test('reader: script and style text stays out, an image from elsewhere is its alt text linked to it', async () => {
    const { page, log, context } = await openPage(browser);
    await page.goto(srv.ui.url + '?still=1');
    await waitGraph(page);
    await openReader(page, 'media');
    assert.equal(await page.textContent('#nd-body p >> nth=0'), 'Before  after  end.');
    assert.equal(await page.locator('#nd-body img').count(), 0);
    const shown = await page.$$eval('#nd-body a.img-blocked', (as) => as.map((a) => [a.textContent, a.getAttribute('href')]));
    assert.deepEqual(shown, [['Latency chart', 'https://images.example.com/charts/latency.png'], ['pic.png', 'https://cdn.example.org/pic.png']]);
    const [popup] = await Promise.all([context.waitForEvent('page', { timeout: waitMs }), page.click('#nd-body a.img-blocked >> nth=0')]);
    await popup.close();
    await shot(page, 'reader-blocked-image');
    // No load was tried: the page's policy refused nothing.
    assert.deepEqual(realErrors(log, [501]), []);
    assert.deepEqual(log.requests.filter((u) => /example\.(com|org)/.test(u)), []);
    await context.close();
  });

  test('search: a note opened inline follows its links into the reader', async () => {
    const { page, log, context } = await openPage(browser);
    await page.goto(srv.ui.url + '#/search');
    await page.fill('#search-q', 'Reader start');
    await page.click('.r-card:has-text("Reader start")');
    await page.waitForSelector('.inline-note a.wikilink', { timeout: waitMs });
    const url = page.url();
    await page.click('.inline-note a:has-text("the c note")');
    await readerPath(page, 'sub/c-note.md');
    await page.click('.inline-note a.wikilink:has-text("Bee label")');
    await readerPath(page, 'other/target-b.md');
    assert.equal(page.url(), url);
    assert.deepEqual(realErrors(log, [501]), []);
    await context.close();
  });

  test('the reader and the explorer leave the top bar free', async () => {
    const { page, context } = await openPage(browser);
    await page.goto(srv.ui.url + '?still=1');
    await waitGraph(page);
    await openReader(page, 'start');
    for (const sel of ['#q', '#to-search', '#browse', '#stats', '#view-graph']) assert.ok(await uncovered(page, sel), `${sel} with the reader open`);
    await page.click('#browse');
    assert.equal(await page.isVisible('#explorer'), true);
    for (const sel of ['#q', '#to-search', '#browse', '#stats']) assert.ok(await uncovered(page, sel), `${sel} with the explorer open`);
    // The filter box still takes typing with both panels open.
    await page.fill('#q', 'target');
    await shot(page, 'reader-explorer-topbar');
    await context.close();
  });

  test('the reader closes when another section opens, on a desktop and on a phone', async () => {
    for (const [name, viewport] of [['desktop', { width: 1280, height: 800 }], ['phone', { width: 390, height: 760 }]]) {
      const { page, context } = await openPage(browser, viewport);
      await page.goto(srv.ui.url + '?still=1');
      await waitGraph(page);
      await openReader(page, 'start');
      await page.click('.rail-btn[data-view="search"]');
      await page.waitForSelector('#search-q', { timeout: waitMs });
      assert.equal(await page.isHidden('#note-drawer'), true, name);
      await page.fill('#search-q', 'Reader start');
      await page.waitForSelector('.r-card', { timeout: waitMs });
      for (const sel of ['#search-q', '.r-card']) assert.ok(await uncovered(page, sel), `${sel} (${name})`);
      // Opened from a section, the reader shows over it, and goes when the section changes again.
      await page.evaluate(() => window.Qelt.openNote('target-a'));
      await readerPath(page, 'target-a.md');
      await page.click('.rail-btn[data-view="dashboard"]');
      assert.equal(await page.isHidden('#note-drawer'), true, name);
      await shot(page, `reader-closed-${name}`);
      await context.close();
    }
  });

  test('one link count in the rail, the top bar and Settings', async () => {
    const { page, context } = await openPage(browser);
    const graph = await (await fetch(srv.ui.origin + '/graph.json')).json();
    await page.goto(srv.ui.url);
    await waitGraph(page);
    const want = `${graph.meta.node_count} notes · ${graph.meta.edge_count} links`;
    await page.waitForFunction((w) => document.getElementById('rail-counts')?.textContent === w, want, { timeout: waitMs });
    assert.ok((await page.textContent('#stats')).startsWith(want));
    await page.click('.rail-btn[data-view="settings"]');
    await page.waitForSelector('#settings-counts', { timeout: waitMs });
    assert.match(await page.textContent('#settings-counts'), new RegExp(` ${graph.meta.edge_count} links`));
    await context.close();
  });

  test('dashboard: the searches served in the default mode', async () => {
    const { page, context } = await openPage(browser);
    const served = (await (await fetch(srv.ui.origin + '/api/dashboard')).json()).usage.queries;
    for (let i = 0; i < 3; i++) assert.equal((await fetch(srv.ui.origin + '/api/search?q=target')).status, 200);
    await page.goto(srv.ui.url + '#/dashboard');
    await page.waitForSelector('.figs', { timeout: waitMs });
    assert.equal(await page.textContent('.figs .fig:first-child'), `${served + 3}queries served`);
    await context.close();
  });

  test('review: beside an owner that does not index, Keep twice writes one note and shows the warning', async () => {
    const { page, log, context } = await openPage(browser);
    const release = holdIdleOwner(srv.vault);
    after(release);
    const before = noteFiles(srv.vault);
    await page.goto(srv.ui.url + '#/review');
    await page.waitForSelector('.rv-card', { timeout: waitMs });
    const keep = page.locator('.rv-card button:has-text("Keep it")');
    await keep.click();
    // The button is off at once: a second press does nothing.
    assert.equal(await page.isDisabled('.rv-card .rv-actions button >> nth=0'), true);
    await page.waitForSelector('.rv-card.rv-done .rv-warning', { timeout: ownerWaitMs });
    assert.equal(await page.textContent('.rv-warning'), warning);
    assert.match(await page.textContent('.rv-status'), /^Kept as /);
    assert.equal(await page.locator('.rv-card button').count(), 0);
    assert.equal(noteFiles(srv.vault), before + 1);
    await shot(page, 'review-kept');
    // Reloaded, the card is not offered again; a second promote answers with the same note.
    await page.reload();
    await page.waitForSelector('#review-empty', { timeout: waitMs });
    await page.waitForFunction(() => document.getElementById('review-badge').hidden, null, { timeout: waitMs });
    const again = await page.evaluate(() => fetch('api/pending/promote', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ id: 'p-keep' }) }).then((r) => r.json()));
    assert.equal(again.warning, warning);
    assert.equal(noteFiles(srv.vault), before + 1);
    assert.deepEqual(realErrors(log, [501]), []);
    release();
    await context.close();
  });

  test('settings: beside an owner that does not index, Reindex now reports that the index did not catch up', async () => {
    const { page, context } = await openPage(browser);
    const release = holdIdleOwner(srv.vault);
    after(release);
    // A note the index has not seen, and an owner that does not index it.
    writeFileSync(join(srv.vault, 'unindexed.md'), note('Not indexed yet', { body: 'New.' }));
    await page.goto(srv.ui.url + '#/settings');
    await page.waitForSelector('#settings-reindex', { timeout: waitMs });
    await page.click('#settings-reindex');
    const toast = page.waitForFunction(() => document.querySelector('.toast.err')?.textContent, null, { timeout: ownerWaitMs });
    await page.waitForSelector('#settings-warning', { timeout: ownerWaitMs });
    assert.equal(await page.textContent('#settings-warning'), warning);
    assert.match(await (await toast).jsonValue(), /Not reindexed: the index still holds \d+ notes/);
    await shot(page, 'settings-reindex-stale');
    release();
    await context.close();
  });

  // Nothing indexes the vault: the viewer does the work itself, at once.
  test('with nothing indexing the vault, Reindex now makes a new note searchable and Keep indexes its note', async () => {
    const { page, log, context } = await openPage(browser);
    writeFileSync(join(srv.vault, 'fresh-on-disk.md'), note('Freshly written zebra note', { body: 'Written beside the viewer.' }));
    await page.goto(srv.ui.url + '#/settings');
    await page.waitForSelector('#settings-reindex', { timeout: waitMs });
    const started = Date.now();
    await page.click('#settings-reindex');
    const said = await toastText(page, 'ok');
    console.log(`reindex under a plain qelt ui: ${Date.now() - started} ms from the click to the toast`);
    assert.match(said, /^Reindexed: \d+ notes$/);
    assert.equal(await page.locator('#settings-warning').count(), 0);
    await page.click('.rail-btn[data-view="search"]');
    await page.fill('#search-q', 'zebra');
    await page.waitForSelector('.r-card:has-text("Freshly written zebra note")', { timeout: waitMs });

    queuePending(srv.vault, 'p-now', 'Kept without waiting');
    await page.click('.rail-btn[data-view="review"]');
    await page.click('.rv-card[data-id="p-now"] button:has-text("Keep it")');
    await page.waitForSelector('.rv-card[data-id="p-now"]', { state: 'detached', timeout: waitMs });
    assert.equal(await page.locator('.rv-warning').count(), 0);
    const found = await page.evaluate(() => fetch('api/search?q=' + encodeURIComponent('Kept without waiting')).then((r) => r.json()));
    assert.equal(found.cards[0]?.Title, 'Kept without waiting');
    assert.deepEqual(realErrors(log, [501]), []);
    await context.close();
  });
});

describe(`reader on the real vaults (${glMode})`, () => {
  let browser;
  before(async () => { browser = await launch(); });
  after(async () => { await browser?.close(); });

  // Opens the note at path (its id from the graph) and clicks the link with the text given.
  async function follow(srv, from, linkSel, to) {
    const { page, log, context } = await openPage(browser);
    await page.goto(srv.ui.url + '?still=1');
    await waitGraph(page);
    const url = page.url();
    const graph = await (await fetch(srv.ui.origin + '/graph.json')).json();
    await openReader(page, graph.nodes.find((n) => n.path === from).id);
    await page.click(linkSel);
    await readerPath(page, to);
    assert.equal(page.url(), url, 'the page stays where it was');
    assert.deepEqual(realErrors(log, [501]), []);
    return { page, context };
  }

  test('dendron: [[wikilinks]] (embeds too) open their notes in the reader', async () => {
    const srv = await serveVault(copyCorpusVault('dendron/vault'), { indexMayFail: true });
    try {
      const { page, context } = await follow(srv, 'careers.developer-advocate.md',
        '#nd-body a.wikilink:has-text("careers.how-we-work") >> nth=0', 'careers.how-we-work.md');
      await shot(page, 'reader-dendron');
      await context.close();
    } finally {
      await srv.close();
    }
  });

  test('foam: a wikilink written as a relative link ([name]: path.md) opens its note in the reader', async () => {
    const srv = await serveVault(copyCorpusVault('foam/docs'), { indexMayFail: true });
    try {
      const { page, context } = await follow(srv, 'user/frequently-asked-questions.md',
        '#nd-body a.wikilink-ref[href="features/wikilinks.md"] >> nth=0', 'user/features/wikilinks.md');
      // The brackets around it are gone.
      assert.doesNotMatch(await page.textContent('#nd-body'), /\[wikilinks\]/);
      await shot(page, 'reader-foam');
      await context.close();
    } finally {
      await srv.close();
    }
  });
});
