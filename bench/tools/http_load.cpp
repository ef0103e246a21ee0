// Concurrent HTTP GETs against a loopback server, for bench/http_limits.py: clients threads each
// send rounds requests (cycling through the targets from its own offset), on one kept-alive
// connection or a new connection per request, and the latencies of all of them are summarised.
//
//   http_load PORT CLIENTS ROUNDS keep|new TARGET...
// Prints "p50_ms p99_ms max_ms requests failures".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_http.h"

using qelt::testsupport::RawConn;

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: http_load PORT CLIENTS ROUNDS keep|new TARGET...\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int clients = std::atoi(argv[2]);
  const int rounds = std::atoi(argv[3]);
  const bool keep = std::string(argv[4]) == "keep";
  const std::vector<std::string> targets(argv + 5, argv + argc);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  std::vector<std::vector<double>> lat(clients);
  std::vector<int> failures(clients, 0);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; c++) {
    threads.emplace_back([&, c] {
      std::unique_ptr<RawConn> conn;
      for (int i = 0; i < rounds; i++) {
        const std::string& target = targets[(c + i) % targets.size()];
        const auto t0 = std::chrono::steady_clock::now();
        if (!conn) conn = RawConn::Dial(port);
        std::string req = "GET " + target + " HTTP/1.1\r\n" + host + (keep ? "" : "Connection: close\r\n") + "\r\n";
        auto r = conn && conn->Send(req) ? conn->ReadReply(std::chrono::seconds(30)) : std::nullopt;
        if (!keep) conn.reset();
        if (!r || r->status != 200) {
          failures[c]++;
          conn.reset();
          continue;
        }
        lat[c].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  int failed = 0;
  for (int c = 0; c < clients; c++) {
    all.insert(all.end(), lat[c].begin(), lat[c].end());
    failed += failures[c];
  }
  if (all.empty()) {
    std::printf("0 0 0 0 %d\n", failed);
    return 1;
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all[std::min(all.size() - 1, static_cast<size_t>(p / 100 * (all.size() - 1) + 0.5))]; };
  std::printf("%.2f %.2f %.2f %zu %d\n", pct(50), pct(99), all.back(), all.size(), failed);
  return failed == 0 ? 0 : 1;
}
