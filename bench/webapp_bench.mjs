// The web app in headless Chromium on generated vaults: time from navigation until the graph is
// drawn, and the median frame time of the Force view while the layout settles. Then, on a vault of
// 6,000 notes with three hub notes of 3,000 links each: how long the Force view takes to come to
// rest, and the frames per second it draws while the view is dragged (target: 30), beside the
// floor of the same run: the frame rate of an empty page in the same browser. Last, on hub vaults
// of 6,000 and 20,000 notes (QELT_WEBAPP_BENCH_HUBS lists the sizes, empty skips them): the frame
// rate while the wheel zooms the whole graph in and out, and while the view is dragged zoomed in
// (zoom 2.9) on a hub, against the same floor (target: 30 each).
//
//   node bench/webapp_bench.mjs <qelt> <gen_vault> <notes>...
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch, startUI } from '../tests/webapp/harness.mjs';
import { hubVault } from '../tests/webapp/hub_vault.mjs';

const [qelt, gen, ...sizes] = process.argv.slice(2);
// Software raster for the 2D canvas: headless GPU emulation would measure the emulator instead.
const browser = await launch(process.env.QELT_WEBAPP_GL || 'nogl');
console.log('notes    drawn_ms  frame_median_ms  work_median_ms  work_p90_ms  step_median_ms  draw_median_ms');
for (const n of sizes.map(Number)) {
  const work = mkdtempSync(join(tmpdir(), 'qelt-webapp-bench-'));
  const vault = join(work, 'vault');
  try {
    spawnSync(gen, [vault, String(n), '1'], { stdio: 'ignore' });
    spawnSync(qelt, ['index', vault], { stdio: 'ignore' });
    const ui = await startUI(vault);
    const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
    await page.goto(ui.url);
    await page.waitForFunction(() => window.Qelt && window.Qelt.probe && window.Qelt.probe(false).frames >= 1, null, { timeout: 120000, polling: 16 });
    // From navigation start until the first frame of the graph was drawn, as the page measured it.
    const drawn = await page.evaluate(() => window.Qelt.probe(false).firstDrawMs);
    // Up to 120 frames of the Force view while the layout settles (the page stops drawing once it
    // rests): the interval between frames and the page's own work per frame (simulation steps +
    // drawing).
    const m = await page.evaluate(() => new Promise((resolve) => {
      const gaps = [], work = [], step = [], draw = [];
      let last = 0;
      function tick(t) {
        if (last) gaps.push(t - last);
        last = t;
        const p = window.Qelt.probe(false);
        work.push(p.stepMs + p.drawMs); step.push(p.stepMs); draw.push(p.drawMs);
        if (gaps.length < 120 && !p.settled) requestAnimationFrame(tick);
        else resolve({ gaps, work, step, draw });
      }
      requestAnimationFrame(tick);
    }));
    const q = (a, f) => { const s = a.slice().sort((x, y) => x - y); return s[Math.floor(s.length * f)]; };
    console.log(`${String(n).padEnd(8)} ${drawn.toFixed(0).padStart(8)}  ${q(m.gaps, 0.5).toFixed(1).padStart(15)}  ${q(m.work, 0.5).toFixed(1).padStart(14)}  ${q(m.work, 0.9).toFixed(1).padStart(12)}  ${q(m.step, 0.5).toFixed(1).padStart(13)}  ${q(m.draw, 0.5).toFixed(1).padStart(13)}`);
    await page.close();
    await ui.stop();
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}

// Frames per second of rAF over ms on page, with fn called each frame (a drag step, or nothing).
function frameRate(page, ms, drag) {
  return page.evaluate(([ms, drag]) => new Promise((resolve) => {
    const stage = document.getElementById('stage');
    const gaps = [];
    let last = 0, k = 0, t0 = 0;
    function tick(t) {
      if (!t0) t0 = t;
      if (last) gaps.push(t - last);
      last = t;
      k++;
      // One pointer move per frame, on the stage the real pointer holds: the view pans each frame.
      if (drag) stage.dispatchEvent(new PointerEvent('pointermove', { clientX: drag[0] + 160 * Math.sin(k / 18), clientY: drag[1] + 90 * Math.cos(k / 23), pointerId: 1, pointerType: 'mouse', isPrimary: true, buttons: 1, bubbles: true }));
      if (t - t0 < ms) requestAnimationFrame(tick);
      else resolve(gaps);
    }
    requestAnimationFrame(tick);
  }), [ms, drag]);
}
const q = (a, f) => { const s = a.slice().sort((x, y) => x - y); return s[Math.min(s.length - 1, Math.floor(s.length * f))]; };
const fps = (gaps) => (1000 * gaps.length) / gaps.reduce((a, b) => a + b, 0);

if (process.env.QELT_WEBAPP_BENCH_PAN !== '0') {
  console.log('\nhub vault: 6000 notes, 3 hubs x 3000 links (Force view)');
  console.log('rest_ms  pan_fps  pan_gap_median_ms  pan_gap_p90_ms  floor_fps  target_fps');
  const vault = hubVault();
  try {
    spawnSync(qelt, ['index', vault], { stdio: 'ignore' });
    const ui = await startUI(vault);
    const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
    // The floor: an empty page of the same size in the same browser.
    await page.goto('about:blank');
    const floor = fps(await frameRate(page, 3000, null));
    await page.goto(ui.url);
    await page.waitForFunction(() => window.Qelt && window.Qelt.probe && window.Qelt.probe(false).frames >= 1, null, { timeout: 120000, polling: 16 });
    const first = await page.evaluate(() => window.Qelt.probe(false).firstDrawMs);
    await page.waitForFunction(() => { const p = window.Qelt.probe(false); return p.settled && !p.animating; }, null, { timeout: 120000, polling: 50 });
    const rest = (await page.evaluate(() => window.Qelt.probe(false).settledMs)) - first;
    // Press on empty space at the top left of the stage (the legend and the card are elsewhere).
    const box = await page.locator('#stage').boundingBox();
    const at = [box.x + 60, box.y + 90];
    await page.mouse.move(at[0], at[1]);
    await page.mouse.down();
    const gaps = await frameRate(page, 4000, [at[0] + 200, at[1] + 100]);
    await page.mouse.up();
    console.log(`${rest.toFixed(0).padStart(7)}  ${fps(gaps).toFixed(1).padStart(7)}  ${q(gaps, 0.5).toFixed(1).padStart(17)}  ${q(gaps, 0.9).toFixed(1).padStart(14)}  ${floor.toFixed(1).padStart(9)}  ${'30'.padStart(10)}`);
    await page.close();
    await ui.stop();
  } finally {
    rmSync(vault, { recursive: true, force: true });
  }
}
// Frames per second while the wheel zooms about the middle of the stage, one wheel step per frame:
// in for a second, out for a second, and so on.
function wheelRate(page, ms) {
  return page.evaluate((ms) => new Promise((resolve) => {
    const stage = document.getElementById('stage');
    const r = stage.getBoundingClientRect();
    const gaps = [];
    let last = 0, k = 0, t0 = 0;
    function tick(t) {
      if (!t0) t0 = t;
      if (last) gaps.push(t - last);
      last = t;
      k++;
      const inward = Math.floor((t - t0) / 1000) % 2 === 0;
      stage.dispatchEvent(new WheelEvent('wheel', { clientX: r.left + r.width / 2, clientY: r.top + r.height / 2, deltaY: inward ? -40 : 40, bubbles: true, cancelable: true }));
      if (t - t0 < ms) requestAnimationFrame(tick);
      else resolve(gaps);
    }
    requestAnimationFrame(tick);
  }), ms);
}

// Zooms to `zoom` about the hub note n0 (wheel steps sent to the stage at its place).
async function zoomOnto(page, id, zoom) {
  for (let k = 0; k < 40; k++) {
    const done = await page.evaluate(([id, zoom]) => {
      const p = window.Qelt.probe();
      if (p.zoom >= zoom) return true;
      const n = p.nodes.find((x) => x.id === id);
      document.getElementById('stage').dispatchEvent(new WheelEvent('wheel', { clientX: n.x, clientY: n.y, deltaY: -Math.min(300, Math.log(zoom / p.zoom) / 0.0012), bubbles: true, cancelable: true }));
      return false;
    }, [id, zoom]);
    if (done) return;
    await page.waitForTimeout(50);
  }
}

// On hub vaults of each size: panning zoomed in on a hub (zoom 2.9) and the wheel zooming the
// whole graph, against the empty-page floor (target: 30 fps each).
const hubSizes = (process.env.QELT_WEBAPP_BENCH_HUBS ?? '6000 20000').split(/\s+/).filter(Boolean).map(Number);
if (hubSizes.length) {
  console.log('\nhub vaults, 3 hubs x 3000 links (Force view at rest, 1440 x 900)');
  console.log('notes   hub_pan_fps  hub_pan_p90_ms  wheel_fps  wheel_p90_ms  floor_fps  target_fps');
  const page0 = await browser.newPage({ viewport: { width: 1440, height: 900 } });
  await page0.goto('about:blank');
  const floor = fps(await frameRate(page0, 3000, null));
  await page0.close();
  for (const n of hubSizes) {
    const vault = hubVault({ notes: n });
    try {
      spawnSync(qelt, ['index', vault], { stdio: 'ignore' });
      const ui = await startUI(vault);
      const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
      await page.goto(ui.url);
      await page.waitForFunction(() => window.Qelt && window.Qelt.probe && window.Qelt.probe(false).frames >= 1, null, { timeout: 120000, polling: 16 });
      await page.waitForFunction(() => { const p = window.Qelt.probe(false); return p.settled && !p.animating; }, null, { timeout: 120000, polling: 50 });
      const wheel = await wheelRate(page, 4000);
      await page.waitForFunction(() => !window.Qelt.probe(false).animating, null, { timeout: 120000, polling: 50 });
      await zoomOnto(page, 'n1', 2.9);
      await page.waitForFunction(() => !window.Qelt.probe(false).animating, null, { timeout: 120000, polling: 50 });
      const box = await page.locator('#stage').boundingBox();
      const at = [box.x + box.width * 0.4, box.y + box.height * 0.3];
      await page.mouse.move(at[0], at[1]);
      await page.mouse.down();
      const pan = await frameRate(page, 4000, [at[0] + 200, at[1] + 100]);
      await page.mouse.up();
      console.log(`${String(n).padEnd(7)} ${fps(pan).toFixed(1).padStart(11)}  ${q(pan, 0.9).toFixed(1).padStart(14)}  ${fps(wheel).toFixed(1).padStart(9)}  ${q(wheel, 0.9).toFixed(1).padStart(12)}  ${floor.toFixed(1).padStart(9)}  ${'30'.padStart(10)}`);
      await page.close();
      await ui.stop();
    } finally {
      rmSync(vault, { recursive: true, force: true });
    }
  }
}
await browser.close();
