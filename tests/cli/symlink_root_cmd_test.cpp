// The one-shot commands on a vault reached through a symbolic link to it: each reports and writes
// what it does for the folder itself (the walks never follow links, the root's own included, so
// the commands resolve the root first).
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "support/child_process.h"
#include "support/temp_vault.h"

namespace qelt::cmd {
namespace {

using testsupport::RunQelt;
using testsupport::TempVault;

// Output without its timings.
std::string untimed(const std::string& s) {
  static const std::regex duration(R"(in [0-9.]+(µs|ms|s|ns))");
  return std::regex_replace(s, duration, "in T");
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

TEST(SymlinkedRootCmd, OneShotCommandsSeeTheRealFolder) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // the vault argument follows
  };
  const std::vector<Case> cases = {
      {"lint", {"lint"}},
      {"migrate dry run", {"migrate"}},
      {"index dry run", {"index", "--dry-run"}},
  };
  TempVault dir;
  const std::string real = dir.Path("real"), link = dir.Path("v");
  dir.Write("real/notes/a.md", "first note, no frontmatter [[b]]\n");
  dir.Write("real/decisions/b.md", "---\ntype: decision\ntitle: B\n---\nsecond\n");
  std::filesystem::create_symlink("real", link);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = c.args;
    args.push_back(real);
    auto want = RunQelt(args);
    args.back() = link;
    auto got = RunQelt(args);
    EXPECT_EQ(got.exit_code, want.exit_code) << got.err;
    EXPECT_EQ(untimed(got.out), untimed(want.out));
    EXPECT_EQ(replaceAll(got.err, link, real), want.err);
    EXPECT_NE(want.out.find("2"), std::string::npos) << "the real folder's two notes: " << want.out;
  }
  // init on the link sets up the real folder, once.
  auto init = RunQelt({"init", link});
  EXPECT_EQ(init.exit_code, 0) << init.err;
  EXPECT_TRUE(std::filesystem::exists(real + "/.qelt/qelt.db"));
  EXPECT_EQ(init.err.find("no vault"), std::string::npos) << init.err;
}

}  // namespace
}  // namespace qelt::cmd
