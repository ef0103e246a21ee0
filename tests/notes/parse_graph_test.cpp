// Parsed notes from a real folder through the graph build: the issues that a lint run would list
// for notes without an id or with a comment left open.
#include <gtest/gtest.h>

#include "base/path.h"
#include "graph/build_graph.h"
#include "support/temp_vault.h"
#include "vault/fs.h"
#include "vault/parse_md.h"
#include "vault/walk.h"

namespace qelt::vault {
namespace {

using testsupport::TempVault;

TEST(ParseToGraph, MissingIDAndOpenCommentIssues) {
  TempVault v;
  v.Write("notes/no-id.md", "Body without a header [[with-id]]\n");
  v.Write("notes/with-id.md", "---\nid: with-id\n---\nfirst\nsecond\n<!-- open\n[[no-id]]\n");

  auto paths = Walk(v.root());
  ASSERT_TRUE(paths);
  std::vector<ParsedNotePtr> notes;
  for (const auto& p : *paths) {
    // The graph works on vault-relative paths; parsing under that path gives the issues it too.
    auto data = ReadFileContext(Context::Background(), p);
    ASSERT_TRUE(data);
    auto n = Parse(*path::Rel(v.root(), p), *data);
    ASSERT_TRUE(n) << n.error().Message();
    notes.push_back(*n);
  }
  auto built = graph::BuildGraph(notes);
  EXPECT_EQ(built.issues,
            (std::vector<Issue>{
                {"notes/no-id.md", "missing-id", "no frontmatter id; using filename (run qelt migrate)"},
                {"notes/with-id.md", "unterminated-comment",
                 "<!-- on line 3 is never closed, so the rest of the note is hidden from the graph and from "
                 "search; close it with -->"},
            }));
  EXPECT_NE(built.graph->Node("note:no-id"), nullptr) << "the file-name key stands in for the id";
}

}  // namespace
}  // namespace qelt::vault
