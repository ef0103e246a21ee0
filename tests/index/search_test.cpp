/*
 * Checks the index's text search from its text helpers up to whole queries. The first tests call
 * the helpers directly: excerpt windows, token spans, the quoted FTS5 expression, the scope
 * condition, and the error and deadline wrappers. The SearchTest cases then insert rows into a
 * RowVault, search its store and compare the hits' order, scores, snippets and paths. Rows have to
 * be inserted before the store is searched or closed. Contexts are ended either before a search or
 * from inside a path predicate, which is how a stop in the middle of a statement is reached.
 */
#include "index/search.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "index/store.h"
#include "support/index_rows.h"

namespace qelt::index {
namespace {

using testsupport::NoteRow;
using testsupport::RowVault;

// Keeps the hits in the order they came, so comparing the result with a list checks the ranking as
// well as the membership.
std::vector<std::string> IDs(const std::vector<SearchHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.NodeID);
  return out;
}

TEST(BuildExcerpt, Windows) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> terms;
    int width;
    std::string want;
  };
  // Twenty tokens, with tN at index N, so a width of 12 has to cut at least one end and the
  // expected window can be worked out from the number in the token.
  const std::string long20 = "t0 t1 t2 t3 t4 t5 t6 t7 t8 t9 t10 t11 t12 t13 t14 t15 t16 t17 t18 t19";
  // The window starts half a width before the first hit and is then moved to fit the text. With t9
  // and width 4 it starts at 9 - 2 = 7 and shows t7 to t10. With t4 and width 12 the start would
  // be -2, so it becomes 0. With t18 it would be 12, but 12 + 12 passes the 20 tokens, so it moves
  // back to 8. A cut end gets an ellipsis, and text outside the first and last shown token is
  // dropped. The invalid-byte literal is split because "cd" would otherwise be read as part of the
  // hex escape.
  const std::vector<Case> cases = {
      {"example", "Alpha beta, gamma delta.", {"gamma"}, 2, " ... beta, [gamma] ... "},
      {"empty text", "", {"x"}, 12, ""},
      {"width below one", "alpha", {"alpha"}, 0, ""},
      {"no token at all", "  --- !! \n", {"x"}, 12, "--- !!"},
      {"short body whole, no marks", "  Cache, and\nmore cache.  ", {"cache"}, 12, "[Cache], and\nmore [cache]"},
      {"first hit within half width starts at first token", long20, {"t4"}, 12,
       "t0 t1 t2 t3 [t4] t5 t6 t7 t8 t9 t10 t11 ... "},
      {"first hit at first token", long20, {"t0"}, 12, "[t0] t1 t2 t3 t4 t5 t6 t7 t8 t9 t10 t11 ... "},
      {"window centred on first hit", long20, {"t9"}, 4, " ... t7 t8 [t9] t10 ... "},
      {"hit among last tokens shifts window to the end", long20, {"t18"}, 12,
       " ... t8 t9 t10 t11 t12 t13 t14 t15 t16 t17 [t18] t19"},
      {"no hit gives first tokens", long20, {"nothing"}, 12, "t0 t1 t2 t3 t4 t5 t6 t7 t8 t9 t10 t11 ... "},
      {"adjacent hits bracketed one by one", "one cache-deploy two", {"cache", "deploy"}, 12,
       "one [cache]-[deploy] two"},
      {"whole tokens only", "caches cache", {"cache"}, 12, "caches [cache]"},
      {"unicode letters and case", "Ärger über ÄRGER", {"ärger"}, 12, "[Ärger] über [ÄRGER]"},
      {"invalid byte separates tokens", "ab\xff" "cd", {"cd"}, 12, "ab\xff[cd]"},
  };
  for (const auto& c : cases) {
    // The case name is attached since a mismatch does not stop the loop, and several rows of the
    // table may fail in one run.
    EXPECT_EQ(buildExcerpt(c.text, c.terms, c.width), c.want) << c.name;
  }
}

