// The HTTP and SSH libraries stay out of every command that does not use them: the binary does not
// link them, and a search does not load them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_vault.h"

namespace qelt::cmd {
namespace {

using testsupport::RunOptions;
using testsupport::RunQelt;
using testsupport::SplitLines;
using testsupport::TempVault;

constexpr const char* kLazyLibs[] = {"libcurl", "libssh"};

TEST(StartupLibs, BinaryDoesNotLinkHTTPOrSSHLibraries) {
  if (testsupport::FindInPath("readelf").empty()) GTEST_SKIP() << "readelf is not installed";
  auto r = RunQelt({.args = {"-d", testsupport::QeltBinary()}, .binary = "readelf"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> needed;
  for (const auto& line : SplitLines(r.out)) {
    if (line.find("(NEEDED)") != std::string::npos) needed.push_back(line);
  }
  ASSERT_FALSE(needed.empty()) << r.out;  // the section was read at all
  for (const auto& line : needed) {
    for (const char* lib : kLazyLibs) EXPECT_EQ(line.find(lib), std::string::npos) << line;
  }
}

// The loader's own trace names every object it opens; a search must open neither library, even
// with a client for model services built along the way.
TEST(StartupLibs, SearchLoadsNeither) {
  TempVault dir;
  dir.Write("v/notes/deploy.md", "---\nid: deploy\ntitle: Deploy steps\n---\nTag, build, roll out.\n");
  RunOptions index{.args = {"index", "v"}, .cwd = dir.root()};
  auto r = RunQelt(index);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  RunOptions search{.args = {"search", "--vault", "v", "deploy"},
                    .env = {{"LD_DEBUG", "files"}, {"QELT_EMBED_ENDPOINT", std::nullopt}},
                    .cwd = dir.root()};
  r = RunQelt(search);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("deploy"), std::string::npos) << r.out;
  ASSERT_NE(r.err.find("file="), std::string::npos) << "no loader trace: " << r.err;
  for (const char* lib : kLazyLibs) EXPECT_EQ(r.err.find(lib), std::string::npos) << lib << " loaded:\n" << r.err;
}

}  // namespace
}  // namespace qelt::cmd
