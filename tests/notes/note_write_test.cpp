// Frontmatter merge, the YAML emitter, line-ending matching and the atomic, verified note writes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/file_size_limit.h"
#include "support/files.h"
#include "support/temp_vault.h"
#include "vault/note_write.h"

namespace qelt::vault {
namespace {

using testsupport::ReadAll;

// Directory iteration has no fixed order, so the names are sorted to compare equal to a literal
// list. Every entry of the directory itself is listed, which is how a temporary file left beside a
// note would show.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Keeps the nine permission bits and drops the file type that st_mode also holds. A failed stat
// marks the test as failed but does not stop it, so the value returned then means nothing.
mode_t Perm(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}

// Builds the mapping in the order of the list, and the merge tests rely on that order for the
// leading lines they expect. addKey must accept every value given, an empty list included.
yaml::NodePtr Added(std::vector<std::pair<std::string, FrontmatterValue>> kv) {
  auto m = yaml::MappingNode();
  for (const auto& [k, v] : kv) EXPECT_TRUE(addKey(*m, k, v));
  return m;
}

// Two outcomes are told apart here. If the old block holds none of the added keys, its text
// follows them byte for byte, odd spacing and comments included. If it already holds one, as with
// the empty "id:", the block is encoded anew: that entry gives way to the added value and nested
// lines move to a four-space indent, while flow lists and quotes keep their style.
TEST(MergeFrontmatter, Cases) {
  struct Case {
    std::string name, old_fm, want;
  };
  auto added = Added({{"id", std::string("deploy-notes")}, {"type", std::string("note")}});
  const std::vector<Case> cases = {
      {"author's block kept byte for byte", "title:   Deploy  'notes'  # a comment\ntags: [a,b]",
       "id: deploy-notes\ntype: note\ntitle:   Deploy  'notes'  # a comment\ntags: [a,b]"},
      {"blank block", "  \n", "id: deploy-notes\ntype: note"},
      {"empty block", "", "id: deploy-notes\ntype: note"},
      {"present key re-encodes the rest", "id:\ntitle: T\ntags: [a, b]\nnested:\n  k: v\nlist:\n- x\n- 'y z'",
       "id: deploy-notes\ntype: note\ntitle: T\ntags: [a, b]\nnested:\n    k: v\nlist:\n    - x\n    - 'y z'"},
      {"only added keys present", "id: ''\ntype:", "id: deploy-notes\ntype: note"},
      {"not a mapping", "just text", "id: deploy-notes\ntype: note\njust text"},
  };
  for (const auto& c : cases) {
    auto r = mergeFrontmatter(*added, c.old_fm);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.name;
  }
  // None of the added keys occurs in this text, yet it is still parsed, so broken YAML gives an
  // error instead of being carried over.
  auto bad = mergeFrontmatter(*added, "a: [unclosed");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("frontmatter: yaml: ")) << bad.error().Message();
}

// A date, a number and a word like "on" would lose their string type if written plain, so they
// come out in double quotes, inside lists too, while "dev" needs none. The empty list is written
// as "[]" here, whereas MarshalFrontmatter leaves such a key out.
TEST(MergeFrontmatter, AddedValuesAreQuotedWhereTheyWouldReadAsOtherTypes) {
  auto added = Added({{"when", std::string("2024-05-01")},
                      {"scope", std::string("dev")},
                      {"related", std::vector<std::string>{"alpha", "2024", "on"}},
                      {"tags", std::vector<std::string>{}}});
  auto r = mergeFrontmatter(*added, "title: x");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r,
            "when: \"2024-05-01\"\nscope: dev\nrelated:\n    - alpha\n    - \"2024\"\n    - \"on\"\ntags: []\n"
            "title: x");
}

