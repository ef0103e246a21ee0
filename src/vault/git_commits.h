// A CommitResolver backed by a git repository, asking a `git` child process.
//
// The resolver remembers every answer (found or not) for its own lifetime, so each id costs at most
// one child process. Copies of the returned function share that memory; it is guarded by a mutex,
// so the resolver may be called from several threads.
#pragma once

#include <string>

#include "base/error.h"
#include "vault/commit.h"

namespace qelt::vault {

// Checks that repo is a git repository (`git -C repo rev-parse --git-dir`) and returns a resolver
// over it. Fails with "--repo <repo> is not a git repository: <git's output>" otherwise.
Result<CommitResolver> gitCommitResolver(const std::string& repo);

}  // namespace qelt::vault
