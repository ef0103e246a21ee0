// The MCP server registration in the agent clients' own configuration files.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <pwd.h>

#include <fmt/format.h>

#include "base/fileutil.h"
#include "base/format.h"
#include "base/path.h"
#include "base/utf8.h"
#include "hooks/hooks.h"
#include "hooks/codex_toml.h"
#include "hooks/json_file.h"
#include "hooks/json_text.h"

namespace qelt::hooks {

namespace {

constexpr std::string_view kCodexHeader = "[mcp_servers.qelt]";

struct ClientConfig {
  std::string path;
  bool toml = false;
  std::string serversKey;
  // The folders on the way to the file that belong to the client (deepest first): registration may
  // create them, and a removal that leaves them empty takes them away again.
  std::vector<std::string> ownDirs;
};

std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "";  // the client paths become relative to the working directory
}

// The codex client keeps its files in CODEX_HOME when that is set, else in ~/.codex.
std::string codexHome() {
  if (const char* h = std::getenv("CODEX_HOME"); h != nullptr && *h != '\0') return h;
  return path::Join({homeDir(), ".codex"});
}

Result<ClientConfig> clientConfig(std::string_view client, std::string_view projectDir) {
  auto home = [](std::string_view rel) { return path::Join({homeDir(), rel}); };
  if (client == "claude-code") return ClientConfig{path::Join({projectDir, ".mcp.json"}), false, "mcpServers", {}};
  if (client == "claude-desktop") {
    return ClientConfig{home(".config/Claude/claude_desktop_config.json"), false, "mcpServers",
                        {home(".config/Claude")}};
  }
  if (client == "cursor") return ClientConfig{home(".cursor/mcp.json"), false, "mcpServers", {home(".cursor")}};
  if (client == "vscode") {
    return ClientConfig{path::Join({projectDir, ".vscode/mcp.json"}), false, "servers",
                        {path::Join({projectDir, ".vscode"})}};
  }
  if (client == "windsurf") {
    return ClientConfig{home(".codeium/windsurf/mcp_config.json"), false, "mcpServers",
                        {home(".codeium/windsurf"), home(".codeium")}};
  }
  if (client == "codex") {
    const std::string dir = codexHome();
    return ClientConfig{path::Join({dir, "config.toml"}), true, "", {dir}};
  }
  return Fail(Errorf("unknown client {} (use one of: {})", fmtx::Quote(client), ClientList()));
}

// A removal that leaves the file holding nothing takes it away, with the client's own folders that
// are then empty: what registration created from nothing leaves no trace. A folder that still holds
// anything stays (removing a folder only ever succeeds when it is empty).
Status removeLeftover(const ClientConfig& cc) {
  if (::unlink(cc.path.c_str()) != 0 && errno != ENOENT) {
    return Fail(fileutil::PathError("remove", cc.path, errno));
  }
  for (const auto& d : cc.ownDirs) (void)::rmdir(d.c_str());
  return Ok();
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

// The configuration's top-level object in its text: a missing or blank file has none.
Result<TextObject> parseConfigText(const std::string& p, const std::optional<std::string>& text) {
  if (!text) return TextObject{std::string_view::npos, std::string_view::npos, {}};
  auto top = ParseTextObject(*text);
  if (!top) return Fail(notJSON(p, top.error()));
  return top;
}

// The servers object of the configuration, when the servers key holds one.
Result<std::optional<TextObject>> serversObject(const std::string& p, const std::string& text, const TextObject& top,
                                                std::string_view key) {
  const TextMember* m = top.Find(key);
  if (m == nullptr || text[m->valueStart] != '{') return std::optional<TextObject>();
  auto obj = ParseTextObjectAt(text, m->valueStart);
  if (!obj) return Fail(notJSON(p, obj.error()));
  return std::optional<TextObject>(std::move(*obj));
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

// Adds the entry in the file's own text: every other byte (other servers, their layout, comments)
// stays as it was.
Result<bool> registerJSON(const ClientConfig& cc, std::string_view vaultAbs, std::string_view bin) {
  QELT_ASSIGN_OR_RETURN(auto text, readIfExists(cc.path));
  QELT_ASSIGN_OR_RETURN(TextObject top, parseConfigText(cc.path, text));
  nlohmann::json entry = {{"command", std::string(bin)},
                          {"args", {"mcp", "--vault", std::string(vaultAbs), "--watch"}}};
  if (cc.serversKey == "servers") entry["type"] = "stdio";
  if (top.open == std::string_view::npos) {
    // Nothing to keep: the file is written afresh.
    nlohmann::json cfg = nlohmann::json::object();
    cfg[cc.serversKey] = nlohmann::json::object({{"qelt", std::move(entry)}});
    QELT_TRY(ReplaceFile(cc.path, EncodeFile(cfg)));
    return true;
  }
  const std::string unit = IndentUnitOf(*text, top);
  QELT_ASSIGN_OR_RETURN(std::optional<TextObject> servers, serversObject(cc.path, *text, top, cc.serversKey));
  std::string out;
  if (servers) {
    if (servers->Find("qelt") != nullptr) return false;
    out = InsertMember(*text, *servers, "qelt", EncodeCompact(entry), unit);
  } else {
    const std::string value = EncodeCompact(nlohmann::json::object({{"qelt", std::move(entry)}}));
    const TextMember* old = top.Find(cc.serversKey);
    if (old != nullptr) {
      // A servers key that holds no object gets one holding the entry.
      out = *text;
      out.replace(old->valueStart, old->valueEnd - old->valueStart, value);
    } else {
      out = InsertMember(*text, top, cc.serversKey, value, unit);
    }
  }
  QELT_TRY(ReplaceFile(cc.path, out));
  return true;
}

Result<bool> registerCodex(const ClientConfig& cc, std::string_view vaultAbs, std::string_view bin) {
  QELT_ASSIGN_OR_RETURN(auto text, readIfExists(cc.path));
  if (text && CodexServerDefined(*text)) return false;
  if (text && CodexServersInline(*text)) {
    return Fail(Errorf("{} holds mcp_servers as one inline value, so a [mcp_servers.qelt] table cannot be added "
                       "beside it; add qelt = {{ command = ..., args = [\"mcp\", \"--vault\", ..., \"--watch\"] }} to "
                       "it by hand",
                       cc.path));
  }
  QELT_ASSIGN_OR_RETURN(std::string cmd, tomlString(bin));
  QELT_ASSIGN_OR_RETURN(std::string vault, tomlString(vaultAbs));
  std::string out = text.value_or("");
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  out += fmt::format("\n{}\ncommand = {}\nargs = [\"mcp\", \"--vault\", {}, \"--watch\"]\n", kCodexHeader, cmd, vault);
  QELT_TRY(ReplaceFile(cc.path, out));
  return true;
}

Result<bool> unregisterJSON(const ClientConfig& cc) {
  QELT_ASSIGN_OR_RETURN(auto text, readIfExists(cc.path));
  if (!text) return false;
  QELT_ASSIGN_OR_RETURN(TextObject top, parseConfigText(cc.path, text));
  if (top.open == std::string_view::npos) return false;
  QELT_ASSIGN_OR_RETURN(std::optional<TextObject> servers, serversObject(cc.path, *text, top, cc.serversKey));
  if (!servers) return false;
  const TextMember* entry = servers->Find("qelt");
  if (entry == nullptr) return false;
  std::string out;
  if (servers->members.size() == 1) {
    // The entry was the only server: the servers key goes with it.
    size_t i = 0;
    while (&top.members[i] != top.Find(cc.serversKey)) i++;
    out = RemoveMember(*text, top, i);
  } else {
    out = RemoveMember(*text, *servers, static_cast<size_t>(entry - servers->members.data()));
  }
  if (IsBareEmptyObject(out)) {
    QELT_TRY(removeLeftover(cc));
    return true;
  }
  QELT_TRY(ReplaceFile(cc.path, out));
  return true;
}

Result<bool> unregisterCodex(const ClientConfig& cc) {
  QELT_ASSIGN_OR_RETURN(auto text, readIfExists(cc.path));
  if (!text) return false;
  std::optional<std::string> out = RemoveCodexServer(*text);
  if (!out) return false;
  bool blank = true;
  for (char c : *out) blank = blank && (c == ' ' || c == '\t' || c == '\n' || c == '\r');
  if (blank) {
    QELT_TRY(removeLeftover(cc));
    return true;
  }
  QELT_TRY(ReplaceFile(cc.path, *out));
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
  if (cc.toml) return CodexServerDefined(*text);
  QELT_ASSIGN_OR_RETURN(TextObject top, parseConfigText(cc.path, text));
  if (top.open == std::string_view::npos) return false;
  QELT_ASSIGN_OR_RETURN(std::optional<TextObject> servers, serversObject(cc.path, *text, top, cc.serversKey));
  return servers && servers->Find("qelt") != nullptr;
}

Result<bool> UnregisterMCP(std::string_view client, std::string_view projectDir, std::string& p) {
  p.clear();
  QELT_ASSIGN_OR_RETURN(ClientConfig cc, clientConfig(client, projectDir));
  p = cc.path;
  return cc.toml ? unregisterCodex(cc) : unregisterJSON(cc);
}

}  // namespace qelt::hooks
