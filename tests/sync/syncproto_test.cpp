// The wire records: what the client writes, and how leniently it reads the hub's replies.
#include <gtest/gtest.h>

#include "syncproto/syncproto.h"

namespace qelt::syncproto {
namespace {

TEST(Wire, EncodesInKeyOrderLeavingEmptyOptionalsOut) {
  SyncRequest req{"abc", {{"n/a.md", "upsert", "eA=="}, {"n/b.md", "delete", ""}}, 7, 1};
  EXPECT_EQ(Encode(req),
            R"({"base_sha":"abc","outbox":[{"path":"n/a.md","op":"upsert","content_b64":"eA=="},)"
            R"({"path":"n/b.md","op":"delete"}],"tombstone_seq":7,"proto":1})");
  // A default request still writes base_sha and outbox, as an empty string and null. Only the
  // optional fields, such as tombstone_seq and proto, disappear at zero; likewise the delete above
  // has no content_b64.
  EXPECT_EQ(Encode(SyncRequest{}), R"({"base_sha":"","outbox":null})");
  EXPECT_EQ(Encode(SyncResponse{}), R"({"head_sha":"","deltas":null,"conflicts":null,"full_reconcile":false})");
  CurationJob j;
  j.id = 3;
  j.path = "<x>&.md";
  EXPECT_EQ(Encode(j),
            R"({"id":3,"path":"\u003cx\u003e\u0026.md","base_sha":"","head_sha":"","user":"","status":"","created_at":0})");
}

TEST(Wire, DecodesLeniently) {
  SyncResponse r;
  // Covers what a reply may do without being refused: a key in another letter case, unknown keys
  // at the top or inside a delta, and null for a list, which reads as empty.
  ASSERT_TRUE(Decode(R"({"HEAD_SHA":"h","deltas":[{"path":"a.md","op":"upsert","content_b64":"eA==","x":1}],
                         "conflicts":null,"full_reconcile":true,"tombstones":["b.md"],"tombstone_seq":9,
                         "rejected":["c.md"],"unknown":{"deep":[1,2]}})",
                     r));
  EXPECT_EQ(r.head_sha, "h");
  ASSERT_EQ(r.deltas.size(), 1u);
  EXPECT_EQ(r.deltas[0].content_b64, "eA==");
  EXPECT_TRUE(r.conflicts.empty());
  EXPECT_TRUE(r.full_reconcile);
  EXPECT_EQ(r.tombstones, std::vector<std::string>{"b.md"});
  EXPECT_EQ(r.tombstone_seq, 9);
  EXPECT_EQ(r.rejected, std::vector<std::string>{"c.md"});

  struct Case {
    const char* text;
    const char* err;
  };
  // Blank and cut-off input share one message. A wrong type names the field and the expected type,
  // or the record itself when the top level is not an object. A fraction is refused for an integer
  // field, not rounded.
  const Case bad[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {R"({"head_sha":"h")", "unexpected end of JSON input"},
      {R"({"head_sha":5})", "json: cannot unmarshal number into field head_sha of type string"},
      {R"({"tombstone_seq":1.5})", "json: cannot unmarshal number into field tombstone_seq of type int64"},
      {R"([])", "json: cannot unmarshal array into field SyncResponse of type object"},
  };
  for (const auto& c : bad) {
    SyncResponse out;
    auto st = Decode(c.text, out);
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().Message(), c.err) << c.text;
  }
  SyncResponse nothing;
  // A bare null is accepted, unlike the array above.
  EXPECT_TRUE(Decode("null", nothing));
}

}  // namespace
}  // namespace qelt::syncproto
