// The model clients' configuration and their two HTTP backends against the local stand-in.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "llm/llm.h"
#include "support/llm_server.h"
#include "llm_env.h"

namespace qelt {
namespace {

using testsupport::LLMServer;
using testsupport::ModelEnv;

// Folds success and failure into one string, so a table row needs a single expected value. The
// "ok: " prefix keeps a Describe() text from being mistaken for an error message.
std::string buildError(ModelEnv& env) {
  auto c = llm::NewFromEnv();
  return c ? std::string("ok: ") + (*c)->Describe() : c.error().Message();
}

TEST(ModelConfig, BackendsAndDefaults) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> vars;
    std::string want;  // Describe() after "ok: ", or the build error
  };
  // Blank values count as unset: a command of three spaces gives the default `claude -p`, and two
  // blank keys give the missing-key error. Agent names are trimmed and lower-cased before they are
  // matched, so " OpenAI " is reported as "openai". Runs of blanks in a command collapse to one in
  // Describe().
  const std::vector<Case> cases = {
      {{}, "ok: cli/claude -p"},
      {{{"QELT_CURATOR_CMD", "   "}}, "ok: cli/claude -p"},
      {{{"QELT_CURATOR_CMD", "  my-agent   --say \"a b\"  "}}, "ok: cli/my-agent --say \"a b\""},
      {{{"QELT_CURATOR_AGENT", " Anthropic "}, {"ANTHROPIC_API_KEY", "k"}}, "ok: anthropic/claude-sonnet-4-6"},
      {{{"QELT_CURATOR_AGENT", "anthropic"}, {"QELT_ANTHROPIC_KEY", "  "}, {"ANTHROPIC_API_KEY", " "}},
       "anthropic agent needs QELT_ANTHROPIC_KEY (or ANTHROPIC_API_KEY)"},
      {{{"QELT_CURATOR_AGENT", " OpenAI "}}, "unknown QELT_CURATOR_AGENT \"openai\" (want cli|anthropic|local)"},
      {{{"QELT_CURATOR_AGENT", "local"}, {"QELT_CURATOR_MODEL", "m"}},
       "local agent needs QELT_CURATOR_ENDPOINT (e.g. http://127.0.0.1:11434/v1)"},
      {{{"QELT_CURATOR_AGENT", "local"}, {"QELT_CURATOR_ENDPOINT", "http://127.0.0.1:1/v1"}},
       "local agent needs QELT_CURATOR_MODEL"},
      {{{"QELT_CURATOR_AGENT", "local"}, {"QELT_CURATOR_ENDPOINT", "http://127.0.0.1:1/v1//"}, {"QELT_CURATOR_MODEL", " m "}},
       "ok: local/m"},
  };
  for (const auto& c : cases) {
    // Built anew for each case and destroyed at the end of the pass, so a key or endpoint set by
    // one row cannot satisfy the next.
    ModelEnv env;
    for (const auto& [k, v] : c.vars) env.Set(k, v);
    EXPECT_EQ(buildError(env), c.want) << c.want;
  }
  // A command line is split at blanks only: the quoted argument stays two words with their quotes.
  ModelEnv env;
  env.Set("QELT_CURATOR_CMD", "my-agent --say \"a b\"");
  auto c = llm::NewFromEnv();
  ASSERT_TRUE(c);
  // The cast reaches the split argv and the timeout; Describe() shows the words joined again,
  // which would hide where the split fell.
  auto* cli = dynamic_cast<const llm::cliClient*>(c->get());
  ASSERT_NE(cli, nullptr);
  EXPECT_EQ(cli->argv, (std::vector<std::string>{"my-agent", "--say", "\"a", "b\""}));
  EXPECT_EQ(cli->timeout, std::chrono::seconds(300));
}

TEST(ModelConfig, NumbersFallBackQuietly) {
  struct Case {
    const char* maxtok;
    const char* temp;
    const char* timeout;
    int wantTok;
    // Empty means no temperature was configured, which differs from a temperature of 0.
    std::optional<double> wantTemp;
    int wantTimeout;
  };
  // The two kinds of number are parsed differently. Integers take a leading plus but no leading
  // blank, and must be positive: "+64" gives 64, while " 100", "-5" and a timeout of "0" fall back
  // to 8192 or 300. The temperature is trimmed first, so " 0.25 " gives 0.25, and text that is no
  // number leaves it empty.
  const Case cases[] = {
      {" 100", "abc", "-3", 8192, std::nullopt, 300},
      {"-5", "", " 7", 8192, std::nullopt, 300},
      {"100", " 0.25 ", "7", 100, 0.25, 7},
      {"+64", "1e-1", "0", 64, 0.1, 300},
  };
  for (const auto& c : cases) {
    ModelEnv env;
    env.Set("QELT_CURATOR_AGENT", "anthropic");
    env.Set("QELT_ANTHROPIC_KEY", "k");
    env.Set("QELT_CURATOR_MAXTOK", c.maxtok);
    env.Set("QELT_CURATOR_TEMP", c.temp);
    env.Set("QELT_CURATOR_CMD_TIMEOUT", c.timeout);
    auto a = llm::NewFromEnv();
    ASSERT_TRUE(a);
    auto* an = dynamic_cast<const llm::anthropic*>(a->get());
    ASSERT_NE(an, nullptr);
    EXPECT_EQ(an->maxTok, c.wantTok) << c.maxtok;
    EXPECT_EQ(an->temp, c.wantTemp) << c.temp;
    // The timeout is checked on the command-line client, so the same environment is switched to
    // that agent and a second client is built from it.
    env.Set("QELT_CURATOR_AGENT", "cli");
    auto cl = llm::NewFromEnv();
    ASSERT_TRUE(cl);
    EXPECT_EQ(dynamic_cast<const llm::cliClient*>(cl->get())->timeout, std::chrono::seconds(c.wantTimeout)) << c.timeout;
  }
}

