// The roots of the last code reindex, as it received them: the meta row "code_roots", one root a
// line. The code index records them when it reindexes; the dead-reference check of the health pass
// reads them. The store must outlive each call.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "index/store.h"

namespace qelt::index {

// One write transaction that records the roots.
Status setCodeRoots(Store& s, const std::vector<std::string>& roots);
// The recorded roots, each trimmed, blank lines dropped; none when there is no row (or on any
// failure to read it).
std::vector<std::string> codeRoots(Store& s);

}  // namespace qelt::index
