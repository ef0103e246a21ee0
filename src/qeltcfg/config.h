// The vault's local configuration file, `.qelt/config.toml`.
//
// Reading uses a deliberately small line scanner (section headers, `key = value` lines, no inline
// comments or multi-line values), not a TOML parser: a file a person edited by hand reads the same
// way every time, and bad values read as zero instead of failing. Writing always renders the whole
// file from one fixed template and replaces it atomically, so the file never holds anything but the
// keys below. Secrets are never stored: `key_env` fields only name an environment variable, and the
// writer holds those names to a fixed allowed set.
//
// Every function here is a plain function without shared mutable state; any thread may call them.
// The environment is read at every call that depends on it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qelt::cfg {

// [embedding]
struct Embedding {
  std::string Endpoint;
  std::string Model;
  int64_t Dim = 0;
  std::string KeyEnv;  // name of the variable holding the embedding key
  std::string QueryPrefix;
  std::string DocPrefix;
  bool operator==(const Embedding&) const = default;
};

// [retrieval], [rerank] and [ann]
struct Retrieval {
  double WeightFTS = 0;
  double WeightGraph = 0;
  double WeightVec = 0;
  int64_t FreshnessHalfLifeDays = 0;
  std::string RerankEndpoint;
  std::string RerankModel;
  std::string RerankKeyEnv;
  double RerankBlend = 0;
  int64_t HNSWThreshold = 0;
  bool operator==(const Retrieval&) const = default;
};

// [code]
struct Code {
  bool Index = false;
  std::vector<std::string> Roots;
  std::vector<std::string> Languages;
  bool operator==(const Code&) const = default;
};

// [secret_bridge]
struct SecretBridge {
  std::string BaseURL;
  std::string KeyEnv;
  std::string AgentID;
  bool operator==(const SecretBridge&) const = default;
};

// The whole file. The zero value means nothing is configured.
struct Config {
  cfg::Embedding Embedding;
  cfg::Retrieval Retrieval;
  cfg::Code Code;
  cfg::SecretBridge SecretBridge;
  bool operator==(const Config&) const = default;
};

// The names a `key_env` may hold (any of them in any section).
inline constexpr std::string_view kEmbedKeyEnv = "QELT_EMBED_KEY";
inline constexpr std::string_view kRerankKeyEnv = "QELT_RERANK_KEY";
inline constexpr std::string_view kSecretBridgeKeyEnv = "QELT_SECRET_BRIDGE_KEY";
// The environment variable listing the hosts that endpoints typed into the web settings may use.
inline constexpr std::string_view kAllowedEndpointHostsEnv = "QELT_ALLOWED_ENDPOINT_HOSTS";

// Reads and parses `<qeltDir>/config.toml`. A missing file is the zero Config and no error; any other
// read failure (a cancelled context included) is that error.
Result<Config> LoadConfigContext(const Context& ctx, const std::string& qeltDir);
Result<Config> LoadConfig(const std::string& qeltDir);
// As LoadConfigContext, but reads only the [embedding] section.
Result<Embedding> LoadContext(const Context& ctx, const std::string& qeltDir);

// Replaces the [embedding] section and keeps every other value of the file. Fails, writing nothing,
// when the existing file exists but cannot be read (so the user's other sections are never
// replaced by defaults).
Status Save(const std::string& qeltDir, const Embedding& e);
// Renders c through the template and replaces the file atomically (temporary file, mode 0644,
// fsync, rename, directory fsync). The old file stays untouched until the rename.
Status SaveConfigContext(const Context& ctx, const std::string& qeltDir, const Config& c);
Status SaveConfig(const std::string& qeltDir, const Config& c);

// Whether name is one of the allowed key variable names.
bool KeyEnvAllowed(std::string_view name);
// Which variable to read a key from: def for an empty name, name when allowed, else def after a
// warning through the process logger naming field (e.g. "embedding.key_env").
std::string ResolveKeyEnv(std::string_view field, std::string_view name, std::string_view def);

// The host names listed in QELT_ALLOWED_ENDPOINT_HOSTS, lower-cased, in the variable's order.
std::vector<std::string> AllowedEndpointHosts();
// Whether an endpoint typed into the web settings may be stored: empty, or an https URL whose host
// is allow-listed. field names the configuration key in the messages.
Status CheckEndpointURL(std::string_view field, std::string_view raw);

}  // namespace qelt::cfg