// Every string the writer emits must read back as the same text.
TEST(MarshalFrontmatter, StringsRoundTrip) {
  // The values cover text that YAML could read as a date, number, boolean or null, text that
  // starts with an indicator character, blanks at either end, and several kinds of line break.
  // Invalid UTF-8 is there too, and has to come back with the same bytes.
  const std::vector<std::string> values = {
      "plain text", "2026-03-05", "2026-03-05T10:00:00Z", "42", "-7", "0x1F", "1.5", "1e3", ".5", "true", "False",
      "yes", "No", "on", "OFF", "y", "null", "~", "12:30", "a: b", "- item", "#tag", "key:", "[list]", "{map}",
      "&anchor", "*alias", "!tag", "|pipe", ">fold", "'single'", "\"double\"", "%pct", "@at", "`tick`", "  padded",
      "trailing ", "tab\there", "multi\nline", "multi\nline\n", "ends with break\n\n", " \nlead space", "it's",
      "back\\slash", "ünïcödé ✓", "<<", "-", "?", "---", "...", "a # b", "a#b", "\x01ctl", "bad \xFF utf8", "",
      "\xC2\x85nel", "line\r\nbreak", "sp \n", "\n", "a\n b", "two\nline\xE2\x80\xA8separators"};
  for (const auto& v : values) {
    Frontmatter fm;
    fm.ID = "x";
    fm.Type = NoteType("note");
    fm.Title = v.empty() ? "t" : v;
    fm.When = "2026-03-05";
    fm.Why = v;
    // The second item shows that the value before it ends where it should: a scalar that ran on
    // too far would swallow "b" or change the list.
    fm.Tags = StringList({v, "b"});
    auto text = MarshalFrontmatter(fm);
    ASSERT_TRUE(text) << v;
    auto back = ParseFrontmatter(*text);
    ASSERT_TRUE(back) << "'" << v << "'\n" << *text << "\n" << back.error().Message();
    EXPECT_EQ(back->fm.Title, fm.Title) << *text;
    EXPECT_EQ(back->fm.Why, fm.Why) << *text;
    EXPECT_EQ(back->fm.Tags, fm.Tags) << *text;
  }
}

// Pins the key order and the style chosen for each value. A colon followed by a space calls for
// single quotes, a date or "yes" for double quotes, and a line break for a literal block, marked
// "|-" because "multi\nline" has no final break. Fields never set, such as Why, leave no line
// behind.
TEST(MarshalFrontmatter, Layout) {
  Frontmatter fm;
  fm.ID = "use-wal-mode";
  fm.Type = NoteType("decision");
  fm.Title = "Use WAL: mode";
  fm.When = fm.Created = "2026-03-05";
  fm.Related = StringList({"alpha"});
  fm.Do = "multi\nline";
  fm.Status = "yes";
  fm.ExpectDeadRefs = true;
  fm.Scope = StringList({});  // an empty list is left out like an absent one
  auto text = MarshalFrontmatter(fm);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "id: use-wal-mode\ntype: decision\ntitle: 'Use WAL: mode'\nwhen: \"2026-03-05\"\n"
            "created: \"2026-03-05\"\nrelated:\n    - alpha\ndo: |-\n    multi\n    line\nstatus: \"yes\"\n"
            "expect_dead_refs: true\n");
}

