// The session hooks in a project's `.claude/settings.json` and the vault's onboarding marker.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fileutil.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "hooks/hooks.h"
#include "hooks/json_file.h"

namespace qelt::hooks {

namespace {

// What Qelt wrote is recognised by these substrings of the settings' JSON text.
constexpr std::string_view kReadMarker = "orient --hook";
constexpr std::string_view kWriteMarker = "hooks stop-check";
constexpr std::string_view kExtractMarker = "--extract";

std::string settingsPath(std::string_view projectDir) { return path::Join({projectDir, ".claude", "settings.json"}); }

// The settings object; a missing file is an empty one, anything that does not parse as an object
// (an empty file included) an error.
Result<nlohmann::json> load(const std::string& p) {
  auto text = fileutil::ReadFile(p);
  if (!text) {
    if (errors::Is(text.error(), fileutil::ErrNotExist)) return nlohmann::json::object();
    return Fail(text.error());
  }
  auto obj = ParseObject(*text);
  if (!obj) {
    return Fail(Error::WithCause(fmt::format("existing {} is not valid JSON: {}", p, obj.error().Message()),
                                 obj.error()));
  }
  return obj;
}

bool has(const nlohmann::json& settings, std::string_view marker) {
  return EncodeCompact(settings).find(marker) != std::string::npos;
}

nlohmann::json group(std::string_view matcher, const std::string& command) {
  nlohmann::json g = {{"hooks", nlohmann::json::array({{{"type", "command"}, {"command", command}}})}};
  if (!matcher.empty()) g["matcher"] = std::string(matcher);
  return g;
}

void appendHook(nlohmann::json& hooks, const std::string& event, nlohmann::json g) {
  nlohmann::json& list = hooks[event];
  if (!list.is_array()) list = nlohmann::json::array();
  list.push_back(std::move(g));
}

// Turns every Qelt Stop command without --extract into the extracting one.
bool upgradeStopExtract(nlohmann::json& hooks, const std::string& want) {
  auto stop = hooks.find("Stop");
  if (stop == hooks.end() || !stop->is_array()) return false;
  bool changed = false;
  for (auto& g : *stop) {
    if (!g.is_object()) continue;
    auto hs = g.find("hooks");
    if (hs == g.end() || !hs->is_array()) continue;
    for (auto& h : *hs) {
      if (!h.is_object()) continue;
      auto c = h.find("command");
      if (c == h.end() || !c->is_string()) continue;
      const std::string& cmd = c->get_ref<const std::string&>();
      if (cmd.find(kWriteMarker) != std::string::npos && cmd.find(kExtractMarker) == std::string::npos) {
        *c = want;
        changed = true;
      }
    }
  }
  return changed;
}

}  // namespace

std::string ShellWord(std::string_view s) {
  // %q alone is not shell quoting: inside double quotes the shell still expands $ and `...`, and a
  // path holding them would run commands at every session start. Such paths go in single quotes,
  // where nothing is special; everything else keeps the double-quoted form.
  const std::string q = fmtx::Quote(s);
  const bool verbatim = q.size() == s.size() + 2 && std::string_view(q).substr(1, s.size()) == s;
  if (verbatim && s.find_first_of("$`!") == std::string_view::npos) return q;
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

std::string OrientCommand(std::string_view bin, std::string_view vault) {
  return ShellWord(bin) + " orient --hook --vault " + ShellWord(vault);
}

std::string StopCommand(std::string_view bin, std::string_view vault, bool extract) {
  std::string c = ShellWord(bin) + " hooks stop-check";
  if (extract) c += " --vault " + ShellWord(vault) + " --extract";
  return c;
}

std::string HookStatus::JSON() const {
  json::Writer w;
  w.BeginObject();
  w.Key("installed").Bool(Installed);
  w.Key("read_hook").Bool(ReadHook);
  w.Key("settings_path").String(SettingsPath);
  w.Key("write_hook").Bool(WriteHook);
  w.EndObject();
  return w.Take();
}

Status Install(const Options& o, InstallResult& out) {
  out = InstallResult{};
  out.SettingsPath = settingsPath(o.ProjectDir);
  QELT_ASSIGN_OR_RETURN(nlohmann::json settings, load(out.SettingsPath));
  nlohmann::json hooks = nlohmann::json::object();
  if (auto it = settings.find("hooks"); it != settings.end() && it->is_object()) hooks = *it;

  if (!has(settings, kReadMarker)) {
    const std::string cmd = OrientCommand(o.Bin, o.Vault);
    appendHook(hooks, "SessionStart", group("startup", cmd));
    appendHook(hooks, "SessionStart", group("resume", cmd));
    out.Added.push_back("SessionStart -> qelt orient (the agent reads the vault at session start)");
  }
  if (o.EnforceWriteback && !has(settings, kWriteMarker)) {
    appendHook(hooks, "Stop", group("", StopCommand(o.Bin, o.Vault, o.AutoExtract)));
    out.Added.push_back(o.AutoExtract ? "Stop -> qelt hooks stop-check --extract (nudges write-back, then "
                                        "auto-extracts candidates for review if the agent did not)"
                                      : "Stop -> qelt hooks stop-check (nudges write-back once before finishing)");
  } else if (o.AutoExtract && has(settings, kWriteMarker) && !has(settings, kExtractMarker)) {
    if (upgradeStopExtract(hooks, StopCommand(o.Bin, o.Vault, true))) {
      out.Added.push_back(
          "Stop -> qelt hooks stop-check --extract (upgraded the existing write-back nudge to also auto-extract "
          "review candidates)");
    }
  }
  settings["hooks"] = std::move(hooks);
  std::string text = EncodeFile(settings);
  if (o.DryRun) {
    text.pop_back();
    out.Preview = std::move(text);
    return Ok();
  }
  if (out.Added.empty()) return Ok();
  QELT_TRY(fileutil::MkdirAll(path::Dir(out.SettingsPath), 0700));
  return ReplaceFile(out.SettingsPath, text);
}

Result<int> Uninstall(std::string_view projectDir, std::string& p) {
  p = settingsPath(projectDir);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return Fail(Errorf("no settings at {}", p));
  QELT_ASSIGN_OR_RETURN(nlohmann::json settings, load(p));
  int removed = 0;
  auto hooksIt = settings.find("hooks");
  // A `hooks` member that is not an object holds no group of ours and is left as it is.
  if (hooksIt != settings.end() && hooksIt->is_object()) {
    nlohmann::json& hooks = *hooksIt;
    std::vector<std::string> emptied;
    for (auto ev = hooks.begin(); ev != hooks.end(); ++ev) {
      if (!ev->is_array()) {
        emptied.push_back(ev.key());
        continue;
      }
      nlohmann::json keep = nlohmann::json::array();
      for (auto& g : *ev) {
        // Only Qelt's own hooks go: a hook the user put into the same group stays, and the group
        // with it. A group left without hooks goes.
        auto hs = g.is_object() ? g.find("hooks") : g.end();
        if (g.is_object() && hs != g.end() && hs->is_array()) {
          nlohmann::json others = nlohmann::json::array();
          for (auto& h : *hs) {
            const std::string text = EncodeCompact(h);
            if (text.find(kReadMarker) != std::string::npos || text.find(kWriteMarker) != std::string::npos) {
              removed++;
            } else {
              others.push_back(std::move(h));
            }
          }
          if (others.empty() && !hs->empty()) continue;
          *hs = std::move(others);
          keep.push_back(std::move(g));
          continue;
        }
        const std::string text = EncodeCompact(g);
        if (text.find(kReadMarker) != std::string::npos || text.find(kWriteMarker) != std::string::npos) {
          removed++;
        } else {
          keep.push_back(std::move(g));
        }
      }
      if (keep.empty()) emptied.push_back(ev.key());
      *ev = std::move(keep);
    }
    for (const auto& k : emptied) hooks.erase(k);
    if (hooks.empty()) settings.erase(hooksIt);
  }
  if (settings.empty() && removed > 0) {
    // Nothing but Qelt's hooks was in the file: it goes, with the .claude folder when that is then
    // empty, so that an install and its removal leave the project as they found it.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return Fail(fileutil::PathError("remove", p, errno));
    (void)::rmdir(path::Dir(p).c_str());
    return removed;
  }
  QELT_TRY(ReplaceFile(p, EncodeFile(settings)));
  return removed;
}

Status GetStatus(std::string_view projectDir, HookStatus& out) {
  out = HookStatus{};
  out.SettingsPath = settingsPath(projectDir);
  QELT_ASSIGN_OR_RETURN(nlohmann::json settings, load(out.SettingsPath));
  out.ReadHook = out.Installed = has(settings, kReadMarker);
  out.WriteHook = has(settings, kWriteMarker);
  return Ok();
}

Status SetOnboardPending(std::string_view vaultRoot) {
  const std::string dir = path::Join({vaultRoot, ".qelt"});
  QELT_TRY(fileutil::MkdirAll(dir, 0700));
  return fileutil::WriteFileAtomic(path::Join({dir, "onboard"}), "1", 0600);
}

bool ConsumeOnboardPending(std::string_view vaultRoot) {
  const std::string p = path::Join({vaultRoot, ".qelt", "onboard"});
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return false;
  (void)::unlink(p.c_str());
  return true;
}

}  // namespace qelt::hooks
