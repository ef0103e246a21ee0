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
const browser = await launch(process.env.QELT_WEBAPP_GL || 'webgl');
console.log('notes    drawn_ms  frame_median_ms  frame_p90_ms');
for (const n of sizes.map(Number)) {
  const work = mkdtempSync(join(tmpdir(), 'qelt-webapp-bench-'));
  const vault = join(work, 'vault');
  try {
    spawnSync(gen, [vault, String(n), '1'], { stdio: 'ignore' });
    spawnSync(qelt, ['index', vault], { stdio: 'ignore' });
    const ui = await startUI(vault);
    const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
    const t0 = Date.now();
    await page.goto(ui.url);
    await page.waitForFunction(() => window.Qelt && window.Qelt.probe && window.Qelt.probe().frames >= 1, null, { timeout: 120000, polling: 16 });
    const drawn = Date.now() - t0;
    const frames = await page.evaluate(() => new Promise((resolve) => {
      const ts = [];
      function tick(t) {
        ts.push(t);
        if (ts.length < 121) requestAnimationFrame(tick);
        else resolve(ts.slice(1).map((x, i) => x - ts[i]));
      }
      requestAnimationFrame(tick);
    }));
    frames.sort((a, b) => a - b);
    const med = frames[Math.floor(frames.length / 2)], p90 = frames[Math.floor(frames.length * 0.9)];
    console.log(`${String(n).padEnd(8)} ${String(drawn).padStart(8)}  ${med.toFixed(1).padStart(15)}  ${p90.toFixed(1).padStart(12)}`);
    await page.close();
    await ui.stop();
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}
await browser.close();
