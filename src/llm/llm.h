// The one narrow view of a language model the rest of the system uses, and the clients behind it,
// configured from environment variables alone (a prefix such as QELT_CURATOR names a family):
// - cli (the default): an agent command-line tool run as a child process, prompt on its standard
//   input, by default `claude -p`; its environment loses every variable that looks secret;
// - anthropic: the Anthropic messages API;
// - local: an OpenAI-compatible chat-completions endpoint.
// No call is ever retried: a rate limit or a time-out goes back to the caller.
//
// Clients hold no state between calls and are immutable once built: Complete may run from any
// number of threads at once, each call with its own child process or HTTP request.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "safehttp/client.h"

namespace qelt::llm {

// Always returned wrapped with the backend's context; test with errors::Is.
extern const Error ErrAuth;         // "llm: authentication failed (check the API key)"
extern const Error ErrRateLimited;  // "llm: rate limited"
extern const Error ErrTruncated;    // "llm: output truncated at max_tokens"
// The agent command of a cli client is not installed (no such program on the search path, or no
// file at the path given): "agent command not found".
extern const Error ErrAgentNotFound;

inline constexpr int defaultMaxTokens = 8192;
inline constexpr std::chrono::seconds defaultCLITimeout{300};
// The most of a response body (and of each of a cli child's output streams) that is taken.
inline constexpr size_t maxLLMResponseBytes = size_t{32} << 20;
inline constexpr std::chrono::seconds httpCallTimeout{120};

class Client {
 public:
  virtual ~Client() = default;
  // One completion of a system prompt and a user prompt; ctx cancels the call. No partial text is
  // ever returned with an error.
  virtual Result<std::string> Complete(const Context& ctx, const std::string& system, const std::string& user) const = 0;
  // A short label for progress lines ("cli/claude -p", "anthropic/<model>", "local/<model>").
  virtual std::string Describe() const = 0;
};
using ClientPtr = std::shared_ptr<const Client>;

class cliClient : public Client {
 public:
  // prefix names the variable family the client came from (QELT_CURATOR), for the remedy of a
  // program that is not installed.
  cliClient(std::vector<std::string> argv, std::chrono::milliseconds timeout, std::string prefix = "QELT_CURATOR")
      : argv(std::move(argv)), timeout(timeout), prefix(std::move(prefix)) {}
  Result<std::string> Complete(const Context& ctx, const std::string& system, const std::string& user) const override;
  std::string Describe() const override;

  const std::vector<std::string> argv;  // the program and its arguments
  const std::chrono::milliseconds timeout;
  const std::string prefix;
};

class anthropic : public Client {
 public:
  anthropic(std::string base, std::string key, std::string model, int maxTok, std::optional<double> temp,
            safehttp::Client hc);
  Result<std::string> Complete(const Context& ctx, const std::string& system, const std::string& user) const override;
  std::string Describe() const override { return "anthropic/" + model; }

  const std::string base;  // without trailing slashes
  const std::string key;
  const std::string model;
  const int maxTok;
  const std::optional<double> temp;  // absent: not sent
  const safehttp::Client hc;
};

class openaiCompat : public Client {
 public:
  openaiCompat(std::string endpoint, std::string key, std::string model, int maxTok, std::optional<double> temp,
               safehttp::Client hc);
  Result<std::string> Complete(const Context& ctx, const std::string& system, const std::string& user) const override;
  std::string Describe() const override { return "local/" + model; }

  const std::string endpoint;  // without trailing slashes
  const std::string key;       // may be empty: then no Authorization header
  const std::string model;
  const int maxTok;
  const std::optional<double> temp;
  const safehttp::Client hc;
};

// The curator model, from QELT_CURATOR_*.
Result<ClientPtr> NewFromEnv();
Result<ClientPtr> newFromEnvPrefix(const std::string& prefix);

// Up to three judges from QELT_JUDGE_*, QELT_JUDGE2_*, QELT_JUDGE3_* (a family counts when any
// variable NAME begins with the prefix and "_", even with an empty value; a family that fails to
// build is skipped). None: the fallback alone, independent false.
struct JudgePanel {
  std::vector<ClientPtr> judges;
  bool independent = false;
};
JudgePanel NewJudgePanelFromEnv(ClientPtr fallback);

// The cli child's environment: env with every entry whose name looks secret removed, except names
// listed in QELT_CURATOR_ENV_PASSTHROUGH and names beginning ANTHROPIC_ or CLAUDE_. Entries keep
// their order, case and value.
std::vector<std::string> sanitizedEnv(const std::vector<std::string>& env);
bool secretEnvName(const std::string& upperName);

// Whether a failed child's standard error says that it is not logged in or its key was refused.
bool authFailureStderr(std::string_view stderrText);

}  // namespace qelt::llm
