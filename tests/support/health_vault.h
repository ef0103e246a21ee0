// A small vault with one finding of each knowledge-health kind, beside a git repository indexed as
// its code: gotcha cache-invalidation is overdue (review_by 2000-01-01) and names
// pkg/store/old_cache.go, which lies in an indexed directory but exists nowhere; gotchas retry-a
// and retry-b share the tag uploads and retry-a's do is retry-b's dont. Header-only.
#pragma once

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "support/temp_vault.h"

namespace qelt::testsupport {

struct HealthVault {
  std::string vault;  // dir/v
  std::string repo;   // dir/repo, a git repository with pkg/store/cache.go committed
};

// Writes the vault and the repository into dir; false when git fails. Indexing is the caller's.
inline bool WriteHealthVault(const TempVault& dir, HealthVault& out) {
  out.vault = dir.Path("v");
  out.repo = dir.Path("repo");
  dir.Write("repo/pkg/store/cache.go", "package store\n\nfunc Get() int { return 1 }\n");
  if (std::system(fmt::format("cd '{}' && git init -q && git add . && git -c user.email=t@t -c user.name=t commit "
                              "-qm init",
                              out.repo)
                      .c_str()) != 0) {
    return false;
  }
  dir.Write("v/gotchas/cache-invalidation.md",
            "---\nid: cache-invalidation\ntype: gotcha\ntitle: Cache invalidation\nreview_by: 2000-01-01\n---\n"
            "The old cache lived in pkg/store/old_cache.go; the new one is pkg/store/cache.go.\n");
  dir.Write("v/gotchas/retry-a.md", "---\nid: retry-a\ntype: gotcha\ntitle: Retry A\ntags: [uploads]\n"
                                    "do: retry failed uploads with exponential backoff\n---\nBody.\n");
  dir.Write("v/gotchas/retry-b.md", "---\nid: retry-b\ntype: gotcha\ntitle: Retry B\ntags: [uploads]\n"
                                    "dont: retry failed uploads with exponential backoff\n---\nBody.\n");
  return true;
}

}  // namespace qelt::testsupport
