// qelt_secret_status, qelt_secret_list and qelt_secret_use: the agent's side of the secret broker.
// The configuration is read afresh on every call, so a changed environment or config file takes
// effect without a restart. A failed broker call is a tool result with an "error" member and the
// isError flag set, so a client that looks only at the flag still sees the refusal.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"
#include "mcp/server.h"
#include "mcp/tool_args.h"
#include "qeltcfg/config.h"
#include "secretbridge/secretbridge.h"

namespace qelt::mcp {

namespace {

// The bound of one secret tool call.
constexpr auto kSecretCallTimeout = std::chrono::seconds(25);

std::string envTrimmed(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(utf8::TrimSpace(v)) : std::string();
}

std::string defaultAgentID() {
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "qelt-unknown";
  return std::string("qelt-") + host;
}

// The broker client of the current configuration, or nullopt while no base URL or no key is set.
std::optional<secretbridge::Client> secretBridge(const std::string& qeltDir) {
  // A configuration file that cannot be read is left out as a whole.
  cfg::SecretBridge file;
  if (auto c = cfg::LoadConfig(qeltDir)) file = c->SecretBridge;
  const std::string keyEnv =
      cfg::ResolveKeyEnv("secret_bridge.key_env", file.KeyEnv, cfg::kSecretBridgeKeyEnv);
  std::string base = envTrimmed(secretbridge::kURLEnv);
  if (base.empty()) base = std::string(utf8::TrimSpace(file.BaseURL));
  const std::string key = envTrimmed(keyEnv);
  if (base.empty() || key.empty()) return std::nullopt;
  std::string agent = envTrimmed(secretbridge::kAgentIDEnv);
  if (agent.empty()) agent = std::string(utf8::TrimSpace(file.AgentID));
  if (agent.empty()) agent = defaultAgentID();
  return secretbridge::Client(base, key, agent);
}

std::string notConfigured() {
  json::Writer w;
  w.BeginObject();
  w.Key("configured").Bool(false);
  w.Key("note").String(
      "no secret vault is attached. Set [secret_bridge] base_url in .qelt/config.toml (or QELT_SECRET_BRIDGE_URL) "
      "and put the Corvantle API key in the env var it names (default QELT_SECRET_BRIDGE_KEY) to enable brokered "
      "secrets.");
  w.EndObject();
  return w.Take();
}

// A failed broker call: a normal result holding the error's text, flagged as a failed call.
Reply bridgeErr(const Error& err) {
  json::Writer inner;
  inner.BeginObject().Key("error").String(err.Message()).EndObject();
  json::Writer w;
  w.BeginObject();
  w.Key("content").BeginArray();
  w.BeginObject().Key("text").String(inner.str()).Key("type").String("text").EndObject();
  w.EndArray();
  w.Key("isError").Bool(true);
  w.EndObject();
  return Reply::Ok(w.Take());
}

}  // namespace

Reply Server::toolSecretStatus(const CallContext&, std::string_view) {
  auto bridge = secretBridge(qeltDir_);
  if (!bridge) return Reply::Ok(textResult(notConfigured()));
  json::Writer w;
  w.BeginObject();
  w.Key("agent_id").String(bridge->AgentID());
  w.Key("base_url").String(bridge->BaseURL());
  w.Key("configured").Bool(true);
  w.Key("how").String(
      "Call qelt_secret_list to see available secrets, then qelt_secret_use with the destination you will call to "
      "mint a capability token. You never receive the real secret; the vault injects it server-side at forward "
      "time.");
  w.Key("proxy_base").String(bridge->ProxyBase());
  w.EndObject();
  return Reply::Ok(textResult(w.str()));
}

Reply Server::toolSecretList(const CallContext& cc, std::string_view) {
  auto bridge = secretBridge(qeltDir_);
  if (!bridge) return Reply::Ok(textResult(notConfigured()));
  auto [ctx, cancel] = WithTimeout(cc.ctx, kSecretCallTimeout);
  auto secrets = bridge->ListSecrets(ctx);
  cancel();
  if (!secrets) return bridgeErr(secrets.error());
  json::Writer w;
  w.BeginObject();
  w.Key("base_url").String(bridge->BaseURL());
  w.Key("count").Int(static_cast<int64_t>(secrets->size()));
  w.Key("secrets").BeginArray();
  for (const auto& s : *secrets) w.Raw(s.JSON());
  w.EndArray();
  w.EndObject();
  return Reply::Ok(textResult(w.str()));
}

Reply Server::toolSecretUse(const CallContext& cc, std::string_view rawArgs) {
  ToolArgs args(rawArgs);
  const std::string destination = args.String("destination");
  if (utf8::TrimSpace(destination).empty()) {
    return Reply::Err(invalidParams(
        "destination is required (the host+path you will call, e.g. api.openai.com/v1/chat/completions)"));
  }
  auto bridge = secretBridge(qeltDir_);
  if (!bridge) return Reply::Ok(textResult(notConfigured()));
  secretbridge::IssueRequest req{args.String("secret_name"), destination, args.String("method"),
                                 args.Int("ttl_seconds")};
  auto [ctx, cancel] = WithTimeout(cc.ctx, kSecretCallTimeout);
  auto issued = bridge->Issue(ctx, req);
  cancel();
  if (!issued) return bridgeErr(issued.error());
  const auto [host, path] = secretbridge::SplitHostPath(destination);
  json::Writer w;
  w.BeginObject();
  w.Key("expires_at").String(issued->ExpiresAt);
  w.Key("proxy_url").String(bridge->ProxyURL(host, path));
  w.Key("secret_used").String(issued->Secret);
  w.Key("token").String(issued->Token);
  w.Key("usage").String(
      "Send your request to proxy_url with header `Authorization: Capability <token>` (the token field above). The "
      "Corvantle vault injects the real credential server-side, so you never see it. The token is single-use and "
      "short-lived: mint a fresh one per request, and never store or log it.");
  w.EndObject();
  return Reply::Ok(textResult(w.str()));
}

}  // namespace qelt::mcp
