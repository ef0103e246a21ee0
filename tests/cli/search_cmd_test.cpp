// qelt search through the built binary, on vaults indexed by qelt index.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "retrieve/card.h"
#include "support/child_process.h"
#include "support/temp_vault.h"

namespace qelt::cmd {
namespace {

namespace fs = std::filesystem;
using testsupport::RunOptions;
using testsupport::RunQelt;
using testsupport::SplitLines;
using testsupport::TempVault;

// A small team vault: a gotcha about cache and deploys that links a runbook, a general deploy note
// and an unrelated note.
class SearchE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("v/gotchas/cache-deploy.md", R"(---
id: cache-deploy
type: gotcha
title: Cache must be warmed before deploy
do: warm the cache before every deploy
dont: deploy while the cache is cold
why: a cold cache sends every request to the database
---
A deploy with a cold cache takes the database down within minutes. Warm the cache first; see
[[release-runbook]] for the steps.
)");
    dir_.Write("v/notes/release-runbook.md", R"(---
id: release-runbook
type: note
title: Release runbook
---
Steps for a release: tag, build, roll out region by region.
)");
    dir_.Write("v/notes/deploy-windows.md", R"(---
id: deploy-windows
type: note
title: Deploy windows
---
We deploy on weekdays before noon, never on Fridays.
)");
    dir_.Write("v/notes/logging.md", R"(---
id: logging
type: note
title: Logging levels
---
Use warn for recoverable problems and error for failures.
)");
    auto r = RunQelt(Opts({"index", "v"}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  RunOptions Opts(std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    o.cwd = dir_.root();
    for (const char* var : {"QELT_WEIGHT_FTS", "QELT_WEIGHT_GRAPH", "QELT_WEIGHT_VEC", "QELT_EMBED_ENDPOINT",
                            "QELT_RERANK_ENDPOINT", "QELT_FRESHNESS_HALFLIFE_DAYS"}) {
      o.env[var] = std::nullopt;
    }
    return o;
  }

  TempVault dir_;
};

TEST_F(SearchE2E, PrintsRankedCards) {
  auto r = RunQelt(Opts({"search", "--vault", "v", "cache", "deploy"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto lines = SplitLines(r.out);
  ASSERT_GE(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0], "1. Cache must be warmed before deploy [tier-0]  (gotchas/cache-deploy.md)");
  EXPECT_TRUE(lines[1].starts_with("   ") && lines[1].find("[cache]") != std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], "   ~ fts");
  // The runbook is found only through the gotcha's link: no snippet line, the seed named.
  const std::string want = "   ~ linked from Cache must be warmed before deploy";
  auto it = std::find(lines.begin(), lines.end(), want);
  ASSERT_NE(it, lines.end()) << r.out;
  EXPECT_TRUE(std::regex_match(*(it - 1), std::regex(R"(\d+\. Release runbook  \(notes/release-runbook\.md\))")))
      << *(it - 1);
  EXPECT_EQ(r.out.find("packed"), std::string::npos);
  EXPECT_EQ(r.out.find("Logging levels"), std::string::npos);
}

TEST_F(SearchE2E, BudgetLine) {
  for (int budget : {300, 100}) {
    auto r = RunQelt(Opts({"search", "--vault", "v", "--budget", std::to_string(budget), "cache", "deploy"}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto lines = SplitLines(r.out);
    ASSERT_FALSE(lines.empty());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines.back(), m, std::regex(R"(packed (\d+) cards, ~(\d+) tokens \(budget (\d+)\))")))
        << lines.back();
    EXPECT_EQ(std::stoi(m[3]), budget);
    EXPECT_LE(std::stoi(m[2]), budget);
    int printed = 0;
    for (const auto& l : lines) printed += std::regex_search(l, std::regex(R"(^\d+\. )")) ? 1 : 0;
    EXPECT_EQ(std::stoi(m[1]), printed);
    EXPECT_GT(printed, 0);
    // The tier-0 reserve keeps the gotcha in even when the budget is tight.
    EXPECT_TRUE(lines[0].starts_with("1. Cache must be warmed before deploy [tier-0]")) << r.out;
  }
}

TEST_F(SearchE2E, NoMatchesAndArgumentCheck) {
  auto r = RunQelt(Opts({"search", "--vault", "v", "kubernetes"}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "no matches\n");

  r = RunQelt(Opts({"search", "--vault", "v", "--budget", "50", "kubernetes"}));
  EXPECT_EQ(r.out, "no matches\npacked 0 cards, ~1 tokens (budget 50)\n");

  r = RunQelt(Opts({"search", "--vault", "v"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: requires at least 1 arg(s), only received 0\n");
  EXPECT_EQ(r.out, "");
}

// The vault may come as the first word, as with the other read commands; a search never runs on
// another vault than the one named.
TEST_F(SearchE2E, TheFirstWordNamesTheVault) {
  dir_.Write("w/notes/zebra.md", "---\nid: zebra\ntype: note\ntitle: Zebra crossing\n---\nCross at the zebra.\n");
  ASSERT_EQ(RunQelt(Opts({"index", "w"})).exit_code, 0);
  fs::create_directories(dir_.root() + "/plain");
  fs::create_directories(dir_.root() + "/empty");
  const std::string w = dir_.root() + "/w";
  const std::string zebra = "1. Zebra crossing  (notes/zebra.md)\n";
  struct Case {
    const char* name;
    std::string cwd;  // under the test folder
    std::vector<std::string> args;
    int exit;
    std::string out;  // the first card line, "" when it fails
    std::string err;
  };
  const std::vector<Case> cases = {
      {"from another vault", "v", {"search", "../w", "zebra"}, 0, zebra, ""},
      {"from another vault, absolute", "v", {"search", w, "zebra", "crossing"}, 0, zebra, ""},
      {"from a plain folder", "plain", {"search", "../w", "zebra"}, 0, zebra, ""},
      {"a bare name from a plain folder", "", {"search", "w", "zebra"}, 0, zebra, ""},
      // A folder of the vault being searched is a word like any other.
      {"a folder of the current vault", "v", {"search", "notes", "windows"}, 0,
       "1. Deploy windows  (notes/deploy-windows.md)\n", ""},
      {"a vault alone", "v", {"search", "../w"}, 1, "",
       "Error: \"../w\" is a vault, but search reads it as a word of the query: did you mean --vault? (qelt search "
       "--vault ../w <query>)\n"},
      {"a vault after the query", "v", {"search", "zebra", "../w"}, 1, "",
       "Error: \"../w\" is a vault, but search reads it as a word of the query: did you mean --vault? (qelt search "
       "--vault ../w <query>)\n"},
      {"a folder without an index", "plain", {"search", "../empty", "cache"}, 1, "",
       "Error: no index at ../empty/.qelt/qelt.db (run: qelt index ../empty)\n"},
      {"a folder without an index, from a vault", "v", {"search", "../empty", "cache"}, 1, "",
       "Error: no index at ../empty/.qelt/qelt.db (run: qelt index ../empty); the first word was read as the "
       "vault: to search the current folder's vault for it, pass --vault .\n"},
  };
  for (const auto& c : cases) {
    auto o = Opts(c.args);
    o.cwd = dir_.root() + (c.cwd.empty() ? "" : "/" + c.cwd);
    auto r = RunQelt(o);
    EXPECT_EQ(r.exit_code, c.exit) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << c.name << ": " << r.out;
    if (c.exit == 0) {
      // Nothing of the other vault ever shows.
      EXPECT_EQ(r.out.find(c.out == zebra ? "Cache must be warmed" : "Zebra"), std::string::npos) << c.name;
    }
  }
  // With --vault every word is the query.
  auto o = Opts({"search", "--vault", "w", "plain", "zebra"});
  auto r = RunQelt(o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(zebra)) << r.out;
}

// The first search stores the ranker beside the index; later ones map it and print the same. A
// file that no longer describes the index (a reindex after an edit, a damaged or foreign file) is
// never used: the search loads the graph, prints what the index holds now and stores it afresh.
TEST_F(SearchE2E, StoredRankerFollowsTheIndex) {
  const std::string stored = dir_.root() + "/v/.qelt/ranker.idx";
  auto search = [&](std::vector<std::string> words) {
    std::vector<std::string> args = {"search", "--vault", "v"};
    args.insert(args.end(), words.begin(), words.end());
    auto r = RunQelt(Opts(args));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  };
  const std::string first = search({"cache", "deploy"});
  ASSERT_TRUE(fs::exists(stored));
  EXPECT_EQ(search({"cache", "deploy"}), first);

  // An edit the graph signal sees: the logging note now names kubernetes in its title only.
  dir_.Write("v/notes/logging.md", R"(---
id: logging
type: note
title: Logging levels on kubernetes
---
Use warn for recoverable problems and error for failures.
)");
  auto r = RunQelt(Opts({"index", "v"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string edited = search({"kubernetes"});
  EXPECT_TRUE(edited.starts_with("1. Logging levels on kubernetes  (notes/logging.md)")) << edited;
  EXPECT_EQ(search({"kubernetes"}), edited);

  // Another vault's stored ranker, copied in, and damaged files: the output stays the index's.
  TempVault other;
  other.Write("o/a.md", "---\nid: a\ntitle: Kubernetes everywhere\n---\nkubernetes kubernetes\n");
  r = RunQelt([&] {
    auto o = Opts({"index", "o"});
    o.cwd = other.root();
    return o;
  }());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto o = Opts({"search", "--vault", "o", "kubernetes"});
  o.cwd = other.root();
  ASSERT_EQ(RunQelt(o).exit_code, 0);
  std::string foreign;
  {
    std::ifstream in(other.root() + "/o/.qelt/ranker.idx", std::ios::binary);
    foreign.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_FALSE(foreign.empty());
  std::string own;
  {
    std::ifstream in(stored, std::ios::binary);
    own.assign(std::istreambuf_iterator<char>(in), {});
  }
  for (const std::string& content : {foreign, own.substr(0, own.size() / 3), std::string("not a ranker")}) {
    std::ofstream(stored, std::ios::binary | std::ios::trunc) << content;
    EXPECT_EQ(search({"kubernetes"}), edited);
  }
}

TEST_F(SearchE2E, Failures) {
  fs::create_directories(dir_.root() + "/empty");
  fs::create_directories(dir_.root() + "/my vault");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"no index", {"search", "--vault", "empty", "cache"}, {}, "Error: no index at empty/.qelt/qelt.db (run: qelt index empty)\n"},
      {"no index, quoted path", {"search", "--vault", "my vault", "cache"}, {},
       "Error: no index at my vault/.qelt/qelt.db (run: qelt index 'my vault')\n"},
      // Advising an index run would be advising a command that fails too.
      {"no vault", {"search", "--vault", "missing", "cache"}, {},
       "Error: no vault at missing: that path does not exist, and Qelt will not create a vault from a typo. Check "
       "the path, or run `qelt init missing` if you really want a new vault there\n"},
      {"infinite weight", {"search", "--vault", "v", "cache"}, {{"QELT_WEIGHT_FTS", "inf"}},
       "Error: invalid retrieval weights: weights must be finite and non-negative\n"},
  };
  for (const auto& c : cases) {
    auto o = Opts(c.args);
    for (const auto& [k, v] : c.env) o.env[k] = v;
    auto r = RunQelt(o);
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
  EXPECT_FALSE(fs::exists(dir_.root() + "/empty/.qelt")) << "the no-index check must not create anything";
}

}  // namespace
}  // namespace qelt::cmd
