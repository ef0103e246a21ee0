#include "index/parse_files.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/path.h"
#include "vault/cancellable.h"
#include "vault/walk.h"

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

namespace {

// One note file as a pass parses it. No step of a pass reads the raw frontmatter map, and a
// vault's notes stay in memory together: freed now, its memory goes to the next parse on this
// thread instead of lying scattered among the notes for the rest of the pass.
// The file is read on the worker's own thread and the context tested after it, as the workers test
// it between files: a cancellable read would start a thread of its own for every note.
Result<vault::ParsedNotePtr> parseForPass(const Context& ctx, const std::string& path) {
  Result<vault::ParsedNotePtr> r = vault::ParseFileContext(Context::Background(), path);
  QELT_TRY(CheckContext(ctx));
  if (r) (*r)->ReleaseRaw();
  return r;
}

// The parsed notes and the failures of every position, each list in input order.
template <class Slots>
Result<ParsedFiles> collect(const Context& ctx, const std::vector<std::string>& paths, Slots& slots) {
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

}  // namespace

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
          slots[i].emplace(parseForPass(ctx, paths[i]));
        }
      });
    }
  }  // joins every worker

  QELT_TRY(CheckContext(ctx));
  return collect(ctx, paths, slots);
}

namespace {

// The note paths a walk has found so far, with a slot for each, shared by the walk, the workers
// and the caller. A slot is written by the one worker that took its position; slots never move
// once made (a deque keeps its elements in place as it grows).
struct Feed {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> paths;
  std::deque<std::optional<Result<vault::ParsedNotePtr>>> slots;
  size_t next = 0;  // the next position to hand out
  bool walked = false;
  Status walk = Ok();
};

}  // namespace

Result<ParsedFiles> WalkAndParseContext(const Context& ctx, const std::string& root, int workers, bool relative) {
  QELT_TRY(CheckContext(ctx));
  if (workers <= 0) workers = NumCPU();
  auto feed = std::make_shared<Feed>();
  auto walk = [feed, ctx, root] {
    Status st = vault::WalkEachContext(ctx, root, [&](const std::string& p) {
      {
        std::lock_guard lk(feed->mu);
        feed->paths.push_back(p);
        feed->slots.emplace_back();
      }
      feed->cv.notify_one();
    });
    {
      std::lock_guard lk(feed->mu);
      feed->walked = true;
      feed->walk = std::move(st);
    }
    feed->cv.notify_all();
  };
  {
    std::vector<std::jthread> pool;
    pool.reserve(static_cast<size_t>(workers));
    for (int w = 0; w < workers; w++) {
      pool.emplace_back([&] {
        for (;;) {
          std::string path;
          std::optional<Result<vault::ParsedNotePtr>>* slot = nullptr;
          {
            std::unique_lock lk(feed->mu);
            auto ready = [&] { return feed->next < feed->paths.size() || feed->walked; };
            if (!ready()) ctx.WaitUntil(lk, feed->cv, Clock::time_point::max(), ready);
            if (ctx.Done() || feed->next >= feed->paths.size()) return;  // ended, or all taken
            const size_t i = feed->next++;
            path = feed->paths[i];
            slot = &feed->slots[i];
          }
          Result<vault::ParsedNotePtr> r = parseForPass(ctx, path);
          if (r && relative) {
            if (auto rel = path::Rel(root, (*r)->Path)) (*r)->Path = std::move(*rel);
          }
          slot->emplace(std::move(r));
        }
      });
    }
    if (vault::detail::NeverEnds(ctx)) {
      walk();
    } else {
      // A walk blocked in the file system must not hold up a caller whose context has ended: it
      // finishes alone, on what it shares with nobody else by then.
      std::thread(walk).detach();
    }
  }  // joins every worker: each returns once the walk is done and every position is taken
  QELT_TRY(CheckContext(ctx));
  std::lock_guard lk(feed->mu);
  QELT_TRY(feed->walk);
  return collect(ctx, feed->paths, feed->slots);
}

ParsedFiles ParseFiles(const std::vector<std::string>& paths, int workers) {
  auto r = ParseFilesContext(Context::Background(), paths, workers);
  return r ? std::move(*r) : ParsedFiles{};
}

}  // namespace qelt::index
