// `qelt code reindex` kept up incrementally against a cold index of the same files: a seeded random
// driver edits a small tree of Go files in bursts (functions and calls added, removed and renamed,
// files emptied, cut to their package clause, deleted, renamed, created; saves in the second of the
// pass before, writes that put the old time back, touches), runs the incremental pass after each
// burst, and compares every code table and a fixed set of searches with those of a cold
// `code reindex --full` of a copy of the tree.
//
// QELT_CODE_DIFF_SEED and QELT_CODE_DIFF_STEPS (bursts) choose the run; bench/code_reindex_diff.sh
// runs a long one.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "code/code_index.h"
#include "code/note_code_links.h"
#include "index/store.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/temp_vault.h"

namespace qelt::cmd {
namespace {

namespace fs = std::filesystem;
using testsupport::RunOptions;
using testsupport::RunQelt;
using testsupport::TempVault;

int64_t envInt(const char* name, int64_t dflt) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return dflt;
  return std::strtoll(v, nullptr, 10);
}

void setTimes(const std::string& path, struct timespec t) {
  const struct timespec ts[2] = {t, t};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

// The tree's files and the edits made to them. Names come from a small pool, so that calls find
// their callees, names are shared across files and methods share short names.
class Driver {
 public:
  Driver(std::string root, uint64_t seed) : root_(std::move(root)), rng_(seed) {}

  // One edit; returns what it did, for the report of a difference.
  std::string Edit() {
    const std::vector<std::string> files = Files();
    const size_t op = files.empty() ? 0 : Pick(12);
    const std::string f = files.empty() ? "" : files[Pick(files.size())];
    switch (op) {
      case 0:
      case 1: {  // a new file
        const std::string p = NewPath();
        Write(p, Source());
        return "new " + p;
      }
      case 2:
      case 3:  // functions and calls added, removed, renamed: a new body
        Write(f, Source());
        return "rewrite " + f;
      case 4:
        Write(f, "");
        return "empty " + f;
      case 5:
        Write(f, "package p\n");
        return "package clause " + f;
      case 6:
        fs::remove(Abs(f));
        return "delete " + f;
      case 7: {  // renamed, sometimes over another file
        const std::string to = Pick(3) == 0 && files.size() > 1 ? files[Pick(files.size())] : NewPath();
        if (to == f) return "rename onto itself (nothing)";
        fs::create_directories(fs::path(Abs(to)).parent_path());
        fs::rename(Abs(f), Abs(to));
        return "rename " + f + " -> " + to;
      }
      case 8: {  // a second save within the second of the first one (and of the pass after it)
        struct timespec was = testsupport::MtimeOf(Abs(f));
        Write(f, Source());
        was.tv_nsec = static_cast<long>(Pick(1000000000));
        setTimes(Abs(f), was);
        return "same-second save " + f;
      }
      case 9: {  // the old time put back after a write, at times with the size kept
        struct timespec was = testsupport::MtimeOf(Abs(f));
        std::string text = testsupport::ReadAll(Abs(f));
        if (Pick(2) == 0 || !RenameInPlace(text)) text = Source();
        Write(f, text);
        setTimes(Abs(f), was);
        return "time-keeping write " + f;
      }
      case 10: {  // touched: a new time, the same bytes
        struct timespec now {};
        clock_gettime(CLOCK_REALTIME, &now);
        setTimes(Abs(f), now);
        return "touch " + f;
      }
      default: {  // saved twice in a row before the pass
        Write(f, Source());
        Write(f, Source());
        return "double save " + f;
      }
    }
  }

  // New files (or new text at a path already taken).
  void Grow(int n) {
    for (int i = 0; i < n; i++) Write(NewPath(), Source());
  }

  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    if (!fs::exists(root_)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root_).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  size_t Pick(size_t n) { return static_cast<size_t>(rng_() % n); }
  std::string Abs(const std::string& rel) const { return root_ + "/" + rel; }

  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(Abs(rel)).parent_path());
    testsupport::WriteAll(Abs(rel), text);
  }

  std::string NewPath() {
    static const char* dirs[] = {"p", "p", "q", "q/r"};
    return fmt::format("{}/f{}.go", dirs[Pick(4)], Pick(14));
  }

  // One function, method or type name in a file's last word changed to another of its length.
  bool RenameInPlace(std::string& text) {
    const size_t at = text.find("func ");
    if (at == std::string::npos) return false;
    const size_t paren = text.find('(', at + 5);
    if (paren == std::string::npos || paren < at + 7) return false;
    char& c = text[paren - 1];
    c = c == 'x' ? 'y' : 'x';
    return true;
  }

