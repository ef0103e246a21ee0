// qelt_search through the agent server on a generated 10k-note vault: requests per second and
// p50/p99 latency, over standard input/output (one client, one request at a time) and over HTTP with
// 1 and 8 concurrent keep-alive clients. The built `qelt` runs as a real child process; its initial
// index load is done before any timing starts.
//
//   build/bench/qelt_bench --benchmark_filter=MCP
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <httplib.h>

#include "support/free_port.h"
#include "vault_gen.h"

// POSIX leaves this declaration to the program. Spawn passes it on so that the server inherits the
// benchmark's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kNotes = 10000;

std::string qeltBinary() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Goes up two levels from the running program: build/bench/qelt_bench leads to build/qelt.
  return (self.parent_path().parent_path() / "qelt").string();
}

// The generated vault, made once per run.
const std::string& vaultDir() {
  static const std::string dir = [] {
    std::string d = fmt::format("/tmp/qelt-mcp-bench-{}", getpid());
    qelt::bench::VaultShape shape;
    shape.notes = kNotes;
    qelt::bench::WriteVault(d, qelt::bench::GenerateVault(shape));
    // atexit takes a plain function pointer, so the lambda cannot capture d and builds the path
    // again from the process id. Both formats must stay the same.
    std::atexit([] { std::filesystem::remove_all(fmt::format("/tmp/qelt-mcp-bench-{}", getpid())); });
    return d;
  }();
  return dir;
}

// Queries of one to three words of the generator's vocabulary.
std::vector<std::string> queries() {
  static const char* words[] = {"cache", "deploy", "rollback", "queue", "latency", "schema", "index", "retry",
                                "timeout", "token", "budget", "graph", "shard", "replica", "lock", "lease",
                                "owner", "drift", "migrate", "proxy", "batch", "flush", "commit", "journal",
                                "incident", "release", "canary", "snapshot", "backup", "ranking", "agent"};
  std::vector<std::string> out;
  const size_t n = sizeof(words) / sizeof(words[0]);
  // The list has 31 words, a prime number, so each multiplier steps through all of them before
  // repeating. For i = 5 the indexes are 4, 27 and 26, giving "latency snapshot canary"; for i = 3
  // only index 21 is used, giving "flush". The queries are the same on every run.
  for (size_t i = 0; i < 64; i++) {
    std::string q = words[(i * 7) % n];
    if (i % 3 != 0) q += std::string(" ") + words[(i * 11 + 3) % n];
    if (i % 4 == 1) q += std::string(" ") + words[(i * 5 + 1) % n];
    out.push_back(q);
  }
  return out;
}

// The query is pasted in unescaped, so it must hold no quotes or backslashes. The doubled braces
// are fmt's way to write single ones. The result is one line, as send() needs.
std::string searchBody(int id, const std::string& q) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"qelt_search","arguments":{{"query":"{}"}}}}}})",
                     id, q);
}

