// qelt code reindex|search|context through the built binary, on a small tree of Go, TypeScript and
// Python files beside a vault.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "code/code_index.h"
#include "index/owner_lock.h"
#include "index/store.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/temp_vault.h"

namespace qelt::cmd {
namespace {

namespace fs = std::filesystem;
using testsupport::RunOptions;
using testsupport::RunQelt;
using testsupport::SplitLines;
using testsupport::TempVault;

class CodeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("src/api/store.go", R"(package api

// Store keeps notes.
type Store struct{}

// Search finds notes matching q.
func (s *Store) Search(q string) []string {
	return s.match(q)
}

func (s *Store) match(q string) []string { return nil }
)");
    dir_.Write("src/api/view.ts", "// Renders the list.\nexport function renderList() {}\n");
    dir_.Write("src/api/tsx/view.tsx", "export function renderTsx() {}\n");
    dir_.Write("src/api/tool.py", "def search_tool():\n    pass\n");
    dir_.Write("v/notes/search.md", "---\nid: search-gotcha\ntype: gotcha\ntitle: Search is slow\n---\n"
                                    "The `Store.Search` method scans every note.\n");
    dir_.Write("v/notes/other.md", "---\nid: other\ntype: note\ntitle: Other\n---\nNothing here.\n");
    auto r = RunQelt(Opts({"index", "v"}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  RunOptions Opts(std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    o.cwd = dir_.root();
    o.env["QELT_CODE_ROOTS"] = std::nullopt;
    return o;
  }

  // The report of a reindex without its duration.
  static std::string Report(const std::string& out) {
    return std::regex_replace(out, std::regex(R"( in [0-9.]+(ms|s|µs)\n)"), " in D\n");
  }

  TempVault dir_;
};

TEST_F(CodeE2E, ReindexReportsAndIsIncremental) {
  auto r = RunQelt(Opts({"code", "reindex", "v", "--root", "src/api"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Report(r.out),
            "code index: 4 files parsed (0 unchanged, 0 removed), 6 symbols, 1 edges, 1 note links in D\n"
            "  roots: src/api\n"
            "  db:    v/.qelt/qelt.db\n");
  {
    // The roots are recorded absolute, for later passes that run from elsewhere.
    auto store = index::OpenReadOnly(dir_.Path("v"));
    ASSERT_TRUE(store) << store.error().Message();
    EXPECT_EQ(index::codeRoots(**store), (std::vector<std::string>{dir_.Path("src/api")}));
    (void)(*store)->Close();
  }

  testsupport::SetMtime(dir_.Path("src/api/view.ts"), 1000);
  r = RunQelt(Opts({"code", "reindex", "v", "--root", "src/api"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Report(r.out).starts_with(
      "code index: 1 files parsed (3 unchanged, 0 removed), 1 symbols, 1 edges, 1 note links in D\n"))
      << r.out;

  fs::remove(dir_.Path("src/api/tool.py"));
  r = RunQelt(Opts({"code", "reindex", "v", "--root", "src/api"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Report(r.out).starts_with(
      "code index: 0 files parsed (3 unchanged, 1 removed), 0 symbols, 1 edges, 1 note links in D\n"))
      << r.out;

  // From another working directory the roots of the configuration are read relative to the vault.
  testsupport::WriteAll(dir_.Path("v/.qelt/config.toml"), "[code]\nroots = \"../src/api\"\n");
  RunOptions o = Opts({"code", "reindex", dir_.Path("v")});
  o.cwd = "/";
  r = RunQelt(o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Report(r.out).starts_with(
      "code index: 0 files parsed (3 unchanged, 0 removed), 0 symbols, 1 edges, 1 note links in D\n"
      "  roots: ../src/api\n"))
      << r.out;
}

TEST_F(CodeE2E, SearchAndContext) {
  auto r = RunQelt(Opts({"code", "reindex", "v", "--root", "src/api"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;

  r = RunQelt(Opts({"code", "search", "--vault", "v", "store", "search"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto lines = SplitLines(r.out);
  ASSERT_GE(lines.size(), 3u) << r.out;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "method    Store.Search                             api/store.go:7"),
            lines.end())
      << r.out;
  EXPECT_EQ(lines.back(), "(" + std::to_string(lines.size() - 1) + " symbols)");

  // Tags are compared as written: " ts" keeps its space and matches nothing.
  r = RunQelt(Opts({"code", "search", "--vault", "v", "--languages", "go, ts", "render", "search"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find("renderList"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Store.Search"), std::string::npos) << r.out;
  r = RunQelt(Opts({"code", "search", "--vault", "v", "--languages", "ts", "render"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "func      renderList                               api/view.ts:2\n(1 symbols)\n");

  r = RunQelt(Opts({"code", "context", "--vault", "v", "Store.Search"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  lines = SplitLines(r.out);
  ASSERT_GE(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0], "code:");
  const std::string want = "  method    Store.Search                             api/store.go:7";
  EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end())
      << r.out;
  EXPECT_EQ(lines[lines.size() - 2], "notes about \"Store.Search\" (1):");
  EXPECT_EQ(lines.back(), "  - [gotcha] Search is slow (notes/search.md)");
}

// What the disk says after a pass, whatever the clock: a save in the second of the pass before it
// is taken in, and a file cut to its package clause takes its symbols, their edges and the notes'
// links to them along.
TEST_F(CodeE2E, SameSecondSaveAndEmptiedFileReachTheIndex) {
  auto r = RunQelt(Opts({"code", "reindex", "v", "--root", "src/api"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;

  // The second save keeps the first one's second (forced: its time is set back within it).
  const std::string ts = dir_.Path("src/api/view.ts");
  struct timespec was = testsupport::MtimeOf(ts);
  testsupport::WriteAll(ts, "// Renders the list.\nexport function renderRows() {}\n");
  was.tv_nsec = was.tv_nsec == 0 ? 1 : was.tv_nsec - 1;
  const struct timespec times[2] = {was, was};
  ASSERT_EQ(utimensat(AT_FDCWD, ts.c_str(), times, 0), 0);
  r = RunQelt(Opts({"code", "reindex", "v", "--root", "src/api"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Report(r.out).starts_with("code index: 1 files parsed (3 unchanged, 0 removed)")) << r.out;
  r = RunQelt(Opts({"code", "search", "--vault", "v", "--languages", "ts", "render"}));
  EXPECT_EQ(r.out, "func      renderRows                               api/view.ts:2\n(1 symbols)\n");

  testsupport::WriteAll(dir_.Path("src/api/store.go"), "package api\n");
  testsupport::SetMtime(dir_.Path("src/api/store.go"), 1000);
  r = RunQelt(Opts({"code", "reindex", "v", "--root", "src/api"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Report(r.out).starts_with(
      "code index: 0 files parsed (3 unchanged, 1 removed), 0 symbols, 0 edges, 0 note links in D\n"))
      << r.out;
  r = RunQelt(Opts({"code", "search", "--vault", "v", "store", "search"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find("api/store.go"), std::string::npos) << r.out;
  r = RunQelt(Opts({"code", "context", "--vault", "v", "Store.Search"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("notes about \"Store.Search\" (0):"), std::string::npos) << r.out;
}

TEST_F(CodeE2E, RootChoiceAndFailures) {
  // No roots anywhere.
  auto r = RunQelt(Opts({"code", "reindex", "v"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: no code roots: set [code] roots in v/.qelt/config.toml or pass --root\n");

  // The flag wins over the environment; a space after a comma in the variable stays in the root.
  RunOptions o = Opts({"code", "reindex", "v", "--root", "src/api"});
  o.env["QELT_CODE_ROOTS"] = "nowhere";
  r = RunQelt(o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  o = Opts({"code", "reindex", "v"});
  o.env["QELT_CODE_ROOTS"] = "src/api, src/api";
  r = RunQelt(o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Error: code root \" src/api\" does not exist (looked for "), std::string::npos) << r.err;

  r = RunQelt(Opts({"code", "reindex", "v", "extra"}));
  EXPECT_EQ(r.exit_code, 1);
  r = RunQelt(Opts({"code", "search", "--vault", "v"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("requires at least 1 arg"), std::string::npos) << r.err;
  r = RunQelt(Opts({"code", "reindex", "missing-vault", "--root", "src/api"}));
  EXPECT_EQ(r.exit_code, 1);

  // A live owner holds the vault: refused at once, naming it.
  auto lock = index::AcquireOneShotOwnerLock(dir_.Path("v/.qelt"), "qelt watch");
  ASSERT_TRUE(lock) << lock.error().Message();
  r = RunQelt(Opts({"code", "reindex", "v", "--root", "src/api"}));
  (void)(*lock)->Release();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("Error: qelt code reindex must update the code tables exclusively; stop the live "
                                "qelt mcp/watch owner, run qelt code reindex, then restart it: "))
      << r.err;
  EXPECT_NE(r.err.find("qelt watch"), std::string::npos) << r.err;
}

// What the command parses, skips and refuses is said, and a refusal leaves the index as it was.
TEST_F(CodeE2E, LanguagesRootsAndSkippedFiles) {
  dir_.Write("src/api/main.cpp", "int main() {}\n");
  dir_.Write("src/api/util.h", "#pragma once\n");
  dir_.Write("src/api/more.h", "#pragma once\n");
  dir_.Write("src/api/README", "no extension: not counted\n");
  auto r = RunQelt(Opts({"code", "reindex", "v", "--root", "src/api"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto lines = SplitLines(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[3],
            "  skipped: 3 file(s) not parsed (.h 2, .cpp 1); the code index parses go, py, ts, tsx, js, jsx, mjs, cjs, "
            "svelte, astro");

  // A language the index does not parse, or none at all, is refused before the index is touched:
  // the Go, TypeScript and Python symbols indexed above stay.
  for (const std::string langs : {"cpp", "go,cpp", " , "}) {
    SCOPED_TRACE(langs);
    r = RunQelt(Opts({"code", "reindex", "v", "--root", "src/api", "--languages", langs}));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with("Error: --languages")) << r.err;
    r = RunQelt(Opts({"code", "search", "--vault", "v", "renderList"}));
    EXPECT_NE(r.out.find("api/view.ts:2"), std::string::npos) << r.out;
  }
  // Only the languages named are parsed; the rest counts as skipped.
  r = RunQelt(Opts({"code", "reindex", "v", "--root", "src/api", "--languages", "go", "--full"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Report(r.out).starts_with("code index: 1 files parsed")) << r.out;
  EXPECT_NE(r.out.find("  skipped: 6 file(s) not parsed (.h 2, .cpp 1, .py 1, .ts 1, .tsx 1); "), std::string::npos)
      << r.out;

  // A trailing comma names no root: the working directory is never indexed in its place.
  RunOptions o = Opts({"code", "reindex", "v", "--full"});
  o.env["QELT_CODE_ROOTS"] = "src/api,";
  r = RunQelt(o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\n  roots: src/api\n"), std::string::npos) << r.out;
  r = RunQelt(Opts({"code", "search", "--vault", "v", "Search"}));
  EXPECT_NE(r.out.find("api/store.go:"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("v/notes"), std::string::npos) << r.out;

  // A root of "." puts nothing in front of the paths below it.
  o = Opts({"code", "reindex", "../../v", "--root", ".", "--full"});
  o.cwd = dir_.Path("src/api");
  r = RunQelt(o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = RunQelt(Opts({"code", "search", "--vault", "v", "renderList"}));
  EXPECT_NE(r.out.find(" view.ts:2\n"), std::string::npos) << r.out;
  {
    auto store = index::OpenReadOnly(dir_.Path("v"));
    ASSERT_TRUE(store) << store.error().Message();
    EXPECT_EQ(index::codeRoots(**store), (std::vector<std::string>{dir_.Path("src/api") + "/."}));
    (void)(*store)->Close();
  }

  // Before the first `qelt index` nothing is created: the index would read as interrupted.
  dir_.Mkdir("fresh");
  r = RunQelt(Opts({"code", "reindex", "fresh", "--root", "src/api"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: no index at fresh/.qelt/qelt.db yet (run: qelt index fresh first; the code index is kept "
                   "beside the notes)\n");
  EXPECT_FALSE(fs::exists(dir_.Path("fresh/.qelt")));
}

}  // namespace
}  // namespace qelt::cmd
