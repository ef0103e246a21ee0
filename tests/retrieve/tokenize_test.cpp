/*
 * Checks token ids, token counts, character classes, the rough size estimate and the loading of
 * rank tables. Two tests compare against a reference encoder run as a node script: inputs go out
 * through a JSON file in a temporary directory, and answers come back on standard output for ids
 * or in a file for classes. The other tests carry their own expectations, either as literal
 * numbers or by comparing Count with Encode. Most work on the one shared encoder, while the table
 * test builds small encoders from hand-made bytes so that each merge can be followed by eye.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <utf8proc.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/corpus.h"
#include "support/files.h"
#include "support/temp_vault.h"
#include "tokenize/encoder.h"
#include "tokenize/split.h"
#include "tokenize/tokenize.h"

namespace qelt::tokenize {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadAll;
using testsupport::CorpusDir;

const std::string kOracle = std::string(QELT_SOURCE_DIR) + "/tests/retrieve/tiktoken_oracle.mjs";

// Runs the node oracle and returns its standard output; fails the test when node fails.
std::string RunOracle(const std::vector<std::string>& args) {
  // RunQelt starts node here because the binary is overridden; the script path must stay the first
  // argument, with the mode and file path after it.
  testsupport::RunOptions o{.args = {kOracle}, .binary = "node"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  auto r = testsupport::RunQelt(o);
  // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
  // Callers therefore go on after a failure and check the size of what they got themselves.
  EXPECT_EQ(r.exit_code, 0) << "node " << kOracle << " failed (node and `npm ci` are set up by scripts/setup.sh): "
                            << r.spawn_error << r.err;
  return r.out;
}

std::string Printable(std::string_view s) {
  std::string out;
  // The bytes must be unsigned: as signed char, those from 0x80 up would be negative, pass the c <
  // 0x20 test and be escaped. The cut is at 200 bytes, not characters, so it may split a UTF-8
  // sequence.
  for (unsigned char c : s.substr(0, 200)) {
    if (c < 0x20 || c == 0x7f) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return s.size() > 200 ? out + "..." : out;
}

const Encoder& Shared() {
  auto enc = Encoder::Shared();
  EXPECT_TRUE(enc.has_value()) << enc.error().Message();
  return **enc;
}

// Random short texts over characters that stress every branch of the split pattern.
std::vector<std::string> FuzzTexts() {
  const std::vector<std::string> pool = {
      "a", "Z", "e", "s", "S", "l", "L", "v", "r", "R", "E", "t", "d", "M", "0", "7", "9", " ", " ", " ", "\t",
      "\n", "\r", "\r\n", "'", "'", ".", ",", "-", "!", "_", "\"", "<", "|", "#", "日", "本", "é",
      "\u0301", "\u0928", "\u093f", "👍", "\U0001F3FD", "\u00a0", "\u3000", "\u2028", "\u0085",
      "\ufeff", "\u0663", "\u216b", "\u00bd", "\U0001D400", "ſ", "\x0b", "\x0c"};
  // The fixed seed, and % instead of a library distribution, give the same texts on every
  // platform, so an input number in a failure can be reproduced. Repeated pool entries, such as
  // the three spaces, are drawn more often.
  std::mt19937 rng(20240611);
  std::vector<std::string> out;
  for (int i = 0; i < 400; ++i) {
    std::string s;
    int len = static_cast<int>(rng() % 40);
    for (int k = 0; k < len; ++k) s += pool[rng() % pool.size()];
    out.push_back(s);
  }
  return out;
}

TEST(Tokenize, SameIdsAsReferenceEncoder) {
  std::vector<std::string> texts = {
      "hello world",
      "Hello, World! It's a test; we'll see. They've gone, I'd say you're OK, I'm here, don't.",
      "IT'S WE'LL THEY'VE YOU'RE I'M I'D DON'T We'Ll it'sorry 's ' '' 'll've",
      // Each contraction followed by letters that merge differently when it is not cut off.
      "x'se x'SA x'te x'TA x'ma x'MA x'da x'DA x'readjacent x'REA x'rEA x'Reactually x'vectx x'VEC "
      "x'Vea x'vEA x'llassigned x'LLEDIT x'lLA x'Lla",
      "line one\r\nline two\r\n\r\nline four\r\n",
      "a  b   c    d\t\te \n\n f",
      "   leading and trailing   ",
      "\t\t\n\n  \n x",
      "foo \n bar\n\n\n   y  \r\n  ",
      " \u00a0\u3000x\u2028y\u0085z\ufeffw",
      "1234567 12 1.5e10 3,000,000 \u0663\u0664\u0665\u0666 \u00bd \u216b",
      "日本語のテキストです。中文文本，한국어 텍스트",
      "👍🏽 family: 👨‍👩‍👧‍👦 flags 🇫🇷🇩🇪 ❤️",
      "func main() {\n\tfmt.Println(\"hi\")\n\tx := []int{1, 2, 3}\n}\n// comment\n"
      "if (a && b || c) { return a->b; }\n",
      "café naïve e\u0301 Ångström \u0301abc हिन्दी العربية",
      "!!!???...---===*** ... \n\n",
      "<|endoftext|> and <|fim_prefix|>hi<|fim_middle|><|fim_suffix|><|endofprompt|>",
      "{\"NodeID\":\"note:abc\",\"Title\":\"\\u003cb\\u003e\",\"Score\":0.5,\"Tier0\":false}",
      "# Title\n\n- [ ] task\n- [x] done\n\n> quote\n\n| a | b |\n|---|---|\n",
      "\U0001D400\U0001D401\U0001D402 \U00010400\U00010401 it'ſ",
      // Runs where equal-ranked pairs overlap: the leftmost must merge first.
      "aaaaa bbbbbbb abababa ~~~~~~~ ======= ",
      std::string(300, '-'),
      std::string(1000, ' ') + "x",
      std::string(500, 'a'),
      std::string(200, '7'),
      "x" + std::string(150, '\n') + std::string(150, ' ') + "y",
      "",
  };
  for (auto& t : FuzzTexts()) texts.push_back(t);
  const std::vector<std::string> files = {CorpusDir() + "/til/README.md", CorpusDir() + "/dendron/vault/changelog.md"};

  // Texts come first and files after them; the loop below relies on this order to turn an index
  // back into its source.
  nlohmann::json inputs = nlohmann::json::array();
  for (auto& t : texts) inputs.push_back({{"text", t}});
  for (auto& f : files) inputs.push_back({{"file", f}});
  testsupport::TempVault dir;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // node opens the file.
  std::ofstream(dir.Path("inputs.json")) << inputs.dump();
  // With exceptions off, bad output gives a discarded value, which the is_array check then
  // rejects; the size check keeps expected[i] in range.
  auto expected = nlohmann::json::parse(RunOracle({"ids", dir.Path("inputs.json")}), nullptr, false);
  ASSERT_TRUE(expected.is_array() && expected.size() == inputs.size());

  const Encoder& enc = Shared();
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::string text = i < texts.size() ? texts[i] : ReadAll(files[i - texts.size()]);
    // An empty file would compare nothing, so it fails the test. The message is evaluated only on
    // failure, when i is past the texts and the subtraction cannot wrap.
    ASSERT_FALSE(i >= texts.size() && text.empty()) << files[i - texts.size()];
    auto want = expected[i].get<std::vector<Rank>>();
    auto got = enc.Encode(text);
    if (got != want) {
      // Stops at the end of the shorter list if one is a prefix of the other, so the reported
      // position may be one past its last id.
      size_t at = 0;
      while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
      ADD_FAILURE() << "input " << i << " \"" << Printable(text) << "\": " << got.size() << " ids, want "
                    << want.size() << "; first difference at id " << at;
    }
    EXPECT_EQ(enc.Count(text), static_cast<int64_t>(want.size())) << Printable(text);
  }
}

TEST(Tokenize, CharacterClassesMatchReference) {
  testsupport::TempVault dir;
  RunOracle({"classes", dir.Path("classes")});
  std::string ref = ReadAll(dir.Path("classes"));
  // One byte per code point, so the code point itself is the offset into the reference.
  ASSERT_EQ(ref.size(), 0x110000u);
  int newer = 0;
  for (char32_t r = 0; r < 0x110000; ++r) {
    char want = ref[r];
    if (want == 'x') continue;
    // The letters must stay in the order of the enum values ClassOf returns, with "other" at 0.
    char got = "oLNSR"[static_cast<int>(ClassOf(r))];
    if (got == want) continue;
    // Characters assigned after our Unicode tables' version are "other" to us.
    if (got == 'o' && utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_CN) {
      ++newer;
      continue;
    }
    ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(r) << ": class " << got << ", reference " << want;
  }
  // Recorded in the test report only: a reference with newer Unicode data does not fail the test.
  RecordProperty("newer_characters", newer);
}

TEST(Tokenize, CountBasics) {
  EXPECT_EQ(Count(""), 0);
  EXPECT_EQ(Count("hello world"), 2);
  // Special-token texts are ordinary text: never one token, never an error, counted like any text.
  EXPECT_EQ(Count("<|endoftext|>"), Shared().Count("<|endoftext|>"));
  EXPECT_GT(Count("<|endoftext|>"), 1);
}

// Counting keeps per-thread memory of recent pieces; counts must not depend on which thread
// counted what before.
TEST(Tokenize, CountsAgreeAcrossThreads) {
  std::vector<std::string> texts = {ReadAll(CorpusDir() + "/dendron/vault/changelog.md"), "hello world",
                                    "x'Reactually 日本語 " + std::string(40, '-'), "aaaaa bbbbbbb"};
  ASSERT_FALSE(texts[0].empty());
  std::vector<int64_t> want;
  // Expected counts come from the length of Encode's result, not from an earlier Count.
  for (auto& t : texts) want.push_back(static_cast<int64_t>(Shared().Encode(t).size()));
  std::vector<std::thread> threads;
  // Each thread writes its own element, so no lock is needed; the totals are read only after every
  // join.
  std::vector<int> wrong(8, 0);
  for (int k = 0; k < 8; ++k) {
    threads.emplace_back([&, k] {
      for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < texts.size(); ++i) {
          // Each thread starts at another text, so the pieces are met in different orders: thread
          // 1 goes 1, 2, 3, 0. Later rounds count texts the thread has already seen.
          size_t j = (i + k) % texts.size();
          if (Count(texts[j]) != want[j]) ++wrong[k];
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

TEST(Tokenize, InvalidUtf8IsReadAsReplacementCharacters) {
  const Encoder& enc = Shared();
  struct Case {
    std::string bad, as;
  };
  const Case cases[] = {
      {"a\xff b", "a\uFFFD b"},
      {"\xe2\x82", "\uFFFD\uFFFD"},           // truncated sequence: one per byte
      {"x\xc0\xafy", "x\uFFFD\uFFFDy"},       // overlong
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"}, // surrogate
      {"word\x80word", "word\uFFFDword"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(enc.Encode(c.bad), enc.Encode(c.as)) << Printable(c.bad);
    EXPECT_EQ(Count(c.bad), Count(c.as)) << Printable(c.bad);
  }
}

TEST(Tokenize, Estimate) {
  struct Case {
    std::string text;
    int64_t want;
  };
  // The expected values follow from these costs: a run of ASCII letters and digits costs one per
  // four characters, rounded up, whitespace nothing, and other characters one each. "hello, world"
  // is 2 + 1 + 2 = 5, and "wonderful" has 9 letters, so 3.
  const Case cases[] = {
      {"", 0},
      {"hello, world", 5},
      {"wonderful", 3},  // 9 letters
      {"abcd", 1},
      {"abcde", 2},
      {"one\ttwo\nsix\rten", 4},
      {"one two", 2},
      {"a-b", 3},
      {"x1y2", 1},
      {"日本語", 3},
      {"é", 1},
      {"\x01", 1},
      {"ab\xff", 2},   // an invalid byte is one character
      {"\xe2\x82", 2}, // two invalid bytes
      {"👍🏽", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(Estimate(c.text), c.want) << Printable(c.text);
}

// A table in the compiled-in layout: every byte, then the given multi-byte tokens.
std::string Table(const std::vector<std::string>& extra, bool all_bytes = true) {
  std::string t = "QTKR";
  uint32_t count = (all_bytes ? 256 : 255) + static_cast<uint32_t>(extra.size());
  // The count is stored low byte first: 257 tokens become 01 01 00 00.
  for (int i = 0; i < 4; ++i) t += static_cast<char>((count >> (8 * i)) & 0xff);
  // A token's rank is its position, so single bytes take 0 to 255 and the extras start at 256.
  // Without all_bytes, 0xff is left out and the count lowered to match, leaving the missing byte
  // as the only defect.
  for (int b = 0; b < (all_bytes ? 256 : 255); ++b) {
    t += '\x01';
    t += static_cast<char>(b);
  }
  for (auto& e : extra) {
    // The length is a single byte, so an extra token may have at most 255 bytes.
    t += static_cast<char>(e.size());
    t += e;
  }
  return t;
}

TEST(Tokenize, TableIsCheckedWhenLoaded) {
  auto ok = Encoder::FromTable(Table({"ab", "bc", "abc"}), true);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  // "ab" (256) merges before "bc" (257); the merged parts then form "abc" (258).
  EXPECT_EQ((*ok)->Encode("abc"), (std::vector<Rank>{258}));
  // "ab" merges first although it stands last, then "bc"; "bcab" is no token, so two ids remain,
  // in text order.
  EXPECT_EQ((*ok)->Encode("bcab"), (std::vector<Rank>{257, 256}));

  struct Case {
    const char* name;
    std::string table;
    const char* message;
  };
  std::string truncated = Table({"ab"});
  // The header and the length byte still promise "ab" in full, but only "a" is left to read.
  truncated.pop_back();
  const Case cases[] = {
      {"empty", "", "not a rank table"},
      {"bad magic", "XXXX" + Table({}).substr(4), "not a rank table"},
      {"truncated", truncated, "out of bounds"},
      {"trailing bytes", Table({"ab"}) + "z", "after the last token"},
      {"repeated token", Table({"ab", "ab"}), "repeats"},
      {"missing byte", Table({"ab"}, false), "has no rank"},
      {"empty token", Table({""}), "out of bounds"},
  };
  for (const auto& c : cases) {
    auto e = Encoder::FromTable(c.table, true);
    ASSERT_FALSE(e.has_value()) << c.name;
    EXPECT_NE(e.error().Message().find(c.message), std::string::npos) << c.name << ": " << e.error().Message();
  }
}

}  // namespace
}  // namespace qelt::tokenize
