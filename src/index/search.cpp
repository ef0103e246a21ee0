/*
 * Runs ranked full-text queries against search_index and cuts a short excerpt with bracketed hits
 * out of each matching body. The public searches end in SearchScopedPaths, which turns the query
 * into a MATCH expression and the allowed scopes into a predicate, then reads under a deadline.
 * With neither filter set, rankedByRowid ranks bare rowids first and loads content for the
 * winners; otherwise a single statement yields rows best first and the path filter is applied to
 * them in C++. Both routes must agree on order: rank, then node id. Query failures pass through
 * searchErr on the way out.
 */
#include "index/search.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include <fmt/format.h>

#include "base/defer.h"
#include "base/format.h"
#include "base/utf8.h"
#include "graph/tokenize.h"
#include "index/store.h"

namespace qelt::index {

namespace {

// The statement's fixed parts. Only the scope predicate (built from constant text with "?"
// placeholders) and the optional LIMIT clause vary; every value is a bound parameter.
constexpr std::string_view kSearchSelect =
    "SELECT si.node_id, si.title, COALESCE(n.path, ''), substr(si.body, 1, 65536), bm25(search_index) "
    "FROM search_index AS si LEFT JOIN notes AS n ON n.id = substr(si.node_id, 6) "
    "WHERE search_index MATCH ?";
// The node id breaks ties between equal ranks, so the same data gives the same order.
// rankedByRowid has to reproduce this order.
constexpr std::string_view kSearchOrder = " ORDER BY bm25(search_index), si.node_id";
// Takes two arguments per use: the scope assumed when the note has none, then the wanted name
// wrapped in commas. The commas force whole-name matches: a stored "dev,ops" is searched as
// ",dev,ops,", which contains ",ops," but not ",op,".
constexpr std::string_view kScopeCondition = "instr(',' || COALESCE(NULLIF(n.scope, ''), ?) || ',', ?) > 0";

// rankedByRowid spells the same number in its own statement, so a change has to reach both texts.
static_assert(excerptScanChars == 65536, "the statement text carries the scan length");

}  // namespace

// Quoting turns words such as AND or NEAR into plain strings instead of FTS5 operators. Terms foo
// and a"b give "foo" OR "a""b".
std::string fts5Match(const std::vector<std::string>& terms) {
  std::string out;
  for (size_t i = 0; i < terms.size(); i++) {
    if (i > 0) out += " OR ";
    out += '"';
    for (char c : terms[i]) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

// A null set and an empty set are opposites: null means unfiltered, while a set without usable
// names sets readable to false and the caller must not run the query at all.
ScopePredicate scopePredicate(const vault::ScopeSet* allowed) {
  ScopePredicate p;
  if (!allowed) return p;
  std::vector<std::string> names;
  for (const auto& name : *allowed) {
    auto t = utf8::TrimSpace(name);
    if (!t.empty()) names.emplace_back(t);
  }
  // This must be reported separately, because empty SQL would otherwise read as no restriction.
  if (names.empty()) {
    p.readable = false;
    return p;
  }
  // Sorting gives a set the same argument order however it iterates.
  std::sort(names.begin(), names.end());
  p.sql = " AND (";
  for (size_t i = 0; i < names.size(); i++) {
    if (i > 0) p.sql += " OR ";
    p.sql += kScopeCondition;
    // The pair follows the two placeholders of kScopeCondition: the default scope first, the
    // comma-wrapped name second.
    p.args.emplace_back("dev");
    p.args.push_back("," + names[i] + ",");
  }
  p.sql += ")";
  return p;
}

// A deadline already on ctx is kept even when it is longer than SearchTimeout; the default applies
// only where there is none.
SearchDeadline withSearchDeadline(const Context& ctx) {
  if (ctx.Deadline()) return {ctx, [] {}};
  auto [child, cancel] = WithTimeout(ctx, SearchTimeout);
  return {child, cancel};
}

// Looks at the error itself before the context, and at time-outs before cancellations, so the most
// direct cause picks the message.
Error searchErr(const Context& ctx, const Error& err) {
  const Error ctxErr = ctx.Err();
  const std::string timeout = fmtx::Duration(SearchTimeout);
  const std::string timedOut = fmt::format(
      "search timed out after {}: use fewer, more specific words, or split your largest note files into smaller "
      "ones: ",
      timeout);
  if (errors::Is(err, ErrDeadlineExceeded)) return Error::WithCause(timedOut + err.Message(), err);
  // The driver failed with an error of its own, but the context had run out by then. The context's
  // error becomes the cause, and the driver's text is kept for diagnosis.
  if (ctxErr && errors::Is(ctxErr, ErrDeadlineExceeded)) {
    return Error::WithCause(fmt::format("{}{} (driver: {})", timedOut, ctxErr.Message(), err.Message()), ctxErr);
  }
  if (errors::Is(err, ErrCanceled)) return Error::WithCause("search cancelled: " + err.Message(), err);
  if (ctxErr && errors::Is(ctxErr, ErrCanceled)) {
    return Error::WithCause(fmt::format("search cancelled: {} (driver: {})", ctxErr.Message(), err.Message()),
                            ctxErr);
  }
  return err;
}

// One pass that remembers where the current run of word characters began and emits it at the next
// separator. "ab, c" gives {0,2} and {4,5}.
std::vector<span> tokenSpans(std::string_view text) {
  std::vector<span> out;
  // Only a capacity guess of one token per six bytes; a wrong guess costs memory or a
  // reallocation, not correctness.
  out.reserve(text.size() / 6 + 1);
  size_t i = 0;
  bool in = false;
  size_t start = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    bool word;
    size_t size = 1;
    if (c < 0x80) {
      // Setting bit 0x20 folds upper-case ASCII letters onto lower-case ones, so one range test
      // covers both.
      word = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    } else {
      const auto d = utf8::DecodeRune(text.substr(i));
      size = static_cast<size_t>(d.size);
      // The error rune with size 1 marks a byte that does not decode; it counts as a separator and
      // the scan moves on by that one byte.
      word = !(d.rune == utf8::kRuneError && d.size == 1) && (utf8::IsLetter(d.rune) || utf8::IsDigit(d.rune));
    }
    if (word && !in) {
      in = true;
      start = i;
    } else if (!word && in) {
      in = false;
      out.push_back({start, i});
    }
    i += size;
  }
  // A run that reaches the end of the text has no separator after it to close it.
  if (in) out.push_back({start, text.size()});
  return out;
}

namespace {

// Whether a token, lower-cased, is one of the terms. ASCII tokens (nearly all of them) are compared
// without building a lower-cased copy unless their length matches some term.
class TermMatcher {
 public:
  // Terms of 64 bytes or more do not fit the length table; tokens that long skip it and go
  // straight to the set.
  explicit TermMatcher(const std::vector<std::string>& terms) : terms_(terms.begin(), terms.end()) {
    for (const auto& t : terms) {
      if (t.size() < lengths_.size()) lengths_[t.size()] = true;
    }
  }
  // With the single term "cat", the token "house" is turned away by its length alone, while "Cat"
  // is lower-cased and found. The length test is limited to ASCII tokens because lower-casing
  // other text can change its byte length.
  bool Hit(std::string_view tok) const {
    bool ascii = true;
    for (char c : tok) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        ascii = false;
        break;
      }
    }
    if (!ascii) return terms_.contains(utf8::ToLower(tok));
    if (tok.size() < lengths_.size() && !lengths_[tok.size()]) return false;
    std::string lower(tok);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
    }
    return terms_.contains(lower);
  }

