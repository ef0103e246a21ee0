// Markdown to HTML for the web app.
//
// renderMDSafe is for vault notes, which may come from anyone: raw HTML is dropped, links whose
// destination is not a safe URL are written as text in <tt>, code blocks carry a language class
// only when the word is plain, and the result is parsed again as HTML and written back through an
// element and attribute allowlist. renderMD is for the documentation built into the binary only:
// raw HTML passes and nothing is filtered.
//
// Generated heading ids carry the prefix "h-" so that a heading can never take the id of one of
// the page's own elements; a note's links to "#x" are rewritten to "#h-x" to match.
//
// Beyond tables, strikethrough and bare-URL links, both renderers know definition lists ("Term",
// then lines that begin with ": "), dollar math ($x$ inline, $$x$$ display, written as
// <span class="math inline">\(x\)</span> and <span class="math display">\[x\]</span> with
// the text inside kept as written) and typographic substitution: smart quotes, "--" and "---"
// dashes, and 1/2, 1/4 and 3/4 standing alone as fraction characters. Every function is
// stateless and thread-safe; nothing recurses over the document, so deeply nested input cannot
// exhaust the stack.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qelt::web {

inline constexpr std::string_view headingIDPrefix = "h-";

// Trusted rendering (built-in docs): raw HTML kept, explicit heading ids "{#id}" recognised.
std::string renderMD(std::string_view markdown);
// Safe rendering (note bodies): sanitised HTML.
std::string renderMDSafe(std::string_view markdown);

// renderMDSafe's HTML as a JSON string (json::Quote), quoted piece by piece on the sanitiser's
// threads: for replies that carry a large note's HTML.
std::string renderMDSafeJSON(std::string_view markdown);

// renderMDSafe with the sanitiser's parse split into pieces of at least pieceBytes, cut only
// between top-level blocks and parsed on several threads; with quoted, renderMDSafeJSON's form.
// The result does not depend on pieceBytes. SIZE_MAX is the plain form the others must equal:
// the whole HTML, text included, through sanitizeHTML at once.
std::string renderMDSafePieces(std::string_view markdown, size_t pieceBytes, bool quoted = false);

// The language word of a fence's info string: up to the first blank or tab, kept only when it
// is made of [A-Za-z0-9_+.#-]; else "".
std::string infoLang(std::string_view info);

// The sanitiser alone: parses html as a fragment and writes back only allowlisted elements and
// attributes (scripts, styles and forms removed with their content, other unknown tags unwrapped).
std::string sanitizeHTML(std::string_view html);

// sanitizeHTML's result for any input, sooner on the renderer's output: long runs of plain
// escaped text are set aside before the parse and written back in place, so the parser reads
// little more than the tags. Input not in the renderer's form goes through sanitizeHTML whole.
std::string sanitizeMarkup(std::string_view html);
// How many runs sanitizeMarkup would set aside from html; 0 when it parses the whole. For tests
// and benchmarks that must know the quick path is taken.
size_t setAsideRuns(std::string_view html);

// Whether a link destination is safe to follow: relative, or http, https, mailto or ftp after
// control characters and blanks (which browsers ignore) are removed. Images may also use
// data:image/{png,gif,jpeg,webp}.
bool safeURL(std::string_view url, bool image);

}  // namespace qelt::web
