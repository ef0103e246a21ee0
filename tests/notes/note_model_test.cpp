// The note model: header splitting, frontmatter decoding with the Go reader's rules, validation,
// placeholders, scopes, dead-reference exemptions, ATX headings and slugs.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vault/note.h"

namespace qelt::vault {
namespace {

// Splitting works on lines and does not parse any YAML. The opener must be exactly three dashes at
// the very start of the content, apart from a byte-order mark and trailing blanks.
TEST(SplitFrontmatter, Cases) {
  // had and unterminated are not both true in any row. Wherever had is false, fm is empty and body
  // is the whole content, so nothing is lost when no block is recognised.
  struct Case {
    std::string name, content, fm, body;
    bool had, unterminated;
  };
  // The header text excludes the line feed before the closing line but keeps a carriage return,
  // hence "id: a\r". The closing line may carry trailing blanks and may end the file without a
  // line break. A byte-order mark in front of it makes it ordinary text, so that block counts as
  // unterminated.
  const std::vector<Case> cases = {
      {"no header", "# Title\nText\n", "", "# Title\nText\n", false, false},
      {"simple", "---\nid: a\n---\nText\n", "id: a", "Text\n", true, false},
      {"bom and crlf", "\xEF\xBB\xBF---\r\nid: a\r\n---\r\nBody", "id: a\r", "Body", true, false},
      {"leading space opens nothing", " ---\nid: a\n---\n", "", " ---\nid: a\n---\n", false, false},
      {"four dashes open nothing", "----\nid: a\n---\n", "", "----\nid: a\n---\n", false, false},
      {"closing line with trailing blanks", "---\nid: a\n--- \t\nB", "id: a", "B", true, false},
      {"bom only allowed on the opener", "---\nid: a\n\xEF\xBB\xBF---\nB", "", "---\nid: a\n\xEF\xBB\xBF---\nB",
       false, true},
      {"empty header", "---\n---", "", "", true, false},
      {"empty header, final break", "---\n---\n", "", "", true, false},
      {"multi-line header", "---\na: 1\n\nb: 2\n---\n\nx\n", "a: 1\n\nb: 2", "\nx\n", true, false},
      {"only an opener", "---", "", "---", false, true},
      {"opener and a key", "---\ntitle: x", "", "---\ntitle: x", false, true},
      {"empty file", "", "", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrontmatterSplit s = SplitFrontmatter(c.content);
    EXPECT_EQ(s.fm, c.fm);
    EXPECT_EQ(s.body, c.body);
    EXPECT_EQ(s.had, c.had);
    EXPECT_EQ(s.unterminated, c.unterminated);
    // The separate check has to agree with the flag from the split, because callers may use either
    // one.
    EXPECT_EQ(UnterminatedFrontmatter(c.content), c.unterminated);
  }
}

// String fields take the text of a scalar as typed, not the value YAML would resolve it to. A
// round trip through numbers would turn 1.50 into 1.5 and 0x1F into 31.
TEST(ParseFrontmatter, ScalarsKeepTheirTextAsWritten) {
  // Mixes plain, quoted, literal and folded scalars, with CRLF on the first line only.
  auto r = ParseFrontmatter(
      "id: a\r\nwhen: 2024-05-01\ntitle: 42\nstatus: true\nseverity: 1.50\nrole: ~\nauthor: null\n"
      "agent: 'quoted: yes'\nsource: \"esc\\tape\"\nwhy: |\n  line one\n  line two\n"
      "dont: >-\n  folded\n  text\nrepo_path: 0x1F\nconfidence: plain\n  continued\n");
  ASSERT_TRUE(r) << r.error().Message();
  const Frontmatter& fm = r->fm;
  // The carriage return before the line feed is part of the line break, not of the value.
  EXPECT_EQ(fm.ID, "a");
  EXPECT_EQ(fm.When, "2024-05-01");
  EXPECT_EQ(fm.Title, "42");
  EXPECT_EQ(fm.Status, "true");
  EXPECT_EQ(fm.Severity, "1.50");
  // An unquoted ~ or null leaves a string field empty instead of storing the word.
  EXPECT_EQ(fm.Role, "");
  EXPECT_EQ(fm.Author, "");
  EXPECT_EQ(fm.Agent, "quoted: yes");
  EXPECT_EQ(fm.Source, "esc\tape");
  // The literal style keeps its line breaks, including the last one, while the folded style with a
  // minus sign below joins its lines with a space and drops the final break.
  EXPECT_EQ(fm.Why, "line one\nline two\n");
  EXPECT_EQ(fm.Dont, "folded text");
  EXPECT_EQ(fm.RepoPath, "0x1F");
  EXPECT_EQ(fm.Confidence, "plain continued");
  EXPECT_EQ(fm.Type, "note");  // an absent type reads as note
}

// An empty header, one with only blanks, one with only a comment and an explicit null all succeed.
// The result is a default note whose type is already filled in and whose raw map is empty.
TEST(ParseFrontmatter, EmptyHeaderGivesDefaults) {
  for (std::string text : {"", "   \n", "# only a comment\n", "~"}) {
    auto r = ParseFrontmatter(text);
    ASSERT_TRUE(r) << text << ": " << r.error().Message();
    Frontmatter want;
    want.Type = NoteType("note");
    EXPECT_EQ(r->fm, want) << text;
    EXPECT_TRUE(r->raw.empty()) << text;
  }
}

// A list field also accepts a single scalar, which becomes a list of one item; "a, b" is not split
// at the comma.
TEST(ParseFrontmatter, StringLists) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
    // Tells a list that was not given from one that was given empty, two cases with equal items.
    bool nil;
  };
  // A missing value, a null and an empty string all give nil, but [] gives an empty list that is
  // not nil. Quoting matters: 'null' is the word itself. Inside a list a null item disappears
  // while an empty string stays, so the four entries in that row yield three. An alias brings in
  // the list it refers to.
  const std::vector<Case> cases = {
      {"tags: a, b", {"a, b"}, false},
      {"tags:", {}, true},
      {"tags: ~", {}, true},
      {"tags: null", {}, true},
      {"tags: ''", {}, true},
      {"tags: 'null'", {"null"}, false},
      {"tags: 2024-05-01", {"2024-05-01"}, false},
      {"tags: []", {}, false},
      {"tags: [a, b]", {"a", "b"}, false},
      {"tags:\n  - a\n  -\n  - 3\n  - ''", {"a", "3", ""}, false},  // null items are dropped
      {"tags:\n- x\n- y", {"x", "y"}, false},
      {"base: &b [p, q]\ntags: *b", {"p", "q"}, false},
  };
  for (const auto& c : cases) {
    auto r = ParseFrontmatter(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
    EXPECT_EQ(r->fm.Tags.items(), c.want) << c.text;
    EXPECT_EQ(r->fm.Tags.IsNil(), c.nil) << c.text;
  }
}

// Besides true and false the field takes the older YAML words yes, no, on and off, in the cases
// shown and even in quotes. A null leaves it false.
TEST(ParseFrontmatter, BooleanField) {
  struct Case {
    std::string value;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"true", true}, {"True", true}, {"yes", true}, {"on", true}, {"'yes'", true},
                                         {"false", false}, {"no", false}, {"OFF", false}, {"~", false}}) {
    auto r = ParseFrontmatter("expect_dead_refs: " + c.value);
    ASSERT_TRUE(r) << c.value << ": " << r.error().Message();
    EXPECT_EQ(r->fm.ExpectDeadRefs, c.want) << c.value;
  }
}

