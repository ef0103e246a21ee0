// The web app's note reader and search route.
//
// - WebNoteRoute: GET /api/note/{id} in process (read, frontmatter, safe render, sanitiser, JSON)
//   on a 20 kB and a 1 MiB note of real markdown (the til corpus, concatenated), beside
//   CmarkFloor: cmark-gfm's own HTML render of the same text, the floor of any render.
// - WebSanitizer: the sanitiser alone on that note's HTML, parsing everything or only the markup.
// - WebRenderHostile: the safe renderer on hostile shapes at 100 kB and 1 MiB; time should grow
//   about tenfold between the two.
// - WebSearchRoute / RetrieveFloor: GET /api/search in process beside Retrieve alone, on a
//   generated vault of 10k notes.
// - WebSearchHTTP: the same search over loopback HTTP against a running `qelt ui` server, with 1
//   and 8 clients at once; counters p50_us and p99_us are per-request latencies.
//
//   build/qelt_bench --benchmark_filter='Web|CmarkFloor|RetrieveFloor'
#include <benchmark/benchmark.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "support/free_port.h"
#include "vault_gen.h"
#include "web/markdown.h"
#include "web/server.h"

namespace {

std::string CorpusDir() {
  const char* d = std::getenv("QELT_CORPUS_DIR");
  return d != nullptr && *d != '\0' ? d : QELT_DEFAULT_CORPUS_DIR;
}

// Real markdown of at least n bytes, cut at a line end.
std::string RealMarkdown(size_t n) {
  std::string text;
  for (const auto& e : std::filesystem::recursive_directory_iterator(CorpusDir() + "/til")) {
    if (!e.is_regular_file() || e.path().extension() != ".md") continue;
    std::ifstream f(e.path());
    std::stringstream ss;
    ss << f.rdbuf();
    text += ss.str() + "\n";
    if (text.size() >= n) break;
  }
  while (text.size() < n) text += text;
  text.resize(n);
  size_t nl = text.rfind('\n');
  if (nl != std::string::npos) text.resize(nl + 1);
  return text;
}

struct NoteVault {
  std::string root;
  std::unique_ptr<qelt::web::Server> srv;
  qelt::web::Handler h;
};

NoteVault* Notes() {
  static NoteVault* v = [] {
    auto* nv = new NoteVault;
    std::string tmpl = (std::filesystem::temp_directory_path() / "qelt-note-bench-XXXXXX").string();
    nv->root = ::mkdtemp(tmpl.data());
    static std::string made = nv->root;  // gone with the process
    std::atexit([] { std::filesystem::remove_all(made); });
    for (auto [id, size] : {std::pair<const char*, size_t>{"small", 20 * 1024}, {"large", (1 << 20) - 64}}) {
      std::ofstream(nv->root + "/" + id + ".md") << "---\nid: " << id << "\ntitle: " << id << "\n---\n"
                                                 << RealMarkdown(size);
    }
    // The owning server indexes the vault as it starts.
    auto srv = qelt::web::NewOwningServerContext(qelt::Context::Background(), nv->root);
    if (!srv) std::abort();
    nv->srv = std::move(*srv);
    nv->h = nv->srv->MakeHandler();
    return nv;
  }();
  return v;
}

qelt::web::Request Get(const std::string& target) {
  qelt::web::Request r;
  r.method = "GET";
  size_t q = target.find('?');
  r.path = r.rawPath = target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  r.headers.emplace("Host", "127.0.0.1:7474");
  r.remoteAddr = "127.0.0.1";
  return r;
}

void BM_WebNoteRoute(benchmark::State& state) {
  auto* v = Notes();
  const std::string id = state.range(0) == 0 ? "small" : "large";
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = Get("/api/note/" + id);
    qelt::web::Response w;
    v->h(r, w);
    if (w.status != 200) state.SkipWithError("note route failed");
    bytes = w.body.size();
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WebNoteRoute)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CmarkFloor(benchmark::State& state) {
  const std::string md = RealMarkdown(state.range(0) == 0 ? 20 * 1024 : (1 << 20) - 64);
  for (auto _ : state) {
    char* html = cmark_markdown_to_html(md.data(), md.size(), CMARK_OPT_SMART);
    benchmark::DoNotOptimize(html);
    std::free(html);
  }
}
BENCHMARK(BM_CmarkFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The sanitiser alone on the safe HTML of the 1 MiB note: the full HTML parse (0) beside the parse
// of the markup with the text set aside (1), on one thread.
void BM_WebSanitizer(benchmark::State& state) {
  static const std::string html = qelt::web::renderMDSafe(RealMarkdown((1 << 20) - 64));
  for (auto _ : state) {
    benchmark::DoNotOptimize(state.range(0) == 0 ? qelt::web::sanitizeHTML(html) : qelt::web::sanitizeMarkup(html));
  }
  state.SetLabel(state.range(0) == 0 ? "full parse" : "markup only");
}
BENCHMARK(BM_WebSanitizer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string Hostile(int shape, size_t n) {
  std::string s;
  switch (shape) {
    case 0: s = std::string(n - 6, '>') + " deep\n"; break;       // nested quotes
    case 1: while (s.size() < n) s += "- "; break;                 // nested list items
    case 2: s = std::string(n, '['); break;                        // brackets
    case 3: s = std::string(n, '`'); break;                        // backticks
    default: s = std::string(n / 2, '*') + "a" + std::string(n / 2, '*'); break;  // emphasis
  }
  return s;
}

void BM_WebRenderHostile(benchmark::State& state) {
  const std::string md = Hostile(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(qelt::web::renderMDSafe(md));
  static const char* names[] = {"quotes", "list", "brackets", "backticks", "emphasis"};
  state.SetLabel(names[state.range(0)]);
}
BENCHMARK(BM_WebRenderHostile)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {100 * 1024, 1 << 20}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

struct SearchVault {
  std::string root;
  std::unique_ptr<qelt::web::Server> srv;
  qelt::web::Handler h;
};

SearchVault* Search() {
  static SearchVault* v = [] {
    auto* sv = new SearchVault;
    std::string tmpl = (std::filesystem::temp_directory_path() / "qelt-search-bench-XXXXXX").string();
    std::string root = ::mkdtemp(tmpl.data());
    sv->root = root;
    qelt::bench::WriteVault(root, qelt::bench::GenerateVault({.notes = 10000, .seed = 42}));
    auto srv = qelt::web::NewOwningServerContext(qelt::Context::Background(), root);
    if (!srv) std::abort();
    sv->srv = std::move(*srv);
    sv->h = sv->srv->MakeHandler();
    return sv;
  }();
  return v;
}

void BM_WebSearchRoute(benchmark::State& state) {
  auto* v = Search();
  for (auto _ : state) {
    auto r = Get("/api/search?q=cache%20invalidation");
    qelt::web::Response w;
    v->h(r, w);
    if (w.status != 200) state.SkipWithError("search route failed");
  }
}
BENCHMARK(BM_WebSearchRoute)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RetrieveFloor(benchmark::State& state) {
  auto* v = Search();
  auto ret = v->srv->retrieverContext(qelt::Context::Background());
  qelt::retrieve::Options opts;
  opts.Limit = 20;
  opts.Budget = 8000;
  for (auto _ : state) benchmark::DoNotOptimize((*ret)->Retrieve(qelt::Context::Background(), "cache invalidation", opts));
}
BENCHMARK(BM_RetrieveFloor)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_WebSearchHTTP(benchmark::State& state) {
  auto* v = Search();
  const int clients = static_cast<int>(state.range(0));
  const int port = qelt::testsupport::FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto [ctx, cancel] = qelt::WithCancel(qelt::Context::Background());
  std::promise<void> up;
  qelt::web::ServeOptions opts;
  std::ostringstream sink;
  opts.out = &sink;
  opts.onServing = [&](const std::string&) { up.set_value(); };
  std::thread server([&, c = ctx] {
    (void)qelt::web::ServeContext(c, v->root, addr, "", "", false, {}, opts);
  });
  up.get_future().wait();
  std::vector<double> lat;
  std::mutex mu;
  for (auto _ : state) {
    std::vector<std::thread> ts;
    for (int c = 0; c < clients; c++) {
      ts.emplace_back([&] {
        httplib::Client cli("127.0.0.1", port);
        cli.set_keep_alive(true);
        std::vector<double> mine;
        for (int i = 0; i < 50; i++) {
          auto t0 = std::chrono::steady_clock::now();
          auto res = cli.Get("/api/search?q=cache%20invalidation");
          mine.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
          if (!res || res->status != 200) std::abort();
        }
        std::lock_guard lk(mu);
        lat.insert(lat.end(), mine.begin(), mine.end());
      });
    }
    for (auto& t : ts) t.join();
  }
  cancel();
  server.join();
  std::sort(lat.begin(), lat.end());
  state.counters["p50_us"] = lat[lat.size() / 2];
  state.counters["p99_us"] = lat[lat.size() * 99 / 100];
  state.counters["requests"] = static_cast<double>(lat.size());
}
BENCHMARK(BM_WebSearchHTTP)->Arg(1)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