  std::string Source() {
    static const std::vector<std::string> funcs = {"Alpha", "Beta",      "Gamma",      "Delta",    "Run",
                                                   "Load",  "Store.Get", "Store.Put", "Server.Run", "load_all"};
    static const std::vector<std::string> calls = {"Alpha", "Beta", "Gamma", "Delta", "Run",
                                                   "Load",  "Get",  "Put",   "Missing", "load_all"};
    std::string out = "package p\n";
    if (Pick(4) == 0) out += "\ntype Store struct{}\n";
    for (size_t i = 0, n = Pick(4); i < n; i++) {
      const std::string& name = funcs[Pick(funcs.size())];
      std::string body;
      for (size_t k = 0, m = Pick(3); k < m; k++) body += " " + calls[Pick(calls.size())] + "()";
      if (Pick(3) == 0) out += "\n// " + name + " does its part.";
      const size_t dot = name.find('.');
      if (dot == std::string::npos) {
        out += fmt::format("\nfunc {}() {{{} }}\n", name, body);
      } else {
        out += fmt::format("\nfunc (s *{}) {}() {{{} }}\n", name.substr(0, dot), name.substr(dot + 1), body);
      }
    }
    return out;
  }

  std::string root_;
  std::mt19937_64 rng_;
};

// Every code table (rowids and the stamps' times aside) and the answers to a fixed set of searches.
std::vector<std::string> Snapshot(const std::string& vault) {
  std::vector<std::string> out;
  auto opened = index::OpenReadOnly(vault);
  if (!opened) return {"open: " + opened.error().Message()};
  index::Store& s = **opened;
  const char* tables[] = {
      "SELECT 'file', path, lang, package, mtime, retrieval_hash FROM code_files ORDER BY path",
      "SELECT 'stamp', path, size FROM code_file_stamps ORDER BY path",
      "SELECT 'symbol', id, path, lang, name, kind, start_line, end_line, signature, doc, calls FROM code_symbols "
      "ORDER BY id",
      "SELECT 'edge', src_id, dst_id, relation FROM code_edges ORDER BY 2, 3, 4",
      "SELECT 'search', symbol_id, lang, kind, path, start_line, name, signature, doc FROM code_search ORDER BY 2",
      "SELECT 'link', note_id, symbol_id, name FROM note_code_links ORDER BY 2, 3",
  };
  for (const char* q : tables) {
    auto st = s.ReadContext(Context::Background(), [&](index::sql::DB& db) -> Status {
      QELT_ASSIGN_OR_RETURN(auto rows, db.Query(q));
      for (;;) {
        QELT_ASSIGN_OR_RETURN(bool row, rows.Step());
        if (!row) return Ok();
        std::string line;
        for (int c = 0; c < rows.ColumnCount(); c++) line += (c ? "|" : "") + rows.Text(c);
        out.push_back(std::move(line));
      }
    });
    if (!st) out.push_back(fmt::format("read {}: {}", q, st.error().Message()));
  }
  struct Query {
    const char* text;
    int limit;
  };
  for (const Query q : {Query{"alpha", 3}, Query{"run", 2}, Query{"store get", 4}, Query{"load all beta", 15},
                        Query{"gamma delta does", 5}}) {
    auto hits = index::SearchCode(s, Context::Background(), q.text, q.limit, {});
    if (!hits) {
      out.push_back(fmt::format("search {}: {}", q.text, hits.error().Message()));
      continue;
    }
    for (const auto& h : *hits) {
      out.push_back(fmt::format("search {}|{}|{}:{}|{:.9g}", q.text, h.ID, h.Path, h.Line, h.Score));
    }
  }
  for (const char* name : {"Store", "Run", "Alpha"}) {
    auto notes = index::NotesForSymbolName(s, name);
    for (const auto& n : notes ? *notes : std::vector<index::NoteCodeRef>{}) {
      out.push_back(fmt::format("notes {}|{}", name, n.NoteID));
    }
  }
  (void)s.Close();
  return out;
}

