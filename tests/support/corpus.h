// Where the real vaults are, for tests that run on notes written by other people: a copy kept in
// the repository (tests/data/corpus, licences beside each vault), so a bare clone has them. They are
// read-only: a test copies a vault to a temporary folder before anything writes into it.
// Header-only.
#pragma once

#include <string>
#include <vector>

namespace qelt::testsupport {

inline std::string CorpusDir() { return std::string(QELT_SOURCE_DIR) + "/tests/data/corpus"; }

// The vault roots of the corpus, relative to CorpusDir().
inline std::vector<std::string> CorpusVaults() { return {"foam/docs", "dendron/vault", "til"}; }

}  // namespace qelt::testsupport
