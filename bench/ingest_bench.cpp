// Importing 20,000 GitHub items (200 full pages) from a stand-in on 127.0.0.1:
//   BM_IngestGitHub20k    the whole run: pull every page, decode, name and write every note;
//   BM_IngestWriteFloor   writing the same notes alone (rendered and written durably, no pull);
//   BM_IngestPeakMemory   the run in a child process: how far its resident memory rises above its
//                         start, against the bytes of all replies (counters peak_mib, reply_mib,
//                         peak_per_reply).
//
//   build/bench/qelt_bench --benchmark_filter='Ingest'
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/path.h"
#include "ingest/connectors.h"
#include "ingest/ingest.h"
#include "vault/note_write.h"

namespace {

using namespace qelt;
// Fills exactly 200 pages of 100 items, and is also the number of notes a run must report as
// written.
constexpr int kItems = 20000;

// Every page of the repository's issue list, pre-rendered.
struct StandIn {
  httplib::Server svr;
  int port = 0;
  // Page 1 is at index 0, and an empty array follows the last full page.
  std::vector<std::string> pages;
  size_t replyBytes = 0;
  std::thread thread;

  // Renders all replies before the server starts, so no request pays for building JSON and the
  // handler can read pages without a lock. The constructor returns only once the server is
  // running.
  StandIn() {
    for (int p = 0; p * 100 < kItems; ++p) {
      nlohmann::json page = nlohmann::json::array();
      // Item numbers start at 1: p = 1 yields items 101 to 200.
      for (int i = p * 100 + 1; i <= std::min(kItems, (p + 1) * 100); ++i) {
        std::string body = fmt::format("Steps to reproduce issue {}:\n\n", i);
        for (int k = 0; k < 12; ++k) body += fmt::format("- step {} touches `module_{}.go` and the handler\n", k, i % 97);
        page.push_back({{"number", i},
                        {"title", fmt::format("Crash #{} when the cache is cold", i)},
                        {"body", body},
                        {"html_url", fmt::format("https://github.example/o/r/issues/{}", i)},
                        {"created_at", "2024-03-05T10:11:12Z"},
                        {"updated_at", "2024-03-06T10:11:12Z"},
                        {"user", {{"login", "user" + std::to_string(i % 50)}, {"id", i}}},
                        {"labels", nlohmann::json::array({{{"name", "bug"}}})},
                        {"state", "open"}});
        // Every third item, 6,666 in all, is marked as a pull request. These still count towards
        // the kItems notes expected.
        if (i % 3 == 0) page.back()["pull_request"] = {{"url", "https://github.example/pulls/" + std::to_string(i)}};
      }
      pages.push_back(page.dump());
      replyBytes += pages.back().size();
    }
    pages.push_back("[]");
    svr.Get(R"(/repos/o/r/issues)", [this](const httplib::Request& req, httplib::Response& res) {
      // Requests past the end are clamped to the empty page: page 1 gives index 0, while pages 201
      // and 500 both give index 200, which is "[]".
      const size_t p = std::stoul(req.get_param_value("page"));
      res.set_content(pages[std::min(p - 1, pages.size() - 1)], "application/json");
    });
    // Binding before the thread starts makes the port known here. Listening blocks, so it gets its
    // own thread.
    port = svr.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { svr.listen_after_bind(); });
    while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

// Built on first use and kept until the process ends. It is not deleted, because destroying its
// still joinable thread would terminate the program.
StandIn& Server() {
  static StandIn* s = new StandIn();
  return *s;
}

ingest::GitHub connector() {
  ingest::GitHub g;
  g.Owner = "o";
  g.Repo = "r";
  g.Base = fmt::format("http://127.0.0.1:{}", Server().port);
  g.Client = safehttp::NewClient(std::chrono::seconds(30)).AdmittingLoopback("127.0.0.1", std::to_string(Server().port));
  return g;
}

std::string tempVault() {
  // mkdtemp replaces the X's in place, so root holds the real folder name afterwards.
  std::string root = (std::filesystem::temp_directory_path() / "qelt-ingest-bench-XXXXXX").string();
  if (mkdtemp(root.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return root;
}

void BM_IngestGitHub20k(benchmark::State& state) {
  auto g = connector();
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration gets an empty vault, so every note is written anew. Creating and removing the
    // folder is not timed.
    const std::string root = tempVault();
    state.ResumeTiming();
    auto r = ingest::Run(Context::Background(), root, g, std::nullopt);
    if (!r || r->Written != kItems) state.SkipWithError(r ? "short run" : r.error().Message().c_str());
    state.PauseTiming();
    std::filesystem::remove_all(root);
    state.ResumeTiming();
  }
  state.counters["reply_mib"] = static_cast<double>(Server().replyBytes) / (1 << 20);
}
BENCHMARK(BM_IngestGitHub20k)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_IngestWriteFloor(benchmark::State& state) {
  auto g = connector();
  // Pulled once before the loop, so that the timed part holds only folder creation, rendering and
  // writing.
  auto pulled = g.Pull(Context::Background(), std::nullopt);
  if (!pulled) {
    state.SkipWithError(pulled.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    const std::string root = tempVault();
    state.ResumeTiming();
    std::filesystem::create_directories(root + "/imported/github");
    for (const auto& d : pulled->docs) {
      auto r = ingest::RenderDocResolved("github", d, {});
      if (!r || !vault::WriteNoteAtomic(path::Join({root, r->path}), r->text)) state.SkipWithError("write failed");
    }
    state.PauseTiming();
    std::filesystem::remove_all(root);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_IngestWriteFloor)->Unit(benchmark::kMillisecond)->Iterations(2);

// Bytes of a field of /proc/self/status ("VmRSS", "VmHWM").
long statusBytes(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long kb = 0;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f)) {
    // The colon check stops a field name from matching a longer one. For "VmRSS:   2048 kB", atol
    // skips the blanks, stops before the unit and gives 2048, returned as 2,097,152 bytes. A
    // missing field gives 0.
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') kb = std::atol(line + n + 1);
  }
  std::fclose(f);
  return kb * 1024;
}

// How far the resident memory of a child rises above its start while it runs fn: the child resets
// its high-water mark first, so the parent's own history does not count.
long childPeakRise(const std::function<void()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Writing 5 here makes Linux reset the peak to the current resident size. It must come before
    // the base is read and fn runs.
    if (FILE* c = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", c);
      std::fclose(c);
    }
    const long base = statusBytes("VmRSS");
    fn();
    const long rise = statusBytes("VmHWM") - base;
    (void)!write(fds[1], &rise, sizeof rise);
    // Leaves without running exit handlers or static destructors, which belong to the parent.
    _exit(0);
  }
  // With the parent's write end closed, a child that dies before reporting ends the read at once,
  // and rise stays -1.
  close(fds[1]);
  long rise = -1;
  (void)!read(fds[0], &rise, sizeof rise);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return rise;
}

void BM_IngestPeakMemory(benchmark::State& state) {
  auto g = connector();
  long rise = 0;
  for (auto _ : state) {
    const std::string root = tempVault();
    rise = childPeakRise([&] { (void)ingest::Run(Context::Background(), root, g, std::nullopt); });
    std::filesystem::remove_all(root);
  }
  const double reply = static_cast<double>(Server().replyBytes);
  state.counters["peak_mib"] = static_cast<double>(rise) / (1 << 20);
  state.counters["reply_mib"] = reply / (1 << 20);
  state.counters["peak_per_reply"] = static_cast<double>(rise) / reply;
}
BENCHMARK(BM_IngestPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