// The wording is compared in full, so any change to a message, a line number or the order of
// messages shows up here.
TEST(ParseFrontmatter, Errors) {
  struct Case {
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {"tags: {a: 1}", "frontmatter: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!map into []string"},
      {"id: x\ntitle: [a]", "frontmatter: yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into string"},
      {"type:\n  a: b", "frontmatter: yaml: unmarshal errors:\n  line 2: cannot unmarshal !!map into vault.NoteType"},
      {"tags: [a, [b]]", "frontmatter: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string"},
      {"expect_dead_refs: maybe",
       "frontmatter: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `maybe` into bool"},
      {"expect_dead_refs: 2024-05-01",
       "frontmatter: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!timestamp `2024-05-01` into bool"},
      {"expect_dead_refs: 2024-05-01T10:00:00Z",
       "frontmatter: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!timestamp `2024-05...` into bool"},
      {"id: a\ntitle: t\nid: b",
       "frontmatter: yaml: unmarshal errors:\n  line 3: mapping key \"id\" already defined at line 1"},
      // Every later copy of a key is reported against every earlier one, first key first.
      {"a: 1\nb: 2\na: 3\nb: 4\na: 5",
       "frontmatter: yaml: unmarshal errors:\n  line 3: mapping key \"a\" already defined at line 1\n  line 5: "
       "mapping key \"a\" already defined at line 1\n  line 4: mapping key \"b\" already defined at line 2\n  line 5: "
       "mapping key \"a\" already defined at line 3"},
      // Repeated unknown keys fail the typed decode too.
      {"x: 1\nx: 2", "frontmatter: yaml: unmarshal errors:\n  line 2: mapping key \"x\" already defined at line 1"},
      // Only the raw decode looks inside an unknown key's value.
      {"id: a\nextra:\n  k: 1\n  k: 2",
       "frontmatter raw: yaml: unmarshal errors:\n  line 4: mapping key \"k\" already defined at line 3"},
      {"just text", "frontmatter: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `just text` into "
                    "vault.Frontmatter"},
      {"- a\n- b", "frontmatter: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into vault.Frontmatter"},
      {"a: &x [*x]", "frontmatter raw: yaml: anchor 'x' value contains itself"},
      {"tags: *nowhere", "frontmatter: yaml: unknown anchor 'nowhere' referenced"},
      {"title: a\nbad: b: c", "frontmatter: yaml: line 2: mapping values are not allowed in this context"},
      {"title: x\nmap:\n\tkey: 1", "frontmatter: yaml: line 3: found character that cannot start any token"},
  };
  for (const auto& c : cases) {
    auto r = ParseFrontmatter(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.want) << c.text;
  }
}