TEST(ModelConfig, JudgePanel) {
  // Its command differs from the default one, so "cli/fallback" in a result can only be this
  // object and "cli/claude -p" only a judge built from the environment.
  auto fallback = std::make_shared<llm::cliClient>(std::vector<std::string>{"fallback"}, std::chrono::seconds(1));
  struct Case {
    std::vector<std::pair<std::string, std::string>> vars;
    std::vector<std::string> want;  // Describe of each judge
    bool independent;
  };
  // One variable of a judge's group is enough to configure it, even one set to the empty string:
  // an empty QELT_JUDGE_CMD still yields a judge with the default command. A judge that cannot be
  // built ("nope") is left out and the others stay. Variable names are case-sensitive, so the
  // lower-case one configures nothing. The panel is independent in the rows where it does not
  // consist of the fallback.
  const std::vector<Case> cases = {
      {{}, {"cli/fallback"}, false},
      {{{"QELT_JUDGE3_MODEL", "x"}}, {"cli/claude -p"}, true},
      {{{"QELT_JUDGE_AGENT", "nope"}, {"QELT_JUDGE2_AGENT", "local"}, {"QELT_JUDGE2_ENDPOINT", "http://127.0.0.1:1"},
        {"QELT_JUDGE2_MODEL", "j2"}},
       {"local/j2"},
       true},
      {{{"QELT_JUDGE_CMD", ""}, {"QELT_JUDGE2_CMD", "b"}}, {"cli/claude -p", "cli/b"}, true},
      {{{"qelt_judge_agent", "local"}}, {"cli/fallback"}, false},
  };
  for (const auto& c : cases) {
    ModelEnv env;
    for (const auto& [k, v] : c.vars) env.Set(k, v);
    auto panel = llm::NewJudgePanelFromEnv(fallback);
    std::vector<std::string> got;
    for (const auto& j : panel.judges) got.push_back(j->Describe());
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(panel.independent, c.independent);
  }
}

// The server is declared before the environment because members are built in that order and
// destroyed in reverse: the variables pointing at it are restored before it goes away.
struct LocalCall {
  LLMServer llm;
  ModelEnv env;
  LocalCall() {
    env.Set("QELT_CURATOR_AGENT", "local");
    // The extra slash must be dropped when the request path is appended; RequestShape checks that
    // the path has no double slash.
    env.Set("QELT_CURATOR_ENDPOINT", llm.OpenAIBase() + "/");
    env.Set("QELT_CURATOR_MODEL", "m");
  }
  // Builds a new client on every call, so variables a test sets between two calls take effect in
  // the second.
  Result<std::string> Call() {
    auto c = llm::NewFromEnv();
    if (!c) return Fail(c.error());
    return (*c)->Complete(Context::Background(), "sys", "user text");
  }
};

TEST(LocalModel, RequestShape) {
  LocalCall t;
  t.llm.SetReply("  hello  ");
  auto r = t.Call();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "  hello  ");  // untrimmed
  auto reqs = t.llm.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  // count() tells a header that was not sent from one sent empty; operator[] would give an empty
  // string for both.
  EXPECT_EQ(reqs[0].headers.count("authorization"), 0u);
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  // Compared byte for byte, which also proves that no temperature key is sent when none is
  // configured.
  EXPECT_EQ(reqs[0].body,
            R"({"max_tokens":8192,"messages":[{"content":"sys","role":"system"},{"content":"user text","role":"user"}],"model":"m"})");

  t.env.Set("QELT_CURATOR_KEY", "sk-1");
  t.env.Set("QELT_CURATOR_TEMP", "0.5");
  ASSERT_TRUE(t.Call());
  // The list is fetched again after the second call; index 1 is that call's request.
  reqs = t.llm.Requests();
  EXPECT_EQ(reqs[1].headers["authorization"], "Bearer sk-1");
  EXPECT_TRUE(reqs[1].body.ends_with(R"("model":"m","temperature":0.5})")) << reqs[1].body;
}

