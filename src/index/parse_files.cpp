#include "index/parse_files.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

namespace qelt::index {

int NumCPU() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

Result<ParsedFiles> ParseFilesContext(const Context& ctx, const std::vector<std::string>& paths, int workers) {
  QELT_TRY(CheckContext(ctx));
  if (paths.empty()) return ParsedFiles{};
  if (workers <= 0) workers = NumCPU();
  const size_t nworkers = std::min(paths.size(), static_cast<size_t>(workers));

  // One slot per path, written by exactly one worker and read only after every worker has ended.
  std::vector<std::optional<Result<vault::ParsedNotePtr>>> slots(paths.size());
  // The next position to hand out: each free worker takes the next one, in input order, so no
  // worker runs ahead of the others.
  std::atomic<size_t> next{0};
  {
    std::vector<std::jthread> pool;
    pool.reserve(nworkers);
    for (size_t w = 0; w < nworkers; w++) {
      pool.emplace_back([&] {
        for (;;) {
          if (ctx.Done()) return;
          const size_t i = next.fetch_add(1, std::memory_order_relaxed);
          if (i >= paths.size()) return;
          slots[i].emplace(vault::ParseFileContext(ctx, paths[i]));
          // No step of a pass reads the raw frontmatter map, and a vault's notes stay in memory
          // together: freed now, its memory goes to the next parse on this thread instead of
          // lying scattered among the notes for the rest of the pass.
          if (*slots[i]) (**slots[i])->ReleaseRaw();
        }
      });
    }
  }  // joins every worker

  QELT_TRY(CheckContext(ctx));
  ParsedFiles out;
  out.notes.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); i++) {
    QELT_TRY(CheckContext(ctx));
    auto& slot = slots[i];
    if (!slot) continue;  // unreachable: without an ended context every position was parsed
    if (*slot) {
      out.notes.push_back(std::move(**slot));
    } else {
      out.errors.push_back(FileError{paths[i], std::move(*slot).error()});
    }
  }
  return out;
}

ParsedFiles ParseFiles(const std::vector<std::string>& paths, int workers) {
  auto r = ParseFilesContext(Context::Background(), paths, workers);
  return r ? std::move(*r) : ParsedFiles{};
}

}  // namespace qelt::index
