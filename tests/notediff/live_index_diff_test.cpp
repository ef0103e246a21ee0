// The live index against a cold one. A seeded random driver edits a vault while a long-running
// owner keeps its index (`qelt watch`, `qelt mcp --watch`, a `qelt mcp` following `qelt watch`, or a
// `qelt mcp` that takes in disk edits at its write-backs); after every burst of edits the test waits
// until the live side has caught up, then compares it with a cold `qelt index` of a copy of the
// files: every derived table (without row ids and times), a fixed set of searches, and the
// neighbours of the notes the burst touched, asked of the live server and of a server started cold
// on the copy.
//
// "Caught up" is read from what the system shows: after the last edit of a burst the test rewrites a
// sentinel note, with a new title and a modification second of its own, waits until the index holds
// that title, and does so once more (see sync); a server has caught up once its own graph shows the
// last title too (its answers to qelt_neighbors). A server without a watcher takes in disk edits at its next write-back, so there every burst ends
// with one. Every wait is bounded ($QELT_TEST_WAIT_MS); a run stops at its first difference and
// reports the mode, the seed, the step, the edits and the first differing rows.
//
// QELT_DIFF_SEED and QELT_DIFF_STEPS replace the fixed seed and step count (bench/note_diff.sh runs
// long ones); QELT_DIFF_KEEP=1 keeps the vault of a failed run.
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "index/sqlite.h"
#include "notediff/vault_driver.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/temp_vault.h"

namespace qelt::notediff {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using testsupport::ChildProcess;
using testsupport::DefaultWait;
using testsupport::Eventually;
using testsupport::RunQelt;
using testsupport::TempVault;

uint64_t envNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoull(v, nullptr, 10);
}

// ---- The index tables -----------------------------------------------------------------------

// The frontmatter column holds the whole frontmatter as written, but a pass rewrites a note's row
// only when the note's retrieval hash changes; every value that hash covers is in the other
// columns. So an edit of keys outside the hash alone (author, created, confidence, a scope list
// that means the same scopes, an id written out that equals the file name, ...) leaves the stored
// frontmatter as it was until the note changes otherwise or the index is rebuilt, and the column
// is compared only with QELT_DIFF_STRICT=1.
std::string frontmatterColumn() { return std::getenv("QELT_DIFF_STRICT") != nullptr ? "frontmatter" : "''"; }

// Every table an index pass derives from the note files, with the columns that must agree. Left
// out: the files' modification times and the times a drop was seen; the health findings, which a
// live owner refreshes on a clock of minutes; and the usage records, write-back records, pending
// notes and vectors, which come from use, not from the files.
const std::vector<std::pair<std::string, std::string>>& tables() {
  static const std::vector<std::pair<std::string, std::string>> t = {
      {"notes", "SELECT id,path,type,title,retrieval_hash," + frontmatterColumn() +
                    ",summary_short,summary_card,updated,contributor,review_by,source,scope,local_version,"
                    "hub_version FROM notes"},
      {"search_index", "SELECT node_id,kind,anchor,title,body FROM search_index"},
      {"nodes", "SELECT id,kind,label,note_id,note_path,anchor,source_loc,community,attrs FROM nodes"},
      {"edges", "SELECT source,target,relation,confidence,confidence_score,weight,source_loc FROM edges"},
      {"corpus_stats", "SELECT key,value FROM corpus_stats"},
      {"meta", "SELECT key,value FROM meta"},
      {"dropped_notes", "SELECT path,err,duplicate FROM dropped_notes"},
      {"note_code_links", "SELECT note_id,symbol_id,name FROM note_code_links"},
      {"code_files", "SELECT path,lang,package,retrieval_hash FROM code_files"},
      {"code_symbols", "SELECT id,path,lang,name,kind,start_line,end_line,signature,doc,calls FROM code_symbols"},
      {"code_edges", "SELECT src_id,dst_id,relation FROM code_edges"},
      {"code_search", "SELECT symbol_id,lang,kind,path,start_line,name,signature,doc FROM code_search"},
  };
  return t;
}

using Tables = std::map<std::string, std::vector<std::string>>;