// Re-encoding a parsed document must keep every value.
TEST(EncodeFrontmatter, ParsedDocumentsRoundTrip) {
  // Between them these documents use anchors and aliases, literal and folded blocks with different
  // endings, quoted, empty and multi-line keys, explicit tags, and flow collections inside block
  // ones.
  const std::vector<std::string> docs = {
      "a: 1\nb: [x, 'y', \"z\"]\nc: {k: v, n: ~}\n",
      "seq:\n  - a: 1\n    b: 2\n  - - nested\n    - list\n  - {}\n  - []\n",
      "base: &b\n  k: v\nref: *b\nlist: &l [1, 2]\nagain: *l\n",
      "text: |\n  line one\n\n  line three\nfold: >\n  a\n  b\n\n  c\nkeep: |+\n  x\n\nstrip: |-\n  y\nz: 1\n",
      "q1: 'it''s'\nq2: \"tab\\tand \\u00e9\"\nq3: '  lead'\nempty: ''\nnull:\n",
      "\"quoted key\": 1\n'': empty key\n? |-\n  multi\n  line key\n: v\n",
      "date: 2024-05-01\nnum: 0777\nbool: yes\ntagged: !!str 123\nbin: !!binary aGVsbG8=\n",
      "deep:\n  a:\n    b:\n      c: [1, {d: e}]\n",
      "? \n: null key\nflow: {a: , b: 1}\n",  // nulls that cannot be written empty
  };
  for (const auto& d : docs) {
    auto root = yaml::Parse(d);
    ASSERT_TRUE(root) << d << root.error().Message();
    // The node tree goes to the encoder, not the decoded map, so aliases, tags and scalar styles
    // are still there for it to handle.
    auto enc = encodeFrontmatter(**root);
    ASSERT_TRUE(enc) << d;
    // Each side has its own decoder, so an error from Err() belongs either to the source document
    // or to the encoded one.
    yaml::Decoder d1, d2;
    yaml::Value::Map a, b;
    d1.StringMap(**root, a);
    ASSERT_FALSE(d1.Err()) << d;
    auto again = yaml::Parse(*enc);
    ASSERT_TRUE(again) << d << "\n---\n" << *enc << "\n" << again.error().Message();
    d2.StringMap(**again, b);
    ASSERT_FALSE(d2.Err()) << *enc;
    // Values are compared, not text, because the encoder is free to change layout. A scalar that
    // changed type on the way, such as "yes" turning from a plain word into a quoted one, can
    // still show up here.
    EXPECT_EQ(a, b) << d << "\n---\n" << *enc;
  }
}

TEST(MatchEOL, Cases) {
  struct Case {
    std::string read, want;
  };
  // The composed text mixes endings on purpose. When CR LF wins, the CR LF after "id: a" must not
  // be doubled; when it does not win, the text comes back as it was, with that CR LF still in
  // place.
  const std::string composed = "---\nid: a\r\n---\nbody\n";
  // CR LF needs a strict majority in the text that was read, so a tie, or an empty text with 0 of
  // each, changes nothing. The LF inside a CR LF is not counted as a bare one: "only\r\n" counts
  // as 1 to 0, not 1 to 1.
  for (const Case& c : std::vector<Case>{
           {"a\r\nb\r\nc\r\nd\ne\n", "---\r\nid: a\r\n---\r\nbody\r\n"},  // 3 CR LF, 2 LF
           {"a\r\nb\r\nc\nd\n", composed},                                  // 2 and 2
           {"a\nb\n", composed},
           {"", composed},
           {"only\r\n", "---\r\nid: a\r\n---\r\nbody\r\n"}}) {
    EXPECT_EQ(matchEOL(composed, c.read), c.want) << c.read;
  }
}

// GoogleTest constructs the fixture anew for each test, so the exact directory listings below see
// only what their own test wrote.
class AtomicWrite : public ::testing::Test {
 protected:
  testsupport::TempVault vault_;
};

// An existing note keeps its mode of 0600 although its content is replaced. A new note gets 0644,
// and its missing parent folders are created.
TEST_F(AtomicWrite, ModesAndNoLeftovers) {
  const std::string existing = vault_.Path("notes/a.md");
  vault_.Write("notes/a.md", "old");
  ASSERT_EQ(::chmod(existing.c_str(), 0600), 0);
  ASSERT_TRUE(WriteNoteAtomic(existing, "new content"));
  EXPECT_EQ(ReadAll(existing), "new content");
  EXPECT_EQ(Perm(existing), 0600u);

  // With this mask, a file merely created with 0644 would end up as 0600, so the check below
  // proves that the mode does not depend on the mask. The mask belongs to the whole process and is
  // put back before the ASSERT, which could leave the test early.
  mode_t old_mask = ::umask(077);
  const std::string fresh = vault_.Path("deep/er/b.md");
  Status st = WriteNoteAtomic(fresh, "fresh");
  ::umask(old_mask);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Perm(fresh), 0644u);
  EXPECT_EQ(Entries(vault_.Path("notes")), std::vector<std::string>{"a.md"});
  EXPECT_EQ(Entries(vault_.Path("deep/er")), std::vector<std::string>{"b.md"});
}