TEST(TokenSpans, LettersAndDigitsOnly) {
  const std::string text = "a1-b_c ü9";
  auto spans = tokenSpans(text);
  std::vector<std::string> got;
  // Spans are half-open byte ranges into the text, not character counts. In UTF-8 the ü takes two
  // bytes, so the last span runs from 7 to 10 and yields "ü9".
  for (auto s : spans) got.push_back(text.substr(s.start, s.end - s.start));
  EXPECT_EQ(got, (std::vector<std::string>{"a1", "b", "c", "ü9"}));
}

// Quoting turns words such as "or" and "near" into plain terms instead of FTS5 operators. A quote
// inside a term is doubled, so a"b stays one string. Without terms the expression is empty.
TEST(Fts5Match, QuotesEveryTerm) {
  EXPECT_EQ(fts5Match({}), "");
  EXPECT_EQ(fts5Match({"cache"}), "\"cache\"");
  EXPECT_EQ(fts5Match({"a\"b", "or", "near"}), "\"a\"\"b\" OR \"or\" OR \"near\"");
}

TEST(ScopePredicate, SortedTrimmedConditions) {
  // A null set means no filter: everything is readable and no SQL is added. This differs from a
  // set holding only blank names, which makes nothing readable.
  EXPECT_TRUE(scopePredicate(nullptr).readable);
  EXPECT_EQ(scopePredicate(nullptr).sql, "");
  vault::ScopeSet blank{"", "  "};
  EXPECT_FALSE(scopePredicate(&blank).readable);
  // The space in " ops " would sort before "dev", so the expected order, dev and then ops, holds
  // only if names are trimmed before they are sorted.
  vault::ScopeSet two{" ops ", "dev"};
  auto p = scopePredicate(&two);
  EXPECT_TRUE(p.readable);
  // Commas around both the stored list and the wanted name make the match cover whole entries:
  // ",devops," does not contain ",dev,". NULLIF and COALESCE let a note with an empty or null
  // scope take the value of the first placeholder.
  const std::string cond = "instr(',' || COALESCE(NULLIF(n.scope, ''), ?) || ',', ?) > 0";
  EXPECT_EQ(p.sql, " AND (" + cond + " OR " + cond + ")");
  // Two arguments per condition, in placeholder order. The first is the default scope "dev" in
  // both pairs, also in the one that looks for ops; the second is the wanted name between commas.
  EXPECT_EQ(p.args, (std::vector<std::string>{"dev", ",dev,", "dev", ",ops,"}));
}

TEST(SearchErr, TimeoutAndCancellationKeepTheirCause) {
  // The sleep is far longer than the one-nanosecond time-out, so the context has surely expired
  // before searchErr looks at it.
  auto [dctx, dcancel] = WithTimeout(Context::Background(), std::chrono::nanoseconds(1));
  (void)dctx.SleepFor(std::chrono::milliseconds(50));
  ASSERT_TRUE(dctx.Done());
  const std::string advice =
      "search timed out after 10s: use fewer, more specific words, or split your largest note files into smaller "
      "ones: ";

  auto direct = searchErr(dctx, ErrDeadlineExceeded);
  EXPECT_EQ(direct.Message(), advice + "context deadline exceeded");
  EXPECT_TRUE(errors::Is(direct, ErrDeadlineExceeded));

  // A driver reports an ended context in its own words. The context's cause must then lead the
  // message and be found by errors::Is, with the driver's text kept in parentheses.
  auto driver = searchErr(dctx, Error::New("interrupted"));
  EXPECT_EQ(driver.Message(), advice + "context deadline exceeded (driver: interrupted)");
  EXPECT_TRUE(errors::Is(driver, ErrDeadlineExceeded));

  auto [cctx, ccancel] = WithCancel(Context::Background());
  ccancel();
  EXPECT_EQ(searchErr(cctx, ErrCanceled).Message(), "search cancelled: context canceled");
  auto wrapped = searchErr(cctx, Error::New("interrupted"));
  EXPECT_EQ(wrapped.Message(), "search cancelled: context canceled (driver: interrupted)");
  EXPECT_TRUE(errors::Is(wrapped, ErrCanceled));

  // While the context is still live the error is passed through as the same object, with no search
  // wording added.
  auto other = Error::New("disk I/O error");
  EXPECT_TRUE(searchErr(Context::Background(), other).SameAs(other));
  dcancel();
}