 private:
  std::unordered_set<std::string> terms_;
  std::array<bool, 64> lengths_{};  // lengths_[k]: some term is k bytes long (longer ones always compared)
};

}  // namespace

std::string buildExcerpt(std::string_view text, const std::vector<std::string>& terms, int width) {
  // Rejecting widths below 1 also keeps the later cast to size_t from turning a negative width
  // into a huge one.
  if (text.empty() || width < 1) return {};
  const auto spans = tokenSpans(text);
  if (spans.empty()) return std::string(utf8::TrimSpace(text));
  const TermMatcher matcher(terms);
  auto tokenAt = [&](size_t i) { return text.substr(spans[i].start, spans[i].end - spans[i].start); };
  const size_t n = spans.size();
  // The value n stands for "no hit": the window then starts at the first token and nothing is
  // bracketed.
  size_t first = n;
  for (size_t i = 0; i < n; i++) {
    if (matcher.Hit(tokenAt(i))) {
      first = i;
      break;
    }
  }
  const size_t w = static_cast<size_t>(width);
  size_t lo = 0;
  // Puts about half the window before the hit, then slides it back if it runs past the end. With
  // width 12 and 40 tokens, a hit at 20 gives tokens 14 to 25; a hit at 38 first gives 32 to 43
  // and is moved to 28 to 39.
  if (first != n && first > 0) lo = first > w / 2 ? first - w / 2 : 0;
  size_t hi = lo + w;
  if (hi > n) {
    hi = n;
    lo = n > w ? n - w : 0;
  }
  std::string out;
  if (lo > 0) out += " ... ";
  for (size_t i = lo; i < hi; i++) {
    // Copies the original text between neighbours, so punctuation and spacing survive inside the
    // window; text outside its first and last token is dropped.
    if (i > lo) out.append(text.substr(spans[i - 1].end, spans[i].start - spans[i - 1].end));
    const auto tok = tokenAt(i);
    // Tokens before the first hit are no hits; the first hit was found above.
    const bool isHit = i == first || (i > first && first != n && matcher.Hit(tok));
    if (isHit) {
      out += '[';
      out.append(tok);
      out += ']';
    } else {
      out.append(tok);
    }
  }
  if (hi < n) out += " ... ";
  return out;
}

