/*
 * Turns environment variables into model clients and does the request and reply work of the two
 * HTTP ones. newFromEnvPrefix reads one family's settings, checks what the chosen backend needs
 * and passes the values to a client, so a later change to the environment does not alter those
 * values. Both Complete methods here take the same path: write the JSON body, post it, map the
 * status to an error, decode the reply, then pull out the text. The field helpers read a missing
 * or mistyped member as empty or zero, so an odd reply ends as an empty completion instead of an
 * exception.
 */
#include "llm/llm.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"

extern char** environ;

namespace qelt::llm {

// Callers tell failures apart by these values, so the code below wraps them and does not build a
// new error with the same text.
const Error ErrAuth = Error::New("llm: authentication failed (check the API key)");
const Error ErrAgentNotFound = Error::New("agent command not found");
const Error ErrRateLimited = Error::New("llm: rate limited");
const Error ErrTruncated = Error::New("llm: output truncated at max_tokens");

namespace {

constexpr std::string_view kDefaultAnthropicBase = "https://api.anthropic.com";
constexpr std::string_view kDefaultAnthropicModel = "claude-sonnet-4-6";

// An unset variable and one set to nothing both come back as an empty string, so callers cannot
// tell them apart.
std::string env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

std::string trimmed(const std::string& name) { return std::string(utf8::TrimSpace(env(name))); }

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A decimal integer as Go's Atoi reads it (sign allowed, nothing else); nullopt otherwise.
std::optional<long long> atoi(std::string_view s) {
  // from_chars accepts a leading minus but not a plus, so the plus is dropped first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed: "12k" stops at the k and gives nullopt, as does a number too
  // large for long long.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// An untrimmed positive integer, else the default.
long long positiveOr(const std::string& name, long long def) {
  // The value is not trimmed and from_chars skips no white space, so " 500" falls back to the
  // default, as do "0" and "-5".
  auto v = atoi(env(name));
  return v && *v > 0 ? *v : def;
}

std::optional<double> temperature(const std::string& name) {
  const std::string s = trimmed(name);
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so a stale ERANGE would
  // otherwise reject a good value.
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  // Text left over, as in "0.7x", makes the setting count as absent, and the request then carries
  // no temperature.
  if (end != s.c_str() + s.size() || errno == ERANGE) return std::nullopt;
  return v;
}

// The error of a reply whose status is not 200.
Error statusError(std::string_view name, int status) {
  // Wrapping keeps the shared error as the cause, so a caller can still recognise it under the
  // backend's name.
  if (status == 401 || status == 403) return Error::Wrap(ErrAuth, name);
  if (status == 429) return Error::Wrap(ErrRateLimited, name);
  return Errorf("{}: unexpected status {}", name, status);
}

Result<nlohmann::json> decodeObject(const safehttp::Response& resp) {
  try {
    auto doc = nlohmann::json::parse(resp.Body);
    if (!doc.is_object()) return Fail("json: cannot unmarshal the reply into an object");
    return doc;
  } catch (const nlohmann::json::exception& e) {
    // The cap on the body matters only when parsing fails: a reply cut short is then reported as
    // ended early, not as malformed JSON.
    if (resp.Truncated) return Fail("unexpected EOF");
    return Fail(Error::New(e.what()));
  }
}

std::string stringField(const nlohmann::json& o, const char* key) {
  if (!o.is_object()) return "";
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t intField(const nlohmann::json& o, const char* key) {
  if (!o.is_object()) return 0;
  auto it = o.find(key);
  return it != o.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// The words of a command line: split at runs of white space, no quoting, no escapes.
std::vector<std::string> fields(std::string_view s) {
  // Quotes are ordinary characters here: tool -m "a b" becomes four words, the last two being "a
  // and b" with one quote mark each.
  std::vector<std::string> out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) i++;
    size_t j = i;
    while (j < s.size() && !space(s[j])) j++;
    // Trailing white space leaves j equal to i at the end, and this test keeps an empty word from
    // being added.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

anthropic::anthropic(std::string base, std::string key, std::string model, int maxTok, std::optional<double> temp,
                     safehttp::Client hc)
    : base(trimSlashes(std::move(base))), key(std::move(key)), model(std::move(model)), maxTok(maxTok), temp(temp),
      hc(hc) {}

Result<std::string> anthropic::Complete(const Context& ctx, const std::string& system, const std::string& user) const {
  json::Writer w;
  w.BeginObject().Key("max_tokens").Int(maxTok);
  w.Key("messages").BeginArray().BeginObject().Key("content").String(user).Key("role").String("user").EndObject().EndArray();
  w.Key("model").String(model).Key("system").String(system);
  // The key is left out when no temperature was set, which leaves the choice to the service.
  if (temp) w.Key("temperature").Double(*temp);
  w.EndObject();
  safehttp::Request req;
  req.Method = "POST";
  req.URL = base + "/v1/messages";
  req.Header = {{"Content-Type", "application/json"}, {"x-api-key", key}, {"anthropic-version", "2023-06-01"}};
  req.Body = w.Take();
  auto resp = hc.Do(ctx, req, maxLLMResponseBytes);
  if (!resp) return Fail(Error::Wrap(resp.error(), "anthropic"));
  if (resp->Status != 200) return Fail(statusError("anthropic", resp->Status));
  auto doc = decodeObject(*resp);
  if (!doc) return Fail(Error::Wrap(doc.error(), "anthropic decode"));
  const std::string stop = stringField(*doc, "stop_reason");
  // A usage member that is not an object is harmless, since intField then returns 0 for each
  // count.
  const nlohmann::json usage = doc->contains("usage") ? (*doc)["usage"] : nlohmann::json::object();
  log::Debug("llm: anthropic usage", {{"model", model},
                                      {"input_tokens", intField(usage, "input_tokens")},
                                      {"output_tokens", intField(usage, "output_tokens")},
                                      {"cache_creation_input_tokens", intField(usage, "cache_creation_input_tokens")},
                                      {"cache_read_input_tokens", intField(usage, "cache_read_input_tokens")},
                                      {"stop_reason", stop}});
  // This comes after the usage log, so a truncated call still has its token counts logged, and
  // before the text is gathered, so no partial answer gets out.
  if (stop == "max_tokens") return Fail(Error::Wrap(ErrTruncated, "anthropic"));
  std::string text;
  if (auto it = doc->find("content"); it != doc->end() && it->is_array()) {
    for (const auto& block : *it) {
      // A reply may hold several blocks; the text ones are joined in order with nothing between
      // them, and blocks of other types are skipped.
      if (stringField(block, "type") == "text") text += stringField(block, "text");
    }
  }
  if (text.empty()) return Fail("anthropic: empty completion");
  return text;
}

openaiCompat::openaiCompat(std::string endpoint, std::string key, std::string model, int maxTok,
                           std::optional<double> temp, safehttp::Client hc)
    : endpoint(trimSlashes(std::move(endpoint))), key(std::move(key)), model(std::move(model)), maxTok(maxTok),
      temp(temp), hc(hc) {}

Result<std::string> openaiCompat::Complete(const Context& ctx, const std::string& system,
                                           const std::string& user) const {
  json::Writer w;
  w.BeginObject().Key("max_tokens").Int(maxTok);
  w.Key("messages").BeginArray();
  w.BeginObject().Key("content").String(system).Key("role").String("system").EndObject();
  w.BeginObject().Key("content").String(user).Key("role").String("user").EndObject();
  w.EndArray().Key("model").String(model);
  if (temp) w.Key("temperature").Double(*temp);
  w.EndObject();
  safehttp::Request req;
  req.Method = "POST";
  req.URL = endpoint + "/chat/completions";
  req.Header = {{"Content-Type", "application/json"}};
  // A local server may need no key, so the header is sent only when there is one.
  if (!key.empty()) req.Header.emplace_back("Authorization", "Bearer " + key);
  req.Body = w.Take();
  auto resp = hc.Do(ctx, req, maxLLMResponseBytes);
  if (!resp) return Fail(Error::Wrap(resp.error(), "local llm"));
  if (resp->Status != 200) return Fail(statusError("local llm", resp->Status));
  auto doc = decodeObject(*resp);
  if (!doc) return Fail(Error::Wrap(doc.error(), "local llm decode"));
  auto choices = doc->find("choices");
  if (choices == doc->end() || !choices->is_array() || choices->empty()) return Fail("local llm: empty completion");
  const auto& first = (*choices)[0];
  // A first choice that is not an object, or has no message, gives empty content and fails at the
  // next check.
  const std::string content = first.is_object() && first.contains("message") ? stringField(first["message"], "content") : "";
  // Trimming serves only this test; the content is returned with its white space intact.
  if (utf8::TrimSpace(content).empty()) return Fail("local llm: empty completion");
  if (stringField(first, "finish_reason") == "length") return Fail(Error::Wrap(ErrTruncated, "local llm"));
  return content;
}

Result<ClientPtr> newFromEnvPrefix(const std::string& prefix) {
  const std::string agent = utf8::ToLower(trimmed(prefix + "_AGENT"));
  // The limit is clamped before the cast, so 3000000000 becomes 2147483647 and does not wrap to a
  // negative number.
  const int maxTok = static_cast<int>(std::min<long long>(positiveOr(prefix + "_MAXTOK", defaultMaxTokens), INT32_MAX));
  const std::string model = trimmed(prefix + "_MODEL");
  const auto temp = temperature(prefix + "_TEMP");
  const safehttp::Client hc = safehttp::OperatorLLMClient(httpCallTimeout);

  if (agent.empty() || agent == "cli") {
    std::string line = trimmed(prefix + "_CMD");
    if (line.empty()) line = "claude -p";
    std::vector<std::string> argv;
    argv = fields(line);
    const long long secs = positiveOr(prefix + "_CMD_TIMEOUT", defaultCLITimeout.count());
    // Converting to milliseconds multiplies by 1000, which a huge setting would overflow; above
    // 100,000,000 seconds a fixed, very long limit is used. The default of 300 becomes 300,000 ms.
    const auto timeout = secs > 100'000'000 ? std::chrono::milliseconds::max() / 2
                                            : std::chrono::milliseconds(std::chrono::seconds(secs));
    return ClientPtr(std::make_shared<cliClient>(std::move(argv), timeout, prefix));
  }
  if (agent == "anthropic") {
    std::string key;
    // These names do not depend on the prefix, so the curator and the judges share one key. The
    // first name with a non-blank value wins.
    for (const char* name : {"QELT_ANTHROPIC_KEY", "ANTHROPIC_API_KEY"}) {
      if (!trimmed(name).empty()) {
        key = env(name);
        break;
      }
    }
    if (key.empty()) return Fail("anthropic agent needs QELT_ANTHROPIC_KEY (or ANTHROPIC_API_KEY)");
    std::string base = trimmed("QELT_ANTHROPIC_BASE").empty() ? std::string(kDefaultAnthropicBase) : env("QELT_ANTHROPIC_BASE");
    return ClientPtr(std::make_shared<anthropic>(trimSlashes(std::move(base)), key,
                                                 model.empty() ? std::string(kDefaultAnthropicModel) : model, maxTok,
                                                 temp, hc));
  }
  if (agent == "local") {
    const std::string endpoint = trimSlashes(trimmed(prefix + "_ENDPOINT"));
    // The slashes are already gone, so a value of only "/" is refused here as well.
    if (endpoint.empty()) {
      return Fail(Errorf("local agent needs {}_ENDPOINT (e.g. http://127.0.0.1:11434/v1)", prefix));
    }
    if (model.empty()) return Fail(Errorf("local agent needs {}_MODEL", prefix));
    return ClientPtr(std::make_shared<openaiCompat>(endpoint, env(prefix + "_KEY"), model, maxTok, temp, hc));
  }
  return Fail(Errorf("unknown {}_AGENT {} (want cli|anthropic|local)", prefix, fmtx::Quote(agent)));
}

Result<ClientPtr> NewFromEnv() { return newFromEnvPrefix("QELT_CURATOR"); }

JudgePanel NewJudgePanelFromEnv(ClientPtr fallback) {
  JudgePanel panel;
  for (const std::string prefix : {"QELT_JUDGE", "QELT_JUDGE2", "QELT_JUDGE3"}) {
    // The underscore keeps the families apart: QELT_JUDGE2_MODEL begins with QELT_JUDGE but not
    // with QELT_JUDGE_, so it does not switch on the first family.
    const std::string lead = prefix + "_";
    bool any = false;
    for (char** e = environ; e && *e; e++) {
      if (std::string_view(*e).starts_with(lead)) {
        any = true;
        break;
      }
    }
    if (!any) continue;
    // One variable is enough to get a judge: with only QELT_JUDGE_MODEL set, the agent is empty
    // and the default command-line client is built. An error from a family is dropped here without
    // a log line.
    if (auto c = newFromEnvPrefix(prefix)) panel.judges.push_back(*c);
  }
  if (!panel.judges.empty()) {
    panel.independent = true;
    return panel;
  }
  // Reached when no family is set or none could be built, so the panel holds one entry, the
  // caller's own client.
  panel.judges.push_back(std::move(fallback));
  return panel;
}

}  // namespace qelt::llm
