// The code symbol index on an owned store: full and incremental reindex, call edges, search and
// neighbours, on real source files and a real index file.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "code/code_index.h"
#include "support/files.h"
#include "support/owned_vault.h"

namespace qelt::index {
namespace {

using testsupport::SetMtime;

class CodeIndexTest : public testsupport::OwnedVault {
 protected:
  std::string root() const { return v_.Path("src/api"); }

  CodeStats Reindex(const code::LangSet& langs = std::nullopt, bool full = false) {
    auto r = full ? ReindexCodeFull(S(), {root()}, langs) : ReindexCode(S(), {root()}, langs);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : CodeStats{};
  }

  static std::string shortOf(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(dot + 1);
  }

  // A record with one Go function per name, each calling the names in calls.
  static code::CodeFile goFile(const std::string& path, const std::vector<std::string>& funcs,
                               const std::vector<std::string>& calls = {}) {
    code::CodeFile f;
    f.Path = path;
    f.Lang = "go";
    int line = 1;
    for (const auto& n : funcs) {
      code::Symbol s;
      s.Name = n;
      s.Kind = "func";
      s.Start = s.End = line++;
      s.Signature = "func " + n + "()";
      s.Calls = calls;
      f.Symbols.push_back(s);
    }
    return f;
  }
};

TEST_F(CodeIndexTest, FirstPassIsFullThenIncrementalByMtime) {
  v_.Write("src/api/a.go", "package api\n\n// A does a.\nfunc A() { B() }\n\nfunc B() {}\n");
  v_.Write("src/api/b.ts", "export function tsThing() {}\n");
  v_.Write("src/api/c.py", "def py_thing():\n    pass\n");
  v_.Write("src/api/none.js", "var x = 1;\n");

  CodeStats first = Reindex();
  EXPECT_EQ(first.Files, 3);
  EXPECT_EQ(first.Symbols, 4);
  EXPECT_EQ(first.Edges, 1);
  EXPECT_EQ(first.Removed, 0);
  EXPECT_EQ(first.Unchanged, 0);
  EXPECT_EQ(Rows("SELECT id, kind, doc, calls FROM code_symbols WHERE path = 'api/a.go' ORDER BY start_line"),
            (std::vector<std::string>{"code:api/a.go#A|func|A does a.|[\"B\"]", "code:api/a.go#B|func||"}));
  EXPECT_EQ(Rows("SELECT src_id, dst_id, relation FROM code_edges"),
            (std::vector<std::string>{"code:api/a.go#A|code:api/a.go#B|calls"}));
  EXPECT_EQ(codeRoots(S()), (std::vector<std::string>{root()}));

  // Nothing touched: every file unchanged (none.js yields no record and is parsed again).
  CodeStats again = Reindex();
  EXPECT_EQ(again.Files, 0);
  EXPECT_EQ(again.Symbols, 0);
  EXPECT_EQ(again.Unchanged, 3);
  EXPECT_EQ(again.Edges, 1);

  // A time that moves, even backwards, reparses that file alone.
  SetMtime(v_.Path("src/api/b.ts"), 1000);
  CodeStats touched = Reindex();
  EXPECT_EQ(touched.Files, 1);
  EXPECT_EQ(touched.Symbols, 1);
  EXPECT_EQ(touched.Unchanged, 2);
  EXPECT_EQ(Rows("SELECT mtime FROM code_files WHERE path = 'api/b.ts'"), (std::vector<std::string>{"1000"}));

  std::filesystem::remove(v_.Path("src/api/c.py"));
  CodeStats removed = Reindex();
  EXPECT_EQ(removed.Removed, 1);
  EXPECT_EQ(removed.Unchanged, 2);
  EXPECT_EQ(Rows("SELECT count(*) FROM code_symbols WHERE path = 'api/c.py'"), (std::vector<std::string>{"0"}));
  EXPECT_EQ(Rows("SELECT count(*) FROM code_search WHERE path = 'api/c.py'"), (std::vector<std::string>{"0"}));

  // A narrower language set drops the rows of what it no longer walks.
  CodeStats narrow = Reindex(std::set<std::string>{"go"});
  EXPECT_EQ(narrow.Removed, 1);
  EXPECT_EQ(Rows("SELECT path FROM code_files"), (std::vector<std::string>{"api/a.go"}));
  EXPECT_EQ(Rows("SELECT count(*) FROM code_search"), (std::vector<std::string>{"2"}));

  CodeStats full = Reindex(std::nullopt, true);
  EXPECT_EQ(full.Files, 2);
  EXPECT_EQ(full.Unchanged, 0);
  EXPECT_EQ(Rows("SELECT count(*) FROM code_search"), (std::vector<std::string>{"3"}));
}

TEST_F(CodeIndexTest, WalkErrorWritesNothing) {
  auto r = ReindexCode(S(), {v_.Path("missing")}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(codeRoots(S()).empty());
}

TEST_F(CodeIndexTest, RepeatedNamesGetLineSuffixedIds) {
  v_.Write("src/api/i.go", "package api\n\nfunc init() {}\n\nfunc init() {}\n");
  Reindex();
  EXPECT_EQ(Rows("SELECT id FROM code_symbols ORDER BY start_line"),
            (std::vector<std::string>{"code:api/i.go#init", "code:api/i.go#init~5"}));
}

TEST_F(CodeIndexTest, EdgeFanoutCapAndNoSelfEdges) {
  struct Case {
    int sharing;
    int64_t edges;
  };
  for (const Case c : {Case{25, 25}, Case{26, 0}}) {
    std::vector<code::CodeFile> files;
    for (int i = 0; i < c.sharing; i++) files.push_back(goFile(fmt::format("r/t{}.go", i), {"Shared"}));
    files.push_back(goFile("r/caller.go", {"Caller"}, {"Shared", "Caller", "Missing"}));
    auto st = IndexCodeFull(S(), files);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(st->Edges, c.edges) << c.sharing;
  }
  // A method's short name is what a call names; the caller itself is never its own callee.
  auto st = IndexCodeFull(S(), {goFile("r/a.go", {"Server.Search", "Search"}, {"Search"})});
  ASSERT_TRUE(st);
  EXPECT_EQ(Rows("SELECT src_id, dst_id FROM code_edges ORDER BY 1, 2"),
            (std::vector<std::string>{"code:r/a.go#Search|code:r/a.go#Server.Search",
                                      "code:r/a.go#Server.Search|code:r/a.go#Search"}));
  std::vector<CodeRef> callers, callees;
  ASSERT_TRUE(CodeNeighbors(S(), "code:r/a.go#Search", callers, callees));
  ASSERT_EQ(callees.size(), 1u);
  EXPECT_EQ(callees[0].Name, "Server.Search");
  ASSERT_EQ(callers.size(), 1u);
  EXPECT_EQ(callers[0].ID, "code:r/a.go#Server.Search");
  ASSERT_TRUE(CodeNeighbors(S(), "code:none#x", callers, callees));
  EXPECT_TRUE(callers.empty());
  EXPECT_TRUE(callees.empty());
}

// An incremental write replaces only the edges that change, yet must leave exactly the edges a
// full write of the same files gives: through renames, removals, methods sharing a short name,
// names crossing the fan-out cap in both directions, recursion and ids shared by two paths.
TEST_F(CodeIndexTest, IncrementalEdgesEqualAFullWrite) {
  std::mt19937 rng(54);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  // Few names, so that they are shared; "Hub" is given to many files to cross the cap of 25.
  const std::vector<std::string> names = {"Get", "Put", "Hub", "Close", "Run", "S.Get", "T.Get", "S.Run", "Close"};
  auto randomFile = [&](const std::string& path) {
    std::vector<std::string> funcs, calls;
    const size_t nf = 1 + pick(3);
    for (size_t i = 0; i < nf; i++) funcs.push_back(names[pick(names.size())]);
    for (size_t i = 0, nc = pick(4); i < nc; i++) calls.push_back(shortOf(names[pick(names.size())]));
    code::CodeFile f = goFile(path, funcs, calls);
    if (pick(4) == 0) f.Symbols[0].Calls.clear();
    return f;
  };
  std::map<std::string, code::CodeFile> current;  // path -> record
  for (int i = 0; i < 40; i++) {
    const std::string p = fmt::format("r/f{}.go", i);
    current[p] = randomFile(p);
  }
  // A second path that stores an id of the first (two roots with one last element write one path).
  code::CodeFile twin = goFile("r/f0.go", {"Twin"}, {"Get"});
  auto all = [&] {
    std::vector<code::CodeFile> v;
    for (const auto& [_, f] : current) v.push_back(f);
    return v;
  };
  ASSERT_TRUE(IndexCodeFull(S(), all()));
  const std::string edgesSQL = "SELECT src_id || ' ' || dst_id FROM code_edges ORDER BY 1";
  const std::string symsSQL = "SELECT id || ' ' || name || ' ' || path || ' ' || calls FROM code_symbols ORDER BY 1";
  for (int step = 0; step < 60; step++) {
    std::set<std::string> touched;
    std::vector<std::string> removed;
    for (size_t k = 0, n = 1 + pick(3); k < n; k++) {
      const std::string p = fmt::format("r/f{}.go", pick(50));
      switch (pick(4)) {
        case 0:  // gone
          if (current.erase(p) > 0) removed.push_back(p);
          break;
        case 1: {  // many files of one name: over the cap, then back under it
          const bool many = step % 2 == 0;
          for (int j = 0; j < 26; j++) {
            const std::string hp = fmt::format("h/hub{}.go", j);
            if (many || j >= 20) {
              current[hp] = goFile(hp, {"Hub"}, {"Hub"});
              touched.insert(hp);
            } else if (current.erase(hp) > 0) {
              removed.push_back(hp);
            }
          }
          break;
        }
        default:
          current[p] = randomFile(p);
          touched.insert(p);
      }
    }
    std::vector<code::CodeFile> changed;
    for (const auto& p : touched) {
      if (current.contains(p)) changed.push_back(current[p]);
    }
    std::erase_if(removed, [&](const std::string& p) { return current.contains(p); });
    std::sort(removed.begin(), removed.end());
    removed.erase(std::unique(removed.begin(), removed.end()), removed.end());
    auto inc = indexCodeIncremental(S(), changed, removed);
    ASSERT_TRUE(inc) << inc.error().Message();
    const auto incEdges = Rows(edgesSQL);
    const auto incSyms = Rows(symsSQL);
    auto full = IndexCodeFull(S(), all());
    ASSERT_TRUE(full) << full.error().Message();
    ASSERT_EQ(incSyms, Rows(symsSQL)) << "step " << step;
    ASSERT_EQ(incEdges, Rows(edgesSQL)) << "step " << step;
    EXPECT_EQ(inc->Edges, full->Edges);
  }
  // Both files of one path written again: the second replaces the first one's symbol of the same
  // id, and that symbol's edges go with it.
  current["r/f0.go"] = goFile("r/f0.go", {"Twin", "Get"}, {"Run"});
  ASSERT_TRUE(IndexCodeFull(S(), all()));
  ASSERT_TRUE(indexCodeIncremental(S(), {current["r/f0.go"], twin}, {}));
  const auto incEdges = Rows(edgesSQL);
  std::vector<code::CodeFile> both = all();
  both.push_back(twin);
  ASSERT_TRUE(IndexCodeFull(S(), both));
  EXPECT_EQ(incEdges, Rows(edgesSQL));
}

TEST_F(CodeIndexTest, SearchRanksNamesAndPenalisesTests) {
  code::CodeFile f = goFile("r/store.go", {"ParseConfig"});
  code::CodeFile t = goFile("r/store_test.go", {"ParseConfig2"});
  t.Symbols[0].Name = "TestParseConfig";
  code::CodeFile ts = goFile("r/view.ts", {"parseConfigTs"});
  ts.Lang = "ts";
  code::CodeFile tsx = goFile("r/view.tsx", {"parseConfigTsx"});
  tsx.Lang = "tsx";
  ASSERT_TRUE(IndexCodeFull(S(), {f, t, ts, tsx}));

  auto hits = SearchCode(S(), Context::Background(), "parse config", 10, {});
  ASSERT_TRUE(hits) << hits.error().Message();
  ASSERT_EQ(hits->size(), 4u);
  EXPECT_EQ(hits->back().Name, "TestParseConfig");  // the test penalty
  EXPECT_EQ((*hits)[0].Snippet, "func ParseConfig");

  auto onlyTs = SearchCode(S(), Context::Background(), "parse config", 10, {"ts"});
  ASSERT_TRUE(onlyTs);
  ASSERT_EQ(onlyTs->size(), 1u);
  EXPECT_EQ((*onlyTs)[0].Name, "parseConfigTs");

  auto stop = SearchCode(S(), Context::Background(), "the a", 10, {});
  ASSERT_TRUE(stop);
  EXPECT_TRUE(stop->empty());

  std::vector<code::CodeFile> many;
  for (int i = 0; i < 20; i++) many.push_back(goFile(fmt::format("r/m{}.go", i), {"Widget"}));
  ASSERT_TRUE(IndexCodeFull(S(), many));
  auto dflt = SearchCode(S(), Context::Background(), "widget", 0, {});
  ASSERT_TRUE(dflt);
  EXPECT_EQ(dflt->size(), 12u);
}

// Sets the file's access and modification times to exactly t.
void SetTimes(const std::string& path, struct timespec t) {
  const struct timespec ts[2] = {t, t};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

// Edits whose whole-second time says nothing: a save in the same second as the one indexed, and
// writes that put the old time back (sync tools, archive extraction), with and without a change of
// size. Each must reach the index, and a pass after it must not parse the file again.
TEST_F(CodeIndexTest, EditsInTheSameSecondOrUnderAnOldTimeAreSeen) {
  v_.Write("src/api/a.go", "package api\n\nfunc First() {}\n");
  v_.Write("src/api/b.go", "package api\n\nfunc Other() { First() }\n");
  Reindex();
  struct Edit {
    const char* what;
    const char* content;
    bool sameNanos;  // the exact old time back; otherwise another time within the same second
    const char* symbols;
  };
  const Edit edits[] = {
      {"same second", "package api\n\nfunc Second() {}\n", false, "Second"},
      {"old time, same size", "package api\n\nfunc Secund() {}\n", true, "Secund"},
      {"old time, longer", "package api\n\nfunc Third(x int) { Other() }\n", true, "Third"},
      {"same second, same size", "package api\n\nfunc Thirf(x int) { Other() }\n", false, "Thirf"},
  };
  for (const Edit& e : edits) {
    const std::string p = v_.Path("src/api/a.go");
    struct timespec was = testsupport::MtimeOf(p);
    testsupport::WriteAll(p, e.content);
    if (!e.sameNanos) was.tv_nsec = was.tv_nsec == 999999999 ? 0 : was.tv_nsec + 1;
    SetTimes(p, was);
    CodeStats st = Reindex();
    EXPECT_EQ(st.Files, 1) << e.what;
    EXPECT_EQ(Rows("SELECT name FROM code_symbols WHERE path = 'api/a.go'"), (std::vector<std::string>{e.symbols}))
        << e.what;
    CodeStats again = Reindex();
    EXPECT_EQ(again.Files, 0) << e.what;
    EXPECT_EQ(again.Unchanged, 2) << e.what;
  }
  EXPECT_EQ(Rows("SELECT src_id, dst_id FROM code_edges ORDER BY 1"),
            (std::vector<std::string>{"code:api/a.go#Thirf|code:api/b.go#Other"}));
}

// An index whose files carry no stamps (written before they were kept, or by another build) is
// brought up to date by one pass that parses every file again; none is taken as unchanged blindly.
TEST_F(CodeIndexTest, FilesWithoutStampsAreParsedOnceMore) {
  v_.Write("src/api/a.go", "package api\n\nfunc First() {}\n");
  v_.Write("src/api/b.go", "package api\n\nfunc Other() {}\n");
  Reindex();
  Exec("DROP TABLE code_file_stamps");
  v_.Write("src/api/a.go", "package api\n\nfunc Fresh() {}\n");
  // The second the row holds, so that the time alone cannot tell.
  const int64_t was = StoredInt("SELECT mtime FROM code_files WHERE path = 'api/a.go'");
  SetMtime(v_.Path("src/api/a.go"), static_cast<time_t>(was));
  CodeStats st = Reindex();
  EXPECT_EQ(st.Files, 2);
  EXPECT_EQ(Rows("SELECT name FROM code_symbols ORDER BY name"), (std::vector<std::string>{"Fresh", "Other"}));
  EXPECT_EQ(Rows("SELECT path FROM code_file_stamps ORDER BY path"),
            (std::vector<std::string>{"api/a.go", "api/b.go"}));
  EXPECT_EQ(Reindex().Files, 0);
}

// A file that no longer yields a record loses its rows on the next incremental pass, as a full one
// would leave it: its symbols, their search rows and every edge from or into them.
TEST_F(CodeIndexTest, FileCutToNoSymbolsLosesItsRows) {
  const std::string whole = "package api\n\n// Gone is going.\nfunc Gone() { Keep() }\n";
  struct Case {
    const char* what;
    const char* content;
  };
  const Case cases[] = {
      {"function removed", "package api\n\n// Nothing is left here.\n"},
      {"package clause alone", "package api\n"},
      {"emptied", ""},
      {"generated", "// Code generated by gen. DO NOT EDIT.\n\npackage api\n\nfunc Gone() { Keep() }\n"},
  };
  v_.Write("src/api/b.go", "package api\n\nfunc Keep() { Gone() }\n");
  int64_t t = 1000;
  for (const Case& c : cases) {
    v_.Write("src/api/a.go", whole);
    SetMtime(v_.Path("src/api/a.go"), t++);
    Reindex();
    ASSERT_EQ(Rows("SELECT count(*) FROM code_edges"), (std::vector<std::string>{"2"})) << c.what;

    v_.Write("src/api/a.go", c.content);
    SetMtime(v_.Path("src/api/a.go"), t++);
    CodeStats st = Reindex();
    EXPECT_EQ(st.Files, 0) << c.what;
    EXPECT_EQ(st.Removed, 1) << c.what;
    EXPECT_EQ(st.Edges, 0) << c.what;
    EXPECT_EQ(Rows("SELECT path FROM code_files"), (std::vector<std::string>{"api/b.go"})) << c.what;
    EXPECT_EQ(Rows("SELECT id FROM code_symbols"), (std::vector<std::string>{"code:api/b.go#Keep"})) << c.what;
    EXPECT_EQ(Rows("SELECT symbol_id FROM code_search"), (std::vector<std::string>{"code:api/b.go#Keep"})) << c.what;
    auto hits = SearchCode(S(), Context::Background(), "gone", 10, {});
    ASSERT_TRUE(hits);
    EXPECT_TRUE(hits->empty()) << c.what;
    // Nothing is left to remove the next time.
    CodeStats again = Reindex();
    EXPECT_EQ(again.Removed, 0) << c.what;
    EXPECT_EQ(again.Unchanged, 1) << c.what;
  }
}

// Symbols of equal score come out in the order of their ids, whatever order their rows were
// written in: an index kept up by incremental passes answers as a fresh one does.
TEST_F(CodeIndexTest, EqualScoresComeOutInIdOrder) {
  for (const char* f : {"a", "b", "c"}) {
    v_.Write(fmt::format("src/api/{}.go", f), "package api\n\nfunc Handle() {}\n");
    SetMtime(v_.Path(fmt::format("src/api/{}.go", f)), 1000);
  }
  Reindex();
  // Rewritten rows are the newest in the table.
  SetMtime(v_.Path("src/api/a.go"), 1001);
  ASSERT_EQ(Reindex().Files, 1);
  auto ids = [&](int limit) {
    std::vector<std::string> out;
    auto hits = SearchCode(S(), Context::Background(), "handle", limit, {});
    EXPECT_TRUE(hits) << hits.error().Message();
    if (hits) {
      for (const auto& h : *hits) out.push_back(h.ID);
    }
    return out;
  };
  const std::vector<std::string> want = {"code:api/a.go#Handle", "code:api/b.go#Handle"};
  EXPECT_EQ(ids(2), want);
  Reindex(std::nullopt, true);
  EXPECT_EQ(ids(2), want);
}

TEST(CodeIndexText, IdentifierWordsAndTestShapes) {
  EXPECT_EQ(splitIdent("Server.parseJSONBody"), "server.parsejsonbody server parse json body");
  EXPECT_EQ(splitIdent("utf8Decode"), "utf8decode");
  EXPECT_EQ(splitIdent("HTTPServer"), "httpserver http server");
  EXPECT_EQ(splitIdent("parse_file"), "parse_file parse file");
  EXPECT_EQ(camelWords("HTTPServer"), (std::vector<std::string>{"HTTP", "Server"}));
  EXPECT_TRUE(looksLikeTest("api/x_test.go", "X"));
  EXPECT_TRUE(looksLikeTest("web/src/__tests__/a.ts", "a"));
  EXPECT_TRUE(looksLikeTest("api/x.go", "BenchmarkX"));
  EXPECT_FALSE(looksLikeTest("api/latest.go", "Get"));
}

TEST(CodeIndexText, IndexPathsUnderRoots) {
  EXPECT_EQ(relToRoots({"/src/api"}, "/src/api/server/search.go"), "api/server/search.go");
  EXPECT_EQ(relToRoots({"/src/other", "/src/api"}, "/src/api/a.go"), "api/a.go");
  EXPECT_EQ(relToRoots({"."}, "a/b.go"), "a/b.go");
  EXPECT_EQ(relToRoots({"/src/api"}, "/src/web/a.ts"), "");
  EXPECT_EQ(AbsCodeRoots({"code", "/abs/x/"}, "/vault"), (std::vector<std::string>{"/vault/code", "/abs/x"}));
}

}  // namespace
}  // namespace qelt::index
