// Test oracle: what the pinned npm js-tiktoken makes of inputs, for comparison with our encoder.
//
//   node tiktoken_oracle.mjs ids <inputs.json>   inputs: a JSON array of {"text": s} or {"file": path};
//                                                prints a JSON array with the ids of each input,
//                                                special-token texts encoded as ordinary text.
//   node tiktoken_oracle.mjs classes <out>       writes one byte per code point 0..0x10FFFF: the class
//                                                its split pattern gives it: L letter, N number,
//                                                R \r or \n, S other white space, o anything else,
//                                                x surrogate.
import { readFileSync, writeFileSync } from "node:fs";
import { Tiktoken } from "js-tiktoken/lite";
import cl100k from "js-tiktoken/ranks/cl100k_base";

const [mode, path] = process.argv.slice(2);
if (mode === "ids") {
  const enc = new Tiktoken(cl100k);
  const inputs = JSON.parse(readFileSync(path, "utf8"));
  const out = inputs.map((item) => {
    const text = item.file !== undefined ? readFileSync(item.file, "utf8") : item.text;
    return enc.encode(text, [], []);
  });
  process.stdout.write(JSON.stringify(out));
} else if (mode === "classes") {
  const L = /^\p{L}$/u, N = /^\p{N}$/u, S = /^\s$/u;
  const out = Buffer.alloc(0x110000);
  for (let r = 0; r < 0x110000; r++) {
    if (r >= 0xd800 && r <= 0xdfff) { out[r] = 0x78; continue; }
    const ch = String.fromCodePoint(r);
    const c = ch === "\r" || ch === "\n" ? "R" : L.test(ch) ? "L" : N.test(ch) ? "N" : S.test(ch) ? "S" : "o";
    out[r] = c.charCodeAt(0);
  }
  writeFileSync(path, out);
} else {
  console.error("usage: node tiktoken_oracle.mjs ids <inputs.json> | classes <out>");
  process.exit(2);
}
