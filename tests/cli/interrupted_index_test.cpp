// A first `qelt index` killed at any point: every reader afterwards answers from a complete index or
// says the index is incomplete, never "no matches" from an empty one; the next run rebuilds it.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/temp_vault.h"

namespace qelt::cmd {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::RunQelt;
using testsupport::TempVault;

namespace fs = std::filesystem;

// Enough notes that a build takes a good part of a second: a kill lands in the walk, the parse,
// the schema step or the write.
constexpr int kNotes = 4000;

void Generate(const TempVault& v) {
  for (int i = 0; i < kNotes; i++) {
    v.Write(fmt::format("n{}/note-{}.md", i % 16, i),
            fmt::format("---\nid: note-{}\ntitle: Note {}\ntags: [t{}]\n---\nzebra crossing number {} links "
                        "[[note-{}]] and [[note-{}]]\n",
                        i, i, i % 20, i, (i * 7 + 1) % kNotes, (i * 13 + 5) % kNotes));
  }
}

std::string incompleteMessage(const TempVault& v) {
  return fmt::format("Error: the index at {}/.qelt/qelt.db is incomplete: an indexing run was interrupted (run: "
                     "qelt index {})\n",
                     v.root(), v.root());
}

// What `qelt search` makes of the index as the kill left it.
enum class Seen { Answered, Incomplete, NoIndex };

Seen CheckSearch(const TempVault& v) {
  auto r = RunQelt({"search", "--vault", v.root(), "zebra", "crossing"});
  if (r.exit_code == 0) {
    EXPECT_NE(r.out, "no matches\n") << "an answer from an empty index";
    EXPECT_NE(r.out.find(".md"), std::string::npos) << r.out;
    return Seen::Answered;
  }
  EXPECT_EQ(r.exit_code, 1) << r.err;
  if (r.err.starts_with("Error: no index at ")) return Seen::NoIndex;
  EXPECT_EQ(r.err, incompleteMessage(v));
  return Seen::Incomplete;
}

// An agent's server on the vault as the kill left it: it owns the vault, so it rebuilds whatever
// the kill left and answers from the result.
void CheckMcpAnswers(const TempVault& v) {
  auto p = ChildProcess::Start({.args = {"mcp", "--vault", v.root()}});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->SendLine(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"));
  ASSERT_TRUE(p->ReadLine(60s)) << p->Stderr();
  ASSERT_TRUE(p->SendLine(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":)"
                          R"({"name":"qelt_search","arguments":{"query":"zebra crossing"}}})"));
  auto line = p->ReadLine(60s);
  ASSERT_TRUE(line) << p->Stderr();
  auto reply = nlohmann::json::parse(*line, nullptr, false);
  ASSERT_TRUE(reply.contains("result")) << *line;
  auto result = nlohmann::json::parse(reply["result"]["content"][0]["text"].get<std::string>(), nullptr, false);
  EXPECT_FALSE(result["cards"].empty()) << *line;
  p->CloseStdin();
  EXPECT_EQ(p->Wait(20s), 0) << p->Stderr();
}

// Starts a first build and kills it once stop() is true (or it ended by itself).
template <class F>
void IndexAndKill(const TempVault& v, F stop) {
  fs::remove_all(v.qelt());
  auto p = ChildProcess::Start({.args = {"index", v.root()}});
  ASSERT_TRUE(p);
  // Polls tightly: the windows worth hitting are a few milliseconds wide.
  while (!stop() && !p->Wait(0ms)) std::this_thread::sleep_for(200us);
  p->Signal(SIGKILL);
  ASSERT_TRUE(p->Wait(20s).has_value());
}

TEST(InterruptedIndex, EveryKillPointLeavesAnAnswerOrTheIncompleteMessage) {
  TempVault v;
  Generate(v);
  // How long a whole build takes here, to spread the kills over it.
  const auto start = std::chrono::steady_clock::now();
  auto full = RunQelt({"index", v.root()});
  ASSERT_EQ(full.exit_code, 0) << full.err;
  const auto whole = std::chrono::steady_clock::now() - start;

  int answered = 0, incomplete = 0;
  auto tally = [&](Seen s) {
    answered += s == Seen::Answered;
    incomplete += s == Seen::Incomplete;
  };

  // At events: the database file appears (the narrow window before its tables exist), its log
  // appears (the schema step or the write under way).
  for (const char* file : {"qelt.db", "qelt.db-wal"}) {
    SCOPED_TRACE(file);
    IndexAndKill(v, [&] { return fs::exists(v.qelt() + "/" + file); });
    tally(CheckSearch(v));
    CheckMcpAnswers(v);
  }

  // After delays spread over the whole build and a little past it.
  constexpr int kPoints = 24;
  for (int k = 0; k <= kPoints; k++) {
    const auto delay = whole * k / kPoints + whole / 10;
    SCOPED_TRACE(
        fmt::format("killed after {} ms", std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()));
    const auto until = std::chrono::steady_clock::now() + delay;
    IndexAndKill(v, [&] { return std::chrono::steady_clock::now() >= until; });
    tally(CheckSearch(v));
    if (k % 8 == 4) CheckMcpAnswers(v);
  }
  // And a build left to its end, however slow this machine is today.
  IndexAndKill(v, [] { return false; });
  tally(CheckSearch(v));
  EXPECT_GT(incomplete, 0) << "no kill landed inside a build";
  EXPECT_GT(answered, 0) << "no build got to its end";

  // The next run rebuilds whatever the last kill left.
  IndexAndKill(v, [&] { return fs::exists(v.db()); });
  auto again = RunQelt({"index", v.root()});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(CheckSearch(v), Seen::Answered);
}

// A vault without notes is complete once indexed: it answers "no matches", rightly.
TEST(InterruptedIndex, EmptyVaultIndexAnswersNoMatches) {
  TempVault v;
  v.Mkdir("notes");
  // A database file left from a build killed before its tables existed.
  v.MakeQeltDir();
  testsupport::WriteAll(v.db(), "");
  auto before = RunQelt({"search", "--vault", v.root(), "zebra"});
  EXPECT_EQ(before.exit_code, 1);
  EXPECT_EQ(before.err, incompleteMessage(v));
  auto r = RunQelt({"index", v.root()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto after = RunQelt({"search", "--vault", v.root(), "zebra"});
  EXPECT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(after.out, "no matches\n");
}

}  // namespace
}  // namespace qelt::cmd
