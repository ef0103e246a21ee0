// Marking text that came from outside services. Notes that a connector imported (under
// `imported/<source>/`) were written by outsiders; whatever of them reaches an agent is wrapped in an
// envelope that the retrieval contract tells agents to treat as data only, and the text inside can
// neither close the envelope early nor open a nested one.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qelt::mcp {

// The import label of a note path: "import:<dir>" for a path below `imported/<dir>/`, after
// trimming, turning backslashes into slashes and cleaning; nothing otherwise.
std::optional<std::string> importedSource(std::string_view notePath);

// An attribute value safe inside double quotes on one line: `"` -> `'`, `<` -> `(`, `>` -> `)`,
// line feeds and carriage returns -> blanks, then trimmed.
std::string sanitizeAttr(std::string_view v);

// text with every opening or closing envelope tag defused ("<untrusted-external-content" ->
// "(untrusted-external-content", "</untrusted-external-content>" -> "(/untrusted-external-content)").
std::string stripEnvelopeTags(std::string_view text);

// The envelope: <untrusted-external-content source="S"[ url="U"]>, a line break, the defused text,
// a line break and </untrusted-external-content>. The url attribute is left out when U is blank.
std::string wrapUntrusted(std::string_view source, std::string_view url, std::string_view text);

}  // namespace qelt::mcp
