// The MCP server registration in the agent clients' own configuration files.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <pwd.h>

#include <fmt/format.h>

#include "base/fileutil.h"
#include "base/format.h"
#include "base/path.h"
#include "base/utf8.h"
#include "hooks/hooks.h"
#include "hooks/json_file.h"

namespace qelt::hooks {

namespace {

constexpr std::string_view kCodexHeader = "[mcp_servers.qelt]";

struct ClientConfig {
  std::string path;
  bool toml = false;
  std::string serversKey;
};

std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "";  // the client paths become relative to the working directory
}

Result<ClientConfig> clientConfig(std::string_view client, std::string_view projectDir) {
  auto home = [](std::string_view rel) { return path::Join({homeDir(), rel}); };
  if (client == "claude-code") return ClientConfig{path::Join({projectDir, ".mcp.json"}), false, "mcpServers"};
  if (client == "claude-desktop") {
    return ClientConfig{home(".config/Claude/claude_desktop_config.json"), false, "mcpServers"};
  }
  if (client == "cursor") return ClientConfig{home(".cursor/mcp.json"), false, "mcpServers"};
  if (client == "vscode") return ClientConfig{path::Join({projectDir, ".vscode/mcp.json"}), false, "servers"};
  if (client == "windsurf") return ClientConfig{home(".codeium/windsurf/mcp_config.json"), false, "mcpServers"};
  if (client == "codex") return ClientConfig{home(".codex/config.toml"), true, ""};
  return Fail(Errorf("unknown client {} (use one of: {})", fmtx::Quote(client), ClientList()));
}

// Reads a configuration file: nullopt when it does not exist, the read error for anything else.
Result<std::optional<std::string>> readIfExists(const std::string& p) {
  auto text = fileutil::ReadFile(p);
  if (text) return std::optional<std::string>(std::move(*text));
  if (errors::Is(text.error(), fileutil::ErrNotExist)) return std::optional<std::string>();
  return Fail(text.error());
}

Error notJSON(const std::string& p, const Error& cause) {
  return Error::WithCause(fmt::format("existing {} is not valid JSON: {}", p, cause.Message()), cause);
}

// The configuration as an object: a missing or empty file is an empty one.
Result<nlohmann::json> parseConfig(const std::string& p, const std::optional<std::string>& text) {
  if (!text || text->empty()) return nlohmann::json::object();
  auto obj = ParseObject(*text);
  if (!obj) return Fail(notJSON(p, obj.error()));
  return obj;
}

// A TOML basic string. For an ordinary path these are the bytes %q gives; unlike %q it stays valid
// TOML whatever the path holds (TOML has no \x escape and no escape for a lone byte, so a path that
// is not UTF-8 cannot be written at all).
Result<std::string> tomlString(std::string_view s) {
  if (!utf8::Valid(s)) {
    return Fail(Errorf("{} is not valid UTF-8 and cannot be written into a TOML file", fmtx::Quote(s)));
  }
  std::string out = "\"";
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (b < 0x20 || b == 0x7f) {
          out += fmt::format("\\u{:04X}", b);
        } else {
          out.push_back(c);
        }
    }
  }
  out += "\"";
  return out;
}

Result<bool> registerJSON(const ClientConfig& cc, std::string_view vaultAbs, std::string_view bin) {
  QELT_ASSIGN_OR_RETURN(auto text, readIfExists(cc.path));
  QELT_ASSIGN_OR_RETURN(nlohmann::json cfg, parseConfig(cc.path, text));
  nlohmann::json servers = nlohmann::json::object();
  if (auto it = cfg.find(cc.serversKey); it != cfg.end() && it->is_object()) servers = *it;
  if (servers.contains("qelt")) return false;
  nlohmann::json entry = {{"command", std::string(bin)},
                          {"args", {"mcp", "--vault", std::string(vaultAbs), "--watch"}}};
  if (cc.serversKey == "servers") entry["type"] = "stdio";
  servers["qelt"] = std::move(entry);
  cfg[cc.serversKey] = std::move(servers);
  QELT_TRY(ReplaceFile(cc.path, EncodeFile(cfg)));
  return true;
}

