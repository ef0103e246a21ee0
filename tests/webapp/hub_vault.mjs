// A vault shaped like the large real ones whose index notes list a whole community: a few hub
// notes with thousands of [[links]] each among many small notes (the browser tests and
// bench/webapp_bench.mjs use it).
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// notes notes n0..n<notes-1>; the first `hubs` of them link to `links` notes each, hub k starting
// at a different place so the hubs share some of their notes; every tenth other note links to one
// more note, so the rest is not a bare star.
export function hubVault({ notes = 6000, hubs = 3, links = 3000 } = {}) {
  const root = mkdtempSync(join(tmpdir(), 'qelt-webapp-hubs-'));
  mkdirSync(join(root, 'notes'), { recursive: true });
  for (let i = 0; i < notes; i++) {
    const lines = [];
    if (i < hubs) {
      const start = hubs + Math.floor((i * (notes - hubs)) / (hubs + 1));
      for (let j = 0; j < links; j++) lines.push(`- [[n${hubs + ((start - hubs + j) % (notes - hubs))}]]`);
    } else if (i % 10 === 0) {
      lines.push(`See [[n${hubs + ((i * 7 + 1) % (notes - hubs))}]].`);
    }
    const title = i < hubs ? `Hub ${i} index` : `Note ${i}`;
    writeFileSync(join(root, 'notes', `n${i}.md`), `---\ntitle: "${title}"\n---\n\n# ${title}\n\n${lines.join('\n')}\n`);
  }
  return root;
}