// Reads every table in one read transaction, so that a pass committing meanwhile is seen whole or
// not at all. Rows are sorted; columns joined with " | ", NULL shown as such.
std::optional<Tables> readTables(const std::string& vault, std::string* why) {
  auto db = index::sql::DB::Open(vault + "/.qelt/qelt.db", index::sql::kReadOnly);
  if (!db) {
    *why = "open: " + db.error().Message();
    return std::nullopt;
  }
  if (auto st = db->ExecScript("PRAGMA busy_timeout=5000; BEGIN"); !st) {
    *why = "begin: " + st.error().Message();
    return std::nullopt;
  }
  Tables out;
  for (const auto& [name, sql] : tables()) {
    auto q = db->Query(sql);
    if (!q) {
      *why = name + ": " + q.error().Message();
      return std::nullopt;
    }
    auto& rows = out[name];
    for (;;) {
      auto more = q->Step();
      if (!more) {
        *why = name + ": " + more.error().Message();
        return std::nullopt;
      }
      if (!*more) break;
      std::string line;
      for (int c = 0; c < q->ColumnCount(); c++) {
        auto v = q->NullableText(c);
        line += (c ? " | " : "") + (v ? *v : std::string("NULL"));
      }
      rows.push_back(std::move(line));
    }
    std::sort(rows.begin(), rows.end());
  }
  (void)db->ExecScript("COMMIT");
  return out;
}

// The note title the index holds for id, or "" when there is none (or the index cannot be read yet).
std::string indexedTitle(const std::string& vault, const std::string& id) {
  auto db = index::sql::DB::Open(vault + "/.qelt/qelt.db", index::sql::kReadOnly);
  if (!db) return "";
  (void)db->ExecScript("PRAGMA busy_timeout=5000");
  auto t = db->QueryText("SELECT title FROM notes WHERE id = ?", id);
  return t ? *t : "";
}

// With QELT_DIFF_TRACE set, how long each phase of a step took, on standard error.
class Trace {
 public:
  explicit Trace(std::string what) : what_(std::move(what)), on_(std::getenv("QELT_DIFF_TRACE") != nullptr) {}
  void Mark(const char* phase) {
    if (!on_) return;
    auto now = std::chrono::steady_clock::now();
    line_ += fmt::format(" {} {}ms", phase, std::chrono::duration_cast<std::chrono::milliseconds>(now - last_).count());
    last_ = now;
  }
  ~Trace() {
    if (on_) fmt::print(stderr, "{}:{}\n", what_, line_);
  }

 private:
  std::string what_;
  bool on_;
  std::string line_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

std::string clip(const std::string& s, size_t n = 600) {
  return s.size() <= n ? s : s.substr(0, n) + fmt::format("... ({} bytes)", s.size());
}

// Two answers side by side from a little before the first byte where they part.
std::string answerDiff(const std::string& live, const std::string& cold) {
  size_t at = 0;
  while (at < live.size() && at < cold.size() && live[at] == cold[at]) at++;
  const size_t from = at > 200 ? at - 200 : 0;
  const std::string lead = from ? "..." : "";
  return fmt::format(" (they part at byte {})\n      live: {}{}\n      cold: {}{}", at, lead,
                     clip(live.substr(from), 700), lead, clip(cold.substr(from), 700));
}

// ---- An MCP server over standard input and output ----------------------------------------------

class McpClient {
 public:
  static std::unique_ptr<McpClient> Start(const std::vector<std::string>& args, const std::string& banner,
                                          std::string* why) {
    auto c = std::unique_ptr<McpClient>(new McpClient());
    c->proc_ = ChildProcess::Start({.args = args});
    if (!c->proc_) {
      *why = "could not start qelt " + fmt::format("{}", fmt::join(args, " "));
      return nullptr;
    }
    if (!c->proc_->WaitForStderr(banner, DefaultWait())) {
      *why = "no \"" + banner + "\" from qelt " + fmt::format("{}", fmt::join(args, " ")) + ": " + c->proc_->Stderr();
      return nullptr;
    }
    json init = c->Call("initialize", {{"protocolVersion", "2024-11-05"}, {"clientInfo", {{"name", "notediff"}}}});
    if (!init.contains("result")) {
      *why = "initialize: " + init.dump();
      return nullptr;
    }
    return c;
  }

