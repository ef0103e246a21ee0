// qelt_fetch: one note's markdown, whole or one heading section; imported notes come back inside the
// untrusted-content envelope.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "index/pipeline.h"
#include "index/usage.h"
#include "mcp/note_sections.h"
#include "mcp/note_tools.h"
#include "mcp/server.h"
#include "mcp/tool_args.h"
#include "mcp/untrusted.h"
#include "tokenize/tokenize.h"
#include "vault/fs.h"

namespace qelt::mcp {

namespace {

// The most tokens one fetch reply holds. Agent clients cap a tool's output (often near 25,000
// tokens) and drop or cut a larger one on their side, so a longer note is cut here, where the reply
// can say so and offer its sections instead.
constexpr int64_t kFetchMaxTokens = 20000;
// At most this share of the bound goes to the list of anchors after a cut.
constexpr int64_t kAnchorListMaxTokens = kFetchMaxTokens / 4;
// Counting goes by segments of at most this many bytes, each ending at a line end where one is in
// reach, so that a note of any size costs only the counting of its head.
constexpr size_t kSegmentBytes = 4096;

// The length of the longest head of text, made of whole segments, whose tokens sum to at most
// budget (text.size() when the whole text fits). Counting the segments apart never counts fewer
// tokens than counting their joined text, so the head is within the budget.
size_t headWithin(std::string_view text, int64_t budget) {
  size_t at = 0;
  int64_t sum = 0;
  while (at < text.size()) {
    size_t end = std::min(text.size(), at + kSegmentBytes);
    if (end < text.size()) {
      const size_t nl = text.rfind('\n', end - 1);
      if (nl != std::string_view::npos && nl >= at) {
        end = nl + 1;
      } else {
        while (end > at + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
      }
    }
    const int64_t n = tokenize::Count(text.substr(at, end - at));
    if (sum + n > budget) break;
    sum += n;
    at = end;
  }
  return at;
}

// The anchors to offer after a cut: distinct, in document order, without skip (the heading of the
// section that was asked for).
std::vector<std::string> offeredAnchors(std::string_view text, std::string_view skip) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto& a : anchorsOf(text)) {
    if (a == skip) continue;
    if (seen.insert(a).second) out.push_back(std::move(a));
  }
  return out;
}

// What follows a cut head: that the text was cut, how to fetch one section, and the anchors.
std::string cutNotice(std::string_view id, bool section, size_t bytes, const std::vector<std::string>& anchors) {
  std::string out = fmt::format(
      "\n\n--- cut by qelt_fetch ---\n"
      "This {} is too long for one reply ({} bytes; a reply holds at most {} tokens): above is its beginning.\n",
      section ? "section" : "note", bytes, kFetchMaxTokens);
  if (anchors.empty()) {
    out += section ? "It has no headings inside it to fetch apart.\n" : "It has no headings to fetch apart.\n";
    return out;
  }
  out += fmt::format(
      "Fetch one section at a time: qelt_fetch with {{\"id\": {}, \"anchor\": \"<anchor>\"}}, using an anchor "
      "of {}:\n",
      json::Quote(std::string(id)), section ? "the headings inside it" : "its headings, listed in document order");
  int64_t used = tokenize::Count(out);
  size_t listed = 0;
  for (const auto& a : anchors) {
    const std::string line = "- " + a + "\n";
    const int64_t n = tokenize::Count(line);
    if (used + n > kAnchorListMaxTokens) break;
    out += line;
    used += n;
    listed++;
  }
  if (listed < anchors.size()) out += fmt::format("... and {} more anchors\n", anchors.size() - listed);
  return out;
}

std::string joinAnchors(const std::vector<std::string>& anchors) {
  std::string out;
  for (const auto& a : anchors) {
    if (!out.empty()) out += ", ";
    out += a;
  }
  return out;
}

}  // namespace

Reply Server::toolFetch(const CallContext& cc, std::string_view rawArgs) {
  ToolArgs args(rawArgs);
  const std::string id = args.String("id");
  const std::string anchor = args.String("anchor");

  auto rel = index::NotePathContext(*store_, cc.ctx, id);
  if (!rel) return Reply::Err(invalidParams("unknown note id", json::Quote(id)));
  auto file = vault::ReadFileContext(cc.ctx, path::Join({vaultRoot_, *rel}));
  if (!file) return Reply::Err(internalErr(file.error()));

  const Provenance prov = frontmatterProvenance(*file);
  std::string text;
  std::string ownAnchor;  // the heading of the section asked for
  if (!anchor.empty()) {
    auto section = sectionByAnchor(*file, anchor);
    if (!section) {
      return Reply::Err(invalidParams(fmt::format("note {} has no section with anchor {}; available anchors: {}",
                                                  fmtx::Quote(id), fmtx::Quote(anchor),
                                                  joinAnchors(anchorsOf(*file)))));
    }
    text = std::move(*section);
    if (auto own = anchorsOf(text); !own.empty()) ownAnchor = own.front();
  } else {
    text = std::move(*file);
  }

  std::optional<std::string> label;
  if (prov.source.starts_with("import:")) {
    label = prov.source;
  } else {
    label = importedSource(*rel);
  }
  if (text.size() > static_cast<size_t>(kFetchMaxTokens)) {  // a token is at least one byte
    const std::string notice = cutNotice(id, !anchor.empty(), text.size(), offeredAnchors(text, ownAnchor));
    int64_t budget = kFetchMaxTokens - tokenize::Count(notice);
    if (label) budget -= tokenize::Count(wrapUntrusted(*label, prov.url, ""));
    if (const size_t head = headWithin(text, budget); head < text.size()) {
      text.resize(head);
      if (label) text = wrapUntrusted(*label, prov.url, text);
      text += notice;
      label.reset();
    }
  }
  if (label) text = wrapUntrusted(*label, prov.url, text);

  index::IncrMetric(*store_, "fetches", 1);
  index::IncrMetric(*store_, "fetch:" + id, 1);
  index::RecordReuse(*store_, id, flywheelReuseGap);
  return Reply::Ok(textResult(text));
}

}  // namespace qelt::mcp
