// The source-code scanner: Go syntax trees, the script and Python line scanners, the walk and the
// parallel parse, on real files in a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "code/code.h"
#include "support/temp_vault.h"

namespace qelt::code {
namespace {

using testsupport::TempVault;

std::vector<Symbol> goSymbols(const std::string& src) {
  CodeFile rec;
  parseGo(rec, src);
  return rec.Symbols;
}

const Symbol* find(const std::vector<Symbol>& syms, const std::string& name) {
  for (const auto& s : syms) {
    if (s.Name == name) return &s;
  }
  return nullptr;
}

std::vector<std::string> names(const std::vector<Symbol>& syms) {
  std::vector<std::string> out;
  for (const auto& s : syms) out.push_back(s.Name + ":" + s.Kind);
  return out;
}

constexpr const char* kStoreGo = R"(// Package api serves things.
package api

import (
	"fmt"
	str "strings"
)

// Limits of a page.
const (
	minItems = 1
	// MaxItems is the largest page.
	MaxItems = 100 // trailing
	Other    = 2
)

// Store keeps items.
//
//go:generate stringer -type=Store
type Store[T any] struct {
	items []T
}

type handler func(int) error

type (
	// Alias is an alias.
	Alias = map[string]int
	iface interface{ M() }
)

/* Search finds
   items. */
func (s *Store[T]) Search(q string) []T {
	fmt.Println(str.ToUpper(q))
	x := int(3)
	_ = len(s.items)
	b := []byte(q)
	f := func() { helper(x, b) }
	f()
	Map[int](nil)
	(helper)(1, nil)
	fmt.Println("again")
	return nil
}

func (Store[T]) Get() {}

func (p *Pair[K, V]) Swap() {}

// not the doc: a blank line follows

func helper(n int, b []byte) { helper(n, b) }

func init() {}

func init() {}

var ErrBad = fmt.Errorf("bad")
)";

TEST(GoParser, DeclarationsReceiversDocsAndCalls) {
  CodeFile rec;
  parseGo(rec, kStoreGo);
  EXPECT_EQ(rec.Package, "api");
  EXPECT_EQ(rec.Imports, (std::vector<std::string>{"fmt", "strings"}));
  const auto& syms = rec.Symbols;
  EXPECT_EQ(names(syms), (std::vector<std::string>{
                             "MaxItems:const", "Other:const", "Store:struct", "handler:type", "Alias:type",
                             "iface:interface", "Store.Search:method", "Store.Get:method", "Pair.Swap:method",
                             "helper:func", "init:func", "init:func", "ErrBad:var"}));

  // A spec's own doc wins; a spec without one takes the group's; a trailing comment is no doc.
  EXPECT_EQ(find(syms, "MaxItems")->Doc, "MaxItems is the largest page.");
  EXPECT_EQ(find(syms, "MaxItems")->Signature, "const MaxItems");
  EXPECT_EQ(find(syms, "MaxItems")->Start, 13);
  EXPECT_EQ(find(syms, "Other")->Doc, "Limits of a page.");

  const Symbol* store = find(syms, "Store");
  EXPECT_EQ(store->Signature, "type Store struct");
  EXPECT_EQ(store->Doc, "Store keeps items.");  // the go:generate directive is not text
  EXPECT_EQ(store->Start, 20);
  EXPECT_EQ(store->End, 22);
  EXPECT_EQ(find(syms, "handler")->Signature, "type handler func(int) error");
  EXPECT_EQ(find(syms, "Alias")->Signature, "type Alias = map[string]int");
  EXPECT_EQ(find(syms, "Alias")->Doc, "Alias is an alias.");
  EXPECT_EQ(find(syms, "iface")->Signature, "type iface interface");

  const Symbol* search = find(syms, "Store.Search");
  EXPECT_EQ(search->Signature, "func (s *Store[T]) Search(q string) []T");
  EXPECT_EQ(search->Doc, "Search finds items.");
  EXPECT_EQ(search->Start, 34);
  EXPECT_EQ(search->End, 45);
  // Selectors give the selected name, conversions and builtins their names, closures are walked;
  // an instantiated generic callee and a parenthesised one give nothing; each name once.
  EXPECT_EQ(search->Calls, (std::vector<std::string>{"Println", "ToUpper", "int", "len", "helper", "f"}));

  EXPECT_EQ(find(syms, "Pair.Swap")->Kind, "method");
  EXPECT_EQ(find(syms, "helper")->Doc, "");  // a blank line parts it from the comment above
  EXPECT_EQ(find(syms, "helper")->Calls, (std::vector<std::string>{"helper"}));
  EXPECT_EQ(find(syms, "ErrBad")->Signature, "var ErrBad");
  EXPECT_TRUE(find(syms, "init")->Calls.empty());
}

TEST(GoParser, SyntaxErrorKeepsEarlierSymbols) {
  const auto syms = goSymbols("package p\n\n// A is fine.\nfunc A() int { return 1 }\n\ntype B struct{}\n\n"
                              "func C() {\n\tif x := ; {\n");
  ASSERT_GE(syms.size(), 2u);
  EXPECT_EQ(syms[0].Name, "A");
  EXPECT_EQ(syms[0].Doc, "A is fine.");
  EXPECT_EQ(syms[1].Name, "B");
}

TEST(GoParser, OnlyFilesWithAPackageClauseGiveSymbols) {
  const std::string body = "\nfunc F() {}\n";
  for (const char* head : {"package p", "\xEF\xBB\xBF// c\n/* block\n */\npackage p // x", "package/* c */p;",
                           "\npackage p /* two\nlines */"}) {
    EXPECT_EQ(goSymbols(head + body).size(), 1u) << head;
  }
  for (const char* head : {"", "func G() {}", "package", "package p func", "packagep", "package 9p",
                           "\x00\x01garbage package p"}) {
    EXPECT_TRUE(goSymbols(head + body).empty()) << head;
  }
}

TEST(GoParser, ReceiverFormsAndCommentPlacement) {
  struct Case {
    const char* src;
    const char* name;
    const char* kind;
    const char* doc;
  };
  const Case cases[] = {
      {"package p\nfunc (s *Store[T]) Get() {}\n", "Store.Get", "method", ""},
      {"package p\nfunc (s **T) M() {}\n", "T.M", "method", ""},
      {"package p\nfunc (s (T)) M() {}\n", ".M", "method", ""},
      {"package p\nfunc () M() {}\n", "M", "func", ""},
      {"package p\n/* same line */ func F() {}\n", "F", "func", ""},
      {"package p\n\n// one\n// two\nfunc F() {}\n", "F", "func", "one two"},
      {"package p\n\n//line foo.y:10\nfunc F() {}\n", "F", "func", ""},
      {"package p\n\n//nolint:errcheck\n// Real doc.\nfunc F() {}\n", "F", "func", "Real doc."},
      {"package p\nvar x = 1 // x trails\n// F doc.\nfunc F() {}\n", "F", "func", "F doc."},
      {"package p\ntype t struct{ a int }\n", "t", "struct", ""},
  };
  for (const auto& c : cases) {
    const auto syms = goSymbols(c.src);
    const Symbol* s = find(syms, c.name);
    ASSERT_NE(s, nullptr) << c.src;
    EXPECT_EQ(s->Kind, c.kind) << c.src;
    EXPECT_EQ(s->Doc, c.doc) << c.src;
  }
}

TEST(GoParser, LineNumbersArePhysicalDespiteLineDirectives) {
  // A //line directive names another file's lines; the index keeps this file's own.
  const auto syms = goSymbols("package p\n\n//line other.y:100\nfunc F() {}\n");
  ASSERT_EQ(syms.size(), 1u);
  EXPECT_EQ(syms[0].Start, 4);
}

TEST(LineScanner, ScriptDeclarations) {
  CodeFile rec;
  parseDecls(rec,
             "/**\n * Block doc\n */\nexport async function load(a: number) {\n}\n"
             "// arrow doc\nexport const makeThing = (x) => x;\n"
             "export const LIMIT = 3;\n"
             "export default abstract class Widget {\n"
             "export interface Props { a: string }\n"
             "type Id = string;\n"
             "const enum Color { Red }\n"
             "function *gen() {}\n"
             "function* gen2() {}\n"
             "  export const handler: Handler = function (req) {\n",
             "ts");
  std::vector<std::string> got;
  for (const auto& s : rec.Symbols) got.push_back(s.Name + ":" + s.Kind + ":" + std::to_string(s.Start) + ":" + s.Doc);
  EXPECT_EQ(got, (std::vector<std::string>{"load:func:4:", "makeThing:func:7:arrow doc", "Widget:class:9:",
                                           "Props:interface:10:", "Id:type:11:", "Color:enum:12:",
                                           "gen2:func:14:", "handler:func:15:"}));
  EXPECT_EQ(rec.Symbols[0].Signature, "export async function load(a: number) {");
  EXPECT_EQ(rec.Symbols.back().Signature, "export const handler: Handler = function (req) {");
}

TEST(LineScanner, PythonDefsAndClasses) {
  CodeFile rec;
  parseDecls(rec,
             "# a helper\ndef top():\n    pass\n\nclass Thing:\n    # method doc\n    async def run(self):\n"
             "        def inner():\n            pass\n",
             "py");
  std::vector<std::string> got;
  for (const auto& s : rec.Symbols) got.push_back(s.Name + ":" + s.Kind + ":" + s.Doc);
  EXPECT_EQ(got, (std::vector<std::string>{"top:func:a helper", "Thing:class:", "run:method:method doc",
                                           "inner:method:"}));
}

TEST(LineScanner, CommentText) {
  EXPECT_TRUE(isCommentLine("// x"));
  EXPECT_TRUE(isCommentLine("* x"));
  EXPECT_TRUE(isCommentLine("<!-- x -->"));
  EXPECT_FALSE(isCommentLine("x // y"));
  EXPECT_EQ(commentText("// hello  world"), "hello world");
  EXPECT_EQ(commentText("*/"), "");
  EXPECT_EQ(commentText("<!-- note -->"), "note");
  EXPECT_EQ(commentText("/** doc */"), "doc");
}

TEST(Text, TruncSigCutsAtCharacterBoundaries) {
  EXPECT_EQ(truncSig("  a\t\n b  "), "a b");
  EXPECT_EQ(truncSig(std::string(300, 'x')), std::string(240, 'x') + "...");
  // A two-byte character over bytes 239 and 240 is cut whole.
  const std::string s = std::string(239, 'x') + "\xc3\xa9" + "yyy";
  EXPECT_EQ(truncSig(s), std::string(239, 'x') + "...");
  EXPECT_EQ(truncSig(std::string(240, 'x')), std::string(240, 'x'));
  EXPECT_EQ(collapseWS("a\xc2\xa0 b"), "a b");  // no-break space is Unicode white space
}

TEST(Text, GeneratedFiles) {
  EXPECT_TRUE(isGenerated("// Code generated by x. DO NOT EDIT.\npackage p\n"));
  std::string ninth;
  for (int i = 0; i < 8; i++) ninth += "//\n";
  EXPECT_TRUE(isGenerated(ninth.substr(3) + "// Code generated by x. DO NOT EDIT.\n"));  // the 8th line
  EXPECT_FALSE(isGenerated(ninth + "// Code generated by x. DO NOT EDIT.\n"));           // the 9th
  EXPECT_FALSE(isGenerated("// Code generated by x.\n// DO NOT EDIT.\n"));
}

TEST(Walk, SkipsAndOrder) {
  TempVault v;
  v.Write("r/b.go", "package b\n");
  v.Write("r/a/x.TS", "");
  v.Write("r/a/lib.min.JS", "");
  v.Write("r/a/types.d.ts", "");
  v.Write("r/a/pkg-lock.js", "");
  v.Write("r/a/app.bundle.js", "");
  v.Write("r/a/m.MJS", "");
  v.Write("r/.hidden/h.go", "");
  v.Write("r/node_modules/n.js", "");
  v.Write("r/notes.md", "");
  v.Write(".root/c.py", "");
  v.Write("out/o.go", "");
  v.Write("elsewhere/e.go", "");
  v.Symlink(v.Path("elsewhere"), "r/linked");
  v.Symlink(v.Path("elsewhere/e.go"), "r/z_link.go");

  auto all = WalkCode({v.Path("r"), v.Path(".root"), v.Path("out")}, std::nullopt);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(*all, (std::vector<std::string>{v.Path("r/a/m.MJS"), v.Path("r/a/x.TS"), v.Path("r/b.go"),
                                            v.Path("r/z_link.go"), v.Path(".root/c.py")}));
  EXPECT_EQ(Lang(".MJS"), "mjs");
  EXPECT_EQ(Lang(".md"), "");

  auto goOnly = WalkCode({v.Path("r")}, std::set<std::string>{"go"});
  ASSERT_TRUE(goOnly);
  EXPECT_EQ(goOnly->size(), 2u);
  auto none = WalkCode({v.Path("r")}, std::set<std::string>{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // A root given as a link to a folder is not descended.
  auto viaLink = WalkCode({v.Path("r/linked")}, std::nullopt);
  ASSERT_TRUE(viaLink);
  EXPECT_TRUE(viaLink->empty());

  auto missing = WalkCode({v.Path("r"), v.Path("nope")}, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("no such file or directory"), std::string::npos)
      << missing.error().Message();
}

TEST(ParseFiles, RecordsErrorsAndOrder) {
  TempVault v;
  v.Write("r/a.go", "package a\n\nfunc A() {}\n");
  v.Write("r/empty.ts", "const x = 3;\n");
  v.Write("r/gen.go", "// Code generated by hand. DO NOT EDIT.\npackage a\nfunc G() {}\n");
  v.Write("r/big.py", "def f():\n" + std::string(maxFileBytes, '#'));
  v.Write("r/z.py", "class Z:\n");
  v.Symlink(v.Path("r/gone.go"), "r/dangling.go");
  std::vector<FileRef> refs;
  for (const char* f : {"a.go", "empty.ts", "gen.go", "big.py", "dangling.go", "z.py"}) {
    refs.push_back({v.Path(std::string("r/") + f), std::string("r/") + f});
  }
  for (int workers : {0, 1, 3}) {
    ParseResult r = ParseCodeFiles(refs, workers);
    ASSERT_EQ(r.files.size(), 2u);
    EXPECT_EQ(r.files[0].Path, "r/a.go");
    EXPECT_EQ(r.files[0].Lang, "go");
    EXPECT_GT(r.files[0].Mtime, 0);
    EXPECT_EQ(r.files[1].Path, "r/z.py");
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].Path, v.Path("r/dangling.go"));
  }
  ParseResult none = ParseCodeFiles({}, 0);
  EXPECT_TRUE(none.files.empty());
  EXPECT_TRUE(none.errors.empty());

  // The stream hands out every file in input order, however far the workers may run ahead, and
  // one dropped half-way stops its workers.
  for (int workers : {0, 1, 3}) {
    for (size_t ahead : {1u, 2u, 64u}) {
      ParseStream s(refs, workers, ahead);
      std::vector<std::string> order, recs, errs;
      while (auto o = s.Next()) {
        order.push_back(o->ref->Rel);
        if (o->rec) recs.push_back(o->rec->Path);
        if (o->err) errs.push_back(o->ref->Abs);
      }
      EXPECT_EQ(order.size(), refs.size());
      EXPECT_EQ(recs, (std::vector<std::string>{"r/a.go", "r/z.py"}));
      EXPECT_EQ(errs, (std::vector<std::string>{v.Path("r/dangling.go")}));
      EXPECT_FALSE(s.Next());
    }
    ParseStream partial(refs, workers, 1);
    ASSERT_TRUE(partial.Next());
  }
  ParseStream empty({}, 0, 8);
  EXPECT_FALSE(empty.Next());
}

}  // namespace
}  // namespace qelt::code