TEST(WithSearchDeadline, KeepsACallersDeadline) {
  // The caller's 100 seconds are longer than the search's own 10, so an equal deadline shows that
  // the caller's is kept and not shortened.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(100));
  auto d = withSearchDeadline(ctx);
  EXPECT_EQ(d.ctx.Deadline(), ctx.Deadline());
  // Releasing must not end a context that belongs to the caller, who may go on using it.
  d.release();
  EXPECT_FALSE(ctx.Done());

  auto b = withSearchDeadline(Context::Background());
  ASSERT_TRUE(b.ctx.Deadline());
  // The remaining time shrinks between the call and this reading. The lower bound of 9 seconds
  // allows for a slow run, the upper one proves that no more than 10 were granted.
  auto left = *b.ctx.Deadline() - Clock::now();
  EXPECT_GT(left, std::chrono::seconds(9));
  EXPECT_LE(left, std::chrono::seconds(10));
  // Here the deadline was added by withSearchDeadline itself, so release does end the context.
  b.release();
  EXPECT_TRUE(b.ctx.Done());
  cancel();
}

// googletest constructs a new fixture object for each test, so v_ is built afresh and closing its
// store in one test does not affect the next.
class SearchTest : public ::testing::Test {
 protected:
  RowVault v_;
};

TEST_F(SearchTest, RanksSnippetsAndPaths) {
  // Note a has both words in title and body, b has one of them in its body, and c has neither and
  // must be missing from the hits.
  ASSERT_TRUE(v_.Insert({
      {.id = "a", .title = "Cache deploy gotcha", .body = "Deploy only after the cache was warmed.", .path = "g/a.md"},
      {.id = "b", .title = "Unrelated", .body = "Mentions deploy once among many other words here"},
      {.id = "c", .title = "Nothing", .body = "no match"},
  }));
  auto hits = Search(v_.store(), Context::Background(), "cache deploy", 0);
  ASSERT_TRUE(hits) << hits.error().Message();
  ASSERT_EQ(IDs(*hits), (std::vector<std::string>{"note:a", "note:b"}));
  const auto& a = (*hits)[0];
  EXPECT_EQ(a.Title, "Cache deploy gotcha");
  EXPECT_EQ(a.Path, "g/a.md");
  // The snippet is cut from the body, not the title. Its brackets keep the letter case of the
  // text, and the full stop after the last token is left out.
  EXPECT_EQ(a.Snippet, "[Deploy] only after the [cache] was warmed");
  EXPECT_GT(a.Score, (*hits)[1].Score);
  EXPECT_GT((*hits)[1].Score, 0);
}

TEST_F(SearchTest, QueriesWithoutTermsReadNothing) {
  ASSERT_TRUE(v_.Insert({{.id = "a", .title = "the", .body = "a b"}}));
  // A closed store fails every read, so an empty, error-free answer shows that nothing was read.
  ASSERT_TRUE(v_.store().Close());
  // These hold only common words, single letters, punctuation or blanks, so no search term is
  // left, even though the note contains "the", "a" and "b".
  for (const char* q : {"", "the and for", "a b c", "!!! ---", "   "}) {
    auto hits = Search(v_.store(), Context::Background(), q, 5);
    ASSERT_TRUE(hits) << q << ": " << hits.error().Message();
    EXPECT_TRUE(hits->empty()) << q;
  }
  vault::ScopeSet none;
  auto hits = SearchScoped(v_.store(), Context::Background(), "word", 5, &none);
  ASSERT_TRUE(hits) << hits.error().Message();
  EXPECT_TRUE(hits->empty());
  // The control for the checks above: a query with a real term does fail on the closed store, so
  // the empty answers cannot have come from a read.
  EXPECT_FALSE(Search(v_.store(), Context::Background(), "word", 5));
}

