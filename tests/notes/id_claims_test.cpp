#include <gtest/gtest.h>

#include <filesystem>

#include "base/context.h"
#include "support/temp_vault.h"
#include "vault/id_claims.h"

namespace qelt::vault {
namespace {

using testsupport::TempVault;
using IDMap = std::map<std::string, std::string>;

TEST(IDClaims, ScanPicksHolders) {
  TempVault v;
  v.Write("a/Foo.md", "no header\n");
  v.Write("b/foo.md", "no header either\n");
  v.Write("c/Some Note.md", "text\n");
  v.Write("d/spaced.md", "---\nid:  My-Id  \n---\n");
  v.Write("e/only-id-read.md", "---\nid: kept\ntags: {a: 1}\n---\n");  // other keys are not decoded
  v.Write("f/bad.md", "---\nid: [x]\n---\n");                          // no usable id: file name
  v.Write("f/dup.md", "---\nid: one\nid: two\n---\n");                 // duplicate keys: file name
  std::string late(70000, 'x');
  v.Write("g/late.md", "---\nid: declared-late\nnote: " + late + "\n---\n");
  v.Write("z/takes-over.md", "---\nid: foo\n---\n");
  v.Write("z/second.md", "---\nid: My-Id\n---\n");  // a second declaring file does not win
  v.Write(".hidden/h.md", "---\nid: hidden\n---\n");

  auto got = ClaimedIDsContext(Context::Background(), v.root());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (IDMap{{"My-Id", "d/spaced.md"},
                         {"bad", "f/bad.md"},
                         {"dup", "f/dup.md"},
                         {"foo", "z/takes-over.md"},
                         {"kept", "e/only-id-read.md"},
                         {"late", "g/late.md"},
                         {"some note", "c/Some Note.md"}}));

  auto claims = LoadIDClaims(v.root());
  ASSERT_TRUE(claims);
  EXPECT_TRUE(claims->claimed().at("foo").declared);
  EXPECT_FALSE(claims->claimed().at("some note").declared);

  // Without the declaring file, the first file in walk order holds the derived id.
  v.Write("z/takes-over.md", "plain\n");
  auto again = ClaimedIDsContext(Context::Background(), v.root());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->at("foo"), "a/Foo.md");
}

// Scans remember what they read; every change made since is seen by the next scan, also a rewrite
// of the same size made at once.
TEST(IDClaims, EachScanSeesTheVaultAsItIsNow) {
  TempVault v;
  v.Write("a.md", "---\nid: aaa\n---\n");
  v.Write("b.md", "---\nid: bbb\n---\n");
  auto scan = [&] {
    auto got = ClaimedIDsContext(Context::Background(), v.root());
    EXPECT_TRUE(got) << got.error().Message();
    return got ? *got : IDMap{};
  };
  EXPECT_EQ(scan(), (IDMap{{"aaa", "a.md"}, {"bbb", "b.md"}}));
  v.Write("a.md", "---\nid: ccc\n---\n");  // same size
  v.Write("d/new.md", "");
  std::filesystem::remove(v.Path("b.md"));
  EXPECT_EQ(scan(), (IDMap{{"ccc", "a.md"}, {"new", "d/new.md"}}));
  std::filesystem::rename(v.Path("d/new.md"), v.Path("b.md"));
  EXPECT_EQ(scan(), (IDMap{{"b", "b.md"}, {"ccc", "a.md"}}));
}

