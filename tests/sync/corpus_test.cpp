// The durable steps and the sibling names on the real vaults: every note the walk finds is a path
// sync may carry; replacing, parking and removing notes leaves exactly the expected files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "base/fileutil.h"
#include "base/path.h"
#include "merge/merge.h"
#include "qeltclient/durable.h"
#include "support/corpus.h"
#include "support/files.h"
#include "support/temp_vault.h"
#include "textdiff/textdiff.h"
#include "vault/walk.h"

namespace qelt::qeltclient {
namespace {

TEST(Corpus, StepsOnRealNotes) {
  for (const std::string& root : testsupport::CorpusVaults()) {
    SCOPED_TRACE(root);
    const std::string src = testsupport::CorpusDir() + "/" + root;
    if (!std::filesystem::exists(src)) FAIL() << "no corpus at " << src;
    testsupport::TempVault v;
    std::filesystem::copy(src, v.root(), std::filesystem::copy_options::recursive);
    auto notes = vault::Walk(v.root());
    ASSERT_TRUE(notes) << notes.error().Message();
    ASSERT_FALSE(notes->empty());

    // Every step fsyncs files and folders several times: a sample of about 20 notes per vault.
    const size_t stride = std::max<size_t>(1, notes->size() / 20);
    size_t replaced = 0, removed = 0;
    for (size_t i = 0; i < notes->size(); ++i) {
      auto rel = path::Rel(v.root(), (*notes)[i]);
      ASSERT_TRUE(rel);
      auto abs = safeNotePath(v.root(), *rel);
      ASSERT_TRUE(abs) << *rel << ": " << abs.error().Message();
      if (i % stride != 0) continue;

      auto old = fileutil::ReadFile(*abs);
      ASSERT_TRUE(old);
      const std::string edited = *old + "\nedited by a teammate\n";
      std::string diff = textdiff::Unified(*old, edited);
      EXPECT_TRUE(diff.ends_with("+edited by a teammate\n")) << *rel << "\n" << diff;

      StepResult r = replaceFileDurable(v.root(), *rel, true, contentHash(*old), edited);
      ASSERT_FALSE(r.err) << *rel << ": " << r.err.Message();
      EXPECT_TRUE(r.done) << *rel;
      EXPECT_EQ(testsupport::ReadAll(*abs), edited);
      ++replaced;

      auto parked = parkContent(v.root(), *rel, "hub-protected", *old, 0644);
      ASSERT_TRUE(parked) << *rel << ": " << parked.error().Message();
      EXPECT_EQ(merge::BasePath(*parked), *rel);

      StepResult gone = removeFileDurable(v.root(), *rel, contentHash(edited));
      ASSERT_FALSE(gone.err) << gone.err.Message();
      EXPECT_TRUE(gone.done);
      ++removed;
    }
    auto after = vault::Walk(v.root());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->size(), notes->size() - removed);
    auto siblings = vault::WalkConflictSiblings(v.root());
    ASSERT_FALSE(siblings.err);
    EXPECT_EQ(siblings.paths.size(), replaced);  // the parked copies, and nothing else
  }
}

}  // namespace
}  // namespace qelt::qeltclient
