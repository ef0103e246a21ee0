/*
 * Exercises the queue of JSON op files in a vault's ops folder: how one op is encoded and decoded,
 * how it is put in the queue, and which files count as queued. The queue tests write through an
 * enqueue call or plant files by hand, then read the folder back. File names carry the order,
 * because the listing sorts them by byte, and the limit on waiting ops is judged by the same rules
 * as that listing. The last test goes through an open store and asks whether a named file still
 * waits.
 */
#include "index/ops.h"

#include <sys/stat.h>

#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fileutil.h"
#include "ops_support.h"

namespace qelt::index {
namespace {

using namespace std::chrono_literals;
using testing::TempVault;

TEST(OpFile, EncodesEveryFieldInOrderAndLeavesEmptyOnesOut) {
  Op bare;
  bare.Kind = "delete_pending";
  // The time is written even when it is 0, unlike the other fields, which vanish when empty.
  EXPECT_EQ(EncodeOp(bare), R"({"kind":"delete_pending","at":0})");

  Op full;
  full.Kind = "telemetry";
  full.ID = "pending-1";
  full.NoteID = "n<1>";
  full.Source = "agent";
  full.At = 1700000000;
  // Keys are written in byte order whatever the order here: "Fetches" comes first because an
  // upper-case F sorts before a lower-case one.
  full.Counts = {{"queries", 2}, {"fetch:b", 1}, {"Fetches", -1}};
  full.Reuse = {{"a", 600, 1700000001}};
  // Inside the pending note, empty fields stay: id and dont are both written as "".
  full.Pending = PendingNote{"", "gotcha", "T", "d", "", "w", "high", "t.jsonl", 5};
  const std::string want =
      R"({"kind":"telemetry","id":"pending-1","note_id":"n\u003c1\u003e","source":"agent","at":1700000000,)"
      R"("counts":{"Fetches":-1,"fetch:b":1,"queries":2},"reuse":[{"note_id":"a","gap_sec":600,"at":1700000001}],)"
      R"("pending":{"id":"","type":"gotcha","title":"T","do":"d","dont":"","why":"w","confidence":"high",)"
      R"("source":"t.jsonl","created_at":5}})";
  EXPECT_EQ(EncodeOp(full), want);

  auto back = DecodeOp(want);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(EncodeOp(*back), want);
}

TEST(OpFile, DecodesLikeTheStandardDecoder) {
  // Keys match without regard to case, unknown keys and nulls are ignored.
  auto op = DecodeOp(R"({"KIND":"add_pending","At":7,"extra":[1],"id":null,"Pending":{"TYPE":"note","title":"x"}})");
  ASSERT_TRUE(op) << op.error().Message();
  EXPECT_EQ(op->Kind, "add_pending");
  EXPECT_EQ(op->At, 7);
  ASSERT_TRUE(op->Pending);
  EXPECT_EQ(op->Pending->Type, "note");
  EXPECT_EQ(op->Pending->Title, "x");

  // A bare null is accepted and gives a default op, whose blank kind EnqueueOpIn would refuse.
  auto null = DecodeOp("null");
  ASSERT_TRUE(null);
  EXPECT_EQ(null->Kind, "");

  // Wrong types fail the whole decode. The last number, 2^64 - 1, does not fit a signed 64-bit
  // integer and must be refused, not wrapped to -1.
  for (const char* bad : {"", "not json", "[1]", "\"telemetry\"", R"({"kind":1})", R"({"kind":"t","at":"5"})",
                          R"({"kind":"t","at":1.5})", R"({"kind":"t","counts":[1]})",
                          R"({"kind":"t","counts":{"q":"1"}})", R"({"kind":"t","reuse":{"note_id":"a"}})",
                          R"({"kind":"t","pending":"x"})", R"({"kind":"t","at":18446744073709551615})"}) {
    EXPECT_FALSE(DecodeOp(bad)) << bad;
  }
}

TEST(OpFile, EnqueueWritesOneDurableFileNamedInOrder) {
  TempVault v;
  Op op;
  op.Kind = "Telemetry";  // queued as given; only the drain judges kinds
  auto first = EnqueueOpIn(v.qelt(), op);
  ASSERT_TRUE(first) << first.error().Message();
  // Both parts have a fixed width, so comparing names as bytes also compares the leading numbers.
  EXPECT_TRUE(std::regex_match(*first, std::regex(R"([0-9]{20}-[0-9a-f]{8}\.json)"))) << *first;

  const std::string dir = v.qelt() + "/ops";
  EXPECT_EQ(testing::PermOf(dir), 0700);
  EXPECT_EQ(testing::PermOf(dir + "/" + *first), 0600);
  auto decoded = DecodeOp(testing::ReadAll(dir + "/" + *first));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->Kind, "Telemetry");
  EXPECT_GT(decoded->At, 1600000000) << "the enqueue stamps the time";
  EXPECT_EQ(testing::ReadAll(dir + "/" + *first).find("\"counts\""), std::string::npos);

