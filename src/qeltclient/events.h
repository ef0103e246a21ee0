// The hub's event stream: a long-lived GET /v1/events read line by line; every line that begins
// with "data:" offers one nudge to a one-slot trigger, without blocking, so a burst collapses into
// one pending nudge and a slow consumer never stalls the stream.
//
// StreamEvents reopens the stream until its context ends: 3 s after a stream ended or could not be
// opened (silently), 30 s after 401, 403 or 410 (with a Logf line: the token may be revoked).
// Cancelling the context ends it at once, also in the middle of an open stream, without an error.
// It runs on the caller's thread (the sync command gives it a thread of its own).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "qeltclient/client.h"
#include "watch/watcher.h"

namespace qelt::qeltclient {

// The longest line the stream accepts; a longer one ends the stream.
inline constexpr size_t maxEventLine = 65536;

struct StreamOptions {
  std::chrono::milliseconds RetryPause{3000};
  std::chrono::milliseconds RejectedPause{30000};
};

// Where event-stream trouble is reported. Does nothing until set; set it before the stream starts.
using LogfFunc = std::function<void(std::string_view line)>;
void SetLogf(LogfFunc f);

// Fails only when the credentials cannot be read; otherwise runs until ctx ends, then nil.
Status StreamEvents(const Context& ctx, const std::string& vaultDir, const std::shared_ptr<watch::Trigger>& nudge,
                    const StreamOptions& opts = {});

// Splits the stream's bytes into lines (LF ends a line, a CR before it is dropped) and calls nudge
// once for every line that begins with the five bytes "data:"; other lines are ignored.
class eventLineReader {
 public:
  // False once a line grew past maxEventLine: the stream is to end there.
  bool Feed(std::string_view chunk, const std::function<void()>& nudge);

 private:
  std::string line_;
};

// One open of the stream: the HTTP status, or 0 when it could not be opened.
long streamOnce(const Context& ctx, const credentials& creds, watch::Trigger& nudge);

}  // namespace qelt::qeltclient
