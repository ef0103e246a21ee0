// What keyboard and screen-reader users and low-vision readers meet: every text of every section
// stands at least 4.5:1 against what lies behind it, every input has a name, Enter opens a search
// card, and a page that needs a key asks for the status alone before it shows the login card.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';
import { glMode, launch, makeVault, note, openPage, qelt, serveVault, shot, waitGraph, waitMs } from './harness.mjs';

const fixture = {
  'orchid.md': note('Orchid watering', {
    tags: ['garden'],
    body: 'Water the orchid weekly. See [[missing-note]] and [[tulip]].\n\n> A quote about orchids.\n\n`code` and a [link](https://example.com/).',
    links: ['tulip'],
  }),
  'tulip.md': note('Tulip bulbs', { body: 'Plant tulip bulbs in autumn, orchid pots indoors.', links: ['orchid'] }),
  'gotcha-orchid.md': note('Orchid root rot gotcha', { type: 'gotcha', body: 'Never let the orchid sit in water.', links: ['orchid'] }),
};

function queuePending(vault, id, title) {
  const py = `import sqlite3,sys,time
c=sqlite3.connect(sys.argv[1]); c.execute("INSERT INTO pending_notes(id,type,title,do_text,dont_text,why,confidence,source,created_at) VALUES(?,?,?,?,?,?,?,?,?)",(sys.argv[2],'gotcha',sys.argv[3],'do it','do not','because','high','transcript',int(time.time()))); c.commit()`;
  const r = spawnSync('python3', ['-c', py, join(vault, '.qelt', 'qelt.db'), id, title], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
}

// Runs in the page: every visible text (an element's own text, and each input's value and
// placeholder) with its colour blended over the backgrounds behind it, and the contrast ratio.
// Controls that are switched off are left out, as the contrast rule leaves them out.
function measureText() {
  const parse = (c) => {
    const m = /rgba?\(([^)]+)\)/.exec(c);
    if (!m) return [0, 0, 0, 0];
    const p = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
    return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
  };
  const over = (top, under) => {
    const a = top[3];
    return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a)).concat(1);
  };
  const lum = (c) => {
    const ch = c.slice(0, 3).map((v) => {
      v /= 255;
      return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4);
    });
    return 0.2126 * ch[0] + 0.7152 * ch[1] + 0.0722 * ch[2];
  };
  const ratio = (a, b) => {
    const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
    return (x + 0.05) / (y + 0.05);
  };
  const pageBg = parse(getComputedStyle(document.body).backgroundColor);
  // The backgrounds from the element out to the first opaque one, blended from the back.
  const backdrop = (el) => {
    const layers = [];
    for (let e = el; e; e = e.parentElement) {
      const bg = parse(getComputedStyle(e).backgroundColor);
      if (bg[3] > 0) layers.push(bg);
      if (bg[3] >= 1) break;
    }
    let c = pageBg;
    for (let i = layers.length - 1; i >= 0; i--) c = over(layers[i], c);
    return c;
  };
  const opacity = (el) => {
    let o = 1;
    for (let e = el; e; e = e.parentElement) o *= Number(getComputedStyle(e).opacity);
    return o;
  };
  const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility === 'visible';
  const off = (el) => !!el.closest(':disabled, [aria-disabled="true"]');
  const name = (el) => el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') + (el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\s+/).join('.') : '');
  const out = [];
  const check = (el, color, text) => {
    const bg = backdrop(el);
    const fg = parse(color);
    fg[3] *= opacity(el);
    out.push({ el: name(el), text: text.slice(0, 40), ratio: Math.round(ratio(over(fg, bg), bg) * 100) / 100 });
  };
  for (const el of document.body.querySelectorAll('*')) {
    if (!shown(el) || off(el) || el.closest('canvas, script, style')) continue;
    const own = [...el.childNodes].filter((n) => n.nodeType === 3).map((n) => n.nodeValue).join('').trim();
    if (own) check(el, getComputedStyle(el).color, own);
    if (el.matches('input, textarea')) {
      if (el.value) check(el, getComputedStyle(el).color, el.value);
      else if (el.placeholder) check(el, getComputedStyle(el, '::placeholder').color, el.placeholder);
    }
  }
  return out;
}