// A header of many keys decodes in time linear in its size: keys in descending order (the worst
// order for a sorted map), a key repeated many times, and a header over the size limit.
TEST(ParseFrontmatter, HeadersOfManyKeys) {
  // Pads the number to six digits so that text order equals numeric order: 0 gives k000000 and
  // 59999 gives k059999. Numbers longer than six digits would wrap the unsigned subtraction.
  auto key = [](int i) {
    std::string k = std::to_string(i);
    return "k" + std::string(6 - k.size(), '0') + k;
  };
  std::string text = "id: many\n";
  const int n = 60000;
  for (int i = n - 1; i >= 0; i--) text += key(i) + ": v" + std::to_string(i) + "\n";
  auto r = ParseFrontmatter(text);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->fm.ID, "many");
  // The extra entry is the id line in front of the generated keys.
  ASSERT_EQ(r->raw.size(), static_cast<size_t>(n) + 1);
  // The keys were fed in descending order, so finding them sorted shows that the map puts them in
  // order itself.
  EXPECT_TRUE(std::is_sorted(r->raw.keys().begin(), r->raw.keys().end()));
  // Looking up both ends checks that each value stayed with its key through the sorting.
  EXPECT_EQ(r->raw.Find(key(0))->s, "v0");
  EXPECT_EQ(r->raw.Find(key(n - 1))->s, "v" + std::to_string(n - 1));

  // Thousands of copies of one key: the decode fails, listing the first pairs only.
  std::string copies;
  // 3000 copies form 3000 * 2999 / 2 = 4498500 pairs, far too many to report one by one, so the
  // list has to be capped.
  for (int i = 0; i < 3000; i++) copies += "x: " + std::to_string(i) + "\n";
  auto dup = ParseFrontmatter(copies);
  ASSERT_FALSE(dup);
  const std::string msg = dup.error().Message();
  // Each message starts on a new line after the heading, so the number of line breaks equals the
  // number of messages.
  EXPECT_EQ(static_cast<size_t>(std::count(msg.begin(), msg.end(), '\n')), yaml::maxDuplicateKeyMessages);
  EXPECT_TRUE(msg.starts_with("frontmatter: yaml: unmarshal errors:\n  line 2: mapping key \"x\" already defined "
                              "at line 1\n  line 3: mapping key \"x\" already defined at line 1\n"))
      << msg.substr(0, 300);

  // An alias key that names an earlier key's text is no repeated key; the later value wins in the
  // raw map, as it always did.
  auto alias = ParseFrontmatter("&k a: 1\n*k : 2\n");
  ASSERT_TRUE(alias) << alias.error().Message();
  EXPECT_EQ(alias->raw.Find("a")->i, 2);

  // Text made only of # is one valid comment, so nothing but its length can make it fail. The
  // limit is 1024 * 1024 bytes, and the message gives the actual size, one more than that.
  const std::string big(maxFrontmatterBytes + 1, '#');
  auto over = ParseFrontmatter(big);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "frontmatter: header of 1048577 bytes is over the limit of 1048576 bytes");
  EXPECT_TRUE(ParseFrontmatter(std::string(maxFrontmatterBytes, '#')));  // a comment at the limit
}

