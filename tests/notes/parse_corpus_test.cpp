// Runs the parser over every note of the real vaults of the corpus in tests/data: nothing may fail, crash
// or hang, and what comes out must match what those vaults are known to hold.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/context.h"
#include "support/corpus.h"
#include "vault/parse_md.h"
#include "vault/walk.h"

namespace qelt::vault {
namespace {

struct VaultStats {
  size_t notes = 0;
  size_t failed = 0;
  size_t with_id = 0;
  size_t headings = 0;
  size_t links = 0;
  size_t tags = 0;
  size_t issues = 0;
  std::map<std::string, std::string> errors;  // path -> message
};

VaultStats parseVault(const std::string& root) {
  VaultStats s;
  auto paths = Walk(root);
  EXPECT_TRUE(paths) << root << ": " << (paths ? "" : paths.error().Message());
  if (!paths) return s;
  // A bounded context: a parser that loops forever fails the test instead of hanging it.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(120));
  for (const auto& p : *paths) {
    ++s.notes;
    auto n = ParseFileContext(ctx, p);
    if (!n) {
      ++s.failed;
      s.errors[p] = n.error().Message();
      continue;
    }
    const ParsedNote& note = **n;
    EXPECT_FALSE(note.EffectiveID().empty()) << p;
    EXPECT_GT(note.Mtime, 0) << p;
    if (!note.FM.ID.empty()) ++s.with_id;
    s.headings += note.Headings.size();
    s.links += note.Links.size();
    s.tags += note.Tags.size();
    s.issues += note.Issues.size();
    for (const auto& h : note.Headings) {
      EXPECT_GE(h.Level, 1) << p;
      EXPECT_LE(h.Level, 6) << p;
      EXPECT_GE(h.Line, 1) << p;
      EXPECT_FALSE(h.Text.empty()) << p;
    }
    for (const auto& l : note.Links) EXPECT_FALSE(l.Target.empty()) << p;
  }
  cancel();
  return s;
}

void report(const std::string& name, const VaultStats& s) {
  std::printf("%s: %zu notes, %zu failed, %zu with id, %zu headings, %zu links, %zu tags, %zu issues\n",
              name.c_str(), s.notes, s.failed, s.with_id, s.headings, s.links, s.tags, s.issues);
  for (const auto& [p, msg] : s.errors) std::printf("  %s: %s\n", p.c_str(), msg.c_str());
}

TEST(ParseCorpus, RealVaults) {
  std::string dir = testsupport::CorpusDir();
  if (!std::filesystem::exists(dir)) FAIL() << "no corpus at " << dir;

  VaultStats foam = parseVault(dir + "/foam/docs");
  report("foam", foam);
  EXPECT_EQ(foam.failed, 0u);
  EXPECT_GE(foam.notes, 80u);
  EXPECT_GE(foam.links, 150u);  // a wikilink-heavy vault
  EXPECT_GT(foam.tags, 0u);

  VaultStats dendron = parseVault(dir + "/dendron/vault");
  report("dendron", dendron);
  EXPECT_EQ(dendron.failed, 0u);
  EXPECT_GE(dendron.notes, 1000u);
  EXPECT_GE(dendron.with_id * 10, dendron.notes * 9) << "frontmatter ids on nearly every note";
  EXPECT_GT(dendron.links, 1000u);

  VaultStats til = parseVault(dir + "/til");
  report("til", til);
  EXPECT_EQ(til.failed, 0u);
  EXPECT_GE(til.notes, 1800u);
  EXPECT_EQ(til.with_id, 0u) << "no frontmatter in this vault";
  EXPECT_GT(til.headings, 1800u);
}

}  // namespace
}  // namespace qelt::vault
