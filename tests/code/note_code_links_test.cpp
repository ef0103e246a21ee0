// The note-code bridge: which tokens of a note's title and file link it to which symbols, the
// rebuild by the indexing passes, and the look-ups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "code/code_index.h"
#include "code/note_code_links.h"
#include "index/code_relink.h"
#include "index/live_indexer.h"
#include "index/pipeline.h"
#include "support/owned_vault.h"

namespace qelt::index {
namespace {

// Links notes to code symbols on a store the fixture owns and checks the rows of note_code_links.
// A test stores symbols, writes note files into the vault, then runs an indexing pass; symbols go
// in first because that pass also rebuilds the links from whatever symbols are stored. Tests that
// never call the rebuild themselves rely on the callback installed in set-up. The rows are then
// read back directly or through the look-up functions.
class BridgeTest : public testsupport::OwnedVault {
 protected:
  // The indexing passes relink through the rebuild the program installs at start-up.
  void SetUp() override {
    OwnedVault::SetUp();
    InstallNoteCodeRelink();
  }
  void TearDown() override {
    // The callback is set without naming a store, so it would outlast this fixture; clearing it
    // keeps later tests in the same process from relinking through it.
    SetNoteCodeRelink({});
    OwnedVault::TearDown();
  }
  // The id serves as both front matter id and file name, so note "n" is found at notes/n.md. This
  // only writes the file; the index learns of it at the next pass.
  void Note(const std::string& id, const std::string& title, const std::string& body) {
    v_.Write("notes/" + id + ".md", fmt::format("---\nid: {}\ntitle: {}\ntype: note\n---\n{}\n", id, title, body));
  }
  // Each pair becomes a one-function file, stored under the id code:path#name. The write is a full
  // one, so a second call replaces the earlier symbols instead of adding to them.
  void Symbols(const std::vector<std::pair<std::string, std::string>>& pathNames) {
    std::vector<code::CodeFile> files;
    for (const auto& [path, name] : pathNames) {
      code::CodeFile f;
      f.Path = path;
      f.Lang = "go";
      code::Symbol s;
      s.Name = name;
      s.Kind = "func";
      s.Start = s.End = 1;
      f.Symbols.push_back(s);
      files.push_back(f);
    }
    auto st = IndexCodeFull(S(), files);
    ASSERT_TRUE(st) << st.error().Message();
  }
  void IndexNotes() {
    auto r = ReindexFull(S(), v_.root());
    ASSERT_TRUE(r) << r.error().Message();
  }
  int64_t Link() {
    auto n = LinkNotesToCode(S(), v_.root());
    EXPECT_TRUE(n) << n.error().Message();
    // -1 stands for a failed rebuild, since 0 is a valid result meaning that no links were made.
    return n ? *n : -1;
  }
  // Ordering by both columns lets tests compare whole lists whatever order the rebuild inserted
  // the rows in.
  std::vector<std::string> Links() { return Rows("SELECT note_id, symbol_id FROM note_code_links ORDER BY 1, 2"); }
};

TEST_F(BridgeTest, DottedTokensLinkUpToFiveAndPlainOnesOnlyWhenUnique) {
  Symbols({{"a/1.go", "Store.Search"},
           {"a/2.go", "Index.Search"},
           {"a/3.go", "SearchCode"},
           {"a/4.go", "parse_file"},
           {"a/5.go", "Other.parse_file"},
           {"a/6.go", "Server.ServeHTTP"}});
  Note("title", "About Store.Search", "nothing in backticks");
  Note("body", "Plain", "Uses `SearchCode` and `Store.Search` (twice: `Store.Search`), `parse_file`, `fetch`.");
  Note("tail", "Tail", "The `Server.ServeHTTP` handler and `serveHTTP`.");
  IndexNotes();
  // Two links from body, one from tail and one from title. Store.Search appears twice in body but
  // counts once, and the total is the same although IndexNotes has already made these links.
  EXPECT_EQ(Link(), 4);
  EXPECT_EQ(Links(), (std::vector<std::string>{
                         // parse_file names two symbols (exactly and as a tail), so it links neither.
                         "body|code:a/1.go#Store.Search", "body|code:a/3.go#SearchCode",
                         // serveHTTP: the one symbol whose tail is "servehttp", ignoring case.
                         "tail|code:a/6.go#Server.ServeHTTP",
                         // A dotted token matches exact names only: not Index.Search.
                         "title|code:a/1.go#Store.Search"}));
}

TEST_F(BridgeTest, MoreThanFiveCandidatesGiveNoLink) {
  std::vector<std::pair<std::string, std::string>> syms;
  // T0.Fetch_all to T5.Fetch_all share one tail, so the plain token has six candidates and links
  // none, while the dotted T1.Fetch_all equals exactly one full name.
  for (int i = 0; i < 6; i++) syms.push_back({fmt::format("a/{}.go", i), fmt::format("T{}.Fetch_all", i)});
  Symbols(syms);
  Note("n", "x", "`Fetch_all` and `T1.Fetch_all`");
  IndexNotes();
  EXPECT_EQ(Links(), (std::vector<std::string>{"n|code:a/1.go#T1.Fetch_all"}));
}

TEST_F(BridgeTest, SpansThatAreNoTokens) {
  // Symbols with these names do exist, so a missing link can only come from how the span is
  // written: 82 characters long, plain lower case, with parentheses, with a space, or broken
  // across lines.
  Symbols({{"a/1.go", std::string(81, 'A') + "b"}, {"a/2.go", "lowercase"}, {"a/3.go", "Do.It"}});
  Note("n", "x",
       "`" + std::string(81, 'A') + "b` `lowercase` `Do.It()` `Do. It`\n`split\nDo.It`");
  IndexNotes();
  EXPECT_TRUE(Links().empty());
}

TEST_F(BridgeTest, EveryPassRelinksAndAnEmptyCodeIndexClears) {
  Symbols({{"a/1.go", "Store.Search"}});
  Note("n", "Store.Search notes", "");
  IndexNotes();  // the full pass relinks after its write
  EXPECT_EQ(Links(), (std::vector<std::string>{"n|code:a/1.go#Store.Search"}));
  auto notes = NotesForSymbol(S(), "code:a/1.go#Store.Search");
  ASSERT_TRUE(notes);
  ASSERT_EQ(notes->size(), 1u);
  EXPECT_EQ((*notes)[0].Path, "notes/n.md");
  EXPECT_EQ((*notes)[0].Type, "note");
  EXPECT_EQ(NoteCountForSymbol(S(), "code:a/1.go#Store.Search"), 1);
  auto syms = SymbolsForNote(S(), "n");
  ASSERT_TRUE(syms);
  ASSERT_EQ(syms->size(), 1u);
  EXPECT_EQ((*syms)[0].Symbol, "Store.Search");

  // A full write of no files leaves no symbols, so the rebuild below must return 0 and drop the
  // link made above.
  ASSERT_TRUE(IndexCodeFull(S(), {}));
  EXPECT_EQ(Link(), 0);
  EXPECT_TRUE(Links().empty());
}

TEST_F(BridgeTest, IncrementalPassesRelinkChangedNotes) {
  Symbols({{"a/1.go", "Store.Search"}, {"a/2.go", "SearchCode"}});
  Note("n", "Store.Search notes", "");
  LiveIndexer li(S(), v_.root());
  ASSERT_TRUE(li.Reconcile(true));
  EXPECT_EQ(Links(), (std::vector<std::string>{"n|code:a/1.go#Store.Search"}));
  // Only m is new here; n's link must survive the second pass although its file was not touched.
  Note("m", "Other", "now `SearchCode` too");
  ASSERT_TRUE(li.Reconcile(false));
  EXPECT_EQ(Links(), (std::vector<std::string>{"m|code:a/2.go#SearchCode", "n|code:a/1.go#Store.Search"}));
}

TEST_F(BridgeTest, CancelledRebuildKeepsThePreviousLinks) {
  Symbols({{"a/1.go", "Store.Search"}});
  Note("n", "Store.Search notes", "");
  IndexNotes();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelling before the call makes the outcome independent of timing: the rebuild must fail and
  // leave the link from IndexNotes in place.
  cancel();
  EXPECT_FALSE(LinkNotesToCodeContext(S(), ctx, v_.root()));
  EXPECT_EQ(Links().size(), 1u);
}

TEST_F(BridgeTest, NotesForSymbolNameMatchesMembersLiterally) {
  const std::vector<std::pair<std::string, std::string>> links = {
      {"a", "Store"}, {"b", "Store.Search"}, {"c", "Cache.Store"}, {"d", "StoreX.Get"}, {"e", "my_func"},
      {"f", "myXfunc.Run"}};
  // Subtracting 32 turns an ASCII lower-case letter into its capital, so notes a to f get the
  // titles A to F.
  for (const auto& [id, name] : links) Note(id, std::string(1, static_cast<char>(id[0] - 32)), "");
  // Indexing has to come before the inserts below, because its relink rebuilds the table and, with
  // no symbols stored, would wipe rows added by hand.
  IndexNotes();
  for (const auto& [id, name] : links) {
    Exec(fmt::format("INSERT INTO note_code_links(note_id, symbol_id, name) VALUES ('{}', 'code:x#{}', '{}')", id,
                     name, name));
  }
  auto titles = [&](const std::string& name) {
    std::vector<std::string> out;
    auto r = NotesForSymbolName(S(), name);
    EXPECT_TRUE(r) << r.error().Message();
    if (r) {
      for (const auto& n : *r) out.push_back(n.Title);
    }
    return out;
  };
  // A matches exactly, B as a member of Store and C by its tail; StoreX.Get merely starts with the
  // same letters and stays out.
  EXPECT_EQ(titles("Store"), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(titles("store"), (std::vector<std::string>{"B", "C"}));  // exact match is case-sensitive
  // "_" is no wildcard: my_func does not reach myXfunc.Run.
  EXPECT_EQ(titles("my_func"), (std::vector<std::string>{"E"}));
  // As a pattern "%" would match every name, so an empty result shows it is taken literally.
  EXPECT_EQ(titles("%"), std::vector<std::string>{});
  EXPECT_TRUE(titles("  ").empty());
}

// Without a code index a relink empties the note-to-code links, whatever they held.
TEST_F(BridgeTest, RelinkEmptiesTheNoteCodeLinks) {
  auto links = [&] {
    // Starting at -1 keeps a failed read from passing for an empty table.
    int64_t n = -1;
    EXPECT_TRUE(S().ReadContext(Context::Background(), [&](sql::DB& db) -> Status {
      QELT_ASSIGN_OR_RETURN(n, db.QueryInt64("SELECT count(*) FROM note_code_links"));
      return Ok();
    }));
    return n;
  };
  ASSERT_TRUE(S().Write([](sql::Tx& tx) {
    return tx.ExecScript(
        "INSERT INTO note_code_links(note_id, symbol_id, name) VALUES('a', 's1', 'f'), ('b', 's2', 'g')");
  }));
  ASSERT_EQ(links(), 2);
  for (int pass = 0; pass < 2; pass++) {  // the second finds the table empty already
    auto r = LinkNotesToCodeContext(S(), Context::Background(), v_.root());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, 0);
    EXPECT_EQ(links(), 0);
  }
}

TEST(Bridge, DistinctiveTokens) {
  // Shape alone decides, with no symbol looked up: a dot, an underscore or an inner capital is
  // enough, so even config.toml passes.
  for (const char* yes : {"Store.Search", "parse_file", "SearchCode", "config.toml"}) {
    EXPECT_TRUE(distinctive(yes)) << yes;
  }
  // A dot does not help a token that also holds a slash or parentheses, and HTTP2 has capitals but
  // no lower-case letter beside them.
  for (const char* no : {"fetch", "init", "HTTP2", "a/b.go", "some-name", "Do It", "Store.Search()"}) {
    EXPECT_FALSE(distinctive(no)) << no;
  }
}

}  // namespace
}  // namespace qelt::index
