// The hand reader of plain frontmatter must build exactly the tree libyaml's events build, positions
// and styles included, wherever it answers at all.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/corpus.h"
#include "vault/note.h"
#include "vault/yaml.h"

namespace qelt::vault::yaml {
namespace {

// Writes a node's fields and then its children, in order and inside the same parentheses, so two
// trees give equal text only if nesting, positions, styles and values agree. A field not written
// here is not compared.
void dump(const Node& n, std::string& out) {
  out += "(" + std::to_string(static_cast<int>(n.kind)) + " " + std::to_string(static_cast<int>(n.style)) + " " +
         std::to_string(n.flow) + " " + std::to_string(n.line) + ":" + std::to_string(n.column) + " [" + n.tag + "] [" +
         n.anchor + "] [" + n.value + "]";
  for (const auto& c : n.content) dump(*c, out);
  out += ")";
}

std::string dump(const NodePtr& n) {
  // A missing tree gets a text of its own, so comparing it with a real one fails as a mismatch
  // instead of dereferencing null.
  if (n == nullptr) return "null";
  std::string out;
  dump(*n, out);
  return out;
}

// Whether the hand reader answers for text; when it does, its tree must be libyaml's.
bool readsAlike(const std::string& text) {
  // No answer is not a failure here: the text is simply left to libyaml, and the callers decide
  // whether that was expected.
  auto simple = detail::ParseSimple(text);
  if (!simple) return false;
  auto full = detail::ParseFull(text);
  EXPECT_TRUE(full) << text;
  // A difference is recorded by the EXPECT, not by the return value, so true means only that the
  // hand reader answered, not that the trees matched.
  if (full) { EXPECT_EQ(dump(*simple), dump(*full)) << "text:\n" << text; }
  return true;
}

TEST(YamlSimple, AnswersForPlainHeadersAndLeavesTheRest) {
  struct Case {
    std::string text;
    // False does not mean bad YAML: block text, anchors and nested maps are valid but must be left
    // to libyaml.
    bool simple;
  };
  const std::vector<Case> cases = {
      {"id: a\ntitle: Two words here\ntype: decision", true},
      {"title: \"Quoted: with colon\"\nalt: 'single # not a comment'\nempty: \"\"", true},
      {"tags: [a, b-c, 'q', \"d e\"]\nnone: []\nspaced: [ x ,y ]", true},
      {"tags:\n  - one\n  - 'two'\nrelated:\n- [[link]]", false},  // a flow sequence in an item
      {"tags:\n- one\n-  two\n\n- three\nnext: x", true},
      {"# leading comment\n\nid: x\n# between\nwhen:\n", true},
      {"url: http://example.com/a:b\nratio: 1:2\nhash: a#b\nnum: 2021-01-01\nyes: true\ntilde: ~", true},
      {"date created: 2020-01-01 10:00\nk.v_w-1: Don't panic", true},
      {"title: a # trailing comment", false},
      {"title: a: b", false},
      {"title: ends with:", false},
      {"title: 'it''s'", false},
      {"title: \"esc\\n\"", false},
      {"title: [a, b] c", false},
      {"tags: [a, [b]]", false},
      {"tags: [a,, b]", false},
      {"tags: [a, b,]", false},
      {"title:\n  continued", false},
      {"a:\n  b: c", false},
      {"a:\n  - x\n - y", false},
      {"a: x\n- y", false},
      {"- a\n- b", false},
      {"a: &anchor x\nb: *anchor", false},
      {"a: !tag x", false},
      {"a: |\n  block", false},
      {"a: >\n  folded", false},
      {"a: {b: c}", false},
      {"a:b", false},
      {"a : b", false},
      {"a: caf\xc3\xa9", false},
      {"a: x\r\nb: y", false},
      {"a:\tx", false},
      {"  # indented comment\na: x", false},
      {"---\na: x", false},
      {"", false},
      {"# only a comment", false},
  };
  for (const auto& c : cases) EXPECT_EQ(readsAlike(c.text), c.simple) << c.text;
  // libyaml refuses a key of 1024 characters or more; the hand reader must leave such keys to it.
  EXPECT_TRUE(readsAlike(std::string(200, 'k') + ": v"));
  EXPECT_FALSE(readsAlike(std::string(1100, 'k') + ": v"));
  EXPECT_FALSE(detail::ParseFull(std::string(1100, 'k') + ": v"));
}

// Headers pieced together from lines that straddle every rule of the hand reader: mostly lines it
// reads, with now and then one it must leave to libyaml.
TEST(YamlSimple, RandomHeadersReadAlike) {
  // Each list of usable pieces has a "bad" partner, and pick draws from the partner now and then.
  // Whether a finished header is readable is not predicted; only agreement is checked when the
  // hand reader answers.
  const std::vector<std::string> keys = {"id", "title", "date created", "a.b", "x_y", "2021", "tags", "k-1"};
  const std::vector<std::string> badKeys = {"-bad", "bad ", "ke#y", "", "a b:c", "caf\xc3\xa9"};
  const std::vector<std::string> seps = {": ", ":  "};
  const std::vector<std::string> badSeps = {":x", " :", ":\t"};
  const std::vector<std::string> values = {
      "plain", "two words", "a  b", "http://x.y/z", "a:b", "a#b", "'single'", "\"double\"", "\"\"", "''", "[a, b]",
      "[]", "[ ]", "['x', \"y\"]", "[ 'a b' , c ]", "true", "~", "null", "123", "Don't", "x   ", "a\\b", "\"it's\"",
      "'say \"hi\"'", "[\"a]\", b]", "\"a: b\"", "'# not a comment'"};
  const std::vector<std::string> badValues = {
      "a: b", "a #b", "'it''s'", "\"esc\\n\"", "[a,,b]", "[a, [b]]", "[a:b]", "- a", "-5", "?x", "*ref", "&a x",
      "!t x", "|", ">", "@x", "`x`", "%x", "x:", "a,b", "{a: b}", "\"a\" b", "'a' b", "# c", "x # c", "[a] ",
      "caf\xc3\xa9", "a\tb", "[a, b,]"};
  const std::vector<std::string> items = {"- a", "  - a", "    - 'q'", "  -  b", "- two words", "- \"d\"", "- x:y"};
  const std::vector<std::string> others = {"# comment", "", "   "};
  const std::vector<std::string> badOthers = {"  # indented", "---", "...", "  continuation", "-a", "- ", "- [a]",
                                              "- a: b", "- - a", "-", "x\r", "- a #c"};
  // A fixed seed gives the same headers on each run of a build, so a failure can be repeated.
  std::mt19937 rng(38);
  auto pick = [&](const std::vector<std::string>& good, const std::vector<std::string>& bad) {
    // One draw in twelve is bad. A key line with a value makes three draws, so about 77 in 100
    // such lines are good throughout, which leaves enough whole headers readable.
    if (rng() % 12 == 0) return bad[rng() % bad.size()];
    return good[rng() % good.size()];
  };
  int answered = 0;
  for (int i = 0; i < 5000; i++) {
    std::string text;
    const int lines = 1 + static_cast<int>(rng() % 8);
    bool empty = false;  // the last key had no value: items may follow
    for (int l = 0; l < lines; l++) {
      if (l > 0) text += '\n';
      // One line in eight is a comment, blank or stray line. After a key without a value, half the
      // lines are list items; otherwise a quarter are new keys without a value. The rest are full
      // key and value lines.
      const unsigned r = rng() % 8;
      if (r == 0) {
        text += pick(others, badOthers);
      } else if (empty && r < 5) {
        text += pick(items, badOthers);
        // Skips the reset at the end of the loop, so more items can follow in the same list.
        continue;
      } else if (r < 3) {
        text += pick(keys, badKeys) + ":";
        empty = true;
        continue;
      } else {
        text += pick(keys, badKeys) + pick(seps, badSeps) + pick(values, badValues);
      }
      empty = false;
    }
    // A quarter of the headers end in a newline, since the lines are otherwise only joined by
    // them.
    if (rng() % 4 == 0) text += '\n';
    if (readsAlike(text)) answered++;
  }
  EXPECT_GT(answered, 1000);  // the comparison must have had trees to compare
}

TEST(YamlSimple, CorpusHeadersReadAlike) {
  namespace fs = std::filesystem;
  int headers = 0, answered = 0;
  for (const auto& v : testsupport::CorpusVaults()) {
    const fs::path root = fs::path(testsupport::CorpusDir()) / v;
    // A vault that is absent is passed over; only finding no header in any of them fails the test,
    // further down.
    if (!fs::exists(root)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file() || e.path().extension() != ".md") continue;
      // Binary mode keeps the bytes as they are, line endings included, because these decide
      // whether the hand reader may answer.
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      FrontmatterSplit split = SplitFrontmatter(ss.str());
      if (!split.had) continue;
      headers++;
      if (readsAlike(split.fm)) answered++;
    }
  }
  if (headers == 0) FAIL() << "no corpus at " << testsupport::CorpusDir();
  // Without this floor, a hand reader that declined every header would pass. With 7 headers, at
  // least 4 must be answered.
  EXPECT_GT(answered, headers / 2);
}

}  // namespace
}  // namespace qelt::vault::yaml
