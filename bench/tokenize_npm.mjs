// Reference figures for the token counter benchmark (tokenize_bench.cpp): the npm tokenizers on the
// same text: every note of the corpus's dendron vault, in name order, concatenated.
//
//   node bench/tokenize_npm.mjs [corpus-dir]      (default: $QELT_CORPUS_DIR or tests/data/corpus)
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { Tiktoken } from "js-tiktoken/lite";
import cl100k from "js-tiktoken/ranks/cl100k_base";
import { get_encoding } from "tiktoken";

const root = dirname(dirname(fileURLToPath(import.meta.url)));
const corpus = process.argv[2] ?? process.env.QELT_CORPUS_DIR ?? join(root, "tests", "data", "corpus");
const dir = join(corpus, "dendron", "vault");
const text = readdirSync(dir)
  .filter((f) => f.endsWith(".md"))
  .sort()
  .map((f) => readFileSync(join(dir, f), "utf8"))
  .join("");
const mb = Buffer.byteLength(text) / 1e6;

function measure(name, encode) {
  let tokens = encode(text).length;  // warm-up
  const runs = [];
  for (let i = 0; i < 5; i++) {
    const t0 = process.hrtime.bigint();
    tokens = encode(text).length;
    runs.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  runs.sort((a, b) => a - b);
  const ms = runs[2];
  console.log(`${name.padEnd(24)} ${ms.toFixed(1).padStart(8)} ms  ${(mb / (ms / 1000)).toFixed(1).padStart(7)} MB/s  ${tokens} tokens`);
}

console.log(`text: ${mb.toFixed(2)} MB, median of 5 runs`);
const js = new Tiktoken(cl100k);
measure("js-tiktoken (pure JS)", (t) => js.encode(t, [], []));
const wasm = get_encoding("cl100k_base");
measure("tiktoken (wasm)", (t) => wasm.encode_ordinary(t));
wasm.free();
