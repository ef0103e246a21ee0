// Build-time converter: turns the cl100k_base rank file of the npm package (JSON with a packed
// "bpe_ranks" text of base64 tokens) into the compact table compiled into the binary.
//
// Output layout: "QTKR" magic, u32 little-endian token count, then one record per rank in rank
// order: one length byte and the token's bytes. The encoder checks all of it again when it loads.
//
// Usage: node convert_ranks.mjs <cl100k_base.json> <out.ranks>
import { readFileSync, writeFileSync, renameSync } from "node:fs";

// The split pattern the hand-written scanner implements. A package whose pattern differs would
// need a different scanner, so refuse it instead of producing wrong counts.
const EXPECTED_PATTERN =
  "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";

function fail(msg) {
  console.error(`convert_ranks: ${msg}`);
  process.exit(1);
}

const [input, output] = process.argv.slice(2);
if (!input || !output) fail("usage: node convert_ranks.mjs <cl100k_base.json> <out.ranks>");

const ranks = JSON.parse(readFileSync(input, "utf8"));
if (ranks.pat_str !== EXPECTED_PATTERN) fail(`unexpected split pattern ${JSON.stringify(ranks.pat_str)}`);

// Each line: a label, the rank of its first token, then the tokens in base64 with consecutive ranks.
const byRank = [];
for (const line of ranks.bpe_ranks.split("\n")) {
  if (!line) continue;
  const [, offsetText, ...tokens] = line.split(" ");
  const offset = Number.parseInt(offsetText, 10);
  if (!Number.isInteger(offset) || offset < 0) fail(`bad rank offset ${JSON.stringify(offsetText)}`);
  tokens.forEach((t, i) => {
    if (byRank[offset + i] !== undefined) fail(`rank ${offset + i} given twice`);
    byRank[offset + i] = Buffer.from(t, "base64");
  });
}

const seen = new Set();
let size = 8;
for (let r = 0; r < byRank.length; r++) {
  const tok = byRank[r];
  if (tok === undefined) fail(`rank ${r} missing: ranks must be contiguous`);
  if (tok.length < 1 || tok.length > 255) fail(`rank ${r} has ${tok.length} bytes`);
  const key = tok.toString("latin1");
  if (seen.has(key)) fail(`rank ${r} repeats an earlier token`);
  seen.add(key);
  size += 1 + tok.length;
}
for (let b = 0; b < 256; b++) {
  if (!seen.has(String.fromCharCode(b))) fail(`byte ${b} has no rank`);
}

const out = Buffer.alloc(size);
out.write("QTKR", 0, "latin1");
out.writeUInt32LE(byRank.length, 4);
let at = 8;
for (const tok of byRank) {
  out[at++] = tok.length;
  tok.copy(out, at);
  at += tok.length;
}
writeFileSync(output + ".tmp", out);
renameSync(output + ".tmp", output);