// The lines only one side has, at most a few of each.
std::string Differences(const std::vector<std::string>& live, const std::vector<std::string>& cold) {
  std::vector<std::string> onlyLive, onlyCold;
  std::set_difference(live.begin(), live.end(), cold.begin(), cold.end(), std::back_inserter(onlyLive));
  std::set_difference(cold.begin(), cold.end(), live.begin(), live.end(), std::back_inserter(onlyCold));
  std::string out;
  for (size_t i = 0; i < onlyLive.size() && i < 8; i++) out += "  incremental only: " + onlyLive[i] + "\n";
  for (size_t i = 0; i < onlyCold.size() && i < 8; i++) out += "  cold only:        " + onlyCold[i] + "\n";
  return out;
}

void copyTree(const std::string& from, const std::string& to) {
  fs::remove_all(to);
  fs::create_directories(to);
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    const fs::path dst = fs::path(to) / fs::relative(e.path(), from);
    if (e.is_directory()) {
      fs::create_directories(dst);
    } else {
      fs::create_directories(dst.parent_path());
      fs::copy_file(e.path(), dst);
      setTimes(dst.string(), testsupport::MtimeOf(e.path().string()));
    }
  }
}

TEST(CodeReindexDiff, IncrementalPassesEqualAColdIndex) {
  const uint64_t seed = static_cast<uint64_t>(envInt("QELT_CODE_DIFF_SEED", 60));
  const int64_t bursts = envInt("QELT_CODE_DIFF_STEPS", 30);
  TempVault dir;
  // Notes that name symbols of the pool, so that links come and go with them.
  for (const char* side : {"live", "cold"}) {
    dir.Write(fmt::format("{}/v/notes/a.md", side),
              "---\nid: about-store\ntype: gotcha\ntitle: Store.Get is slow\n---\nSee `Alpha` and `Server.Run`.\n");
    dir.Write(fmt::format("{}/v/notes/b.md", side),
              "---\nid: loading\ntype: note\ntitle: Loading\n---\n`load_all` calls `Store.Put`; `Gamma` too.\n");
  }
  auto run = [&](std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    o.cwd = dir.root();
    o.env["QELT_CODE_ROOTS"] = std::nullopt;
    return RunQelt(o);
  };
  for (const char* v : {"live/v", "cold/v"}) {
    auto r = run({"index", v});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // The cold side starts every time from the notes' index as `qelt index` left it.
  const std::string coldDB = dir.Path("cold/v/.qelt/qelt.db");
  ASSERT_FALSE(fs::exists(coldDB + "-wal") && fs::file_size(coldDB + "-wal") > 0);
  fs::copy_file(coldDB, dir.Path("cold-notes.db"));

  Driver driver(dir.Path("live/src"), seed);
  driver.Grow(10);  // a first tree, indexed in full by the first pass
  int64_t edits = 0, differences = 0;
  std::string first;
  for (int64_t b = 0; b < bursts; b++) {
    std::vector<std::string> done;
    for (size_t k = 0, n = 1 + static_cast<size_t>(b % 4); k < n; k++) {
      done.push_back(driver.Edit());
      edits++;
    }
    auto r = run({"code", "reindex", "live/v", "--root", "live/src"});
    ASSERT_EQ(r.exit_code, 0) << r.err;

    copyTree(dir.Path("live/src"), dir.Path("cold/src"));
    for (const char* ext : {"", "-wal", "-shm"}) fs::remove(coldDB + ext);
    fs::copy_file(dir.Path("cold-notes.db"), coldDB);
    r = run({"code", "reindex", "cold/v", "--root", "cold/src", "--full"});
    ASSERT_EQ(r.exit_code, 0) << r.err;

    std::vector<std::string> live = Snapshot(dir.Path("live/v")), cold = Snapshot(dir.Path("cold/v"));
    if (live != cold) {
      differences++;
      if (first.empty()) {
        first = fmt::format("burst {} (seed {}) after:", b, seed);
        for (const auto& d : done) first += "\n  " + d;
        for (size_t i = 0; i < live.size() && i < cold.size(); i++) {
          if (live[i] == cold[i]) continue;
          first += fmt::format("\n  first different line {}:\n    incremental: {}\n    cold:        {}", i, live[i],
                               cold[i]);
          break;
        }
        std::sort(live.begin(), live.end());
        std::sort(cold.begin(), cold.end());
        first += "\n" + Differences(live, cold);
      }
    }
  }
  std::cout << fmt::format("code reindex differential: seed {}, {} bursts, {} edits, {} files at the end, {} "
                           "bursts with differences\n",
                           seed, bursts, edits, driver.Files().size(), differences);
  EXPECT_EQ(differences, 0) << first;
}

}  // namespace
}  // namespace qelt::cmd
