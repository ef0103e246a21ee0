// The web app in headless Chromium on generated vaults: time from navigation until the graph is
// drawn, and the median frame time of the Force view while the layout settles.
//
//   node bench/webapp_bench.mjs <qelt> <gen_vault> <notes>...
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch, startUI } from '../tests/webapp/harness.mjs';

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
    // 120 frames of the Force view while the layout settles: the interval between frames and the
    // page's own work per frame (simulation step + drawing).
    const m = await page.evaluate(() => new Promise((resolve) => {
      const gaps = [], work = [], step = [], draw = [];
      let last = 0;
      function tick(t) {
        if (last) gaps.push(t - last);
        last = t;
        const p = window.Qelt.probe(false);
        work.push(p.stepMs + p.drawMs); step.push(p.stepMs); draw.push(p.drawMs);
        if (gaps.length < 120) requestAnimationFrame(tick);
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
await browser.close();
