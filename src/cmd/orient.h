// The texts of `qelt orient`: the orientation an agent reads at session start, the text for a vault
// without an index, the first-session welcome and the SessionStart hook's envelope.
//
// Plain functions; orientTextFor opens the vault's index read-only and closes it again.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "graph/graph.h"
#include "index/store.h"

namespace qelt::cmd {

// The orientation of an open index and its graph: entry points, the week's changes, the contract.
std::string orientText(index::Store& s, const graph::Graph& g);
// The text for a vault that has no index yet.
std::string noIndexOrientText(std::string_view vault);
// The orientation of the vault at vault, or the not-indexed text when it has no index.
Result<std::string> orientTextFor(std::string_view vault);
// The welcome put in front of the orientation on the first hooked session after install.
std::string welcomeText();
// {"hookSpecificOutput":{"additionalContext":text,"hookEventName":"SessionStart"}}
std::string sessionStartEnvelope(std::string_view text);

}  // namespace qelt::cmd
