/*
 * Answers model requests from a set of knobs that tests change while the server runs. The
 * constructor registers a handler for each API shape. A request takes a copy of the knobs, then
 * passes the delay, redirect, forced status, body parsing and hold in that order, before a reply
 * text is chosen and wrapped in the JSON of its API. Setters and handlers share the knobs, the
 * held count and the per-rule counters under one mutex.
 */
#include "support/llm_server.h"

#include <httplib.h>

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

namespace qelt::testsupport {

LLMServer::LLMServer() {
  auto serve = [this](bool anthropicAPI) {
    return [this, anthropicAPI](const httplib::Request& req, httplib::Response& res) {
      // Works on a copy so that the sleep below runs without the mutex and setters are not blocked
      // meanwhile.
      const Knobs k = knobs();
      if (k.delay.count() > 0) std::this_thread::sleep_for(k.delay);
      if (!k.redirect.empty()) {
        std::string to = k.redirect;
        // The request path brings its own leading slash, so the trailing one goes first: "host/"
        // and "/v1/messages" give "host/v1/messages".
        if (to.ends_with("/")) to.pop_back(), to += req.path;
        res.status = 307;
        res.set_header("Location", to);
        return;
      }
      // Answered before the body is parsed, so a malformed request gets the forced status too, not
      // 400.
      if (k.status != 0 && k.status != 200) {
        res.status = k.status;
        res.set_content("{\"error\":\"stand-in status\"}", "application/json");
        return;
      }
      std::string system, user;
      try {
        auto body = nlohmann::json::parse(req.body);
        if (anthropicAPI) {
          system = body.value("system", "");
        } else if (body.contains("messages") && !body["messages"].empty()) {
          system = body["messages"][0].value("content", "");
        }
        // Only string content counts. With content blocks the user text stays empty, and then only
        // rules with an empty needle can match.
        if (body.contains("messages") && !body["messages"].empty() && body["messages"].back()["content"].is_string()) {
          user = body["messages"].back()["content"].get<std::string>();
        }
      } catch (const std::exception&) {
        res.status = 400;
        return;
      }
      waitWhileHeld(system);
      // The knobs are read again because a test may set the reply while the request is held; the
      // stop reason and nonText still come from the copy taken on arrival.
      const std::string text = replyFor(knobs(), system, user);
      nlohmann::json out;
      if (anthropicAPI) {
        out["content"] = k.nonText ? nlohmann::json::array({{{"type", "tool_use"}, {"id", "t1"}}})
                                   : nlohmann::json::array({{{"type", "text"}, {"text", text}}});
        out["stop_reason"] = k.stop.empty() ? "end_turn" : k.stop;
        out["usage"] = {{"input_tokens", 10}, {"output_tokens", 5}};
      } else {
        out["choices"] = nlohmann::json::array(
            {{{"finish_reason", k.stop.empty() ? "stop" : k.stop}, {"message", {{"role", "assistant"}, {"content", text}}}}});
      }
      res.set_content(out.dump(), "application/json");
    };
  };
  server_.Post("/v1/messages", serve(true));
  server_.Post("/v1/chat/completions", serve(false));
  server_.Post("/.*", serve(true));  // redirect targets on other paths answer the anthropic way
  server_.Start();
}

LLMServer::Knobs LLMServer::knobs() const {
  std::lock_guard lk(mu_);
  return k_;
}

// The first matching rule wins; an empty marker or needle is found in every text. Rules are only
// appended, so index i in the copy k names the same rule in the shared answered_ counters.
std::string LLMServer::replyFor(const Knobs& k, const std::string& system, const std::string& user) {
  for (size_t i = 0; i < k.replies.size(); i++) {
    const auto& r = k.replies[i];
    if (system.find(r.marker) == std::string::npos || user.find(r.needle) == std::string::npos) continue;
    if (r.sequence.empty()) return r.text;
    std::lock_guard lk(mu_);
    if (answered_.size() <= i) answered_.resize(i + 1);
    // The counter is clamped to the last text: with two texts, counts 0, 1 and 2 pick indexes 0, 1
    // and 1. The sequence is not empty here, so size() - 1 cannot wrap.
    return r.sequence[std::min(answered_[i]++, r.sequence.size() - 1)];
  }
  return k.reply;
}

void LLMServer::waitWhileHeld(const std::string& system) {
  std::unique_lock lk(mu_);
  // The empty check comes first, since an empty hold would otherwise be found in every prompt.
  if (k_.hold.empty() || system.find(k_.hold) == std::string::npos) return;
  held_++;
  cv_.notify_all();
  // Waiting gives up the mutex, so setters still work. The condition is an empty hold, not a
  // changed one: replacing the marker leaves earlier requests waiting.
  cv_.wait(lk, [&] { return k_.hold.empty(); });
  held_--;
}

void LLMServer::Hold(std::string systemMarker) {
  std::lock_guard lk(mu_);
  k_.hold = std::move(systemMarker);
}
void LLMServer::Release() {
  std::lock_guard lk(mu_);
  k_.hold.clear();
  cv_.notify_all();
}
int LLMServer::Held() const {
  std::lock_guard lk(mu_);
  return held_;
}

void LLMServer::SetStatus(int status) {
  std::lock_guard lk(mu_);
  k_.status = status;
}
void LLMServer::SetStopReason(std::string reason) {
  std::lock_guard lk(mu_);
  k_.stop = std::move(reason);
}
void LLMServer::SetReply(std::string text) {
  std::lock_guard lk(mu_);
  k_.reply = std::move(text);
}
void LLMServer::SetReplyFor(std::string marker, std::string text) {
  SetReplyFor(std::move(marker), "", std::move(text));
}
void LLMServer::SetReplyFor(std::string marker, std::string needle, std::string text) {
  std::lock_guard lk(mu_);
  k_.replies.push_back({std::move(marker), std::move(needle), std::move(text)});
}
void LLMServer::SetGuardReplyFor(const std::string& title, std::string text) {
  // The closing newline makes the title match to its end, so a rule for "Cache" does not answer
  // "Cache keys".
  SetReplyFor("", "Gotcha:\ntitle: " + title + "\n", std::move(text));
}
void LLMServer::SetJudgeVotes(const std::string& title, const std::string& votes) {
  static const char* const lenses[] = {"weigh ONLY non-obvious", "weigh ONLY reusab", "weigh ONLY durab"};
  // Fewer than three votes leave the remaining lenses without a rule, and votes past the third are
  // ignored: "kr" sets only the first two.
  for (size_t i = 0; i < votes.size() && i < 3; i++) {
    const char* reply = votes[i] == 'k'   ? R"({"keep": true, "reason": "stand-in keeps it"})"
                        : votes[i] == 'r' ? R"({"keep": false, "reason": "stand-in rejects it"})"
                                          : "no verdict from the stand-in";
    SetReplyFor(lenses[i], "\ntitle: " + title + "\ndo: ", reply);
  }
}
void LLMServer::SetReplySequenceFor(std::string marker, std::string needle, std::vector<std::string> texts) {
  std::lock_guard lk(mu_);
  // The empty text is what replyFor returns if texts is empty too.
  k_.replies.push_back({std::move(marker), std::move(needle), "", std::move(texts)});
}
void LLMServer::SetRedirect(std::string location) {
  std::lock_guard lk(mu_);
  k_.redirect = std::move(location);
}
void LLMServer::SetDelay(std::chrono::milliseconds d) {
  std::lock_guard lk(mu_);
  k_.delay = d;
}
void LLMServer::SetNonTextOnly(bool on) {
  std::lock_guard lk(mu_);
  k_.nonText = on;
}

std::string GuardReply(bool applies, const std::string& pattern, const std::string& globs,
                       const std::string& message, const std::string& severity, const std::string& reason) {
  return nlohmann::json{{"applies", applies}, {"pattern", pattern}, {"globs", globs},
                        {"message", message}, {"severity", severity}, {"reason", reason}}
      .dump();
}

std::string AgentStandIn() { return std::string(QELT_SOURCE_DIR) + "/tests/support/agent_stand_in.sh"; }

}  // namespace qelt::testsupport