TEST_F(AtomicWrite, UnwritableTargetIsRefusedUntouched) {
  // A read-only file would not do here, since root can still open one for writing; a directory
  // refuses that for root as well.
  vault_.Mkdir("notes/dir.md");  // cannot be opened for writing, by anyone
  Status st = WriteNoteAtomic(vault_.Path("notes/dir.md"), "x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("open " + vault_.Path("notes/dir.md") + ": ")) << st.error().Message();
  EXPECT_EQ(Entries(vault_.Path("notes")), std::vector<std::string>{"dir.md"});
}

TEST_F(AtomicWrite, FailedWriteRemovesTheTemporaryFile) {
  const std::string target = vault_.Path("notes/a.md");
  vault_.Write("notes/a.md", "old");
  // A file-size limit makes the temporary file's write fail part-way.
  Status st;
  {
    // The 100 bytes cannot fit under a limit of 8. The limit lives only in this block, so the
    // checks that follow run without it, and st is declared outside to outlast it.
    testsupport::ScopedFileSizeLimit limit(8);
    ASSERT_TRUE(limit.ok());
    st = WriteNoteAtomic(target, std::string(100, 'x'));
  }
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("write "), std::string::npos) << st.error().Message();
  EXPECT_EQ(ReadAll(target), "old");
  EXPECT_EQ(Entries(vault_.Path("notes")), std::vector<std::string>{"a.md"});
}

TEST_F(AtomicWrite, RefusalBeforeRenameKeepsTheTarget) {
  const std::string target = vault_.Path("a.md");
  vault_.Write("a.md", "---\nid: a\n---\nold\n");
  bool asked = false;
  // The new text has valid frontmatter, so nothing but this callback can refuse it. Its error must
  // reach the caller unchanged, with no prefix, and the flag shows that it really was called.
  Status st = writeNoteChecked(target, "---\nid: a\n---\nnew\n", [&]() -> Status {
    asked = true;
    return Fail("changed meanwhile");
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(asked);
  EXPECT_EQ(st.error().Message(), "changed meanwhile");
  EXPECT_EQ(ReadAll(target), "---\nid: a\n---\nold\n");
  EXPECT_EQ(Entries(vault_.root()), std::vector<std::string>{"a.md"});
}

TEST_F(AtomicWrite, VerifiedWriteRefusesWhatTheIndexWouldDrop) {
  const std::string target = vault_.Path("a.md");
  vault_.Write("a.md", "---\nid: a\n---\nold\n");
  // YAML forbids tabs as indentation. The reported line counts from the first one after the
  // opening delimiter: "id: a" is 1, "map:" is 2 and the tabbed line is 3.
  Status bad_yaml = writeNoteChecked(target, "---\nid: a\nmap:\n\tk: 1\n---\nbody\n");
  ASSERT_FALSE(bad_yaml);
  EXPECT_EQ(bad_yaml.error().Message(),
            target + ": rewritten frontmatter is invalid YAML (the index would drop this note, invisible to search "
                     "and the graph): frontmatter: yaml: line 3: found character that cannot start any token");
  Status no_block = writeNoteChecked(target, "no frontmatter\n");
  ASSERT_FALSE(no_block);
  EXPECT_EQ(no_block.error().Message(),
            target + ": rendered note has no frontmatter block; refusing to write a note the index would drop");
  // Checked after both refusals, so neither may have touched the note. The valid write that
  // follows changes the id from a to b, which is accepted: the check looks at the new text, not at
  // whether the id stays the same.
  EXPECT_EQ(ReadAll(target), "---\nid: a\n---\nold\n");
  ASSERT_TRUE(writeNoteChecked(target, "---\nid: b\n---\nnew\n"));
  EXPECT_EQ(ReadAll(target), "---\nid: b\n---\nnew\n");
}

}  // namespace
}  // namespace qelt::vault