// Runs in the page: the visible inputs that have no name for assistive technology (a label, an
// aria-label or aria-labelledby; a placeholder is not a name).
function unnamedInputs() {
  return [...document.querySelectorAll('input, textarea, select')]
    .filter((el) => el.getClientRects().length > 0 && el.type !== 'hidden')
    .filter((el) => !(el.labels && el.labels.length) && !el.getAttribute('aria-label') && !el.getAttribute('aria-labelledby'))
    .map((el) => el.id || el.outerHTML.slice(0, 60));
}

describe(`accessibility (${glMode})`, () => {
  let browser, srv;
  before(async () => {
    browser = await launch();
    const vault = makeVault(fixture);
    qelt(['index', vault]);
    queuePending(vault, 'p-one', 'Water before noon');
    srv = await serveVault(vault, { noIndex: true });
  });
  after(async () => {
    await browser?.close();
    await srv?.close();
  });

  test('every text of every section stands at least 4.5:1 against its background; every input has a name', async () => {
    const { page, context } = await openPage(browser);
    await page.goto(srv.ui.url + '?still=1');
    await waitGraph(page);
    const seen = [];
    const unnamed = new Set();
    async function look(state) {
      for (const m of await page.evaluate(measureText)) seen.push({ state, ...m });
      for (const id of await page.evaluate(unnamedInputs)) unnamed.add(`${state}: ${id}`);
    }
    await look('graph');
    await page.click('#browse');
    await page.waitForSelector('#exp-list summary', { timeout: waitMs });
    await page.click('#exp-list summary >> nth=0');
    await page.evaluate(() => window.Qelt.openNote('orchid'));
    await page.waitForSelector('#nd-body .wikilink.missing', { timeout: waitMs });
    await look('graph with the explorer and the reader');
    await page.click('#exp-close');
    await page.click('#nd-close');

    const sections = {
      search: async () => {
        await page.fill('#search-q', 'orchid');
        await page.waitForSelector('.r-card', { timeout: waitMs });
        await look('search results');
        await page.click('.r-card >> nth=0');
        await page.waitForSelector('.inline-note .prose p', { timeout: waitMs });
      },
      ask: async () => page.waitForSelector('[data-panel="ask"] textarea, [data-panel="ask"] input', { timeout: waitMs }),
      dashboard: async () => page.waitForSelector('#dash-health', { timeout: waitMs }),
      review: async () => page.waitForSelector('.rv-card', { timeout: waitMs }),
      settings: async () => page.waitForSelector('.field input', { timeout: waitMs }),
      docs: async () => page.waitForSelector('#docs-nav button.active', { timeout: waitMs }),
      api: async () => page.waitForSelector('.tool', { timeout: waitMs }),
    };
    for (const [name, ready] of Object.entries(sections)) {
      await page.click(`.rail-btn[data-view="${name}"]`);
      await ready();
      await look(name);
    }
    // The login card and a toast of each kind, shown as they would be.
    await page.evaluate(() => {
      document.getElementById('login').hidden = false;
      document.getElementById('login-err').textContent = 'That key was not accepted. Check it and try again.';
      window.Qelt.toast('Settings saved', 'ok');
      window.Qelt.toast('Save failed: no', 'err');
    });
    await look('login card and toasts');
    await shot(page, 'a11y-login');

    const low = seen.filter((m) => m.ratio < 4.5);
    const styles = [...new Set(low.map((m) => `${m.el} ${m.ratio}:1 "${m.text}" (${m.state})`))];
    assert.deepEqual(styles, [], 'texts below 4.5:1');
    assert.ok(seen.length > 100, `only ${seen.length} texts measured`);
    assert.deepEqual([...unnamed], [], 'inputs without a name');
    await context.close();
  });

  test('search: Enter or Space on a focused card opens it', async () => {
    const { page, context } = await openPage(browser);
    await page.goto(srv.ui.url + '#/search');
    await page.fill('#search-q', 'orchid');
    await page.waitForSelector('.r-card', { timeout: waitMs });
    for (const key of ['Enter', ' ']) {
      await page.focus('.r-card >> nth=0');
      await page.keyboard.press(key);
      await page.waitForSelector('.inline-note #search-back', { timeout: waitMs });
      // Back to the results, and the focus goes to the first card again.
      await page.click('#search-back');
      await page.waitForSelector('.r-card', { timeout: waitMs });
    }
    await context.close();
  });
});