// A scan that meets the files of the last one as they were, and new ones besides, enters the new
// ones into the last table: the holders come out as a first scan finds them (the root spelled with
// a trailing slash is a vault of its own to the process, scanned afresh), and a table held by a
// caller does not change under it.
TEST(IDClaims, NewFilesJoinTheLastTable) {
  TempVault v;
  auto scan = [&](const std::string& root) {
    auto got = ClaimedIDsContext(Context::Background(), root);
    EXPECT_TRUE(got) << got.error().Message();
    return got ? *got : IDMap{};
  };
  v.Write("m/foo.md", "");
  v.Write("m/bar.md", "---\nid: baz\n---\n");
  v.Write("m/qux.md", "");
  const IDMap first{{"baz", "m/bar.md"}, {"foo", "m/foo.md"}, {"qux", "m/qux.md"}};
  EXPECT_EQ(scan(v.root()), first);
  auto held = IDHoldersContext(Context::Background(), v.root());
  ASSERT_TRUE(held);

  v.Write("a/foo.md", "");                   // derived, earlier in walk order: takes foo over
  v.Write("z/x.md", "---\nid: qux\n---\n");  // declared, later: takes qux from a derived holder
  v.Write("b/y.md", "---\nid: baz\n---\n");  // declared, earlier than the declaring holder: takes baz
  v.Write("n/baz.md", "");                   // derived, after a declaring holder: nothing
  v.Write("m/new.md", "");
  const IDMap grown{{"baz", "b/y.md"}, {"foo", "a/foo.md"}, {"new", "m/new.md"}, {"qux", "z/x.md"}};
  EXPECT_EQ(scan(v.root()), grown);
  EXPECT_EQ(scan(v.root() + "/"), grown);
  EXPECT_EQ((*held)->size(), 3u);
  EXPECT_EQ((*held)->at("foo").path, "m/foo.md");

  // A file gone, or one whose id changed, makes the table anew.
  std::filesystem::remove(v.Path("a/foo.md"));
  v.Write("b/y.md", "---\nid: why\n---\n");
  const IDMap shrunk{{"baz", "m/bar.md"}, {"foo", "m/foo.md"}, {"new", "m/new.md"}, {"qux", "z/x.md"}, {"why", "b/y.md"}};
  EXPECT_EQ(scan(v.root()), shrunk);
  EXPECT_EQ(scan(v.root() + "/"), shrunk);
}

TEST(IDClaims, MissingRootAndCancellation) {
  TempVault v;
  auto missing = LoadIDClaims(v.Path("nope"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->claimed().empty());

  v.Write("n.md", "");
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto live = ClaimedIDsContext(ctx, v.root());
  ASSERT_TRUE(live);
  EXPECT_EQ(*live, (IDMap{{"n", "n.md"}}));
  cancel();
  auto ended = ClaimedIDsContext(ctx, v.root());
  ASSERT_FALSE(ended);
  EXPECT_TRUE(errors::Is(ended.error(), ErrCanceled));
}

TEST(IDClaims, Claim) {
  TempVault v;
  v.Write("x.md", "");
  v.Write("x-2.md", "");
  v.Write("mine/y.md", "");
  auto claims = LoadIDClaims(v.root());
  ASSERT_TRUE(claims);

  EXPECT_EQ(claims->Claim(v.Path("new.md"), "x").value_or("?"), "x-3");
  EXPECT_EQ(claims->Claim(v.Path("other.md"), "x").value_or("?"), "x-4") << "x-3 is now held";
  EXPECT_EQ(claims->Claim(v.Path("mine/y.md"), "y").value_or("?"), "y") << "a file may keep its own id";
  EXPECT_EQ(claims->Claim(v.Path("a.md"), "").value_or("?"), "note");
  EXPECT_TRUE(claims->claimed().at("x-3").declared);
  EXPECT_EQ(claims->claimed().at("x-3").path, "new.md");

  IDClaims full(v.root(), {});
  for (int i = 1; i <= 1000; ++i) {
    ASSERT_TRUE(full.Claim(v.Path("f" + std::to_string(i) + ".md"), "busy"));
  }
  auto none = full.Claim(v.Path("last.md"), "busy");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "could not claim a free note id for \"busy\" after 1000 attempts; 1000 notes in this vault already "
            "hold ids starting with that slug, so give this note an explicit id in its frontmatter");
}

TEST(IDClaims, OtherFileNamedForID) {
  TempVault v;
  v.Write("notes/foo.md", "");
  v.Write("decisions/bar.md", "");
  v.Mkdir("gotchas");
  v.Symlink(v.Path("notes/foo.md"), "gotchas/link.md");
  auto ctx = Context::Background();

  EXPECT_EQ(otherFileNamedForIDContext(ctx, v.root(), "foo", "").value_or("?"), "notes/foo.md");
  EXPECT_EQ(otherFileNamedForIDContext(ctx, v.root(), "foo", v.Path("notes/foo.md")).value_or("?"), "");
  EXPECT_EQ(otherFileNamedForIDContext(ctx, v.root(), "bar", "").value_or("?"), "decisions/bar.md");
  EXPECT_EQ(otherFileNamedForIDContext(ctx, v.root(), "link", "").value_or("?"), "") << "links are not files";
  EXPECT_EQ(otherFileNamedForIDContext(ctx, v.root(), "none", "").value_or("?"), "");
}

}  // namespace
}  // namespace qelt::vault