namespace {

// The unfiltered search in two steps: the best limit+1 rowids by rank, then the content of the
// first limit of them. When the rank just past the limit equals the last rank inside it, the rows
// of that rank are gathered whole and the node-id order picks the ones that are in.
Status rankedByRowid(sql::DB& db, const std::string& match, const std::vector<std::string>& terms, int limit,
                           std::vector<SearchHit>& hits) {
  struct Ranked {
    int64_t rowid;
    double rank;
  };
  std::vector<Ranked> top;
  {
    // The extra row shows whether a tie crosses the limit. Widening before the addition avoids
    // overflow at the largest int.
    QELT_ASSIGN_OR_RETURN(auto q, db.Query("SELECT rowid, bm25(search_index) FROM search_index "
                                           "WHERE search_index MATCH ? ORDER BY bm25(search_index) LIMIT ?",
                                           match, static_cast<int64_t>(limit) + 1));
    for (;;) {
      QELT_ASSIGN_OR_RETURN(bool row, q.Step());
      if (!row) break;
      top.push_back({q.Int64(0), q.Double(1)});
    }
  }
  const size_t n = static_cast<size_t>(limit);
  // The first query orders equal ranks arbitrarily, so a tie across the limit may have picked the
  // wrong rows. With limit 3 and ranks -5, -4, -4, -4, one row is kept and the two remaining
  // places are filled from the rows ranked -4, lowest node ids first. The caller guarantees limit
  // >= 1, so top[n - 1] exists.
  if (top.size() > n && top[n].rank == top[n - 1].rank) {
    const double tied = top[n].rank;
    size_t keep = 0;
    while (keep < top.size() && top[keep].rank != tied) keep++;
    top.resize(keep);
    // Every row of the tied rank, in node-id order.
    QELT_ASSIGN_OR_RETURN(auto q, db.Query("SELECT t.rid FROM (SELECT rowid AS rid, bm25(search_index) AS r "
                                           "FROM search_index WHERE search_index MATCH ?) AS t "
                                           "JOIN search_index AS si ON si.rowid = t.rid "
                                           "WHERE t.r = ? ORDER BY si.node_id LIMIT ?",
                                           match, tied, static_cast<int64_t>(n - keep)));
    for (;;) {
      QELT_ASSIGN_OR_RETURN(bool row, q.Step());
      if (!row) break;
      top.push_back({q.Int64(0), tied});
    }
  }
  if (top.size() > n) top.resize(n);
  QELT_ASSIGN_OR_RETURN(auto row, db.Prepare("SELECT si.node_id, si.title, COALESCE(n.path, ''), "
                                             "substr(si.body, 1, 65536) FROM search_index AS si "
                                             "LEFT JOIN notes AS n ON n.id = substr(si.node_id, 6) "
                                             "WHERE si.rowid = ?"));
  std::vector<std::pair<double, std::string>> order;
  hits.reserve(top.size());
  for (const auto& t : top) {
    // SQLite refuses new bindings on a statement that has stepped and not been reset.
    row.Reset(true);
    row.Bind(1, t.rowid);
    QELT_ASSIGN_OR_RETURN(bool found, row.Step());
    if (!found) continue;
    SearchHit h;
    h.NodeID = row.Text(0);
    h.Title = row.Text(1);
    h.Path = row.Text(2);
    h.Snippet = buildExcerpt(row.Text(3), terms, searchExcerptTokens);
    h.Score = -t.rank;
    hits.push_back(std::move(h));
  }
  // Equal ranks wholly inside the limit arrive in no defined order, so the node-id tie-break is
  // applied here.
  std::stable_sort(hits.begin(), hits.end(), [](const SearchHit& a, const SearchHit& b) {
    if (a.Score != b.Score) return a.Score > b.Score;
    return a.NodeID < b.NodeID;
  });
  return Ok();
}

}  // namespace