  ~McpClient() {
    if (!proc_) return;
    proc_->CloseStdin();
    if (!proc_->Wait(10s)) proc_->Signal(SIGKILL);
  }

  // The whole reply to one request; {"transport": why} when none came within the bound.
  json Call(const std::string& method, const json& params) {
    const int id = ++nextId_;
    json req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
    if (!proc_->SendLine(req.dump())) return {{"transport", "the server's input is closed"}};
    const auto deadline = std::chrono::steady_clock::now() + DefaultWait() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = proc_->ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!line) break;
      json reply = json::parse(*line, nullptr, false);
      if (!reply.is_discarded() && reply.value("id", 0) == id) return reply;
    }
    return {{"transport", "no reply to " + method + " in time"}};
  }

  json Tool(const std::string& name, const json& args) {
    return Call("tools/call", {{"name", name}, {"arguments", args}});
  }

  // A tool's answer in a form to compare: the result's JSON text, or the error object.
  std::string Answer(const std::string& name, const json& args) {
    json r = Tool(name, args);
    if (r.contains("result")) {
      try {
        const std::string text = r["result"]["content"][0]["text"].get<std::string>();
        json inner = json::parse(text, nullptr, false);
        return inner.is_discarded() ? text : inner.dump();
      } catch (const std::exception&) {
        return r["result"].dump();
      }
    }
    if (r.contains("error")) return "error " + r["error"].dump();
    return r.dump();
  }

  ChildProcess& proc() { return *proc_; }

 private:
  McpClient() = default;
  std::unique_ptr<ChildProcess> proc_;
  int nextId_ = 0;
};

// ---- The modes ------------------------------------------------------------------------------

enum class Mode { Watch, OwnerWatch, Follower, OwnerWriteBack };

std::string modeName(Mode m) {
  switch (m) {
    case Mode::Watch: return "qelt watch";
    case Mode::OwnerWatch: return "owner qelt mcp --watch";
    case Mode::Follower: return "follower qelt mcp beside qelt watch";
    case Mode::OwnerWriteBack: return "owner qelt mcp without --watch";
  }
  return "";
}

const std::string kOwned = "qelt mcp: index OWNED by this process";
const std::string kFollows = "qelt mcp: index read-only; another qelt process owns this vault";

// Searches whose cards must agree: words the driver writes into bodies, titles and tags.
const std::vector<std::string> kQueries = {"cache lock",  "deploy rollback", "zebra quartz", "owner writer drain",
                                           "café",        "graph anchor",    "ops"};

class Run {
 public:
  Run(Mode mode, uint64_t seed, int steps)
      : mode_(mode), seed_(seed), steps_(steps), vault_(dir_.Path("vault")),
        driver_(vault_, {.seed = seed, .statWalkOnly = mode == Mode::OwnerWriteBack}) {
    fs::create_directories(vault_);
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    sentinelBase_ = now.tv_sec - 1000000;
  }

  void Go() {
    driver_.Seed(14);
    writeSentinel();
    if (!start()) return fail(0, "the live side did not start: " + error_);
    Hooks hooks;
    hooks.sync = [&] { return mode_ == Mode::OwnerWriteBack ? driver_.WriteBack(step_, hooks) && error_.empty() : sync(); };
    if (mode_ != Mode::Watch) {
      hooks.writeBack = [&](const std::string& tool, const json& args) -> json { return writeBack(tool, args); };
    }
    if (!hooks.sync()) return fail(0, error_);
    if (!compare(0)) return;
    for (step_ = 1; step_ <= steps_; step_++) {
      if (!driver_.Burst(step_, hooks)) {
        return fail(step_, error_.empty() ? "an edit could not be completed (see the last edit)" : error_);
      }
      if (!hooks.sync()) return fail(step_, error_);
      if (!compare(step_)) return;
    }
    stop();
  }

