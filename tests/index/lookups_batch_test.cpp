// Lookups by long lists of node ids: SQLite refuses a statement with more parameters than its
// limit (32766 by default, 250000 in some distributions' builds), so a list longer than that must
// still come back whole.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "index/lookups.h"
#include "index/pipeline.h"
#include "support/owned_vault.h"

namespace qelt::index {
namespace {

class LookupsBatchTest : public testsupport::OwnedVault {};

TEST_F(LookupsBatchTest, DocumentsAndMetadataOfMoreIdsThanOneStatementTakes) {
  v_.Write("a.md", "---\nid: a\ntitle: Alpha\n---\nalpha body\n");
  v_.Write("b.md", "---\nid: b\ntitle: Beta\n---\nbeta body\n");
  ASSERT_TRUE(ReindexFull(*store_, v_.root()));
  std::vector<std::string> ids;
  for (int i = 0; i < 300000; i++) ids.push_back("note:missing-" + std::to_string(i));
  ids[5] = "note:a";
  ids.back() = "note:b";  // in the last slice

  std::map<std::string, NoteDocument> docs;
  auto st = NoteDocuments(*store_, Context::Background(), ids, docs);
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs["note:a"].Text, "Alpha\nalpha body");
  EXPECT_EQ(docs["note:b"].Text, "Beta\nbeta body");

  auto meta = NoteMetadataFor(*store_, Context::Background(), ids);
  ASSERT_TRUE(meta) << meta.error().Message();
  EXPECT_EQ(meta->size(), 2u);
}

}  // namespace
}  // namespace qelt::index
