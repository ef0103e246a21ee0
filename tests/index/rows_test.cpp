// What a parsed note becomes inside the index: display title, frontmatter JSON, full-text body,
// retrieval hash and embedding chunks.
#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>

#include "base/utf8.h"
#include "index/retrieval_hash.h"
#include "index/rows.h"
#include "support/parsed_note.h"
#include "vault/parse_md.h"

namespace qelt::index {
namespace {

using testsupport::MustParse;
TEST(Rows, DisplayTitle) {
  struct Case {
    std::string path, content, want;
  };
  const Case cases[] = {
      {"a.md", "---\nid: a\ntitle: Alpha\n---\n# Heading\n", "Alpha"},
      // A title that only repeats the id falls through to the first usable level-1 heading.
      {"a.md", "---\nid: x\ntitle: x\n---\n## Sub\n# x\n#   \n# Real Title\n# Later\n", "Real Title"},
      {"deploy-guide.md", "---\nid: x\ntitle: x\n---\n## only level two\n", "Deploy guide"},
      {"2024-notes.md", "plain body\n", "2024 notes"},
      {"élan-vital.md", "plain body\n", "élan vital"},
      // The key is canonical (lower-cased) before it is made readable.
      {"Mixed-Case.md", "plain\n", "Mixed case"},
      // The comparison is with the frontmatter id, not the file-name key.
      {"k.md", "# k\n", "k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " | " + c.content);
    EXPECT_EQ(titleOf(*MustParse(c.path, c.content)), c.want);
  }
  EXPECT_EQ(humanizeKey(""), "");
  EXPECT_EQ(humanizeKey("-a"), " a");
}

TEST(Rows, FrontmatterJSONHasEveryFieldInOrder) {
  auto n = MustParse("a.md",
                "---\nid: a\ntype: decision\ntitle: A\nwhen: 2024-01-01\ntags: []\ndo: use <b> & </b>\n"
                "expect_dead_refs: true\nscope: [team, \" \"]\n---\nbody\n");
  EXPECT_EQ(frontmatterJSON(n->FM),
            "{\"ID\":\"a\",\"Type\":\"decision\",\"Title\":\"A\",\"When\":\"2024-01-01\",\"Created\":\"\","
            "\"Updated\":\"\",\"Related\":null,\"Tags\":[],\"Do\":\"use \\u003cb\\u003e \\u0026 \\u003c/b\\u003e\","
            "\"Dont\":\"\",\"Why\":\"\",\"Status\":\"\",\"ExpectDeadRefs\":true,\"ExpectDeadRefPaths\":null,"
            "\"Supersedes\":null,\"Severity\":\"\",\"Role\":\"\",\"Stack\":null,\"RepoPath\":\"\",\"Author\":\"\","
            "\"Agent\":\"\",\"Source\":\"\",\"SourceURL\":\"\",\"Confidence\":\"\",\"ReviewBy\":\"\","
            "\"ImportedAt\":\"\",\"Scope\":[\"team\",\" \"]}");

  auto bare = MustParse("plain.md", "no frontmatter\n");
  const std::string js = frontmatterJSON(bare->FM);
  EXPECT_TRUE(js.starts_with("{\"ID\":\"\",\"Type\":\"note\",")) << js;
  EXPECT_NE(js.find("\"Tags\":null"), std::string::npos);
}

TEST(Rows, NoteRowValues) {
  auto n = MustParse("dir/k.md", "---\nwhen: 2024-02-02\nreview_by: 2025-01-01\nsource: chat\nscope: [\" a \", b]\n---\n");
  auto v = noteRowValues(*n);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->id, "k");
  EXPECT_EQ(v->updated, "2024-02-02");
  EXPECT_EQ(v->reviewBy, "2025-01-01");
  EXPECT_EQ(v->source, "chat");
  EXPECT_EQ(v->scope, "a,b");

  auto u = noteRowValues(*MustParse("k.md", "---\nid: real\nwhen: 2024-02-02\nupdated: 2024-03-03\n---\n"));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->id, "real");
  EXPECT_EQ(u->updated, "2024-03-03");
  EXPECT_EQ(u->scope, "dev");
  EXPECT_EQ(u->reviewBy, "");
}

TEST(Rows, SearchText) {
  auto n = MustParse("a.md",
                "---\nid: a\ndo: TODO\ndont: never <!-- hidden --> this\nwhy: \"  because\\n\\tof  it \"\n"
                "tags: [alpha, \"two words\"]\n---\n"
                "Body  line <!-- secret -->\n\n```\ncode kept\n```\n`span kept`\n");
  EXPECT_EQ(searchText(*n), "Body line ``` code kept ``` `span kept` never this because of it alpha two words");
  // Nothing at all gives the empty text, not a lone space.
  EXPECT_EQ(searchText(*MustParse("e.md", "---\nid: e\n---\n")), "");
  EXPECT_EQ(collapse(" \t a\u00a0\u2003b \n"), "a b");
  // Multi-byte letters and a stray byte are words; Unicode spaces are not. A body without a comment
  // is read in place.
  EXPECT_EQ(collapse("\u00e9t\u00e9\xff  x\u2003\u2003y"), "\u00e9t\u00e9\xff x y");
  EXPECT_EQ(searchText(*MustParse("u.md", "---\nid: u\ntags: [t]\n---\n\n  caf\u00e9\u00a0au   lait \n")),
            "caf\u00e9 au lait t");
}

// The collapse copies runs of printable ASCII eight bytes at a time: words that end on either side
// of an eight-byte boundary, control bytes, spaces of several bytes and cut characters must still
// come out as a byte-by-byte reading gives them (the fields of the text, joined by one space).
TEST(Rows, CollapseMatchesFieldsJoined) {
  auto fieldsJoined = [](std::string_view s) {
    std::string out, word;
    size_t i = 0;
    while (i < s.size()) {
      const auto d = utf8::DecodeRune(s.substr(i));
      const size_t size = d.size > 0 ? static_cast<size_t>(d.size) : 1;
      // A stray byte reads as the replacement character, which is no space.
      if (utf8::IsSpace(d.rune) && (d.size > 1 || static_cast<unsigned char>(s[i]) < 0x80)) {
        if (!word.empty()) out.append(out.empty() ? "" : " ").append(word);
        word.clear();
      } else {
        word.append(s.substr(i, size));
      }
      i += size;
    }
    if (!word.empty()) out.append(out.empty() ? "" : " ").append(word);
    return out;
  };
  const char* const pieces[] = {"a",    "word", "1234567", "12345678", "abcdefghi", " ",      "\t",   "\n",
                                "\r\n", "\v",   "\f",      "\x01",     "\x7f",      "\u00e9", "\xc2\xa0", "\u2003",
                                "\xff", "\xe2\x80", "\u3000", "~!",       "\x85",     "\xc2\x85"};
  std::mt19937 rng(7);
  for (int c = 0; c < 3000; c++) {
    std::string s;
    const size_t count = rng() % 24;
    for (size_t k = 0; k < count; k++) s += pieces[rng() % std::size(pieces)];
    ASSERT_EQ(collapse(s), fieldsJoined(s)) << testing::PrintToString(s);
  }
}

TEST(Rows, RetrievalHashTracksRetrievalFieldsOnly) {
  const std::string base =
      "---\nid: n\ntype: decision\nstatus: accepted\ndo: TODO\ntags: [a, b]\nsupersedes: [old]\n"
      "related: [\"[[x]]\"]\nauthor: ann\ncreated: 2024-01-01\n---\nbody\n";
  const std::string h = retrievalHash(*MustParse("n.md", base));
  ASSERT_EQ(h.size(), 64u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = base;
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    s.replace(at, from.size(), to);
    return retrievalHash(*MustParse("n.md", s));
  };
  // Fields outside retrieval, and the file's place, leave the hash alone.
  EXPECT_EQ(with("author: ann", "author: bob"), h);
  EXPECT_EQ(with("created: 2024-01-01", "created: 2025-05-05"), h);
  EXPECT_EQ(retrievalHash(*MustParse("elsewhere/n.md", base)), h);
  // Everything retrieval reads changes it.
  EXPECT_NE(with("tags: [a, b]", "tags: [a, c]"), h);
  EXPECT_NE(with("status: accepted", "status: superseded"), h);
  EXPECT_NE(with("body\n", "body!\n"), h);
  EXPECT_NE(with("do: TODO", "do: deploy on Tuesdays"), h);
  EXPECT_NE(with("type: decision", "type: gotcha"), h);
  EXPECT_NE(with("author: ann", "scope: [team]"), h);
  // An entry moved between neighbouring lists is an edit too.
  EXPECT_NE(with("tags: [a, b]\nsupersedes: [old]", "tags: [a]\nsupersedes: [b, old]"), h);
  EXPECT_NE(retrievalHash(*MustParse("n.md", "---\nid: n\nrelated: [x, dev]\n---\n")),
            retrievalHash(*MustParse("n.md", "---\nid: n\nrelated: [x]\nscope: [dev, dev]\n---\n")));
  // No scope and an explicit dev alone are the same effective scope.
  EXPECT_EQ(with("author: ann", "scope: [dev]"), h);
}

TEST(Rows, ChunkText) {
  struct Case {
    std::string name, content;
    std::vector<std::string> want;
  };
  const std::string big(7000, 'x');
  const Case cases[] = {
      {"no headings", "---\nid: t\ntitle: T\n---\nplain body\nmore\n", {"T", "T\nplain body\nmore"}},
      {"blank body", "---\nid: t\ntitle: T\n---\n  \n\n", {"T"}},
      {"header with guidance and tags",
       "---\nid: t\ntitle: T\ndo: TODO\ndont: skip   the\n  checks\nwhy: it <!-- x --> broke\ntags: [a, b]\n---\n",
       {"T skip the checks it broke a b"}},
      {"two headings in a row", "---\nid: t\ntitle: T\n---\nintro\n# One\n## Two\ntext\n",
       {"T", "T\nintro", "T\n# One", "T\n## Two\ntext"}},
      {"heading in a code span does not open a section", "---\nid: t\ntitle: T\n---\na\n`# not a heading`\n",
       {"T", "T\na\n`# not a heading`"}},
      {"heading-like line in a fence does", "---\nid: t\ntitle: T\n---\na\n```\n# fenced\n```\n",
       {"T", "T\na\n```", "T\n# fenced\n```"}},
      {"long section is cut", "---\nid: t\ntitle: T\n---\n" + big + "\n", {"T", ("T\n" + big).substr(0, 6000)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChunkText(*MustParse("t.md", c.content)), c.want);
  }
  EXPECT_EQ(truncate(std::string(6001, 'a')).size(), 6000u);
}

TEST(Rows, EncodeAttrs) {
  EXPECT_EQ(encodeAttrs(std::nullopt), "null");
  graph::AttrMap m;
  m["type"] = graph::AttrValue("a<b");
  m["n"] = graph::AttrValue::FromJSON("3");
  m["B"] = graph::AttrValue("x");
  EXPECT_EQ(encodeAttrs(m), "{\"B\":\"x\",\"n\":3,\"type\":\"a\\u003cb\"}");
}

}  // namespace
}  // namespace qelt::index