TEST_F(SearchTest, UserTextNeverChangesTheQuery) {
  ASSERT_TRUE(v_.Insert({{.id = "a", .title = "Drop table", .body = "near or not and body title"}}));
  // Each string carries SQL or FTS5 syntax: quotes, a column prefix, NEAR, a star, a caret or an
  // open bracket. Passed on raw, several would be syntax errors, so the test asks for success and
  // not for particular hits.
  for (const char* q : {"'; DROP TABLE notes; --", "\"unterminated", "title:drop", "NEAR(drop table)", "drop*",
                        "a OR b AND NOT c", "(drop", "^drop", "body: near", "\"\"\""}) {
    auto hits = Search(v_.store(), Context::Background(), q, 5);
    ASSERT_TRUE(hits) << q << ": " << hits.error().Message();
  }
  // The same text still works as an ordinary search: its words drop and table match the note's
  // title.
  auto hits = Search(v_.store(), Context::Background(), "'; DROP TABLE notes; --", 5);
  ASSERT_TRUE(hits);
  EXPECT_EQ(IDs(*hits), (std::vector<std::string>{"note:a"}));
  auto n = v_.store().Count("notes");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
}

TEST_F(SearchTest, LimitBelowOneMeansTen) {
  std::vector<NoteRow> rows;
  // Starting at 100 keeps the numbers at three digits, so text order and number order agree: n100
  // to n114. The equal titles and bodies make the ranks tie.
  for (int i = 0; i < 15; i++) rows.push_back({.id = "n" + std::to_string(100 + i), .title = "same", .body = "word"});
  ASSERT_TRUE(v_.Insert(rows));
  for (int limit : {0, -3}) {
    auto hits = Search(v_.store(), Context::Background(), "word", limit);
    ASSERT_TRUE(hits);
    EXPECT_EQ(hits->size(), 10u);
  }
  auto hits = Search(v_.store(), Context::Background(), "word", 12);
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->size(), 12u);
  // Equal ranks come back by node id.
  EXPECT_EQ((*hits)[0].NodeID, "note:n100");
  EXPECT_EQ((*hits)[11].NodeID, "note:n111");
}

TEST_F(SearchTest, EqualRanksByNodeIDAtAndInsideTheLimit) {
  // Inserted in reverse id order, so that storage order and id order differ.
  ASSERT_TRUE(v_.Insert({
      {.id = "z", .title = "t", .body = "word"},
      {.id = "y", .title = "t", .body = "word"},
      {.id = "x", .title = "t", .body = "word"},
      {.id = "w", .title = "t", .body = "word and a longer body"},
  }));
  // Limits 1 and 2 cut through the three tied notes, so the tie has to be broken before the limit
  // is applied. The longer body puts w last, though its id is the lowest.
  for (int limit : {1, 2, 3, 4}) {
    auto hits = Search(v_.store(), Context::Background(), "word", limit);
    ASSERT_TRUE(hits);
    std::vector<std::string> want = {"note:x", "note:y", "note:z", "note:w"};
    want.resize(static_cast<size_t>(limit));
    EXPECT_EQ(IDs(*hits), want) << limit;
  }
}