  op.At = 42;
  auto second = EnqueueOpIn(v.qelt(), op);
  ASSERT_TRUE(second);
  // The second op's time is 42, far earlier than the first one's stamp, yet its name sorts later:
  // order follows the enqueue, not the op's time.
  EXPECT_LT(*first, *second);
  EXPECT_EQ(DecodeOp(testing::ReadAll(dir + "/" + *second))->At, 42);
  // Nothing else is left in the folder: no temporary files.
  EXPECT_EQ(testing::OpsEntries(v), (std::vector<std::string>{*first, *second}));
}

TEST(OpFile, BlankKindIsRefused) {
  TempVault v;
  for (const char* kind : {"", "   ", "\t\n"}) {
    Op op;
    op.Kind = kind;
    auto r = EnqueueOpIn(v.qelt(), op);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "qelt: an op needs a kind");
  }
  // The refusal comes before the folder is made, so a bad op leaves no trace on disk.
  EXPECT_FALSE(testing::Exists(v.qelt() + "/ops"));
}

TEST(OpFile, ListingTakesOnlyVisibleJSONFilesInByteOrder) {
  TempVault v;
  const std::string dir = v.qelt() + "/ops";
  auto none = opFiles(dir);
  ASSERT_TRUE(none) << "a missing folder is an empty queue";
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(fileutil::MkdirAll(dir, 0700));
  for (const char* f : {"b.json", "a.json", ".hidden.json", "c.JSON", "d.json.tmp", ".op-123456"}) {
    testing::WriteAll(dir + "/" + f, "{}");
  }
  // A folder is skipped even with the right suffix, while a symlink to a regular file is listed.
  mkdir((dir + "/e.json").c_str(), 0700);
  symlink("a.json", (dir + "/f.json").c_str());
  auto names = opFiles(dir);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"a.json", "b.json", "f.json"}));

  auto [ctx, cancel] = WithCancel(Context::Background());
  auto live = opFilesContext(ctx, dir);
  ASSERT_TRUE(live);
  EXPECT_EQ(*live, *names);
  // A context that has ended gives an error, not an empty list that would look like an empty
  // queue.
  cancel();
  auto ended = opFilesContext(ctx, dir);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(errors::Is(ended.error(), ErrCanceled));
}

TEST(OpFile, QueueHoldsAtMostAThousandFiles) {
  TempVault v;
  const std::string dir = v.qelt() + "/ops";
  ASSERT_TRUE(fileutil::MkdirAll(dir, 0700));
  for (int i = 0; i < 999; ++i) testing::WriteAll(fmt::format("{}/{:020d}-00000000.json", dir, i), "{}");
  // None of these count.
  testing::WriteAll(dir + "/.x.json", "{}");
  testing::WriteAll(dir + "/Y.JSON", "{}");
  mkdir((dir + "/z.json").c_str(), 0700);

  Op op;
  op.Kind = "delete_pending";
  // If the three entries above counted, 999 + 3 would already be past the limit and this enqueue
  // would fail.
  auto thousandth = EnqueueOpIn(v.qelt(), op);
  ASSERT_TRUE(thousandth) << thousandth.error().Message();
  auto over = EnqueueOpIn(v.qelt(), op);
  ASSERT_FALSE(over);
  EXPECT_TRUE(errors::Is(over.error(), ErrOpsQueueFull));
  EXPECT_EQ(opFiles(dir)->size(), 1000u);
}

TEST(OpFile, ConcurrentProducersGetDistinctNames) {
  TempVault v;
  std::vector<std::thread> ts;
  std::mutex mu;
  std::set<std::string> names;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        Op op;
        op.Kind = "record_writeback";
        auto r = EnqueueOpIn(v.qelt(), op);
        ASSERT_TRUE(r);
        std::lock_guard<std::mutex> lk(mu);
        names.insert(*r);
      }
    });
  }
  for (auto& t : ts) t.join();
  // The set drops repeated names, so 8 x 25 = 200 distinct ones means no clash; the file count
  // below shows that none was overwritten.
  EXPECT_EQ(names.size(), 200u);
  EXPECT_EQ(opFiles(v.qelt() + "/ops")->size(), 200u);
}

using OpQueuedTest = testing::OwnedVault;

TEST_F(OpQueuedTest, TrueWhileTheFileWaits) {
  EXPECT_FALSE(OpQueued(S(), ""));
  Op op;
  op.Kind = "delete_pending";
  op.ID = "pending-x";
  auto name = EnqueueOp(S(), op);
  ASSERT_TRUE(name);
  EXPECT_TRUE(testing::Exists(v_.qelt() + "/ops/" + *name)) << "the store's queue is in its working folder";
  EXPECT_TRUE(OpQueued(S(), *name));
  // OpQueued follows the file on disk: removing it behind the store's back is enough to change the
  // answer.
  ASSERT_EQ(unlink(OpPath(*name).c_str()), 0);
  EXPECT_FALSE(OpQueued(S(), *name));
}

}  // namespace
}  // namespace qelt::index