// The raw map keeps known and unknown keys alike, with resolved types where the typed fields hold
// plain text.
TEST(ParseFrontmatter, RawMapHoldsEveryKey) {
  auto r = ParseFrontmatter(
      "id: a\nwhen: 2024-05-01\ncount: 12\nbig: 18446744073709551615\nratio: 0.5\nflag: false\nnone:\n"
      "list: [1, x, ~]\nnested:\n  k: v\n");
  ASSERT_TRUE(r) << r.error().Message();
  const RawMap& raw = r->raw;
  // Counts top-level keys only; the k inside nested is not among the nine.
  EXPECT_EQ(raw.size(), 9u);
  ASSERT_TRUE(raw.contains("when"));
  EXPECT_EQ(raw.Find("when")->kind, yaml::Value::Kind::String);  // a date stays text
  EXPECT_EQ(raw.Find("when")->s, "2024-05-01");
  EXPECT_EQ(raw.Find("count")->kind, yaml::Value::Kind::Int);
  EXPECT_EQ(raw.Find("count")->i, 12);
  // This number is 2^64 - 1, too large for a signed 64-bit integer, so it gets the unsigned kind
  // instead of losing digits as a float.
  EXPECT_EQ(raw.Find("big")->kind, yaml::Value::Kind::Uint);
  EXPECT_EQ(raw.Find("ratio")->kind, yaml::Value::Kind::Float);
  EXPECT_EQ(raw.Find("flag")->kind, yaml::Value::Kind::Bool);
  // A key without a value is still present in the map and holds a null.
  EXPECT_TRUE(raw.Find("none")->IsNull());
  const yaml::Value* list = raw.Find("list");
  // Null items stay in a raw list, so positions match the source, whereas a typed list such as
  // tags drops them.
  ASSERT_EQ(list->list.size(), 3u);
  EXPECT_TRUE(list->list[2].IsNull());
  EXPECT_EQ(raw.Find("nested")->map.Find("k")->s, "v");
}

// Validation returns its findings as a list, so a note with several problems reports them
// together; an empty list means valid.
TEST(Validate, Messages) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"id: a\nwhen: x", {}},
      {"title: t", {"missing id", "missing when"}},
      {"id: a\nwhen: x\ntype: Decision", {"invalid type \"Decision\""}},
      {"id: a\nwhen: x\ntype: \"tab\\there\"", {"invalid type \"tab\\there\""}},
      {"id: a\nwhen: x\ntype: decision\ndo: TODO\ndont: 'todo: later'\nwhy: TODOs pending",
       {"do not filled (required for decision)", "dont not filled (required for decision)"}},
      {"id: a\nwhen: x\ntype: post-mortem",
       {"do not filled (required for post-mortem)", "dont not filled (required for post-mortem)",
        "why not filled (required for post-mortem)"}},
      {"id: a\nwhen: x\ntype: note\ndo: TODO", {}},
  };
  for (const auto& c : cases) {
    auto r = ParseFrontmatter(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->fm.Validate(), c.want) << c.text;
  }
}

TEST(Unfilled, Cases) {
  struct Case {
    std::string value;
    bool unfilled;
  };
  for (const Case& c : std::vector<Case>{{"", true},
                                         {"  \t", true},
                                         {"TODO", true},
                                         {" todo ", true},
                                         {"TODO: fill in", true},
                                         {"todo - later", true},
                                         {"TODO…", true},
                                         {"TODOS", false},
                                         {"todo1", false},
                                         {"Use WAL", false},
                                         {"to do", false}}) {
    EXPECT_EQ(Unfilled(c.value), c.unfilled) << "'" << c.value << "'";
  }
}