TEST_F(SearchTest, UnfilteredAndFilteredFormsAgree) {
  // Many near-duplicate notes, so that ranks tie often: the plain search must give exactly the hits
  // of the full statement (here through an accept-all path filter).
  std::vector<NoteRow> rows;
  const char* words[] = {"cache", "deploy", "queue", "lease"};
  // Bodies hold one to five words starting at a shifting position: i = 4 gives "cache deploy queue
  // lease cache". The ids count down, so insertion order does not match id order.
  for (int i = 0; i < 60; i++) {
    std::string body;
    for (int k = 0; k <= i % 5; k++) body += std::string(words[(i + k) % 4]) + " ";
    rows.push_back({.id = "n" + std::to_string(1000 - i), .title = words[i % 3], .body = body});
  }
  ASSERT_TRUE(v_.Insert(rows));
  for (const char* q : {"cache", "deploy queue", "lease cache deploy", "queue"}) {
    // 70 is more than the 60 notes, so it also compares the complete result; the smaller limits
    // cut the list at places where ranks may tie.
    for (int limit : {1, 3, 7, 12, 25, 70}) {
      auto plain = Search(v_.store(), Context::Background(), q, limit);
      auto full = SearchScopedPaths(v_.store(), Context::Background(), q, limit, nullptr,
                                    [](std::string_view) { return true; });
      ASSERT_TRUE(plain && full);
      // Must stay an ASSERT: equal id lists mean equal lengths, which the loop below relies on
      // when it indexes both results.
      ASSERT_EQ(IDs(*plain), IDs(*full)) << q << " " << limit;
      for (size_t i = 0; i < plain->size(); i++) {
        EXPECT_EQ((*plain)[i].Score, (*full)[i].Score);
        EXPECT_EQ((*plain)[i].Snippet, (*full)[i].Snippet);
        EXPECT_EQ((*plain)[i].Path, (*full)[i].Path);
      }
    }
  }
}

TEST_F(SearchTest, ScopeFilter) {
  ASSERT_TRUE(v_.Insert({
      {.id = "empty", .title = "t", .body = "word", .scope = ""},
      {.id = "dev", .title = "t", .body = "word", .scope = "dev"},
      {.id = "list", .title = "t", .body = "word", .scope = "ops,dev"},
      {.id = "devops", .title = "t", .body = "word", .scope = "devops"},
      {.id = "ops", .title = "t", .body = "word", .scope = "ops"},
      {.id = "orphan", .title = "t", .body = "word", .noteRow = false},
  }));
  struct Case {
    const char* name;
    // An absent set and an empty set mean opposite things: the first applies no filter, the second
    // allows nothing.
    std::optional<vault::ScopeSet> allowed;
    std::vector<std::string> want;
  };
  // The empty scope and the orphan, which has no note row, count as dev: they appear for "dev" but
  // not for "ops". The devops note appears for neither, since entries are compared whole.
  const std::vector<Case> cases = {
      {"no filter", std::nullopt,
       {"note:dev", "note:devops", "note:empty", "note:list", "note:ops", "note:orphan"}},
      {"dev", vault::ScopeSet{"dev"}, {"note:dev", "note:empty", "note:list", "note:orphan"}},
      {"trimmed", vault::ScopeSet{"  dev "}, {"note:dev", "note:empty", "note:list", "note:orphan"}},
      {"ops", vault::ScopeSet{"ops"}, {"note:list", "note:ops"}},
      {"devops only", vault::ScopeSet{"devops"}, {"note:devops"}},
      {"empty set", vault::ScopeSet{}, {}},
      {"blank names", vault::ScopeSet{" "}, {}},
  };
  for (const auto& c : cases) {
    auto hits = SearchScoped(v_.store(), Context::Background(), "word", 20, c.allowed ? &*c.allowed : nullptr);
    ASSERT_TRUE(hits) << c.name << ": " << hits.error().Message();
    auto got = IDs(*hits);
    // Only membership matters here, so the hits are sorted to match the expected lists, which are
    // written in id order.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(SearchTest, PathFilterSkipsRowsWithoutNotesAndStopsAtLimit) {
  std::vector<NoteRow> rows = {{.id = "orphan", .title = "word", .body = "word word word", .noteRow = false}};
  for (int i = 0; i < 6; i++) rows.push_back({.id = "n" + std::to_string(i), .title = "t", .body = "word"});
  ASSERT_TRUE(v_.Insert(rows));

  // Without a path filter the orphan ranks first, so its absence from the filtered hits below
  // comes from the filter and not from the limit.
  auto all = Search(v_.store(), Context::Background(), "word", 20);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->front().NodeID, "note:orphan");
  EXPECT_EQ(all->front().Path, "");

  int calls = 0;
  auto hits = SearchScopedPaths(v_.store(), Context::Background(), "word", 3, nullptr, [&](std::string_view p) {
    calls++;
    return p != "n1.md";
  });
  ASSERT_TRUE(hits) << hits.error().Message();
  // The filter sees n0, refuses n1, then takes n2 and n3, which fills the limit of 3 after four
  // calls. A refused row does not use up the limit.
  EXPECT_EQ(IDs(*hits), (std::vector<std::string>{"note:n0", "note:n2", "note:n3"}));
  EXPECT_EQ(calls, 4);  // never called for the row without a path; stopped at the limit
}