 private:
  bool start() {
    const std::vector<std::string> fast = {"--debounce", "50ms", "--reconcile", "0"};
    auto startWatch = [&] {
      std::vector<std::string> args = {"watch", vault_};
      args.insert(args.end(), fast.begin(), fast.end());
      watch_ = ChildProcess::Start({.args = args});
      if (!watch_ || !watch_->WaitForStdout("(startup)\n", DefaultWait())) {
        error_ = "qelt watch showed no startup pass: " + (watch_ ? watch_->Stdout() + watch_->Stderr() : "");
        return false;
      }
      return true;
    };
    switch (mode_) {
      case Mode::Watch: return startWatch();
      case Mode::Follower:
        if (!startWatch()) return false;
        mcp_ = McpClient::Start({"mcp", "--vault", vault_}, kFollows, &error_);
        return mcp_ != nullptr;
      case Mode::OwnerWatch: {
        std::vector<std::string> args = {"mcp", "--vault", vault_, "--watch"};
        args.insert(args.end(), fast.begin(), fast.end());
        mcp_ = McpClient::Start(args, kOwned, &error_);
        return mcp_ != nullptr;
      }
      case Mode::OwnerWriteBack:
        mcp_ = McpClient::Start({"mcp", "--vault", vault_}, kOwned, &error_);
        return mcp_ != nullptr;
    }
    return false;
  }

  void stop() {
    mcp_.reset();
    if (watch_) {
      watch_->Signal(SIGINT);
      EXPECT_EQ(watch_->Wait(), 0) << watch_->Stderr();
      watch_.reset();
    }
  }

  // The last edit of a burst: the sentinel note with a new title, at a modification second that no
  // earlier version had.
  void writeSentinel() {
    sentinel_++;
    const std::string p = vault_ + "/sentinel.md";
    testsupport::WriteAll(p, fmt::format("---\nid: sentinel\ntitle: \"Sentinel {}\"\n---\nsync point {}\n", sentinel_,
                                         sentinel_));
    testsupport::SetMtime(p, sentinelBase_ + sentinel_);
  }

  // The sentinel rewritten and indexed twice. Once is not enough: a pass that began before the
  // burst's last edits (started by an event of an earlier burst) can still read the new sentinel. A
  // pass that indexes the second rewrite cannot be the one that indexed the first, and passes run
  // one after another, so it began after every edit of the burst was on disk.
  bool sync() {
    Trace trace("sync");
    for (int round = 0; round < 2; round++) {
      writeSentinel();
      const std::string want = fmt::format("Sentinel {}", sentinel_);
      if (!Eventually([&] { return indexedTitle(vault_, "sentinel") == want; })) {
        error_ = fmt::format("the index did not catch up within {} ms: it holds the sentinel title \"{}\", not \"{}\"",
                             DefaultWait().count(), indexedTitle(vault_, "sentinel"), want);
        return false;
      }
    }
    trace.Mark("index");
    if (!mcp_) return true;
    const std::string want = fmt::format("Sentinel {}", sentinel_);
    std::string seen;
    const bool ok = Eventually([&] {
      json r = json::parse(mcp_->Answer("qelt_neighbors", {{"id", "sentinel"}}), nullptr, false);
      seen = r.is_object() && r.contains("center") ? r["center"].value("title", "") : "";
      return seen == want;
    });
    if (!ok) {
      error_ = fmt::format("the index holds \"{}\", but the server's graph still shows \"{}\" after {} ms", want,
                           seen, DefaultWait().count());
    }
    return ok;
  }

  json writeBack(const std::string& tool, const json& args) {
    json r = mcp_->Tool(tool, args);
    if (!r.contains("result")) {
      error_ = tool + " failed: " + r.dump();
      return nullptr;
    }
    json res = json::parse(r["result"]["content"][0].value("text", ""), nullptr, false);
    if (!res.is_object() || res.contains("index_stale")) {
      error_ = tool + " saved the note but did not publish it: " + r.dump();
      return nullptr;
    }
    return res;
  }