Result<std::vector<SearchHit>> Search(Store& store, const Context& ctx, std::string_view query, int limit) {
  return SearchScopedPaths(store, ctx, query, limit, nullptr, nullptr);
}

Result<std::vector<SearchHit>> SearchScoped(Store& store, const Context& ctx, std::string_view query, int limit,
                                            const vault::ScopeSet* allowed) {
  return SearchScopedPaths(store, ctx, query, limit, allowed, nullptr);
}

Result<std::vector<SearchHit>> SearchScopedPaths(Store& store, const Context& ctx, std::string_view query,
                                                 int limit, const vault::ScopeSet* allowed,
                                                 const PathFilter& allowPath) {
  const auto terms = graph::TokenizeQuery(query);
  const std::string match = fts5Match(terms);
  if (match.empty()) return std::vector<SearchHit>{};
  const ScopePredicate scope = scopePredicate(allowed);
  if (!scope.readable) return std::vector<SearchHit>{};
  if (limit < 1) limit = 10;

  std::string sqlText;
  sqlText.reserve(kSearchSelect.size() + scope.sql.size() + kSearchOrder.size() + 10);
  sqlText.append(kSearchSelect).append(scope.sql).append(kSearchOrder);
  // The path filter runs after SQL, so a LIMIT would count rows that it then drops; the loop below
  // stops by itself instead.
  if (!allowPath) sqlText += " LIMIT ?";

  auto deadline = withSearchDeadline(ctx);
  // Runs on each return below, after searchErr has read sctx.
  Defer release{[&] { deadline.release(); }};
  const Context& sctx = deadline.ctx;

  std::vector<SearchHit> hits;
  // Without filters, the ranking runs first on rowids and ranks alone, so the content rows (node id,
  // title, body) are read for the hits only, not for every match: for a common word that is most of
  // the cost. The hits are the full statement's, in its order (rankedByRowid).
  auto st = store.ReadTxContext(sctx, [&](sql::DB& db) -> Status {
    if (!allowed && !allowPath) {
      return rankedByRowid(db, match, terms, limit, hits);
    }
    QELT_ASSIGN_OR_RETURN(auto q, db.Prepare(sqlText));
    // Binding order must follow the placeholders in sqlText: the match, the scope pairs, then the
    // limit.
    int arg = 0;
    q.Bind(++arg, match);
    for (const auto& a : scope.args) q.Bind(++arg, a);
    if (!allowPath) q.Bind(++arg, limit);
    for (;;) {
      QELT_ASSIGN_OR_RETURN(bool row, q.Step());
      if (!row) return Ok();
      SearchHit h;
      h.NodeID = q.Text(0);
      h.Title = q.Text(1);
      h.Path = q.Text(2);
      const double rank = q.Double(4);
      // A row without a path fails any path filter. Testing before the excerpt spares rejected
      // rows the copying and tokenizing of their bodies.
      if (allowPath && (h.Path.empty() || !allowPath(h.Path))) continue;
      h.Snippet = buildExcerpt(q.Text(3), terms, searchExcerptTokens);
      h.Score = -rank;
      hits.push_back(std::move(h));
      // Rows arrive best first, so the first limit accepted ones are the best that pass.
      if (allowPath && hits.size() >= static_cast<size_t>(limit)) return Ok();
    }
  });
  if (!st) return Fail(searchErr(sctx, st.error()));
  return hits;
}

}  // namespace qelt::index