TEST(LocalModel, Failures) {
  struct Case {
    int status;
    std::string stop;
    std::string reply;
    std::string want;
    const Error* sentinel;
  };
  // Rows with status 0 exercise the stop reason instead of an HTTP error. Emptiness is tested
  // before truncation: a blank reply that stopped at "length" is reported as an empty completion,
  // not as truncated.
  const std::vector<Case> cases = {
      {500, "", "x", "local llm: unexpected status 500", nullptr},
      {401, "", "x", "local llm: llm: authentication failed (check the API key)", &llm::ErrAuth},
      {429, "", "x", "local llm: llm: rate limited", &llm::ErrRateLimited},
      {0, "length", "cut", "local llm: llm: output truncated at max_tokens", &llm::ErrTruncated},
      {0, "length", "  ", "local llm: empty completion", nullptr},
  };
  for (const auto& c : cases) {
    LocalCall t;
    t.llm.SetStatus(c.status);
    t.llm.SetStopReason(c.stop);
    t.llm.SetReply(c.reply);
    auto r = t.Call();
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
    // Callers branch on the sentinel, so it must still be found beneath the "local llm: " prefix.
    // Rows with a null pointer check the message alone.
    if (c.sentinel) {
      EXPECT_TRUE(errors::Is(r.error(), *c.sentinel)) << c.want;
    }
  }
}

struct AnthropicCall {
  LLMServer llm;
  ModelEnv env;
  AnthropicCall() {
    env.Set("QELT_CURATOR_AGENT", "anthropic");
    env.Set("QELT_ANTHROPIC_BASE", llm.AnthropicBase() + "//");
    // Uses the second of the two key names; the first was unset by ModelEnv, so the x-api-key
    // header seen later proves the fallback.
    env.Set("ANTHROPIC_API_KEY", "ak-1");
    env.Set("QELT_CURATOR_MODEL", "claude-x");
  }
  Result<std::string> Call() {
    auto c = llm::NewFromEnv();
    if (!c) return Fail(c.error());
    return (*c)->Complete(Context::Background(), "", "question");
  }
};

TEST(AnthropicModel, RequestShape) {
  AnthropicCall t;
  t.llm.SetReply("answer");
  auto r = t.Call();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "answer");
  auto reqs = t.llm.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/messages");
  EXPECT_EQ(reqs[0].headers["x-api-key"], "ak-1");
  EXPECT_EQ(reqs[0].headers["anthropic-version"], "2023-06-01");
  // Keys in alphabetical order; the system prompt is sent even when empty.
  EXPECT_EQ(reqs[0].body,
            R"({"max_tokens":8192,"messages":[{"content":"question","role":"user"}],"model":"claude-x","system":""})");
}

TEST(AnthropicModel, Failures) {
  struct Case {
    int status;
    std::string stop;
    bool nonText;
    std::string want;
  };
  // The stop reason for truncation is "max_tokens" here and "length" for the local backend, yet
  // both give the same error text. A reply without any text block counts as an empty completion.
  const std::vector<Case> cases = {
      {403, "", false, "anthropic: llm: authentication failed (check the API key)"},
      {429, "", false, "anthropic: llm: rate limited"},
      {0, "max_tokens", false, "anthropic: llm: output truncated at max_tokens"},
      {0, "", true, "anthropic: empty completion"},
      {502, "", false, "anthropic: unexpected status 502"},
  };
  for (const auto& c : cases) {
    AnthropicCall t;
    t.llm.SetStatus(c.status);
    t.llm.SetStopReason(c.stop);
    t.llm.SetNonTextOnly(c.nonText);
    auto r = t.Call();
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(AnthropicModel, Redirects) {
  // To another port: the service-key headers stay behind.
  AnthropicCall t;
  LLMServer other;
  t.llm.SetRedirect(other.AnthropicBase() + "/");
  auto r = t.Call();
  ASSERT_TRUE(r) << r.error().Message();
  auto reqs = other.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/messages");
  EXPECT_EQ(reqs[0].headers.count("x-api-key"), 0u);
  EXPECT_EQ(reqs[0].headers.count("anthropic-version"), 0u);

  // Redirecting forever: the third redirect is refused.
  t.llm.SetRedirect(t.llm.AnthropicBase() + "/");
  // The server now points back at itself, so only the client's own limit ends the loop.
  r = t.Call();
  ASSERT_FALSE(r);
  // Only the two ends of the message are fixed; what stands between them is left open.
  EXPECT_TRUE(r.error().Message().starts_with("anthropic: ")) << r.error().Message();
  EXPECT_TRUE(r.error().Message().ends_with("stopped after 3 redirects")) << r.error().Message();
}

}  // namespace
}  // namespace qelt
