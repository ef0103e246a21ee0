// The vault watcher: turns file events under a vault, a periodic tick and outside nudges into
// reconcile passes, and hands each pass to a callback.
//
// Run watches every directory of the vault (one watch each; a new directory re-adds the whole
// list), runs an authoritative "startup" pass, then a "change" pass once note files have been
// quiet for the debounce (or, while they keep changing, maxDebounceFactor debounces after the
// first change of the burst), and a "tick" pass every Reconcile period, authoritative once
// FullReconcile has passed since the last authoritative pass that succeeded. When the kernel drops
// events it says so, the watches are re-added over the whole tree and a change pass follows that
// looks at the whole vault, so nothing lost stays unseen. A change pass that only note-file events
// brought on is told which files changed (Pass::Changed).
//
// Run is one thread: it polls the inotify descriptor, the trigger and a stop descriptor with a
// timeout computed from the next due time, and calls OnReindex from that thread, so passes never
// overlap; events, ticks and nudges that come during a pass wait for it. Ticks due during a pass
// do not pile up: at most one is delivered late.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qelt::watch {

inline constexpr std::chrono::milliseconds defaultDebounce{300};
inline constexpr std::chrono::minutes DefaultFullReconcile{5};
// A change pass runs at most this many debounce periods after the first event of a burst, however
// busy the vault stays.
inline constexpr int maxDebounceFactor = 4;

struct Pass {
  std::string Reason;  // "startup", "tick" or "change"
  bool Authoritative = false;
  // On a "change" pass brought on by note files alone: the vault-relative paths of the note files
  // that changed since the last change pass (created, written, removed or renamed, either name of a
  // rename), so that the pass can look at those instead of the whole vault. Absent on every other
  // pass, and on a change pass that a folder's coming or going, lost events or a nudge brought on:
  // those must look at everything.
  std::optional<std::vector<std::string>> Changed;
};

// The counts of one pass.
struct PassResult {
  int Added = 0;
  int Changed = 0;
  int Removed = 0;
  bool Reindexed = false;
  std::chrono::nanoseconds Dur{0};
  // The callback reported a failure of its own: the pass counts as failed, without a line.
  bool Failed = false;
};

// A queue of empty signals with room for one: a nudge sent while one waits is merged into it.
// Send never blocks and may be called from any thread; only the watcher takes. Never closed.
class Trigger {
 public:
  Trigger();
  ~Trigger();
  Trigger(const Trigger&) = delete;
  Trigger& operator=(const Trigger&) = delete;
  void Send();
  // For the watcher: the descriptor that turns readable while a nudge waits, and the take.
  int fd() const { return fd_; }
  bool Take();

 private:
  int fd_ = -1;
};

struct Options {
  std::string Root;
  std::chrono::nanoseconds Debounce{0};       // <= 0: defaultDebounce
  std::chrono::nanoseconds Reconcile{0};      // <= 0: no periodic tick
  std::chrono::nanoseconds FullReconcile{0};  // <= 0: DefaultFullReconcile
  std::function<qelt::Result<PassResult>(const Pass&)> OnReindex;  // required
  std::function<void(std::string_view line)> Logf;                 // absent: lines are dropped
  std::shared_ptr<watch::Trigger> Trigger;                         // optional
};

// Whether an event path names a note file worth a pass: extension ".md" in any letter case and not
// a sync-conflict copy. (The kind of event is the caller's test.)
bool isNotePath(std::string_view path);

// Runs until ctx ends (nil). Fails only without OnReindex ("watch: OnReindex is required"), or when
// the watcher cannot start (inotify, or listing the vault's directories).
Status Run(const Context& ctx, Options opts);

}  // namespace qelt::watch
