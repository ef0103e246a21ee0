// The web app's read routes: ranked search, the note reader, the built-in documentation pages and
// the usage dashboard. None of them writes the vault or the index; search adds one to the buffered
// "queries" counter.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <future>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "health/health.h"
#include "index/lookups.h"
#include "index/pending.h"
#include "index/pipeline.h"
#include "index/telemetry.h"
#include "index/usage.h"
#include "retrieve/card.h"
#include "vault/note.h"
#include "web/assets.h"
#include "web/markdown.h"
#include "web/queued_ops.h"
#include "web/server.h"

namespace qelt::web {

namespace {

// Measured in bytes after trimming; a query of exactly 4096 bytes is still accepted.
constexpr size_t maxQueryBytes = 4096;
constexpr int64_t tokensSavedPerQuery = 1800;

// The query parameter as a decimal integer; def when missing, unparsable, zero or negative.
int64_t atoiOr(std::string_view s, int64_t def) {
  // from_chars takes no plus sign, so one is dropped here. A lone "+" is left in place and fails
  // the parse.
  if (s.size() > 1 && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v <= 0) return def;
  return v;
}

// nullopt, a count that could not be read, becomes null, while an empty map becomes {}.
void writeCountMap(json::Writer& jw, const std::optional<std::map<std::string, int64_t>>& m) {
  if (!m) {
    jw.Null();
    return;
  }
  jw.BeginObject();
  for (const auto& [k, v] : *m) jw.Key(k).Int(v);
  jw.EndObject();
}

// handleNote answers tooLarge with 413 and failed with 500.
enum class ReadOutcome { ok, tooLarge, failed };

// Reads a note without following a link at its path: a first look (lstat), the open with
// O_NOFOLLOW, and the open file's own status, which must be the same regular file.
ReadOutcome readNoteFile(const std::string& abs, const std::function<void(const std::string&)>& hook,
                         std::string& out) {
  struct stat first {};
  // lstat describes the link itself, so a symbolic link is not a regular file here and is refused.
  if (::lstat(abs.c_str(), &first) != 0 || !S_ISREG(first.st_mode)) return ReadOutcome::failed;
  if (static_cast<uint64_t>(first.st_size) > maxWebNoteBytes) return ReadOutcome::tooLarge;
  // The hook runs in the gap between the first look and the open, where the path may come to name
  // another file; the device and inode comparison below catches that.
  if (hook) hook(abs);
  // O_NONBLOCK keeps the open from waiting for a writer if the path has become a FIFO; the fstat
  // check then refuses it.
  int fd = ::open(abs.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return ReadOutcome::failed;
  struct stat second {};
  if (::fstat(fd, &second) != 0 || !S_ISREG(second.st_mode) || second.st_dev != first.st_dev ||
      second.st_ino != first.st_ino) {
    ::close(fd);
    return ReadOutcome::failed;
  }
  out.clear();
  // One byte more than the limit, so that a file that grew after the size check is noticed:
  // filling the buffer means the note is too large.
  out.resize(maxWebNoteBytes + 1);
  size_t got = 0;
  // read may return less than asked for, so the loop runs until end of file or a full buffer, and
  // an interrupted call is repeated.
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return ReadOutcome::failed;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  if (got > maxWebNoteBytes) return ReadOutcome::tooLarge;
  return ReadOutcome::ok;
}

// No frontmatter gives {}. Otherwise every key is written, and a nil list becomes null rather than
// an empty array.
void writeMeta(json::Writer& jw, const vault::Frontmatter* fm) {
  jw.BeginObject();
  if (fm == nullptr) {
    jw.EndObject();
    return;
  }
  auto list = [&](std::string_view key, const vault::StringList& l) {
    jw.Key(key);
    if (l.IsNil()) {
      jw.Null();
    } else {
      jw.StringList(l.items());
    }
  };
  jw.Key("confidence").String(fm->Confidence);
  jw.Key("do").String(fm->Do);
  jw.Key("dont").String(fm->Dont);
  list("related", fm->Related);
  list("scope", fm->Scope);
  jw.Key("severity").String(fm->Severity);
  jw.Key("source").String(fm->Source);
  list("tags", fm->Tags);
  jw.Key("title").String(fm->Title);
  jw.Key("type").String(std::string(fm->Type));
  jw.Key("when").String(fm->When);
  jw.Key("why").String(fm->Why);
  jw.EndObject();
}

struct docPage {
  std::string slug;
  std::string title;
};

// Puts the slug into the name unchecked; handleDoc refuses slashes and dots before it calls this.
std::optional<std::string_view> docFile(std::string_view slug) { return embeddedFile("docs/" + std::string(slug) + ".md"); }

// The title is the first line that begins with "# "; "## " does not match. Without such a line, or
// without the page, the slug stands in.
std::string docTitle(std::string_view slug) {
  auto f = docFile(slug);
  if (!f) return std::string(slug);
  std::string_view text = *f;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // On a last line without a newline, nl is npos and substr takes all the remaining text.
    std::string_view line = text.substr(0, nl);
    if (line.starts_with("# ")) return std::string(utf8::TrimSpace(line.substr(2)));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return std::string(slug);
}

std::vector<docPage> docList() {
  std::vector<docPage> pages;
  for (std::string_view name : embeddedNames()) {
    if (!name.starts_with("docs/") || !name.ends_with(".md")) continue;
    // Drops the 5 bytes of "docs/" and the 3 of ".md": "docs/setup.md" has 13 bytes, so 5 are
    // kept, "setup".
    std::string_view rest = name.substr(5, name.size() - 8);
    // Pages in subdirectories are not listed; handleDoc would refuse their slugs because of the
    // slash.
    if (rest.empty() || rest.find('/') != std::string_view::npos) continue;
    pages.push_back({std::string(rest), docTitle(rest)});
  }
  std::sort(pages.begin(), pages.end(), [](const docPage& a, const docPage& b) { return a.slug < b.slug; });
  return pages;
}

}  // namespace

void Server::handleSearch(Request& r, Response& w) {
  const std::string q(utf8::TrimSpace(r.QueryValue("q")));
  if (q.empty()) {
    httpError(w, 400, "q is required");
    return;
  }
  if (q.size() > maxQueryBytes) {
    httpError(w, 400,
              fmt::format("q is too long: {} bytes, maximum {}. Search for the few words you want, not a whole document.",
                          q.size(), maxQueryBytes));
    return;
  }
  // A limit of 500 becomes 100, while 0 or "abc" becomes 20.
  const int64_t limit = std::min<int64_t>(atoiOr(r.QueryValue("limit"), 20), 100);
  // Capped at INT32_MAX so that the cast to int below keeps the value.
  const int64_t budget = std::min<int64_t>(atoiOr(r.QueryValue("budget"), 8000), INT32_MAX);
  auto ret = retrieverContext(r.ctx);
  if (!ret) {
    // Once the request is cancelled no error is written, here and after Retrieve.
    if (!r.ctx.Done()) httpError(w, 500, "search failed");
    return;
  }
  retrieve::Options opts;
  opts.Limit = static_cast<int>(limit);
  opts.Budget = static_cast<int>(budget);
  opts.AllowedScopes = allowedScopes(r);
  // An empty predicate means no path limit, and AllowPath then keeps its default.
  if (PathPredicate pred = allowedPath(r)) opts.AllowPath = pred;
  auto cards = (*ret)->Retrieve(r.ctx, q, opts);
  if (!cards) {
    if (!r.ctx.Done()) {
      log::Warn("qelt ui: search failed", {{"error", cards.error()}});
      httpError(w, 500, "search failed");
    }
    return;
  }
  // Counted only after a successful retrieval, so refused and failed searches do not raise the
  // figure.
  index::IncrMetric(*store_, "queries", 1);
  json::Writer jw;
  jw.BeginObject();
  jw.Key("cards").BeginArray();
  for (const auto& c : *cards) retrieve::WriteCardJSON(jw, c);
  jw.EndArray();
  jw.Key("tokens").Int(retrieve::TotalTokens(*cards));
  jw.EndObject();
  writeJSON(w, jw.Take());
}

void Server::handleNote(Request& r, Response& w) {
  const std::string id = r.PathValue("id");
  // Failures go through here so that lookups that fail because the request was cancelled do not
  // produce an error reply.
  auto fail = [&](int status, std::string_view msg) {
    if (!r.ctx.Done()) httpError(w, status, msg);
  };
  auto rel = index::NotePathContext(*store_, r.ctx, id);
  // A note the caller may not read gets the same 404 as an id that does not exist, so the reply
  // does not reveal which ids are taken. The scope check below keeps to the same wording.
  if (!rel || !canReadPath(r, *rel)) {
    fail(404, "unknown note id");
    return;
  }
  if (auto scopes = allowedScopes(r)) {
    auto noteScopes = index::NoteScopeContext(*store_, r.ctx, id);
    // Refuses when the note's scopes cannot be read; nullopt from allowedScopes skips this check
    // altogether.
    if (!noteScopes || !vault::ScopeAllows(*noteScopes, &*scopes)) {
      fail(404, "unknown note id");
      return;
    }
  }
  std::string text;
  switch (readNoteFile(vaultRoot_ + "/" + *rel, noteReadHook_, text)) {
    case ReadOutcome::tooLarge: fail(413, "note is too large"); return;
    case ReadOutcome::failed: fail(500, "read failed"); return;
    case ReadOutcome::ok: break;
  }
  vault::FrontmatterSplit split = vault::SplitFrontmatter(text);
  std::optional<vault::Frontmatter> fm;
  // Broken frontmatter does not block the note: it is logged, and the reply carries an empty meta
  // object.
  auto parsed = vault::ParseFrontmatter(split.fm);
  if (parsed) {
    fm = std::move(parsed->fm);
  } else {
    log::Warn("qelt ui: note frontmatter did not parse", {{"id", id}, {"path", *rel}, {"error", parsed.error()}});
  }
  // A large note's text is quoted on a second thread while its HTML is made.
  std::string bodyJSON, markdownJSON;
  // body is the text after the frontmatter split, markdown the whole file. When this runs on the
  // second thread, the handler must leave both strings alone until get() returns; text and split
  // are only read meanwhile.
  auto quote = [&] {
    bodyJSON = json::Quote(split.body);
    markdownJSON = json::Quote(text);
  };
  // Declared after the strings and the lambda so that it is destroyed first: the destructor of a
  // future from std::async waits for the task, so an exception while rendering cannot free what
  // the thread still uses.
  std::future<void> quoted;
  if (text.size() >= 128 * 1024) {
    try {
      // If no thread can be started, quoted stays invalid and the quoting is done on this thread
      // after the rendering.
      quoted = std::async(std::launch::async, quote);
    } catch (const std::system_error&) {
    }
  }
  std::string htmlJSON = renderMDSafeJSON(split.body);
  if (quoted.valid()) {
    // Waits for the second thread and rethrows anything it threw; only then may the strings be
    // read.
    quoted.get();
  } else {
    quote();
  }
  json::Writer jw;
  // One allocation for a large reply (with room for the line end writeJSON adds), rather than
  // several copies of megabytes as it grows.
  jw.Reserve(bodyJSON.size() + markdownJSON.size() + htmlJSON.size() + 4096);
  jw.BeginObject();
  // Raw, because these three values are already quoted JSON strings; String would quote them a
  // second time.
  jw.Key("body").Raw(bodyJSON);
  jw.Key("html").Raw(htmlJSON);
  jw.Key("id").String(id);
  jw.Key("markdown").Raw(markdownJSON);
  jw.Key("meta");
  writeMeta(jw, fm ? &*fm : nullptr);
  jw.Key("path").String(*rel);
  jw.EndObject();
  writeJSON(w, jw.Take());
}

void Server::handleDocsList(Request&, Response& w) {
  json::Writer jw;
  jw.BeginObject();
  jw.Key("pages").BeginArray();
  // The list is rebuilt for each request, and docTitle searches every page for its heading.
  for (const auto& p : docList()) {
    jw.BeginObject();
    jw.Key("slug").String(p.slug);
    jw.Key("title").String(p.title);
    jw.EndObject();
  }
  jw.EndArray();
  jw.EndObject();
  writeJSON(w, jw.Take());
}

void Server::handleDoc(Request& r, Response& w) {
  const std::string slug = r.PathValue("slug");
  // Must come before docFile: without slash or dot the slug can only name a page directly under
  // docs/.
  if (slug.empty() || slug.find_first_of("/.") != std::string::npos) {
    notFound(w);
    return;
  }
  auto f = docFile(slug);
  if (!f) {
    notFound(w);
    return;
  }
  json::Writer jw;
  jw.BeginObject();
  // renderMD filters nothing, so it may be given only embedded pages like this one, never note
  // text.
  jw.Key("html").String(renderMD(*f));
  jw.Key("slug").String(slug);
  jw.Key("title").String(docTitle(slug));
  jw.EndObject();
  writeJSON(w, jw.Take());
}

void Server::handleDashboard(Request& r, Response& w) {
  if (!requireAdmin(r, w)) return;
  const Context& ctx = r.ctx;
  // A counter that cannot be read shows as 0 instead of failing the dashboard.
  auto metric = [&](std::string_view key) { return index::MetricContext(*store_, ctx, key).value_or(0); };
  int64_t queries = metric("queries");
  int64_t fetches = metric("fetches");
  int64_t writes = metric("writes");
  // A viewer that does not own the index hands its counters to the owner as queued ops; until an
  // owner applies them they are not in the table, but they were served all the same. Its own
  // buffer goes to the queue now rather than at the next tick, so the figures include every request
  // served before this one. Read after the table, an op applied in between is missed once rather
  // than counted twice.
  if (store_->ReadOnly()) index::queueTelemetry(*store_);
  // Read once and used for both the counters and the pending deletes, so the two corrections come
  // from the same view of the queue.
  const std::vector<index::Op> queued = queuedOps(ctx, *store_);
  const std::map<std::string, int64_t> queuedUsage = queuedCounts(queued);
  auto pendingAdd = [&](std::string_view key) {
    auto it = queuedUsage.find(std::string(key));
    return it == queuedUsage.end() ? 0 : it->second;
  };
  // With 40 in the table and 3 in the queue, the reply shows 43.
  queries += pendingAdd("queries");
  fetches += pendingAdd("fetches");
  writes += pendingAdd("writes");
  const int64_t notes = store_->CountContext(ctx, "notes").value_or(0);
  // These stay nullopt when their query fails, which the reply shows as null, apart from a true
  // empty result.
  std::optional<std::map<std::string, int64_t>> coverage;
  if (auto c = index::NotesByTypeContext(*store_, ctx)) coverage = std::move(*c);
  std::optional<std::vector<index::FetchCount>> top;
  if (auto t = index::TopFetchedContext(*store_, ctx, 8)) top = std::move(*t);
  std::optional<std::map<std::string, int64_t>> health;
  if (auto hc = health::HealthCountsContext(*store_, ctx)) health = std::move(*hc);
  index::FlywheelStats fly;
  // Resets the whole struct so that a failed call cannot leave half-filled figures.
  if (!index::FlywheelStatsContext(*store_, ctx, fly)) fly = {};
  int64_t pending = index::PendingCountContext(*store_, ctx).value_or(0);
  // Candidates kept or discarded whose removal still waits in the queue are no longer pending.
  if (const auto handled = queuedPendingDeletes(queued); !handled.empty() && pending > 0) {
    // Counted by id, since a queued delete may name a candidate the table no longer has. With a, b
    // and c listed and b and x queued, 2 remain; subtracting the queue's size would give 1. If the
    // listing fails, the plain count stands.
    if (auto list = index::ListPendingContext(*store_, ctx)) {
      pending = 0;
      for (const auto& p : *list) pending += handled.contains(p.ID) ? 0 : 1;
    }
  }
  std::vector<std::pair<std::string, int64_t>> contributors;
  if (auto a = index::ContributorCountsContext(*store_, ctx)) {
    contributors.assign(a->begin(), a->end());
  }
  // Sorted before the cut to 8 so that the largest counts survive; equal counts keep the order
  // they were read in.
  std::stable_sort(contributors.begin(), contributors.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (contributors.size() > 8) contributors.resize(8);
  // After a cancellation the figures above may be fallback zeros, so nothing is sent.
  if (ctx.Done()) return;

  json::Writer jw;
  jw.BeginObject();
  jw.Key("contributors").BeginArray();
  for (const auto& [name, count] : contributors) {
    jw.BeginObject();
    jw.Key("name").String(name);
    jw.Key("count").Int(count);
    jw.EndObject();
  }
  jw.EndArray();
  jw.Key("coverage");
  writeCountMap(jw, coverage);
  // Uses the total including queued searches: 12 queries give 12 * 1800 = 21600.
  jw.Key("est_tokens_saved").Int(queries * tokensSavedPerQuery);
  jw.Key("flywheel");
  index::WriteJSON(jw, fly);
  jw.Key("health");
  writeCountMap(jw, health);
  jw.Key("pending_review").Int(pending);
  jw.Key("tokens_saved_per_query").Int(tokensSavedPerQuery);
  jw.Key("top_fetched");
  // Unlike the maps above, an empty list is also written as null, so a client cannot tell it from
  // a failed query.
  if (!top || top->empty()) {
    jw.Null();
  } else {
    jw.BeginArray();
    for (const auto& f : *top) index::WriteJSON(jw, f);
    jw.EndArray();
  }
  jw.Key("usage").BeginObject();
  jw.Key("fetches").Int(fetches);
  jw.Key("notes").Int(notes);
  jw.Key("queries").Int(queries);
  jw.Key("writes").Int(writes);
  jw.EndObject();
  jw.EndObject();
  writeJSON(w, jw.Take());
}

}  // namespace qelt::web