describe(`counts (${glMode})`, () => {
  let browser;
  before(async () => { browser = await launch(); });
  after(async () => { await browser?.close(); });

  test('a count of one takes the singular word, others the plural', async () => {
    const vault = makeVault({
      'one.md': note('Orchid runbook', { body: 'Orchid watering schedule.', links: ['two'] }),
      'two.md': note('Tulip notes', { body: 'Tulip bulbs.' }),
      'three.md': note('Compost heap', { body: 'Turn the compost monthly.' }),
    });
    qelt(['index', vault]);
    queuePending(vault, 'p-one', 'Water before noon');
    const srv = await serveVault(vault, { noIndex: true });
    try {
      const { page, context } = await openPage(browser);
      await page.goto(srv.ui.url);
      await page.waitForFunction(() => /^3 notes · 1 link · (1 cluster|(0|[2-9]|\d\d+) clusters)$/.test(document.getElementById('stats')?.textContent), null, { timeout: waitMs });
      await page.click('.rail-btn[data-view="search"]');
      await page.fill('#search-q', 'compost');
      await page.waitForSelector('.r-card', { timeout: waitMs });
      assert.equal(await page.textContent('#search-count'), '1 result');
      await page.waitForFunction(() => /^3 notes · 1 link$/.test(document.getElementById('rail-counts')?.textContent), null, { timeout: waitMs });
      await page.click('.rail-btn[data-view="dashboard"]');
      await page.waitForSelector('#dash-pending', { timeout: waitMs });
      const figs = await page.$$eval('.figs .fig', (fs) => fs.map((f) => f.querySelector('.n').textContent + ' ' + f.querySelector('.l').textContent));
      assert.deepEqual(figs, ['1 query served', '0 notes fetched', '0 notes written back', '3 notes in vault']);
      assert.match(await page.textContent('#dash-pending'), /^1 candidate note waiting for review\./);
      await page.click('.rail-btn[data-view="settings"]');
      await page.waitForSelector('#settings-counts', { timeout: waitMs });
      assert.equal(await page.textContent('#settings-counts'), '3 notes · 1 link · 0 vectors');
      await context.close();
    } finally {
      await srv.close();
    }
  });
});

describe(`token mode start (${glMode})`, () => {
  let browser;
  before(async () => { browser = await launch(); });
  after(async () => { await browser?.close(); });

  // Before login only the status is asked for: one refused request, then the login card.
  test('a page that needs a key asks for the status alone, then shows the login card', async () => {
    const srv = await serveVault(fixture, { args: ['--token', 'sesame-123'] });
    try {
      for (const hash of ['', '#/settings', '#/review']) {
        const { page, log, context } = await openPage(browser);
        await page.goto(srv.ui.url + hash);
        await page.waitForSelector('#login:not([hidden])', { timeout: waitMs });
        const asked = log.requests.map((u) => new URL(u).pathname).filter((p) => !p.startsWith('/assets/') && p !== '/');
        assert.deepEqual(asked, ['/api/status'], hash);
        assert.equal(log.errors.filter((e) => /401/.test(e)).length, 1, `${hash}: ${log.errors.join('\n')}`);
        await page.fill('#login-key', 'sesame-123');
        await Promise.all([page.waitForNavigation({ timeout: waitMs }), page.click('#login-btn')]);
        await page.waitForFunction(() => document.getElementById('login').hidden, null, { timeout: waitMs });
        await context.close();
      }
    } finally {
      await srv.close();
    }
  });
});
