// Where the shared real vaults are, for tests that run on notes written by other people. They are
// read-only: a test copies a vault to a temporary folder before anything writes into it.
// Header-only.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

namespace qelt::testsupport {

// The shared folder: $QELT_SHARED_DIR (CTest sets it), else the one beside the source tree.
inline std::string SharedDir() {
  const char* d = std::getenv("QELT_SHARED_DIR");
  return d != nullptr && *d != '\0' ? std::string(d) : std::string(QELT_SOURCE_DIR) + "/../shared";
}

inline std::string CorpusDir() { return SharedDir() + "/corpus"; }

// The vault roots of the corpus, relative to CorpusDir().
inline std::vector<std::string> CorpusVaults() { return {"foam/docs", "dendron/vault", "til"}; }

}  // namespace qelt::testsupport
