// Guard proposals: parsing model replies, expanding globs and the generated grep script, which is
// checked by bash itself and run on real files.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <thread>

#include "guards/guards.h"
#include "safehttp/client.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/llm_server.h"
#include "support/temp_vault.h"

namespace qelt {
namespace {

using guards::Guard;
using testsupport::RunOptions;
using testsupport::RunQelt;
using testsupport::TempVault;

// The delimiter J is needed because the JSON holds a closing parenthesis followed by a quote,
// which would end a plain raw string too soon. In JSON, \\( stands for \(, so the decoded pattern
// is retry\(\).
constexpr const char* kRetry =
    R"J({"applies": true, "pattern": "retry\\(\\)", "globs": "*.{go,ts}", "message": "use backoff instead", "severity": "warn", "reason": "r"})J";

TEST(ParseGuard, RepliesAroundTheObject) {
  // Made a std::string so that the additions below work and the elements of the braced list share
  // one type.
  const std::string obj = kRetry;
  // The object is found with prose or a code fence around it. The last reply has a further "{"
  // after the object, which does no harm since no closing brace follows it.
  for (const std::string& reply : {obj, "  " + obj + "\n", "```json\n" + obj + "\n```", "```\n" + obj + "```",
                                   "Here is the guard:\n" + obj + "\nHope it helps {really"}) {
    auto g = guards::parseGuard(reply);
    ASSERT_TRUE(g) << reply << ": " << g.error().Message();
    EXPECT_TRUE(g->Applies);
    EXPECT_EQ(g->Pattern, "retry\\(\\)");
    EXPECT_EQ(g->Globs, "*.{go,ts}");
    EXPECT_EQ(g->Message, "use backoff instead");
    EXPECT_EQ(g->Severity, "warn");
    EXPECT_EQ(g->Reason, "r");
  }
}

TEST(ParseGuard, Failures) {
  // None of these has an opening brace with a closing one after it, so each must give the same
  // error and never reach the JSON parser.
  for (const char* reply : {"", "no braces at all", "} backwards {", "```json\n```", "only { open"}) {
    auto g = guards::parseGuard(reply);
    ASSERT_FALSE(g) << reply;
    EXPECT_EQ(g.error().Message(), "no JSON object in guard output") << reply;
  }
  // Text between the braces that is no JSON, and a value of the wrong type, fail too.
  EXPECT_FALSE(guards::parseGuard("{applies: true}"));
  // Values are not converted: the string "yes" is not taken as true, nor a number as a pattern.
  EXPECT_FALSE(guards::parseGuard(R"({"applies": "yes"})"));
  EXPECT_FALSE(guards::parseGuard(R"({"pattern": 3})"));
}

TEST(ParseGuard, FieldsAndSeverity) {
  struct Case {
    const char* severity;
    const char* want;
  };
  // Just the exact word "warn" gives the milder level. Other spellings, unknown words and the
  // empty string become "block", so a sloppy reply leads to the stricter guard.
  for (const Case c : {Case{"warn", "warn"}, Case{"WARN", "block"}, Case{"Warn", "block"}, Case{"error", "block"},
                       Case{"", "block"}, Case{"block", "block"}}) {
    auto g = guards::parseGuard(std::string(R"({"applies": true, "severity": ")") + c.severity + "\"}");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->Severity, c.want) << c.severity;
  }
  // Keys match without regard to case; unknown keys and nulls are ignored; the model's id is kept
  // here and replaced by Suggest.
  auto g = guards::parseGuard(R"({"Applies": true, "PATTERN": "x", "extra": [1], "globs": null, "gotcha_id": "m"})");
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_TRUE(g->Applies);
  EXPECT_EQ(g->Pattern, "x");
  // A null leaves the field as it was, which is the empty string.
  EXPECT_EQ(g->Globs, "");
  EXPECT_EQ(g->GotchaID, "m");
}

TEST(Globs, SplitAndExpand) {
  using V = std::vector<std::string>;
  struct Case {
    std::string globs;
    V want;
  };
  const std::vector<Case> cases = {
      {"*.{ts,tsx},Dockerfile", {"*.ts", "*.tsx", "Dockerfile"}},
      {"src/{a,b}/*.{js,jsx}", {"src/a/*.js", "src/a/*.jsx", "src/b/*.js", "src/b/*.jsx"}},
      {" *.go , ,*.md ", {"*.go", "*.md"}},
      {",,,", {}},
      {"*.{ a , ,b }", {"*.a", "*.b"}},
      {"x{,}y", {"xy"}},            // every alternative blank: prefix and suffix
      {"*.{go", {"*.{go"}},         // no closing brace
      {"a}b{c", {"a}b{c"}},         // no closing brace after the first opening one
      {"{a,b}}", {"a}", "b}"}},     // depth never drops below zero, so the split stays whole
  };
  for (const auto& c : cases) EXPECT_EQ(guards::splitGlobs(c.globs), c.want) << c.globs;

  // Eight by eight alternatives expand to 64 globs; eight by nine (72) stay whole, braces included.
  const std::string eight = "{a,b,c,d,e,f,g,h}";
  // "*.ab" in second place confirms that the last group changes fastest at this size too.
  auto e64 = guards::expandBraces("*." + eight + eight);
  ASSERT_EQ(e64.size(), 64u);
  EXPECT_EQ(e64.front(), "*.aa");
  EXPECT_EQ(e64[1], "*.ab");
  EXPECT_EQ(e64.back(), "*.hh");
  const std::string g72 = "*." + eight + "{1,2,3,4,5,6,7,8,9}";
  EXPECT_EQ(guards::expandBraces(g72), V{g72});
  // The limit applies to each glob by itself: the wide one stays whole and the one next to it is
  // still split off, with the commas inside the braces left alone.
  EXPECT_EQ(guards::splitGlobs(g72 + ",*.go"), (V{g72, "*.go"}));

  // A 500-byte glob of 100 two-way groups comes back whole at once instead of being walked.
  std::string big;
  // Each group doubles the number of results, so a full expansion would be 2 to the power of 100.
  // At 500 bytes the glob is under the length limit, so it is the limit on combinations that has
  // to stop it.
  for (int i = 0; i < 100; i++) big += "{a,b}";
  ASSERT_EQ(big.size(), 500u);
  EXPECT_EQ(guards::expandBraces(big), V{big});
  // Longer than 512 bytes: not expanded at all, even when small.
  const std::string longGlob = std::string(520, 'x') + "{a,b}";
  EXPECT_EQ(guards::expandBraces(longGlob), V{longGlob});
}

// bash -n of a script: no error output and status 0.
void ExpectBashParses(const std::string& script) {
  TempVault dir;
  dir.Write("guard.sh", script);
  RunOptions o;
  o.binary = "bash";
  o.args = {"-n", dir.Path("guard.sh")};
  auto r = RunQelt(o);
  EXPECT_EQ(r.exit_code, 0) << r.err << "\n" << script;
  EXPECT_EQ(r.err, "");
}

// Builds a guard that applies and blocks unless told otherwise, so a test spells out just the
// parts it is about.
Guard G(std::string title, std::string pattern, std::string globs, std::string message, std::string severity = "block") {
  Guard g;
  g.GotchaID = "id";
  g.Title = std::move(title);
  g.Applies = true;
  g.Pattern = std::move(pattern);
  g.Globs = std::move(globs);
  g.Message = std::move(message);
  g.Severity = std::move(severity);
  return g;
}

constexpr const char* kHeader =
    "#!/usr/bin/env bash\n# Qelt-suggested guards (review before enabling). Generated from gotchas.\nset -u\nfail=0\n";

TEST(ShellSnippet, ExactScript) {
  // With no guards the script is still complete: fail stays 0 and it exits with success.
  EXPECT_EQ(guards::ShellSnippet({}), std::string(kHeader) + "\nexit $fail\n");
  // grep's error output is captured along with its matches because of 2>&1, so a grep that fails
  // with a message also makes hits non-empty and trips the guard. The -- ends the options, so a
  // pattern starting with a dash is still taken as a pattern.
  const std::string want = std::string(kHeader) +
                           "\n# Retry uploads on timeout  [warn]\n"
                           "hits=\"$(grep -rnE --include='*.go' --include='*.ts' -- 'retry\\(\\)' . 2>&1 || true)\"\n"
                           "if [ -n \"$hits\" ]; then\n"
                           "  echo 'GUARD: use backoff instead'; fail=1\n"
                           "fi\n"
                           "\nexit $fail\n";
  const auto script = guards::ShellSnippet({G("Retry uploads on timeout", "retry\\(\\)", "*.{go,ts}",
                                              "use backoff instead", "warn")});
  EXPECT_EQ(script, want);
  ExpectBashParses(script);
}

TEST(ShellSnippet, Cases) {
  // want lists whole lines that must occur, notWant lists fragments that must not occur anywhere
  // after the header.
  struct Case {
    const char* name;
    Guard g;
    std::vector<std::string> want;     // lines the script holds
    std::vector<std::string> notWant;  // texts it must not hold
  };
  Guard off = G("Not mechanical", "x", "*.go", "m");
  // G sets Applies to true, so this guard has to be switched off by hand.
  off.Applies = false;
  // Two kinds of omission differ here. A pattern that can't be used leaves a SKIPPED comment for
  // the reader, while a guard that does not apply or has a blank pattern or blank globs leaves no
  // trace. Globs of nothing but commas are not blank: they give no --include, so each file is
  // scanned. An apostrophe in a pattern becomes '\'' (close the quote, an escaped apostrophe, open
  // it again), which keeps $(touch pwned) as plain text.
  const std::vector<Case> cases = {
      {"case-insensitive flag compiles but is skipped",
       G("Ignore case", "(?i)todo", "*.go", "m"),
       {"# SKIPPED Ignore case: pattern uses lookaround/backrefs (not grep -E compatible); refine by hand: (?i)todo"},
       {"hits="}},
      {"backreference", G("Doubled", "(a)\\1", "*.go", "m"), {"# SKIPPED Doubled: pattern uses lookaround/backrefs (not grep -E compatible); refine by hand: (a)\\1"}, {"hits="}},
      {"not RE2", G("Broken", "retry(", "*.go", "m"), {"# SKIPPED Broken: pattern uses lookaround/backrefs (not grep -E compatible); refine by hand: retry("}, {"hits="}},
      {"globs of only commas scan every file", G("Commas", "x", ",,", "m"), {"hits=\"$(grep -rnE -- x . 2>&1 || true)\""}, {"--include"}},
      {"apostrophe dropped from the echo", G("Quote", "x", "*.go", "don't do it, it's bad"), {"  echo 'GUARD: dont do it, its bad'; fail=1"}, {}},
      {"line breaks stay inside comments", G("Line\nbreak\rtitle", "x", "*.go", "m", "wa\nrn"), {"# Line break title  [wa rn]"}, {"\nbreak"}},
      {"skipped pattern with a line feed", G("Skip\nme", "(?=x)\nrm -rf /", "*.go", "m"),
       {"# SKIPPED Skip me: pattern uses lookaround/backrefs (not grep -E compatible); refine by hand: (?=x) rm -rf /"}, {"\nrm"}},
      {"pattern and glob with shell words are quoted", G("Quoted", "$(touch pwned)'", "-x;rm *.go", "m"),
       {"hits=\"$(grep -rnE --include='-x;rm *.go' -- '$(touch pwned)'\\''' . 2>&1 || true)\""}, {}},
      {"72 combinations passed whole", G("Wide", "x", "*.{a,b,c,d,e,f,g,h}{1,2,3,4,5,6,7,8,9}", "m"),
       {"hits=\"$(grep -rnE --include='*.{a,b,c,d,e,f,g,h}{1,2,3,4,5,6,7,8,9}' -- x . 2>&1 || true)\""}, {}},
      {"not applicable", off, {}, {"Not mechanical"}},
      {"blank pattern", G("Blank pattern", " \t", "*.go", "m"), {}, {"Blank pattern"}},
      {"blank globs", G("Blank globs", "x", "  ", "m"), {}, {"Blank globs"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto script = guards::ShellSnippet({c.g});
    const auto lines = testsupport::SplitLines(script);
    EXPECT_TRUE(script.starts_with(kHeader));
    EXPECT_TRUE(script.ends_with("\nexit $fail\n"));
    // Comparing whole lines also proves that a title or pattern with a line break did not spill on
    // to a line of its own, where bash would run it.
    for (const auto& w : c.want) EXPECT_NE(std::find(lines.begin(), lines.end(), w), lines.end()) << w << "\n" << script;
    // The search starts behind the fixed header, so just the generated part is judged.
    for (const auto& w : c.notWant) EXPECT_EQ(script.find(w, std::string(kHeader).size()), std::string::npos) << w << "\n" << script;
    ExpectBashParses(script);
  }
}

// The script run by bash in a folder: a hit prints the guard's line and fails; no hit is silent.
TEST(ShellSnippet, RunsOnFiles) {
  // The second guard looks at .py files, of which there are none, so it must stay silent in both
  // runs.
  const auto script = guards::ShellSnippet({G("Retry uploads on timeout", "retry\\(\\)", "*.{go,ts}",
                                              "use backoff instead", "warn"),
                                            G("Sleep", "time\\.Sleep", "*.py", "use a clock")});
  for (bool hit : {true, false}) {
    TempVault dir;
    dir.Write("guard.sh", script);
    dir.Write("src/a.go", hit ? "package a\nfunc f() { retry() }\n" : "package a\nfunc f() { backoff() }\n");
    // Holds text that both patterns would match, in a file type that neither guard includes.
    dir.Write("src/b.md", "retry() in prose is not scanned; time.Sleep neither\n");
    RunOptions o;
    o.binary = "bash";
    // A full path, because the script lies one folder above the one it is run in and so is not
    // itself scanned.
    o.args = {dir.Path("guard.sh")};
    o.cwd = dir.Path("src");
    auto r = RunQelt(o);
    EXPECT_EQ(r.exit_code, hit ? 1 : 0) << r.err;
    EXPECT_EQ(r.out, hit ? "GUARD: use backoff instead\n" : "");
    EXPECT_EQ(r.err, "");
  }
}

// A concurrency below 1 runs four proposals at a time; every gotcha gets its own slot, in order.
TEST(SuggestAll, FourAtATimeInOrder) {
  testsupport::LLMServer llm;
  auto client = std::make_shared<llm::openaiCompat>(llm.OpenAIBase(), "", "m", llm::defaultMaxTokens, std::nullopt,
                                                    safehttp::OperatorLLMClient(std::chrono::seconds(20)));
  // Taken by reference in the thread below, so the rows and the client have to stay alive until
  // join().
  std::vector<index::GotchaRow> rows;
  for (int i = 0; i < 6; i++) {
    const std::string t = "Gotcha " + std::to_string(i);
    rows.push_back({"g" + std::to_string(i), t, "do", "dont", "why", "high"});
    // Replies are matched by title, and single digits keep the titles distinct: from ten rows on,
    // "Gotcha 1" would also be found in "Gotcha 10". The fourth reply has no object, to put a
    // failure between successes.
    llm.SetGuardReplyFor(t, i == 3 ? "no object here"
                                   : testsupport::GuardReply(true, "p" + std::to_string(i), "*.go", "m", "warn"));
  }
  llm.Hold("pre-commit guard");
  std::vector<guards::Proposal> got;
  std::thread t([&] { got = guards::SuggestAll(Context::Background(), *client, rows, 0); });
  // Not an ASSERT, since leaving the test here would destroy a running thread and end the program.
  EXPECT_TRUE(testsupport::Eventually([&] { return llm.Held() == 4; }));
  // Six proposals are waiting and four may run. The pause would let a fifth show itself before the
  // count is checked again.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(llm.Held(), 4);
  llm.Release();
  t.join();
  // ASSERT, because the loop below indexes six entries.
  ASSERT_EQ(got.size(), 6u);
  for (int i = 0; i < 6; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].guard.GotchaID, "g" + std::to_string(i));
    EXPECT_EQ(got[i].guard.Title, "Gotcha " + std::to_string(i));
    // A failed proposal keeps its slot, id and title, and reports the error twice: plain in err
    // and with the prefix "llm error: " in the guard's reason.
    if (i == 3) {
      EXPECT_EQ(got[i].err.Message(), "no JSON object in guard output");
      EXPECT_EQ(got[i].guard.Reason, "llm error: no JSON object in guard output");
      EXPECT_FALSE(got[i].guard.Applies);
    } else {
      EXPECT_FALSE(got[i].err);
      EXPECT_EQ(got[i].guard.Pattern, "p" + std::to_string(i));
    }
  }
}

}  // namespace
}  // namespace qelt
