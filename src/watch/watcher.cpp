#include "watch/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/format.h"
#include "base/path.h"
#include "base/utf8.h"
#include "vault/walk.h"
#include "watch/inotify.h"

namespace qelt::watch {

using Clock = std::chrono::steady_clock;

// ---- trigger ----

Trigger::Trigger() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Trigger::~Trigger() {
  if (fd_ >= 0) ::close(fd_);
}

void Trigger::Send() {
  const uint64_t one = 1;
  // A full counter (never reached in practice) still leaves the nudge pending: nothing is lost.
  (void)!::write(fd_, &one, sizeof one);
}

bool Trigger::Take() {
  uint64_t n = 0;
  return ::read(fd_, &n, sizeof n) == static_cast<ssize_t>(sizeof n) && n > 0;
}

// ---- relevance ----

bool isNotePath(std::string_view p) {
  const std::string base = path::Base(p);
  const size_t dot = base.rfind('.');
  if (dot == std::string::npos) return false;
  std::string_view ext = std::string_view(base).substr(dot);
  if (ext.size() != 3 || ext[0] != '.' || (ext[1] | 0x20) != 'm' || (ext[2] | 0x20) != 'd') return false;
  return !vault::IsConflictSibling(base);
}

namespace {

bool relevant(const Event& e) {
  if (!(e.Ops & (OpCreate | OpWrite | OpRemove | OpRename))) return false;
  return isNotePath(e.Name);
}

bool isDirFollowingLinks(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The stop signal: an eventfd that the context's end makes readable.
class StopFD {
 public:
  explicit StopFD(const Context& ctx) : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (fd_ >= 0) {
      const int fd = fd_;
      reg_ = ctx.OnDone([fd] {
        const uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
      });
    }
  }
  ~StopFD() {
    reg_ = Context::Registration();  // the callback never runs after this
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  Context::Registration reg_;
};

class Loop {
 public:
  Loop(const Context& ctx, Options& o, FileWatcher& w) : ctx_(ctx), o_(o), w_(w) {}

  void logf(const std::string& line) const {
    if (o_.Logf) o_.Logf(line);
  }

  // Watches every directory of the vault; one that cannot be watched is logged and skipped.
  // Returns the error of listing the directories.
  Error addAll() {
    auto dirs = vault::Dirs(o_.Root);
    if (dirs.err) return dirs.err;
    for (const auto& d : dirs.paths) {
      if (auto st = w_.Add(d); !st) logf(fmt::format("watch add {}: {}", d, fmtx::ErrorText(st.error())));
    }
    return {};
  }

  bool runPass(std::string_view reason, bool authoritative, std::optional<std::vector<std::string>> changed = {}) {
    auto r = o_.OnReindex(Pass{std::string(reason), authoritative, std::move(changed)});
    if (!r) {
      logf(fmt::format("reindex failed ({}): {}", reason, fmtx::ErrorText(r.error())));
      return false;
    }
    if (r->Failed) return false;
    if (r->Reindexed) {
      logf(fmt::format("reindexed +{} ~{} -{} in {} ({})", r->Added, r->Changed, r->Removed,
                       fmtx::Duration(std::chrono::round<std::chrono::milliseconds>(r->Dur)), reason));
    }
    return true;
  }

  // A pass runs Debounce after the last event of a burst, but never later than maxDelay after the
  // first: a note that changes more often than the debounce (an editor's autosave, a log appended
  // every fraction of a second) would otherwise hold every change pass back for as long as it keeps
  // changing, and readers waiting for a write-back would wait in vain.
  void restartDebounce() {
    const auto now = Clock::now();
    if (!burstStart_) burstStart_ = now;
    debounceAt_ = std::min(now + o_.Debounce, *burstStart_ + maxDelay());
  }
  std::chrono::nanoseconds maxDelay() const { return o_.Debounce * maxDebounceFactor; }

  // One file event, after the kernel reported it.
  void handle(const Event& e) {
    if (e.Has(OpCreate) && isDirFollowingLinks(e.Name)) {
      // Watches are per directory: a new folder (and anything made inside it before its watch
      // existed) is covered by re-adding the whole list; the pass that follows walks everything.
      (void)addAll();
      walk_ = true;
      restartDebounce();
      return;
    }
    if ((e.Has(OpRemove) || e.Has(OpRename)) && w_.Watching(e.Name)) {
      (void)w_.Remove(e.Name);
      walk_ = true;
      restartDebounce();
      return;
    }
    if (relevant(e)) {
      noteChanged(e.Name);
      restartDebounce();
    }
  }

  // Keeps the vault-relative path of a changed note file for the next change pass; one outside the
  // vault (never, as a rule) makes that pass look at everything.
  void noteChanged(const std::string& p) {
    auto rel = path::Rel(o_.Root, p);
    if (!rel || *rel == ".." || rel->starts_with("../")) {
      walk_ = true;
      return;
    }
    changed_.insert(std::move(*rel));
  }

  // What the next change pass is told of the files that changed, and a fresh start for the next.
  std::optional<std::vector<std::string>> takeChanged() {
    std::optional<std::vector<std::string>> out;
    if (!walk_) out.emplace(changed_.begin(), changed_.end());
    changed_.clear();
    walk_ = false;
    return out;
  }

  Status run(int stopFD) {
    const auto startupDone = [&] {
      if (runPass("startup", true)) lastAuth_ = Clock::now();
    };
    startupDone();
    std::optional<Clock::time_point> nextTick;
    if (o_.Reconcile > std::chrono::nanoseconds::zero()) nextTick = Clock::now() + o_.Reconcile;

    std::vector<Event> events;
    for (;;) {
      if (ctx_.Done()) return Ok();
      std::optional<Clock::time_point> due = debounceAt_;
      if (nextTick && (!due || *nextTick < *due)) due = nextTick;
      int timeoutMS = -1;
      if (due) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count();
        timeoutMS = left < 0 ? 0 : static_cast<int>(std::min<int64_t>(left, INT32_MAX));
      }
      pollfd fds[3] = {{stopFD, POLLIN, 0}, {w_.fd(), POLLIN, 0}, {-1, POLLIN, 0}};
      if (o_.Trigger) fds[2].fd = o_.Trigger->fd();
      const int n = ::poll(fds, 3, timeoutMS);
      if (n < 0 && errno != EINTR) {
        logf(fmt::format("watch error: poll: {}", std::strerror(errno)));
      }
      if (ctx_.Done() || (n > 0 && (fds[0].revents & POLLIN))) return Ok();

      if (n > 0 && (fds[1].revents & POLLIN)) {
        events.clear();
        bool overflow = false;
        auto st = w_.Read(events, overflow);
        for (const auto& e : events) handle(e);
        if (!st) logf(fmt::format("watch error: {}", fmtx::ErrorText(st.error())));
        if (overflow) {
          logf(fmt::format("watch error: {}", ErrEventOverflow.Message()));
          (void)addAll();
          walk_ = true;
          restartDebounce();
        }
      }
      if (n > 0 && o_.Trigger && (fds[2].revents & POLLIN)) {
        if (o_.Trigger->Take()) {
          walk_ = true;
          restartDebounce();
        }
      }

      const auto now = Clock::now();
      if (debounceAt_ && now >= *debounceAt_) {
        debounceAt_.reset();
        burstStart_.reset();
        (void)runPass("change", false, takeChanged());
        continue;  // anything else due is looked at again with a fresh clock
      }
      if (nextTick && now >= *nextTick) {
        // One tick for every period that passed; the phase stays that of the first tick.
        while (*nextTick <= now) *nextTick += o_.Reconcile;
        const bool authoritative = !lastAuth_ || Clock::now() - *lastAuth_ >= o_.FullReconcile;
        if (runPass("tick", authoritative) && authoritative) lastAuth_ = Clock::now();
      }
    }
  }

 private:
  const Context& ctx_;
  Options& o_;
  FileWatcher& w_;
  std::optional<Clock::time_point> debounceAt_;
  std::optional<Clock::time_point> burstStart_;  // the first event since the last change pass
  std::optional<Clock::time_point> lastAuth_;
  std::set<std::string> changed_;  // note files changed since the last change pass, vault-relative
  bool walk_ = false;              // the next change pass must look at the whole vault
};

}  // namespace

Status Run(const Context& ctx, Options opts) {
  if (!opts.OnReindex) return Fail("watch: OnReindex is required");
  if (opts.Debounce <= std::chrono::nanoseconds::zero()) opts.Debounce = defaultDebounce;
  if (opts.FullReconcile <= std::chrono::nanoseconds::zero()) opts.FullReconcile = DefaultFullReconcile;

  QELT_ASSIGN_OR_RETURN(std::unique_ptr<FileWatcher> w, FileWatcher::New());
  StopFD stop(ctx);
  if (stop.fd() < 0) return Fail(Errorf("eventfd: {}", std::strerror(errno)));
  Loop loop(ctx, opts, *w);
  if (Error err = loop.addAll()) return Fail(err);
  return loop.run(stop.fd());
}

}  // namespace qelt::watch