Result<bool> registerCodex(const ClientConfig& cc, std::string_view vaultAbs, std::string_view bin) {
  QELT_ASSIGN_OR_RETURN(auto text, readIfExists(cc.path));
  if (text && text->find(kCodexHeader) != std::string::npos) return false;
  QELT_ASSIGN_OR_RETURN(std::string cmd, tomlString(bin));
  QELT_ASSIGN_OR_RETURN(std::string vault, tomlString(vaultAbs));
  std::string out = text.value_or("");
  out += fmt::format("\n{}\ncommand = {}\nargs = [\"mcp\", \"--vault\", {}, \"--watch\"]\n", kCodexHeader, cmd, vault);
  QELT_TRY(ReplaceFile(cc.path, out));
  return true;
}

Result<bool> unregisterJSON(const ClientConfig& cc) {
  QELT_ASSIGN_OR_RETURN(auto text, readIfExists(cc.path));
  if (!text) return false;
  QELT_ASSIGN_OR_RETURN(nlohmann::json cfg, parseConfig(cc.path, text));
  auto it = cfg.find(cc.serversKey);
  if (it == cfg.end() || !it->is_object() || !it->contains("qelt")) return false;
  it->erase("qelt");
  if (it->empty()) cfg.erase(it);
  QELT_TRY(ReplaceFile(cc.path, EncodeFile(cfg)));
  return true;
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

Result<bool> unregisterCodex(const ClientConfig& cc) {
  QELT_ASSIGN_OR_RETURN(auto text, readIfExists(cc.path));
  if (!text) return false;
  // The table runs from its header to the next line that begins a table (a sub-table of it
  // included, which stays); the blank lines just above the header go with it.
  std::vector<std::string_view> kept;
  bool skipping = false, found = false;
  std::string_view rest = *text;
  while (true) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    const std::string_view t = trimSpace(line);
    if (skipping && (t.empty() || t.front() != '[')) {
      // part of the table
    } else if (t == kCodexHeader) {
      while (!kept.empty() && trimSpace(kept.back()).empty()) kept.pop_back();
      skipping = found = true;
    } else {
      kept.push_back(line);
      skipping = false;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (!found) return false;
  std::string out;
  for (size_t i = 0; i < kept.size(); i++) {
    if (i > 0) out.push_back('\n');
    out.append(kept[i]);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  if (!out.empty()) out.push_back('\n');
  QELT_TRY(ReplaceFile(cc.path, out));
  return true;
}

}  // namespace

const std::vector<std::string>& Clients() {
  static const std::vector<std::string> names = {"claude-code", "claude-desktop", "cursor",
                                                 "vscode",      "windsurf",       "codex"};
  return names;
}

std::string ClientList() {
  std::string out;
  for (const auto& c : Clients()) out += (out.empty() ? "" : ", ") + c;
  return out;
}

std::string ExecutablePath() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return "qelt";
  buf.resize(static_cast<size_t>(n));
  return buf;
}

Result<bool> RegisterMCP(std::string_view client, std::string_view projectDir, std::string_view vaultAbs,
                         std::string_view bin, std::string& p) {
  p.clear();
  QELT_ASSIGN_OR_RETURN(ClientConfig cc, clientConfig(client, projectDir));
  p = cc.path;
  QELT_TRY(fileutil::MkdirAll(path::Dir(cc.path), 0700));
  return cc.toml ? registerCodex(cc, vaultAbs, bin) : registerJSON(cc, vaultAbs, bin);
}

Result<bool> MCPRegistered(std::string_view client, std::string_view projectDir, std::string& p) {
  p.clear();
  QELT_ASSIGN_OR_RETURN(ClientConfig cc, clientConfig(client, projectDir));
  p = cc.path;
  QELT_ASSIGN_OR_RETURN(auto text, readIfExists(cc.path));
  if (!text) return false;
  if (cc.toml) return text->find(kCodexHeader) != std::string::npos;
  QELT_ASSIGN_OR_RETURN(nlohmann::json cfg, parseConfig(cc.path, text));
  auto it = cfg.find(cc.serversKey);
  return it != cfg.end() && it->is_object() && it->contains("qelt");
}

Result<bool> UnregisterMCP(std::string_view client, std::string_view projectDir, std::string& p) {
  p.clear();
  QELT_ASSIGN_OR_RETURN(ClientConfig cc, clientConfig(client, projectDir));
  p = cc.path;
  return cc.toml ? unregisterCodex(cc) : unregisterJSON(cc);
}

}  // namespace qelt::hooks
