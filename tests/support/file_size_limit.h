// Limits the size of the files this process may write while the guard lives, so that a write fails
// part way with EFBIG (SIGXFSZ is ignored meanwhile) and a test can see what a writer leaves behind
// after a failed write. Header-only. The limit is the process's: keep the guarded scope to the one
// write under test, since anything else written meanwhile (a log file, say) is limited too.
#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace qelt::testsupport {

class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &old_) != 0) return;
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
    restore_ = true;
  }
  ~ScopedFileSizeLimit() {
    if (!restore_) return;
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldHandler_);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

  // Whether the limit is in place.
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  sighandler_t oldHandler_ = SIG_DFL;
  bool restore_ = false;
  bool ok_ = false;
};

}  // namespace qelt::testsupport
