/*
 * Turns the vault's connector list into connectors ready to pull. LoadConfig only decodes the
 * entries and their types of value; whether an entry names a known type and has the fields it
 * needs is decided later, in BuildWithToken. That function also reads the environment at each
 * call, for the token and for an optional API address, and hands both to the new connector
 * together with a matching client. The address is split by libcurl's URL parser in splitURL, which
 * checkJiraSite uses as well. parseSince and InstanceKey stand apart from this path and touch
 * neither file nor environment.
 */
#include "ingest/config.h"

#include <curl/curl.h>

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fileutil.h"
#include "base/format.h"
#include "base/json_tree.h"
#include "base/path.h"
#include "base/utf8.h"
#include "ingest/connectors.h"
#include "safehttp/blocked_ip.h"
#include "safehttp/curl_api.h"

namespace qelt::ingest {

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(30);

// The cast to unsigned char matters: toupper is undefined for a negative char, which a non-ASCII
// byte can be.
std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An unset variable and one set to nothing both come back as "", so callers cannot tell them
// apart.
std::string env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

struct URLParts {
  std::string scheme, host, port;
};

// The scheme (lower case), host (without brackets) and port (explicit or the scheme's) of an
// absolute URL, or none; an error only when libcurl cannot be loaded.
Result<std::optional<URLParts>> splitURL(std::string_view raw) {
  // Failing to load libcurl is an error, while a URL that does not parse is an empty optional;
  // callers turn the latter into their own message.
  QELT_ASSIGN_OR_RETURN(const curlapi::Api* curl, curlapi::Load());
  CURLU* u = curl->url();
  if (!u) return std::nullopt;
  // Releases the URL handle on every return below, including the one for text that does not parse.
  struct Free {
    const curlapi::Api* curl;
    CURLU* u;
    ~Free() { curl->url_cleanup(u); }
  } free{curl, u};
  const std::string text(raw);
  // The flag accepts schemes this libcurl cannot transfer, so judging the scheme is left to the
  // callers.
  if (curl->url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  auto get = [&](CURLUPart part, unsigned flags) -> std::string {
    char* v = nullptr;
    // A part the URL does not have reads as "". A returned string belongs to libcurl, so it is
    // copied and then released with libcurl's own free.
    if (curl->url_get(u, part, &v, flags) != CURLUE_OK) return "";
    std::string s = v;
    curl->free(v);
    return s;
  };
  // With CURLU_DEFAULT_PORT a URL without a port still yields one: 443 for https, 80 for http.
  URLParts p{lower(get(CURLUPART_SCHEME, 0)), get(CURLUPART_HOST, 0), get(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  // libcurl gives an IPv6 host in brackets; "[::1]" becomes "::1", the bare form an IP check
  // needs.
  if (p.host.size() >= 2 && p.host.front() == '[') p.host = p.host.substr(1, p.host.size() - 2);
  return p;
}

// The stand-in override of a connector's base, and the client that may reach it.
struct Override {
  std::string base;
  // Empty when there is no override; the connector then makes its own default client.
  std::optional<safehttp::Client> client;
};

Result<Override> apiOverride(std::string_view type) {
  const std::string name = "QELT_INGEST_" + upper(type) + "_API";
  const std::string raw(utf8::TrimSpace(env(name)));
  if (raw.empty()) return Override{};
  QELT_ASSIGN_OR_RETURN(auto p, splitURL(raw));
  // The host must pass LoopbackIP and also consist only of hex digits, dots and colons, the
  // characters of an IP literal. A name such as "localhost" fails on its "l", so no host name gets
  // through to be resolved.
  if (!p || (p->scheme != "http" && p->scheme != "https") || !safehttp::LoopbackIP(p->host) ||
      p->host.find_first_not_of("0123456789abcdefABCDEF.:") != std::string::npos) {
    return Fail(Errorf("{}={} is not used: it may only name a local stand-in, as an http(s) URL whose host is a "
                       "loopback IP address (http://127.0.0.1:PORT); unset it to reach the service",
                       name, fmtx::Quote(raw)));
  }
  // The client admits only the host and port taken from this URL; the port is the scheme's default
  // when the URL names none.
  return Override{raw, safehttp::NewClient(kRequestTimeout).AdmittingLoopback(p->host, p->port)};
}

// A token passed by the caller wins; otherwise the type picks the variable, so "slack" reads
// QELT_INGEST_SLACK_TOKEN. An empty result is not an error here: the connectors send their request
// without credentials then.
std::string token(std::string_view type, const std::string& given) {
  if (!given.empty()) return given;
  return env("QELT_INGEST_" + upper(type) + "_TOKEN");
}

}  // namespace

// Text that does not parse, another scheme and an empty host share one message; only a failure to
// load libcurl is passed on as its own error.
Status checkJiraSite(std::string_view site) {
  QELT_ASSIGN_OR_RETURN(auto p, splitURL(site));
  if (!p || p->scheme != "https" || p->host.empty()) {
    return Fail(Errorf("jira site must be an https URL, e.g. {}", kExampleJiraSite));
  }
  return Ok();
}

// A file holding null, an object without "connectors" and a null list all count as an empty list,
// like a missing file. A value of the wrong type fails the whole load, so a caller never gets part
// of the entries.
Result<std::vector<ConnectorConfig>> LoadConfig(const std::string& vaultRoot) {
  std::vector<ConnectorConfig> out;
  auto data = fileutil::ReadFile(path::Join({vaultRoot, ".qelt", "ingest.json"}));
  if (!data) return out;
  std::string err;
  nlohmann::json j = json::Parse(*data, &err);
  if (!err.empty()) {
    // An empty file and one that stops inside a value get the same short message. The second case
    // is found by the parser's wording, so a change of that wording would move it to the "invalid
    // JSON" branch.
    const bool cut = utf8::TrimSpace(*data).empty() || err.find("unexpected end of input") != std::string::npos;
    return Fail(Error::New("ingest.json: " + (cut ? std::string("unexpected end of JSON input") : "invalid JSON: " + err)));
  }
  if (j.is_null()) return out;
  if (!j.is_object()) return Fail("ingest.json: json: cannot unmarshal " + std::string(j.type_name()) + " into Go value of type ingest.Config");
  // Keys match without regard to case, as the file's first readers did.
  auto find = [](const nlohmann::json& obj, std::string_view key) -> const nlohmann::json* {
    if (!obj.is_object()) return nullptr;
    const nlohmann::json* hit = nullptr;
    for (const auto& [k, v] : obj.items()) {
      // An exact key wins at once; otherwise the first match without regard to case is kept. With
      // both "Type" and "type" present, "type" is used.
      if (k == key) return &v;
      if (!hit && utf8::EqualFold(k, key)) hit = &v;
    }
    return hit;
  };
  const nlohmann::json* list = find(j, "connectors");
  if (!list || list->is_null()) return out;
  if (!list->is_array()) return Fail("ingest.json: json: cannot unmarshal " + std::string(list->type_name()) + " into Go struct field Config.connectors of type []ingest.ConnectorConfig");
  for (const auto& e : *list) {
    // A null entry keeps its place as an empty config. Its empty Type makes BuildWithToken reject
    // it as an unknown connector type.
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_object()) return Fail("ingest.json: json: cannot unmarshal " + std::string(e.type_name()) + " into Go struct field Config.connectors of type ingest.ConnectorConfig");
    ConnectorConfig c;
    // Each key is paired with a pointer to its field in c, so c must stay in place until the loop
    // ends and is moved into out only afterwards. A new text field needs its pair here, or it is
    // silently left empty.
    for (auto [key, field] : {std::pair<const char*, std::string*>{"type", &c.Type}, {"owner", &c.Owner},
                              {"repo", &c.Repo}, {"channel", &c.Channel}, {"site", &c.Site}, {"email", &c.Email},
                              {"jql", &c.JQL}}) {
      const nlohmann::json* v = find(e, key);
      // An absent or null value leaves the field empty; a number such as "repo": 5 fails below
      // with the key named in the message.
      if (!v || v->is_null()) continue;
      if (!v->is_string()) return Fail(Errorf("ingest.json: json: cannot unmarshal {} into Go struct field ConnectorConfig.connectors.{} of type string", v->type_name(), key));
      *field = v->get<std::string>();
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Required fields are checked before the environment is read, so a missing field is reported
// first. Types are compared exactly: "GitHub" is unknown. An empty base or client in the connector
// means its own default.
Result<std::unique_ptr<Connector>> BuildWithToken(const ConnectorConfig& c, const std::string& given) {
  if (c.Type == "github") {
    if (c.Owner.empty() || c.Repo.empty()) return Fail("github connector needs owner + repo");
    QELT_ASSIGN_OR_RETURN(Override o, apiOverride(c.Type));
    auto g = std::make_unique<GitHub>();
    g->Owner = c.Owner;
    g->Repo = c.Repo;
    g->Token = token(c.Type, given);
    g->Base = o.base;
    g->Client = o.client;
    return std::unique_ptr<Connector>(std::move(g));
  }
  if (c.Type == "slack") {
    if (c.Channel.empty()) return Fail("slack connector needs channel");
    QELT_ASSIGN_OR_RETURN(Override o, apiOverride(c.Type));
    auto s = std::make_unique<Slack>();
    s->Channel = c.Channel;
    s->Token = token(c.Type, given);
    s->Base = o.base;
    s->Client = o.client;
    return std::unique_ptr<Connector>(std::move(s));
  }
  if (c.Type == "linear") {
    QELT_ASSIGN_OR_RETURN(Override o, apiOverride(c.Type));
    auto l = std::make_unique<Linear>();
    l->Token = token(c.Type, given);
    l->Base = o.base;
    l->Client = o.client;
    return std::unique_ptr<Connector>(std::move(l));
  }
  if (c.Type == "notion") {
    QELT_ASSIGN_OR_RETURN(Override o, apiOverride(c.Type));
    auto n = std::make_unique<Notion>();
    n->Token = token(c.Type, given);
    n->Base = o.base;
    n->Client = o.client;
    return std::unique_ptr<Connector>(std::move(n));
  }
  if (c.Type == "jira") {
    if (c.Site.empty()) return Fail("jira connector needs site");
    // The site is checked even when an override is set, because the links to the issues are built
    // from it and not from the override.
    QELT_TRY(checkJiraSite(c.Site));
    QELT_ASSIGN_OR_RETURN(Override o, apiOverride(c.Type));
    auto jr = std::make_unique<Jira>();
    jr->Site = c.Site;
    jr->Email = c.Email;
    jr->Token = token(c.Type, given);
    jr->JQL = c.JQL;
    jr->Base = o.base;
    jr->Client = o.client;
    return std::unique_ptr<Connector>(std::move(jr));
  }
  return Fail(Errorf("unknown connector type {}", fmtx::Quote(c.Type)));
}

// Examples are "github:owner/repo" and "slack:C1". Linear and Notion have nothing in their entry
// to tell two instances apart, so two entries of either type share one key. Nothing is validated
// here.
std::string InstanceKey(const ConnectorConfig& c) {
  if (c.Type == "github") return "github:" + c.Owner + "/" + c.Repo;
  if (c.Type == "slack") return "slack:" + c.Channel;
  if (c.Type == "jira") return "jira:" + c.Site;
  return c.Type;
}

Result<Since> parseSince(std::string_view text) {
  // An empty Since means no lower bound, so the pull does not filter by time.
  if (text.empty()) return Since{};
  if (auto t = ParseRFC3339(text)) return Since{*t};
  // A date: midnight UTC.
  if (text.size() == 10 && text[4] == '-' && text[7] == '-') {
    // The test above looks only at the length and the two dashes. Text like "abcd-ef-gh" passes
    // it, is refused by the parser here and falls through to the error.
    if (auto t = ParseRFC3339(std::string(text) + "T00:00:00Z")) return Since{*t};
  }
  return Fail(Errorf("bad --since {} (use YYYY-MM-DD or RFC3339)", fmtx::Quote(text)));
}

}  // namespace qelt::ingest
