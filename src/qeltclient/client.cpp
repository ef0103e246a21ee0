/*
 * Calls the hub's routes over HTTP and keeps the credentials file those calls depend on.
 * ClientForVault reads that file and builds a Client through New. An operation encodes its request
 * if it has one, sends it through rpcHeaders and decodes the body that comes back. rpcHeaders
 * turns a failed exchange or an unexpected status into an error first, so the decoders see just
 * the bodies of successful replies.
 */
#include "qeltclient/client.h"

#include <sys/stat.h>

#include <cerrno>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fileutil.h"
#include "base/json.h"
#include "base/json_tree.h"
#include "base/path.h"
#include "base/utf8.h"
#include "qeltclient/durable.h"
#include "qeltclient/http.h"
#include "textdiff/textdiff.h"

namespace qelt::qeltclient {

namespace {

const char kNotJoined[] = "not joined to a hub (no .qelt/credentials); run: qelt join <hub-url> <invite>";

std::string trimSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// The reply body as an error shows it: trimmed, at most its first KiB (cut at a character
// boundary) and without terminal control characters, since it goes to the user's terminal.
std::string quotedBody(std::string_view body) {
  // Trimming comes first so that leading blank space does not use up the byte limit.
  return textdiff::Sanitize(utf8::TruncateBytes(utf8::TrimSpace(body), maxQuotedErrorBytes));
}

// Encodes one query value: "a b/c" becomes "a+b%2Fc". A multi-byte UTF-8 character is escaped byte
// by byte, so "é" becomes "%C3%A9".
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes from 0x80 up; a signed char could give
  // a negative index into kHex.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The first header of that name wins. A missing header reads as an empty string, which
// CurationActivityPage passes on as the end of the pages.
std::string headerValue(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (utf8::EqualFold(k, name)) return v;
  }
  return "";
}

}  // namespace

std::string statusText(long code, std::string_view wirePhrase) {
  static const std::pair<long, const char*> kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Request Entity Too Large"}, {414, "Request URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  // A code in the table ignores the phrase the hub sent. For a code outside it, 599 with " Custom
  // " gives "599 Custom", and without a phrase just "599".
  for (const auto& [c, p] : kPhrases) {
    if (c == code) return fmt::format("{} {}", code, p);
  }
  std::string_view phrase = utf8::TrimSpace(wirePhrase);
  return phrase.empty() ? std::to_string(code) : fmt::format("{} {}", code, phrase);
}

Client New(std::string_view hubURL, std::string_view token) {
  Client c;
  c.HubURL = trimSlashes(hubURL);
  c.Token = std::string(token);
  return c;
}

std::string credPath(const std::string& vaultDir) { return path::Join({vaultDir, ".qelt", "credentials"}); }

Result<credentials> readCredentials(const std::string& vaultDir) {
  auto data = fileutil::ReadFile(credPath(vaultDir));
  if (!data) return Fail(Error::New(kNotJoined));
  std::string perr;
  nlohmann::json j = json::Parse(*data, &perr);
  // A parse failure shows as a discarded value, not as an exception. An empty or blank file gets
  // its own message, since perr would say little about it.
  if (j.is_discarded()) {
    return Fail(Error::New(utf8::TrimSpace(*data).empty() ? "unexpected end of JSON input" : "invalid JSON: " + perr));
  }
  credentials c;
  // A file holding just null reads as empty credentials without an error.
  if (j.is_null()) return c;
  if (!j.is_object()) return Fail(Error::New("json: cannot unmarshal credentials: not an object"));
  for (auto it = j.begin(); it != j.end(); ++it) {
    // Stays null for a key that matches none of the three names, and such keys are skipped. A JSON
    // null leaves the field empty, while another value that is no string fails the whole read.
    std::string* field = nullptr;
    if (utf8::EqualFold(it.key(), "hub_url")) field = &c.hub_url;
    if (utf8::EqualFold(it.key(), "token")) field = &c.token;
    if (utf8::EqualFold(it.key(), "vault_id")) field = &c.vault_id;
    if (field == nullptr || it->is_null()) continue;
    if (!it->is_string()) return Fail(Errorf("json: cannot unmarshal into field {} of type string", it.key()));
    *field = it->get<std::string>();
  }
  return c;
}

std::string encodeCredentials(const credentials& c) {
  json::Writer w;
  w.BeginObject().Key("hub_url").String(c.hub_url).Key("token").String(c.token);
  // Leaving the key out loses nothing: readCredentials gives an empty vault_id when it is absent.
  if (!c.vault_id.empty()) w.Key("vault_id").String(c.vault_id);
  w.EndObject();
  return json::Indent(w.str(), "", "  ");
}

