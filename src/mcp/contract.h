// The retrieval contract: the one fixed text that tells an agent how to use this server cheaply. It
// is served as the `initialize` instructions and as a resource, and shown at the end of `orient`
// and in the web app's tool reference, always byte for byte the same.
#pragma once

#include <string_view>

namespace qelt::mcp {

// The contract text (no trailing line break).
std::string_view Contract();

}  // namespace qelt::mcp