TEST_F(SearchTest, EndedContextsReportTheirMessages) {
  ASSERT_TRUE(v_.Insert({{.id = "a", .title = "word", .body = "word"}}));
  auto [dctx, dcancel] = WithTimeout(Context::Background(), std::chrono::nanoseconds(1));
  (void)dctx.SleepFor(std::chrono::milliseconds(50));
  auto timedOut = Search(v_.store(), dctx, "word", 5);
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(errors::Is(timedOut.error(), ErrDeadlineExceeded));
  // Only the start is compared, because the message may end with the driver's own text. The 10s in
  // it is fixed wording; this context had one nanosecond.
  EXPECT_TRUE(timedOut.error().Message().starts_with("search timed out after 10s: ")) << timedOut.error().Message();

  auto [cctx, ccancel] = WithCancel(Context::Background());
  ccancel();
  auto cancelled = Search(v_.store(), cctx, "word", 5);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(errors::Is(cancelled.error(), ErrCanceled));
  EXPECT_TRUE(cancelled.error().Message().starts_with("search cancelled: ")) << cancelled.error().Message();
  dcancel();
}

TEST_F(SearchTest, ARunningQueryStopsWhenItsContextEnds) {
  std::vector<NoteRow> rows;
  // Fifty matching rows under a limit of 100 leave plenty to read, so neither the limit nor the
  // end of the data can be what stops the search early.
  for (int i = 0; i < 50; i++) rows.push_back({.id = "n" + std::to_string(i), .title = "t", .body = "word"});
  ASSERT_TRUE(v_.Insert(rows));
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  // The predicate runs between rows of the open statement: ending the context there must end the
  // statement, not let it run to completion.
  auto hits = SearchScopedPaths(v_.store(), ctx, "word", 100, nullptr, [&](std::string_view) {
    // The predicate still accepts the row after cancelling, so the search can only learn of the
    // end from its context. Two calls in total mean that no third row was offered.
    if (++calls == 2) cancel();
    return true;
  });
  ASSERT_FALSE(hits);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(hits.error().Message(), "search cancelled: context canceled");
}

TEST_F(SearchTest, ARunningQueryStopsAtItsDeadline) {
  std::vector<NoteRow> rows;
  for (int i = 0; i < 50; i++) rows.push_back({.id = "n" + std::to_string(i), .title = "t", .body = "word"});
  ASSERT_TRUE(v_.Insert(rows));
  // The time-out has to leave room to reach the first row, as the test expects exactly one
  // predicate call, yet be much shorter than the sleep in it.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  int calls = 0;
  // The first row waits out the deadline inside the open statement; the next step must fail with
  // the time-out rather than read on.
  auto hits = SearchScopedPaths(v_.store(), ctx, "word", 100, nullptr, [&](std::string_view) {
    if (++calls == 1) (void)ctx.SleepFor(std::chrono::seconds(5));
    return true;
  });
  ASSERT_FALSE(hits);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(errors::Is(hits.error(), ErrDeadlineExceeded));
  EXPECT_EQ(hits.error().Message(),
            "search timed out after 10s: use fewer, more specific words, or split your largest note files into "
            "smaller ones: context deadline exceeded");
  cancel();
}

}  // namespace
}  // namespace qelt::index