// Covers how a note's scopes are read and how they are matched against the set a reader is allowed
// to see.
TEST(Scopes, EffectiveAndAllowed) {
  Frontmatter fm;
  // Entries that hold only blanks count as no scope at all, and a note without a scope belongs to
  // dev.
  fm.Scope = StringList({"  ", ""});
  EXPECT_EQ(fm.EffectiveScopes(), std::vector<std::string>{"dev"});
  // Trims entries and drops blank ones but keeps their order and repeats, so team appears twice.
  fm.Scope = StringList({" team ", "", "dev", "team"});
  EXPECT_EQ(fm.EffectiveScopes(), (std::vector<std::string>{"team", "dev", "team"}));

  const std::vector<std::string> blank = {"  ", ""};
  // The filter is passed by pointer, which separates two cases: a null pointer means no filtering,
  // while an empty set lets nothing through.
  ScopeSet dev = {"dev"}, sales = {"sales"}, none = {};
  // The dev default applies here too, so a blank list passes the dev filter and fails the sales
  // one.
  EXPECT_TRUE(ScopeAllows(blank, &dev));
  EXPECT_FALSE(ScopeAllows(blank, &sales));
  EXPECT_FALSE(ScopeAllows(blank, &none));
  EXPECT_TRUE(ScopeAllows(blank, nullptr));
  // One matching scope is enough, and blanks around it are ignored.
  EXPECT_TRUE(ScopeAllows({"sales", " dev"}, &dev));
  EXPECT_FALSE(ScopeAllows({"sales"}, &dev));

  // The comma-separated form follows the same rules, with an empty string standing for a note
  // without a scope.
  EXPECT_TRUE(ScopeAllowsCSV("sales, dev", &dev));
  EXPECT_TRUE(ScopeAllowsCSV("", &dev));
  EXPECT_FALSE(ScopeAllowsCSV("", &sales));
  EXPECT_FALSE(ScopeAllowsCSV("ops", &none));
  EXPECT_TRUE(ScopeAllowsCSV("ops", nullptr));
}

// Both the listed path and the reference lose surrounding blanks and leading dots and slashes
// before they are compared, so "./src/a.go" and "../src/a.go" both become src/a.go. The comparison
// respects case.
TEST(ExemptsDeadRef, Cases) {
  EXPECT_TRUE(ExemptsDeadRef({"./src/a.go"}, "../src/a.go"));
  EXPECT_TRUE(ExemptsDeadRef({"x"}, " /x "));
  EXPECT_TRUE(ExemptsDeadRef({"b", ".//./x"}, "x"));
  EXPECT_FALSE(ExemptsDeadRef({"src/A.go"}, "src/a.go"));
  EXPECT_FALSE(ExemptsDeadRef({}, "x"));
}

// A heading is one to six # marks, indented by at most three spaces and followed by a space or
// tab, with some text left after closing marks are removed.
TEST(ParseATXHeading, Cases) {
  struct Case {
    std::string line;
    bool ok;
    int level;
    // text is the heading as written, visible has links reduced to their labels, and anchor is the
    // slug of the visible form.
    std::string text, visible, anchor;
  };
  // Closing marks are stripped even when they touch the text, so "## C#" yields C, and "# #" has
  // nothing left and is no heading. Rows that expect no heading leave out the other fields, which
  // are not read for them.
  const std::vector<Case> cases = {
      {"# Title", true, 1, "Title", "Title", "title"},
      {"   #### Deep", true, 4, "Deep", "Deep", "deep"},
      {"    # Code", false},
      {"####### Seven", false},
      {"#NoSpace", false},
      {"#", false},
      {"# #", false},
      {"#\tTabbed", true, 1, "Tabbed", "Tabbed", "tabbed"},
      {"## C#", true, 2, "C", "C", "c"},
      {"## Title ##", true, 2, "Title", "Title", "title"},
      {"## Issue #", true, 2, "Issue", "Issue", "issue"},
      {"## See [A](x) and [B][y]", true, 2, "See [A](x) and [B][y]", "See A and B", "see-a-and-b"},
  };
  for (const auto& c : cases) {
    auto h = ParseATXHeading(c.line, c.line);
    ASSERT_EQ(h.has_value(), c.ok) << c.line;
    // Skips the comparison for lines that are rightly no heading, since there is no value to
    // dereference.
    if (!h) continue;
    EXPECT_EQ(*h, (ATXHeading{c.level, c.text, c.visible, c.anchor})) << c.line;
  }
  // The marker is read from the blanked line, the text from the other one.
  auto h = ParseATXHeading("##       ", "## `code`");
  // The first argument has its code blanked out but keeps the marker and the length, so positions
  // found in it also hold in the second.
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Text, "`code`");
  EXPECT_FALSE(ParseATXHeading("## x", "## "));  // text shorter than the marker cannot hold a heading
  // The marker shows only in the original line, not in the blanked one, so it does not open a
  // heading.
  EXPECT_FALSE(ParseATXHeading("   ", "# x"));
}