  // The questions asked of both sides: the fixed searches, the hubs, the clusters and the
  // neighbours of every note the burst touched (ids that are gone included: both must say so).
  std::vector<std::pair<std::string, json>> questions(const std::vector<std::string>& touched) {
    std::vector<std::pair<std::string, json>> qs;
    for (const auto& q : kQueries) qs.push_back({"qelt_search", {{"query", q}, {"limit", 10}, {"budget", 4000}}});
    qs.push_back({"qelt_god_nodes", {{"limit", 15}}});
    qs.push_back({"qelt_community", {{"limit", 50}}});
    // One hop: beyond it, which edge first reaches a node (its reported relation and direction)
    // follows the order in which the graph holds its edges, which a graph loaded from the index and
    // one built from the notes need not share.
    for (const auto& id : touched) qs.push_back({"qelt_neighbors", {{"id", id}, {"depth", 1}, {"limit", 200}}});
    return qs;
  }

  bool compare(int step) {
    const auto touched = driver_.TakeTouched();
    std::vector<std::string> diffs;
    Trace trace(fmt::format("step {}", step));

    std::string why;
    auto live = readTables(vault_, &why);
    if (!live) {
      fail(step, "the live index cannot be read: " + why);
      return false;
    }
    trace.Mark("live-tables");
    // The answers of the live side are taken before the cold index exists, from the same state.
    // Beside a bare watcher they come from a server started now, which reads the stored index.
    const auto qs = questions(touched);
    std::unique_ptr<McpClient> reader;
    McpClient* liveServer = mcp_.get();
    if (liveServer == nullptr) {
      std::string err;
      reader = McpClient::Start({"mcp", "--vault", vault_}, kFollows, &err);
      if (!reader) {
        fail(step, "a qelt mcp reading the live index did not start: " + err);
        return false;
      }
      liveServer = reader.get();
    }
    std::vector<std::string> liveAnswers;
    for (const auto& [tool, args] : qs) liveAnswers.push_back(liveServer->Answer(tool, args));
    reader.reset();
    trace.Mark("live-answers");
    const std::string copy = dir_.Path(fmt::format("cold-{}", step));
    copyNotes(vault_, copy);
    trace.Mark("copy");
    auto idx = RunQelt(testsupport::RunOptions{.args = {"index", copy}});
    if (idx.exit_code != 0) {
      fail(step, "a cold qelt index of the copy failed: " + idx.out + idx.err);
      return false;
    }
    trace.Mark("cold-index");
    auto cold = readTables(copy, &why);
    if (!cold) {
      fail(step, "the cold index cannot be read: " + why);
      return false;
    }
    for (const auto& [name, sql] : tables()) tableDiff(name, (*live)[name], (*cold)[name], diffs);

    std::vector<std::string> coldAnswers;
    {
      std::string err;
      auto coldServer = McpClient::Start({"mcp", "--vault", copy}, kOwned, &err);
      if (!coldServer) {
        fail(step, "a cold qelt mcp on the copy did not start: " + err);
        return false;
      }
      trace.Mark("cold-start");
      for (const auto& [tool, args] : qs) coldAnswers.push_back(coldServer->Answer(tool, args));
    }
    trace.Mark("cold-answers");
    for (size_t i = 0; i < liveAnswers.size(); i++) {
      if (liveAnswers[i] == coldAnswers[i]) continue;
      const std::string what = qs[i].first + " " + qs[i].second.dump();
      diffs.push_back(what + answerDiff(liveAnswers[i], coldAnswers[i]));
    }
    fs::remove_all(copy);
    if (diffs.empty()) return true;
    fail(step, "the live index differs from a cold index of the same files", diffs);
    return false;
  }

  static void tableDiff(const std::string& name, const std::vector<std::string>& live,
                        const std::vector<std::string>& cold, std::vector<std::string>& out) {
    std::vector<std::string> onlyLive, onlyCold;
    std::set_difference(live.begin(), live.end(), cold.begin(), cold.end(), std::back_inserter(onlyLive));
    std::set_difference(cold.begin(), cold.end(), live.begin(), live.end(), std::back_inserter(onlyCold));
    if (onlyLive.empty() && onlyCold.empty()) return;
    std::string s = fmt::format("table {}: {} row(s) only in the live index, {} only in the cold one", name,
                                onlyLive.size(), onlyCold.size());
    const size_t show = 6;
    for (size_t i = 0; i < std::min(show, onlyLive.size()); i++) s += "\n      live: " + clip(onlyLive[i]);
    for (size_t i = 0; i < std::min(show, onlyCold.size()); i++) s += "\n      cold: " + clip(onlyCold[i]);
    out.push_back(s);
  }

