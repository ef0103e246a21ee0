// A local stand-in for a language-model service, speaking both contracts the model clients use,
// served on 127.0.0.1:
// - POST /v1/messages (the Anthropic messages API): {"content": [{"type": "text", "text": ...}],
//   "stop_reason": ..., "usage": {...}};
// - POST /v1/chat/completions (an OpenAI-compatible endpoint): {"choices": [{"finish_reason": ...,
//   "message": {"role": "assistant", "content": ...}}]}.
// Every request is logged. Knobs, thread-safe and changeable while it runs: the status of every
// reply, the stop/finish reason, a redirect answered instead of a reply, a delay before each reply,
// and the reply text, by default or per prompt kind (the first rule whose marker the system prompt
// holds and, when the rule names one, whose needle the user prompt holds: a candidate's title, say).
// Requests of a held prompt kind wait, unanswered, until the hold is lifted.
//
// Guard proposals: every user prompt of a proposal begins "Gotcha:\ntitle: <title>\n", so
// SetGuardReplyFor(title, ...) answers one gotcha (set it before a rule for all of them).
//
// Judge lenses: SetJudgeVotes(title, "kkr") answers the panel's three lenses (in lens order:
// non-obvious, reusable, durable, told apart by the closing sentence of the system prompt) for the
// candidate with that title: k keeps, r rejects, x replies with no JSON (the lens fails).
//
// Changing replies: a rule set with SetReplySequenceFor answers its first matching request with the
// first text, the second with the second, and every later one with the last (repeated runs over
// one transcript).
//
//   LLMServer llm;
//   setenv("QELT_CURATOR_ENDPOINT", llm.OpenAIBase().c_str(), 1);   // .../v1
//   setenv("QELT_ANTHROPIC_BASE", llm.AnthropicBase().c_str(), 1);  // http://127.0.0.1:<port>
//   llm.SetReply("It retries [1].");
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/service_servers.h"

namespace qelt::testsupport {

class LLMServer {
 public:
  LLMServer();
  ~LLMServer() { Release(); }  // held requests are answered, so the server can stop

  std::string AnthropicBase() const { return server_.URL(""); }
  std::string OpenAIBase() const { return server_.URL("/v1"); }
  std::string URL(const std::string& path) const { return server_.URL(path); }
  std::vector<RecordedRequest> Requests() const { return server_.Requests(); }

  void SetStatus(int status);                    // 0: 200 with a reply
  void SetStopReason(std::string reason);        // "" : end_turn / stop
  void SetReply(std::string text);               // default "The stand-in answer."
  void SetReplyFor(std::string systemMarker, std::string text);  // per prompt kind
  // Per prompt kind and a text of the user prompt (rules are tried in the order they were set).
  void SetReplyFor(std::string systemMarker, std::string userNeedle, std::string text);
  void SetGuardReplyFor(const std::string& title, std::string text);
  void SetJudgeVotes(const std::string& title, const std::string& votes);
  void SetReplySequenceFor(std::string systemMarker, std::string userNeedle, std::vector<std::string> texts);
  // Requests whose system prompt holds marker wait until Release(); Held() counts those waiting.
  void Hold(std::string systemMarker);
  void Release();
  int Held() const;
  void SetRedirect(std::string location);        // "": none; else 307 to it, path kept when it ends in "/"
  void SetDelay(std::chrono::milliseconds d);
  void SetNonTextOnly(bool on);                  // anthropic: only a non-text content block

 private:
  struct Knobs {
    int status = 0;
    std::string stop;
    std::string reply = "The stand-in answer.";
    struct Rule {
      std::string marker, needle, text;
      std::vector<std::string> sequence;  // when set, in place of text, one per matching request
    };
    std::vector<Rule> replies;
    std::string hold;
    std::string redirect;
    std::chrono::milliseconds delay{0};
    bool nonText = false;
  };
  Knobs knobs() const;
  std::string replyFor(const Knobs& k, const std::string& system, const std::string& user);
  void waitWhileHeld(const std::string& system);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  Knobs k_;
  std::vector<size_t> answered_;  // per rule of k_.replies: matching requests answered so far
  LocalServer server_;  // last: stopped first, while the knobs its handlers read still exist
};

// The path of the stand-in agent executable (a shell script). Its knobs are environment variables
// whose names the secret filter passes on:
//   AGENT_STANDIN_RECORD=<file prefix>  writes <prefix>.stdin and <prefix>.env (NUL-separated)
//   AGENT_STANDIN_OUT=<text>            standard output (default "cli answer")
//   AGENT_STANDIN_STDERR=<text>         a line on standard error
//   AGENT_STANDIN_EXIT=<n>              exit status (default 0)
//   AGENT_STANDIN_SLEEP=<seconds>       sleep before answering
//   AGENT_STANDIN_RULES=<file>          lines "marker|needle|reply": the first whose marker and needle
//                                       (e.g. a prompt kind and a candidate title) the prompt holds
//                                       answers with reply (printf %b escapes); else AGENT_STANDIN_OUT
//   AGENT_STANDIN_GRANDCHILD=<pidfile>  leave a background process holding standard output, its pid
//                                       written to the file
std::string AgentStandIn();

// A guard proposal as the model writes it: {"applies": ..., "pattern": ..., "globs": ...,
// "message": ..., "severity": ..., "reason": ...}.
std::string GuardReply(bool applies, const std::string& pattern, const std::string& globs,
                       const std::string& message, const std::string& severity, const std::string& reason = "");

}  // namespace qelt::testsupport