Status writeCredentials(const std::string& vaultDir, const credentials& c) {
  const std::string dir = path::Join({vaultDir, ".qelt"});
  // The vault folder and .qelt are created in two steps because they need different modes; one
  // MkdirAll for both would give .qelt 0755.
  QELT_TRY(fileutil::MkdirAll(vaultDir, 0755));
  // An existing .qelt folder is accepted and keeps the mode it has; the chmod applies just to a
  // folder created here.
  if (::mkdir(dir.c_str(), 0700) == 0) {
    ::chmod(dir.c_str(), 0700);  // whatever the umask
  } else if (errno != EEXIST) {
    return Fail(fileutil::PathError("mkdir", dir, errno));
  }
  // The private variant sets 0600 even when the old file had a wider mode, which writeFileAtomic
  // would otherwise carry over.
  return writeFileAtomicPrivate(credPath(vaultDir), encodeCredentials(c), 0600);
}

Result<Client> ClientForVault(const std::string& vaultDir) {
  QELT_ASSIGN_OR_RETURN(credentials c, readCredentials(vaultDir));
  return New(c.hub_url, c.token);
}

Result<Client::Reply> Client::rpcHeaders(std::string_view method, std::string_view path, const std::string* body,
                                         bool authorised) const {
  http::Request req;
  req.method = std::string(method);
  req.url = HubURL + std::string(path);
  req.timeout = HTTP.Timeout;
  req.ctx = &Ctx;
  // libcurl's own defaults are not part of the protocol: no Accept, no Expect.
  req.headers = {"Accept:", "Expect:"};
  // Declared outside the branch because req.body points at it, so it must live until http::Do has
  // returned.
  std::string payload;
  if (body != nullptr) {
    payload = *body + "\n";
    req.body = &payload;
    req.headers.push_back("Content-Type: application/json");
  }
  req.headers.push_back(fmt::format("X-Qelt-Proto: {}", syncproto::ProtoVersion));
  if (authorised) req.headers.push_back("Authorization: Bearer " + Token);
  QELT_ASSIGN_OR_RETURN(http::Response resp, http::Do(req));
  // Exactly 200 counts as success: a 204 or a redirect becomes an error too, and the quoted body
  // is the hub's explanation.
  if (resp.status != 200) {
    return Fail(Errorf("hub {}: {}", statusText(resp.status, resp.phrase), quotedBody(resp.body)));
  }
  return Reply{std::move(resp.headers), std::move(resp.body)};
}

Result<JoinResult> Client::Join(std::string_view invite) const {
  // Join needs no stored token, as the reply is what brings one. The last argument of the next
  // call leaves the Authorization header out.
  const std::string body = syncproto::Encode(syncproto::JoinRequest{std::string(invite)});
  QELT_ASSIGN_OR_RETURN(Reply r, rpcHeaders("POST", "/v1/join", &body, false));
  syncproto::JoinResponse out;
  QELT_TRY(syncproto::Decode(r.body, out));
  return JoinResult{out.client_token, out.user, out.vault_id};
}

Result<syncproto::VaultInfo> Client::Vault() const {
  QELT_ASSIGN_OR_RETURN(Reply r, rpcHeaders("GET", "/v1/vault", nullptr, true));
  syncproto::VaultInfo out;
  QELT_TRY(syncproto::Decode(r.body, out));
  return out;
}

Result<syncproto::SyncResponse> Client::Sync(syncproto::SyncRequest req) const {
  // req is a copy, so the caller's own record keeps the proto value it had.
  req.proto = syncproto::ProtoVersion;
  const std::string body = syncproto::Encode(req);
  QELT_ASSIGN_OR_RETURN(Reply r, rpcHeaders("POST", "/v1/sync", &body, true));
  syncproto::SyncResponse out;
  QELT_TRY(syncproto::Decode(r.body, out));
  return out;
}

Result<CurationPage> Client::CurationActivityPage(std::string_view cursor, int limit) const {
  std::string query;
  // Cursor "a b" with limit 50 gives "cursor=a+b&limit=50". A limit of zero or less is left out,
  // and with neither part the route has no "?".
  if (!cursor.empty()) query = "cursor=" + queryEscape(cursor);
  if (limit > 0) query += (query.empty() ? "" : "&") + fmt::format("limit={}", limit);
  std::string route = "/v1/curation/activity";
  if (!query.empty()) route += "?" + query;
  QELT_ASSIGN_OR_RETURN(Reply r, rpcHeaders("GET", route, nullptr, true));
  syncproto::CurationJobsResponse out;
  QELT_TRY(syncproto::Decode(r.body, out));
  // The cursor is handed out unescaped, and the next call escapes it; a caller that escaped it too
  // would send it encoded twice.
  return CurationPage{std::move(out.jobs), std::string(utf8::TrimSpace(headerValue(r.headers, "X-Qelt-Curation-Cursor")))};
}

Result<syncproto::CurationJob> Client::CurationJob(int64_t id) const {
  QELT_ASSIGN_OR_RETURN(Reply r, rpcHeaders("GET", fmt::format("/v1/curation/jobs/{}", id), nullptr, true));
  syncproto::CurationJob out;
  QELT_TRY(syncproto::Decode(r.body, out));
  return out;
}

}  // namespace qelt::qeltclient