// Replaces a link by its label and leaves brackets that form no link as they are.
TEST(LinkLabelText, Cases) {
  struct Case {
    std::string in, out;
  };
  // A target must follow the label directly, so a space before the parenthesis keeps the text as
  // written, and so does an unclosed target. Parentheses inside a target are balanced, so "(b
  // (c))" is removed whole. Nested links are reduced too. A backslash keeps its bracket literal,
  // and an image loses its target but keeps the exclamation mark.
  for (const Case& c : std::vector<Case>{{"Use [the cache](docs/c.md) now", "Use the cache now"},
                                         {"[a][ref]", "a"},
                                         {"[[note-id]]", "[[note-id]]"},
                                         {"[a] (b)", "[a] (b)"},
                                         {"![x](p.png)", "!x"},
                                         {"[outer [inner](i)](o)", "outer inner"},
                                         {"\\[not](x)", "\\[not](x)"},
                                         {"[a](b (c))", "a"},
                                         {"[a](unclosed", "[a](unclosed"},
                                         {"[a]", "[a]"}}) {
    EXPECT_EQ(LinkLabelText(c.in), c.out) << c.in;
  }
}

// Slugs are lower case, with each run of other characters turned into a single hyphen and none
// left at either end.
TEST(Slugify, Cases) {
  struct Case {
    std::string in, out;
  };
  // Some letters are folded to ASCII, among them é, ó, æ, ø, œ, þ and ß, while ł, ź and Japanese
  // characters are kept. Text made only of punctuation gives an empty slug, so a result is not
  // certain to be usable as an id.
  for (const Case& c : std::vector<Case>{{"Hello, World!", "hello-world"},
                                         {"Ærø Straße", "aero-strasse"},
                                         {"Q&A / notes", "q-a-notes"},
                                         {"!!!", ""},
                                         {"Œuvre þorn", "oeuvre-thorn"},
                                         {"Łódź 日本", "łodź-日本"},
                                         {"e\xCC\x81t\xC3\xA9", "ete"},  // NFC first: e + combining acute folds
                                         {"\xCC\x81x", "x"},             // a mark at the very start is dropped
                                         {"x\xD9\x8B", "x\xD9\x8B"},     // a mark after a letter is kept
                                         {"  --a__b--  ", "a-b"},
                                         {"Use WAL mode", "use-wal-mode"},
                                         {"v1.2.3", "v1-2-3"}}) {
    EXPECT_EQ(Slugify(c.in), c.out) << c.in;
  }
}

// Pins the set of accepted types, which types demand guidance fields, and the list of known keys.
TEST(NoteType, Membership) {
  for (std::string t : {"note", "post-mortem", "decision", "gotcha", "entity", "concept", "map"})
    EXPECT_TRUE(NoteType(t).Valid()) << t;
  // Matching is exact, so a capital letter or a plural fails. The empty string is invalid as a
  // type even though parsing turns an absent type into note.
  for (std::string t : {"Note", "status", "", "decisions"}) EXPECT_FALSE(NoteType(t).Valid()) << t;
  // A gotcha has to fill in do, dont and why, as validation shows for decision and post-mortem; an
  // entity does not.
  EXPECT_TRUE(NoteType("gotcha").RequiresFlywheel());
  EXPECT_FALSE(NoteType("entity").RequiresFlywheel());
  // Adding or removing a known key means changing this count, and the order is fixed at both ends.
  EXPECT_EQ(FrontmatterKeys().size(), 27u);
  EXPECT_EQ(FrontmatterKeys().front(), "id");
  EXPECT_EQ(FrontmatterKeys().back(), "scope");
}

}  // namespace
}  // namespace qelt::vault