// A running server with the parent's ends of its input and output pipes. There is no destructor,
// so every path out of a benchmark must call stop() once a child has been spawned.
struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  std::string buf;

  static Child Spawn(const std::vector<std::string>& args) {
    Child c;
    std::vector<std::string> argv_s{qeltBinary()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer to the strings in argv_s, which must not change or go away before the
    // spawn.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    // Close-on-exec keeps the original pipe ends out of the child, while the copies made on 0 and
    // 1 stay open. Otherwise the child would hold a write end of its own input and never see it
    // close.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return c;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn(&c.pid, argv_s[0].c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops the child's ends, so that reading from out reports the end once the child
    // has exited.
    close(in[0]);
    close(out[1]);
    c.in = in[1];
    c.out = out[0];
    return c;
  }

  bool send(const std::string& line) {
    std::string s = line + "\n";
    size_t done = 0;
    // A pipe may take only part of the data, so writing goes on from where the last call stopped.
    while (done < s.size()) {
      ssize_t n = write(in, s.data() + done, s.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // One read may bring several lines or part of one. With "a\nb" in buf this returns "a" and keeps
  // "b" for the next call. End of input or an error returns false.
  bool readLine(std::string& line) {
    for (;;) {
      size_t nl = buf.find('\n');
      if (nl != std::string::npos) {
        line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return true;
      }
      char tmp[65536];
      ssize_t n = read(out, tmp, sizeof tmp);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
    }
  }

  void stop() {
    // Closing the input first signals the end of requests. The signal then ends a server that
    // keeps running, and waitpid reaps it.
    if (in >= 0) close(in);
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }
};

void report(benchmark::State& state, std::vector<double>& ms, double wallSeconds) {
  std::sort(ms.begin(), ms.end());
  // Picks the sample at index p times n, capped at the last. With 2,000 samples p50 is index 1000
  // and p99 index 1980; no samples give 0. This relies on the sort above, which reorders the
  // caller's vector.
  auto pct = [&](double p) { return ms.empty() ? 0 : ms[std::min(ms.size() - 1, static_cast<size_t>(p * ms.size()))]; };
  state.counters["req_per_s"] = static_cast<double>(ms.size()) / wallSeconds;
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p99_ms"] = pct(0.99);
}

void BM_MCPSearchStdio(benchmark::State& state) {
  const auto qs = queries();
  Child c = Child::Spawn({"mcp", "--vault", vaultDir()});
  std::string line;
  // The first answer waits for the initial load (a full reindex of the vault).
  if (!c.send(searchBody(0, qs[0])) || !c.readLine(line)) {
    state.SkipWithError("server did not answer");
    c.stop();
    return;
  }
  std::vector<double> ms;
  // Id 0 went to the warm-up request, so timed requests count from 1.
  int id = 1;
  auto start = Clock::now();
  for (auto _ : state) {
    auto t0 = Clock::now();
    c.send(searchBody(id, qs[static_cast<size_t>(id) % qs.size()]));
    c.readLine(line);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    id++;
  }
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  report(state, ms, wall);
  c.stop();
}
// The fixed count gives 2,000 samples, so 20 of them lie at or above the p99 index.
BENCHMARK(BM_MCPSearchStdio)->Unit(benchmark::kMillisecond)->Iterations(2000);

void BM_MCPSearchHTTP(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  // The total stays at 2,000 requests: one client sends them all, or eight send 250 each. A client
  // count that does not divide 2,000 would send fewer.
  const int perClient = 2000 / clients;
  const auto qs = queries();
  const int port = qelt::testsupport::FreePort();
  Child c = Child::Spawn({"mcp", "--vault", vaultDir(), "--http", fmt::format("127.0.0.1:{}", port)});
  // Wait until it listens and has loaded: the first search answers after the initial load.
  bool up = false;
  // Refused connections are retried every 100 ms, up to 600 times, about a minute. The long read
  // timeout lets a single accepted request wait out the load.
  for (int i = 0; i < 600 && !up; i++) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(120, 0);
    auto r = cli.Post("/mcp", searchBody(0, qs[0]), "application/json");
    up = r && r->status == 200;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!up) {
    state.SkipWithError("server did not answer");
    c.stop();
    return;
  }
  for (auto _ : state) {
    // Sized before the threads start, and each thread appends only to its own slot, so the
    // latencies need no lock.
    std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
    std::atomic<int> failures{0};
    auto start = Clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < clients; t++) {
      ts.emplace_back([&, t] {
        // Each thread has its own client, so connections are reused within a thread but not shared
        // between threads.
        httplib::Client cli("127.0.0.1", port);
        cli.set_keep_alive(true);
        cli.set_tcp_nodelay(true);
        cli.set_read_timeout(60, 0);
        for (int i = 0; i < perClient; i++) {
          // Ids do not overlap between clients: with 250 requests each, client 1 starts at 251,
          // which picks query 251 % 64 = 59.
          int id = t * perClient + i + 1;
          auto t0 = Clock::now();
          auto r = cli.Post("/mcp", searchBody(id, qs[static_cast<size_t>(id) % qs.size()]), "application/json");
          if (!r || r->status != 200) failures++;
          lat[static_cast<size_t>(t)].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
      });
    }
    // The threads hold references to lat and failures, so all must finish before the results are
    // merged.
    for (auto& t : ts) t.join();
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    report(state, all, wall);
    state.counters["failures"] = failures.load();
  }
  c.stop();
}
// One iteration is already the whole batch of requests. Real time is used because the work happens
// in other threads and in the server process.
BENCHMARK(BM_MCPSearchHTTP)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
