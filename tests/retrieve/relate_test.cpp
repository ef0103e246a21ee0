/*
 * Checks how related note ids are picked from search results. Select takes the best hit that is
 * not the note itself, then later hits that share a tag with it; TagsOf reads a note's tags from
 * the graph; Derive runs a retrieval and joins the two. Select is tested on hand-made cards and a
 * tag table, the others on a small World of indexed notes and graph edges. Bad input and failed
 * retrievals must give an empty list.
 */
#include "relate/relate.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "retrieve_fixture.h"

namespace qelt::relate {
namespace {

using retrieve::Card;
using retrieve::testing::TNote;
using retrieve::testing::World;

// Builds cards in rank order with just the two ids filled in, which is enough for Select here.
std::vector<Card> Cards(const std::vector<std::string>& ids) {
  std::vector<Card> out;
  for (const auto& id : ids) out.push_back({.NodeID = "note:" + id, .NoteID = id});
  return out;
}

// Table test of the selection rules. Tag comparison ignores case and surrounding blanks: own tag
// "Cache" matches both "cache" and " CACHE ".
TEST(Select, BestHitThenSharedTags) {
  const std::map<std::string, std::vector<std::string>> tags = {
      {"a", {"x"}}, {"b", {"cache"}}, {"c", {" CACHE "}}, {"d", {"db"}}};
  // Gives an empty list for an id without an entry, such as "self".
  auto tagsOf = [&](const std::string& id) {
    auto it = tags.find(id);
    return it == tags.end() ? std::vector<std::string>{} : it->second;
  };
  struct Case {
    const char* name;
    std::vector<std::string> cards;
    std::string own;
    std::vector<std::string> ownTags;
    int max;
    std::vector<std::string> want;
  };
  // In the first case a is taken as best hit although its tag x is not shared, b follows for its
  // cache tag, and max 2 leaves no room for c. In the fifth, self is passed over, so b becomes the
  // best hit without a shared tag and a follows through x.
  const std::vector<Case> cases = {
      {"best hit plus one tag match", {"a", "b", "c"}, "self", {"Cache"}, 2, {"a", "b"}},
      {"room for all tag matches", {"a", "b", "c", "d"}, "self", {" cache", ""}, 5, {"a", "b", "c"}},
      {"no own tags: best hit alone", {"a", "b", "c"}, "self", {}, 3, {"a"}},
      {"blank own tags count as none", {"a", "b"}, "self", {" ", ""}, 3, {"a"}},
      {"own note never first", {"self", "b", "a"}, "self", {"x"}, 3, {"b", "a"}},
      {"empty and repeated ids passed over", {" ", "", "b", "b", "c"}, "self", {"cache"}, 3, {"b", "c"}},
      {"ids are trimmed", {" a ", "a"}, "self", {"x"}, 3, {"a"}},
      {"max zero", {"a", "b"}, "self", {"cache"}, 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Select(Cards(c.cards), tagsOf, c.own, c.ownTags, c.max), c.want) << c.name;
  }
}

TEST(TagsOf, TaggedEdgesInOrder) {
  World w;
  w.Add({{.id = "n", .title = "N", .body = "b", .refs = {"m"}, .tags = {"cache", "db"}},
         {.id = "m", .title = "M", .body = "b"}});
  // Note n also has a references edge to m, which must not show up among the tags.
  EXPECT_EQ(TagsOf(w.graph().get(), "n"), (std::vector<std::string>{"cache", "db"}));
  EXPECT_TRUE(TagsOf(w.graph().get(), "m").empty());
  EXPECT_TRUE(TagsOf(w.graph().get(), "").empty());
  EXPECT_TRUE(TagsOf(nullptr, "n").empty());
}

// Compares Derive with the same steps done by hand, then checks the inputs that must yield
// nothing.
TEST(Derive, FromARetrieval) {
  World w;
  w.Add({
      {.id = "self", .title = "Cache warming", .body = "cache warming steps", .tags = {"cache"}},
      {.id = "best", .title = "Cache sizing", .body = "cache cache sizing", .tags = {"memory"}},
      {.id = "tagged", .title = "Cache keys", .body = "cache keys and more words here", .tags = {"cache"}},
      {.id = "untagged", .title = "Cache misc", .body = "cache things and many more words added here"},
  });
  auto r = w.Bare();
  const auto* g = w.graph().get();
  auto ids = Derive(Context::Background(), r.get(), g, "cache", "self", {"cache"}, 3);
  // The same as selecting from a retrieval of 4 x 3 + 4 cards with the graph's tags.
  auto cards = r->Retrieve(Context::Background(), "cache", {.Limit = 16});
  ASSERT_TRUE(cards);
  // With max 3 the retrieval asks for 4 x 3 + 4 = 16 cards, which leaves spare hits for those
  // dropped as own, repeated or untagged.
  EXPECT_EQ(ids, Select(*cards, [g](const std::string& id) { return TagsOf(g, id); }, "self", {"cache"}, 3));
  ASSERT_EQ(ids.size(), 2u);  // the best other hit, and the one other note tagged cache
  EXPECT_NE(ids[0], "self");
  EXPECT_EQ(ids[1], "tagged");
  EXPECT_TRUE(Derive(Context::Background(), nullptr, g, "cache", "self", {}, 3).empty());
  EXPECT_TRUE(Derive(Context::Background(), r.get(), g, "  ", "self", {}, 3).empty());
  EXPECT_TRUE(Derive(Context::Background(), r.get(), g, "cache", "self", {}, 0).empty());
  // A failing retrieval gives no ids, not an error.
  r->SetWeights(-1, 0, 0);
  // A negative weight makes Retrieve fail with invalid weights, an easy way to force an error
  // here.
  EXPECT_TRUE(Derive(Context::Background(), r.get(), g, "cache", "self", {}, 3).empty());
}

}  // namespace
}  // namespace qelt::relate
