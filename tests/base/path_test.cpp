/*
 * Pins slash-separated path handling to exact results, mostly through tables of input and expected
 * text. Apart from Abs, the cases are decided by the text alone, so the paths named need not
 * exist. Join, Dir and Abs return cleaned paths, which makes the Clean table the ground for the
 * others. Abs also depends on the process, because a relative path is placed under the working
 * directory.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/path.h"

namespace qelt::path {
namespace {

TEST(Path, Clean) {
  // A ".." cancels the name before it, is kept at the front of a relative path and vanishes at the
  // root. In "abc/../../././../def" the first ".." cancels abc and the other two have nothing left
  // to cancel, giving "../../def".
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/def/", "abc/def"},
      {"./v/", "v"},
      {"a//b", "a/b"},
      {"a/./b", "a/b"},
      {"a/b/..", "a"},
      {"a/..", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"a/../..", ".."},
      {"a/../../b", "../b"},
      {"/..", "/"},
      {"/../abc", "/abc"},
      {"/abc/../../..", "/"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"...", "..."},
      {".../..", "."},
      {"a/.b/..c", "a/.b/..c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
}

TEST(Path, JoinCleansAndSkipsEmpty) {
  // With no non-empty element the result stays empty, unlike Clean(""), which gives ".".
  EXPECT_EQ(Join({}), "");
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join({"a", "b"}), "a/b");
  EXPECT_EQ(Join({"", "a"}), "a");
  EXPECT_EQ(Join({"a", ""}), "a");
  EXPECT_EQ(Join({"", "/a"}), "/a");
  // A leading slash in a later element does not restart the path at the root.
  EXPECT_EQ(Join({"a/", "/b/"}), "a/b");
  EXPECT_EQ(Join({"./v/", ".qelt", "qelt.db"}), "v/.qelt/qelt.db");
  EXPECT_EQ(Join({"a", "../../b"}), "../b");
  EXPECT_EQ(Join(std::vector<std::string>{"/x", "y", "..", "z"}), "/x/z");
}

TEST(Path, Rel) {
  struct Case {
    const char* base;
    const char* targ;
    const char* want;  // nullptr: error
  };
  // Shared leading names are dropped, each name left in the base becomes "..", and the rest of the
  // target follows: from a/b/c to a/c/d only a is shared, so ../../c/d. Names are compared whole,
  // hence ab/cd and ab/cde share just ab. It is an error to mix absolute and relative paths, or to
  // start from a base whose ".." leads out to a directory the text cannot name.
  const Case cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"a/b", "a/b/c", "c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b/c", "a/b", ".."},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
      {"a", ".", "../."},  // the target is not emptied like a "." base; Join cleans it
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"/a/b", "/a/b/c", "c"},
      {"/", "/a/b", "a/b"},
      {"/a/b", "/", "../.."},
      {"/a/b/c", "/a/x", "../../x"},
      {"/../../a/b", "/a/b", "."},
      {"..", "a", nullptr},
      {"../a", "b", nullptr},
      {"/a", "b", nullptr},
      {"a", "/b", nullptr},
  };
  for (const auto& c : cases) {
    auto r = Rel(c.base, c.targ);
    if (c.want == nullptr) {
      ASSERT_FALSE(r.has_value()) << c.base << " " << c.targ;
      EXPECT_EQ(r.error().Message(), std::string("Rel: can't make ") + c.targ + " relative to " + c.base);
    } else {
      // The streamed r.error() is evaluated only if the assertion fails, so it is not called on a
      // result that holds a value.
      ASSERT_TRUE(r.has_value()) << c.base << " " << c.targ << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.base << " " << c.targ;
    }
  }
}

TEST(Path, ExtBaseDirSplit) {
  // The extension runs from the last dot of the final element, so the dot in "a.dir/b" does not
  // count and ".bashrc" is all extension.
  const std::pair<const char*, const char*> ext[] = {
      {"file.go", ".go"}, {"a/b.tar.gz", ".gz"}, {"a.dir/b", ""}, {"a.dir/b.", "."}, {".bashrc", ".bashrc"},
      {"noext", ""},      {"", ""},
  };
  for (const auto& [in, want] : ext) EXPECT_EQ(Ext(in), want) << in;

  const std::pair<const char*, const char*> base[] = {
      {"", "."}, {".", "."}, {"/.", "."}, {"/", "/"}, {"////", "/"}, {"x/", "x"}, {"abc", "abc"},
      {"abc/def", "def"}, {"a/b/.x", ".x"},
  };
  for (const auto& [in, want] : base) EXPECT_EQ(Base(in), want) << in;

  // Whatever follows the last slash is cut off and the remainder cleaned, so "x/" gives "x" and
  // "./a/../b/c" gives "b".
  const std::pair<const char*, const char*> dir[] = {
      {"", "."}, {".", "."}, {"/.", "/"}, {"/", "/"}, {"////", "/"}, {"/foo", "/"}, {"x/", "x"},
      {"abc", "."}, {"abc/def", "abc"}, {"a/b/.x", "a/b"}, {"./a/../b/c", "b"},
  };
  for (const auto& [in, want] : dir) EXPECT_EQ(Dir(in), want) << in;

  // Split does not clean: the directory keeps its slash, and the two parts put together give the
  // input again.
  EXPECT_EQ(Split("a/b/c"), (std::pair<std::string, std::string>{"a/b/", "c"}));
  EXPECT_EQ(Split("c"), (std::pair<std::string, std::string>{"", "c"}));
  EXPECT_EQ(Split("/"), (std::pair<std::string, std::string>{"/", ""}));
  EXPECT_TRUE(IsAbs("/a"));
  EXPECT_FALSE(IsAbs("a/b"));
  EXPECT_FALSE(IsAbs(""));
}

TEST(Path, Abs) {
  auto a = Abs("/x/../y/");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, "/y");

  std::string cwd = std::filesystem::current_path().string();
  auto r = Abs("sub/./file");
  ASSERT_TRUE(r.has_value());
  // $PWD wins when it names the working directory; otherwise the real path.
  const char* pwd = std::getenv("PWD");
  std::string want_dir = cwd;
  // $PWD may reach the directory through a symbolic link, so identity is compared rather than
  // text. exists comes first because this form of equivalent can throw for a missing path.
  if (pwd != nullptr && pwd[0] == '/' && std::filesystem::exists(pwd) &&
      std::filesystem::equivalent(pwd, cwd))
    want_dir = pwd;
  EXPECT_EQ(*r, Join({want_dir, "sub/file"}));
}

}  // namespace
}  // namespace qelt::path