  // The vault's files without its working folder, keeping modification times.
  static void copyNotes(const std::string& from, const std::string& to) {
    fs::create_directories(to);
    for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = it->path().string().substr(from.size() + 1);
      if (rel == ".qelt") {
        it.disable_recursion_pending();
        continue;
      }
      const fs::path dest = fs::path(to) / rel;
      if (it->is_directory()) {
        fs::create_directories(dest);
      } else if (it->is_regular_file()) {
        fs::copy_file(it->path(), dest);
        fs::last_write_time(dest, fs::last_write_time(it->path()));
      }
    }
  }

  void fail(int step, const std::string& headline, const std::vector<std::string>& diffs = {}) {
    std::string r = fmt::format("{} (seed {}, step {} of {}): {}\n", modeName(mode_), seed_, step, steps_, headline);
    r += fmt::format("replay: QELT_DIFF_SEED={} QELT_DIFF_STEPS={} build/test_notediff "
                     "--gtest_filter='LiveIndexDiff.{}' --gtest_also_run_disabled_tests\n",
                     seed_, step, ::testing::UnitTest::GetInstance()->current_test_info()->name());
    const auto& log = driver_.Log();
    const size_t from = log.size() > 150 ? log.size() - 150 : 0;
    r += fmt::format("edits ({} in all{}):\n", log.size(), from ? ", the last 150 shown" : "");
    for (size_t i = from; i < log.size(); i++) r += "  " + log[i] + "\n";
    if (!diffs.empty()) {
      r += fmt::format("first differences ({}):\n", diffs.size());
      for (size_t i = 0; i < std::min<size_t>(diffs.size(), 12); i++) r += "  " + diffs[i] + "\n";
    }
    auto tail = [](const std::string& s) {
      auto lines = testsupport::SplitLines(s);
      std::string t;
      for (size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); i++) t += "    " + lines[i] + "\n";
      return t;
    };
    if (watch_) r += "qelt watch output (last lines):\n" + tail(watch_->Stdout() + watch_->Stderr());
    if (mcp_) r += "qelt mcp standard error (last lines):\n" + tail(mcp_->proc().Stderr());
    if (std::getenv("QELT_DIFF_KEEP") != nullptr) {
      const std::string kept = fs::temp_directory_path() / fmt::format("qelt-notediff-{}-{}", seed_, step);
      fs::remove_all(kept);
      copyNotes(vault_, kept);
      r += "vault kept at " + kept + "\n";
    }
    ADD_FAILURE() << r;
    stop();
  }

  Mode mode_;
  uint64_t seed_;
  int steps_;
  TempVault dir_;
  std::string vault_;
  VaultDriver driver_;
  int step_ = 0;
  int sentinel_ = 0;
  time_t sentinelBase_ = 0;
  std::string error_;
  std::unique_ptr<ChildProcess> watch_;
  std::unique_ptr<McpClient> mcp_;
};

// The fixed run of the test suite; the bench script passes longer ones.
constexpr uint64_t kSeed = 6011;
constexpr int kSteps = 8;

void runMode(Mode m) {
  Run run(m, envNumber("QELT_DIFF_SEED", kSeed), static_cast<int>(envNumber("QELT_DIFF_STEPS", kSteps)));
  run.Go();
}

TEST(LiveIndexDiff, Watch) { runMode(Mode::Watch); }
TEST(LiveIndexDiff, OwnerMcpWatch) { runMode(Mode::OwnerWatch); }

TEST(LiveIndexDiff, FollowerBesideWatch) { runMode(Mode::Follower); }

TEST(LiveIndexDiff, OwnerMcpWriteBack) { runMode(Mode::OwnerWriteBack); }

}  // namespace
}  // namespace qelt::notediff
