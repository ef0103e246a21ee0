/*
 * Talks to a secret broker over HTTP: it lists the metadata of stored secrets and asks the broker
 * to issue access to one. The Client constructor normalises its inputs, collects the strings that
 * must never be shown and picks the transport. ListSecrets and Issue call their private
 * counterparts, which send through exchange, read the first JSON value of the answer and decode it
 * into a record. Errors from either call pass through scrubbed on the way out, and error bodies
 * are also redacted inside exchange.
 */
#include "secretbridge/secretbridge.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_tree.h"
#include "base/utf8.h"
#include "qeltcfg/endpoint_url.h"

namespace qelt::secretbridge {

namespace {

// Drops trailing slashes so that a path starting with "/" can be appended directly, and so that
// two spellings of one base URL compare equal in the constructor.
std::string trimBase(std::string_view s) {
  std::string_view t = utf8::TrimSpace(s);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

// An unset variable and an empty one both give "". The copy to std::string supplies the
// terminating zero that getenv needs and a string_view does not promise.
std::string env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

// Only A to Z are folded; other bytes, those of multi-byte characters included, must match
// exactly.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

// The word the decoder uses for the kind of a JSON value in a type mismatch.
std::string kindWord(const nlohmann::json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  // Floats are tested before the general number case, since is_number() holds for them too; only
  // they carry their value in the message.
  if (v.is_number_float()) return "number " + json::Float(v.get<double>());
  if (v.is_number()) return "number";
  return "null";
}

// The first JSON value of a response body, as a streaming decoder reads it: what follows the value
// is not looked at, and a body cut at the read limit inside the value is "unexpected EOF".
Result<nlohmann::json> decodeFirst(const safehttp::Response& r) {
  // A blank body is told apart from a cut one: nothing but white space is "EOF", unless the read
  // limit cut it off.
  if (utf8::TrimSpace(r.Body).empty()) return Fail(r.Truncated ? "unexpected EOF" : "EOF");
  std::string err;
  nlohmann::json v = json::Parse(r.Body, &err);
  if (err.empty()) return v;
  // The body did not parse as a whole, which may only mean that more text follows the first value.
  // The stream operator stops after one value, so {"a":1} followed by other text still yields
  // {"a":1}.
  try {
    std::istringstream in(r.Body);
    nlohmann::json first;
    in >> first;
    return first;
  } catch (const nlohmann::json::exception& e) {
    std::string msg = e.what();
    if (r.Truncated || msg.find("unexpected end of input") != std::string::npos) return Fail("unexpected EOF");
    // Strips the library's own prefix, so "[json.exception.parse_error.101] parse error ..."
    // becomes "parse error ...".
    if (auto close = msg.find("] "); msg.starts_with("[json.exception") && close != std::string::npos) {
      msg = msg.substr(close + 2);
    }
    return Fail(Error::New(msg));
  }
}

// Decoding into a record: members match field names exactly, else without regard to ASCII case;
// unknown members and nulls are passed over; the first value of the wrong kind fails.
struct FieldDecoder {
  std::string_view record;
  Error err;

  // The exact name wins even when another spelling comes earlier in the object. The returned
  // pointer refers into obj and is valid only as long as obj is; nullptr means no such member.
  const nlohmann::json* find(const nlohmann::json& obj, std::string_view name) const {
    if (auto it = obj.find(std::string(name)); it != obj.end()) return &*it;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      if (equalFoldASCII(it.key(), name)) return &it.value();
    }
    return nullptr;
  }
  // Keeps only the first mismatch. Decoding carries on with the remaining fields, and the caller
  // must check err once it is done.
  void mismatch(const nlohmann::json& v, std::string_view name, std::string_view type) {
    if (!err) err = Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}", kindWord(v), record, name, type);
  }
  // The output keeps its previous value when the member is missing, null or of the wrong kind, so
  // the record's defaults show through.
  void str(const nlohmann::json& obj, std::string_view name, std::string& out) {
    const auto* v = find(obj, name);
    if (!v || v->is_null()) return;
    if (v->is_string()) {
      out = v->get<std::string>();
    } else {
      mismatch(*v, name, "string");
    }
  }
  void boolean(const nlohmann::json& obj, std::string_view name, bool& out) {
    const auto* v = find(obj, name);
    if (!v || v->is_null()) return;
    if (v->is_boolean()) {
      out = v->get<bool>();
    } else {
      mismatch(*v, name, "bool");
    }
  }
  void integer(const nlohmann::json& obj, std::string_view name, int64_t& out) {
    const auto* v = find(obj, name);
    if (!v || v->is_null()) return;
    // The parser stores non-negative integers as unsigned, and is_number_integer() is true for
    // those too, so this branch takes only the negative ones, such as -5.
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      out = v->get<int64_t>();
    } else if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
      out = static_cast<int64_t>(v->get<uint64_t>());
    } else {
      mismatch(*v, name, "int");
    }
  }
};

Result<std::vector<SecretMeta>> decodeList(const nlohmann::json& doc) {
  std::vector<SecretMeta> out;
  // A null document counts as an empty list, not as an error.
  if (doc.is_null()) return out;
  if (!doc.is_array()) {
    return Fail(Errorf("json: cannot unmarshal {} into Go value of type []secretbridge.vaultEntry", kindWord(doc)));
  }
  // One decoder serves all entries, so after the loop its err holds the first field mismatch of
  // the whole list.
  FieldDecoder d{"vaultEntry", Error()};
  for (const auto& e : doc) {
    SecretMeta m;
    if (e.is_object()) {
      d.str(e, "name", m.Name);
      d.str(e, "provider", m.Provider);
      d.str(e, "category", m.Category);
      d.str(e, "last_rotated_at", m.LastRotatedAt);
      d.boolean(e, "auto_rotate", m.AutoRotate);
      d.str(e, "rotation_status", m.RotationStatus);
    } else if (!e.is_null()) {
      return Fail(Errorf("json: cannot unmarshal {} into Go value of type secretbridge.vaultEntry", kindWord(e)));
    }
    // A null entry still adds an element, with default fields, so the result has as many elements
    // as the array.
    out.push_back(std::move(m));
  }
  if (d.err) return Fail(d.err);
  return out;
}

Result<IssueResponse> decodeIssue(const nlohmann::json& doc) {
  IssueResponse r;
  // A null document gives a default response; members that are absent likewise leave their fields
  // at the defaults.
  if (doc.is_null()) return r;
  if (!doc.is_object()) {
    return Fail(Errorf("json: cannot unmarshal {} into Go value of type secretbridge.IssueResponse", kindWord(doc)));
  }
  FieldDecoder d{"IssueResponse", Error()};
  d.str(doc, "token", r.Token);
  d.str(doc, "proxy_url", r.ProxyURL);
  d.str(doc, "secret", r.Secret);
  d.str(doc, "expires_at", r.ExpiresAt);
  d.integer(doc, "nonce_length", r.NonceLength);
  if (d.err) return Fail(d.err);
  return r;
}

constexpr std::string_view kListPath = "/api/vault/";
constexpr std::string_view kIssuePath = "/api/secrets/issue";

}  // namespace

// The name and auto_rotate are written even when empty or false; the other fields are left out
// when empty, so a reader can tell that the broker gave none.
std::string SecretMeta::JSON() const {
  json::Writer w;
  w.BeginObject();
  w.Key("name").String(Name);
  if (!Provider.empty()) w.Key("provider").String(Provider);
  if (!Category.empty()) w.Key("category").String(Category);
  if (!LastRotatedAt.empty()) w.Key("last_rotated_at").String(LastRotatedAt);
  w.Key("auto_rotate").Bool(AutoRotate);
  if (!RotationStatus.empty()) w.Key("rotation_status").String(RotationStatus);
  w.EndObject();
  return w.Take();
}

// An unset variable reads as "" and so counts as no.
bool AllowPrivateBridge() {
  const std::string v = utf8::ToLower(utf8::TrimSpace(env(kAllowPrivateEnv)));
  return v == "1" || v == "true" || v == "yes";
}

namespace {

// The user information of url's authority ("user:password"), or nothing.
std::string_view userInfo(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view authority = url.substr(scheme + 3);
  // The authority ends at the first "/", "?" or "#", so an "@" in a path or query is not mistaken
  // for the end of the user information.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // The last "@" is the separator: in "u:p@x@h" the user information is "u:p@x" and the host "h".
  // WithoutUserInfo splits the same way, and the two must agree, or the shown URL would keep part
  // of a password.
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return {};
  return authority.substr(0, at);
}

// "p%40s" becomes "p@s". A "%" without two hex digits after it, as in "%zz" or a final "%4", is
// copied unchanged, so the function has no failure case.
std::string percentDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Packs three bytes into 24 bits and emits them as four groups of six: "a:b" is 0x613A62, giving
// the indexes 24, 19, 41 and 34, hence "YTpi". One or two missing bytes at the end become "==" or
// "=".
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16;
    if (i + 1 < in.size()) n |= static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < in.size() ? kAlphabet[n & 63] : '=');
  }
  return out;
}

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  // An empty search string is found at every position, so without this return the loop would not
  // end properly.
  if (what.empty()) return;
  // The search resumes after the inserted text, so a replacement that itself contains the searched
  // string is not replaced again.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

std::string WithoutUserInfo(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const size_t start = scheme + 3;
  std::string_view authority = url.substr(start);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  // Joins the part up to and including "://" to what follows the "@", so the path and query
  // survive untouched.
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

// The views taken below point into baseURL_, which is already trimmed and is not changed here, so
// they stay valid while secrets_ is filled with copies.
Client::Client(std::string_view baseURL, std::string_view apiKey, std::string_view agentID)
    : baseURL_(trimBase(baseURL)), apiKey_(utf8::TrimSpace(apiKey)), agentID_(utf8::TrimSpace(agentID)) {
  shownURL_ = WithoutUserInfo(baseURL_);
  const std::string_view info = userInfo(baseURL_);
  for (std::string_view s : {std::string_view(apiKey_), info}) {
    if (!s.empty()) secrets_.emplace_back(s);
  }
  // An empty password adds nothing here; the user information as a whole is already in the list.
  // The password is kept both as written and decoded, since an error text may show either form.
  if (size_t colon = info.find(':'); colon != std::string_view::npos && colon + 1 < info.size()) {
    const std::string_view password = info.substr(colon + 1);
    secrets_.emplace_back(password);
    secrets_.push_back(percentDecode(password));
    // The transport sends the user information as Basic credentials, which a broker may echo.
    secrets_.push_back(base64(percentDecode(info.substr(0, colon)) + ":" + percentDecode(password)));
  }
  // Longest first, because one secret may contain another: with "abc" and "abcdef", replacing
  // "abc" first would turn "abcdef" into "***def" and leave its tail readable.
  std::sort(secrets_.begin(), secrets_.end(), [](const std::string& a, const std::string& b) {
    return a.size() > b.size();
  });
  const std::string operatorURL = trimBase(env(kURLEnv));
  // The address check is lifted either by the explicit switch or when this base URL is exactly the
  // one in the operator's environment. Both sides went through trimBase, so a trailing slash makes
  // no difference; any other difference keeps the guarded transport.
  unguarded_ = AllowPrivateBridge() || (!operatorURL.empty() && operatorURL == baseURL_);
  // With redirects off, a 3xx answer comes back as it is and exchange reports it as a failure, so
  // the API key is not sent on to a redirect target.
  hc_ = (unguarded_ ? safehttp::LoopbackAllowed(kRequestTimeout) : safehttp::NewClient(kRequestTimeout))
            .WithoutRedirects();
}

std::string Client::Redact(std::string_view text) const {
  std::string out(text);
  // The whole base URL goes first, while it is still intact, so that the text keeps a readable
  // address; replacing the secrets first would break the match.
  if (shownURL_ != baseURL_) replaceAll(out, baseURL_, shownURL_);
  for (const auto& s : secrets_) replaceAll(out, s, "***");
  return out;
}

std::string Client::ProxyURL(std::string_view host, std::string_view path) const {
  // Built on the shown URL, so the result carries no user information. The host is trimmed and
  // lowercased; a path "v1" for host "API" ends in "/proxy/api/v1", and an empty path adds nothing
  // after the host.
  std::string out = shownURL_ + "/proxy/" + utf8::ToLower(utf8::TrimSpace(host));
  if (!path.empty() && path.front() != '/') out += '/';
  out += path;
  return out;
}

std::pair<std::string, std::string> SplitHostPath(std::string_view dest) {
  std::string_view s = utf8::TrimSpace(dest);
  if (auto i = s.find("://"); i != std::string_view::npos && i > 0 &&
                              s.substr(0, i).find_first_of("/?#") == std::string_view::npos) {
    s.remove_prefix(i + 3);
  }
  if (!s.empty() && s.front() == '/') s.remove_prefix(1);
  const auto slash = s.find('/');
  if (slash == std::string_view::npos) return {utf8::ToLower(s), std::string()};
  return {utf8::ToLower(s.substr(0, slash)), std::string(s.substr(slash))};
}

namespace {

// The first line of a trimmed text, cut to 200 bytes (at a character boundary); "request failed"
// when nothing is left.
std::string oneLine(std::string_view text) {
  // Trimming before the cut matters: a text that starts with a line break would otherwise have an
  // empty first line.
  text = utf8::TrimSpace(text);
  text = utf8::TrimSpace(text.substr(0, text.find_first_of("\r\n")));
  text = utf8::TruncateBytes(text, 200);
  if (text.empty()) return "request failed";
  return std::string(text);
}

}  // namespace

// Looks for the most telling text in an error body: "error" first, then "code" joined with
// "message", then "message" alone. For {"code":"E1","message":"no"} the result is "E1: no". Bodies
// that are not such an object, or have none of these filled in, fall back to their own first line.
std::string BriefError(std::string_view body) {
  std::string err;
  nlohmann::json v = json::Parse(body, &err);
  if (err.empty() && (v.is_object() || v.is_null())) {
    std::string e, code, message;
    FieldDecoder d{"errorBody", Error()};
    if (v.is_object()) {
      d.str(v, "error", e);
      d.str(v, "code", code);
      d.str(v, "message", message);
    }
    // If one of the members has the wrong kind, such as an object under "error", none of the
    // decoded fields is used and the raw body is summarised instead.
    if (!d.err) {
      if (!e.empty()) return oneLine(e);
      if (!code.empty()) return oneLine(message.empty() ? code : code + ": " + message);
      if (!message.empty()) return oneLine(message);
    }
  }
  return oneLine(body);
}

namespace {

// One exchange with the broker; the 2xx response, or the error worded for the agent.
Result<safehttp::Response> exchange(const Context& ctx, const Client& c, const safehttp::Client& hc,
                                    const std::string& baseURL, const std::string& apiKey, std::string_view method,
                                    std::string_view path, const std::string* body) {
  // The configuration is checked before a request is built, so a missing URL, a missing key or
  // another scheme fails without network traffic.
  if (baseURL.empty()) return Fail("secretbridge: no base URL configured");
  if (apiKey.empty()) return Fail("secretbridge: no API key configured");
  auto parsed = cfg::ParseURL(baseURL);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) {
    return Fail("secretbridge: base URL must be http(s)");
  }
  safehttp::Request req;
  req.Method = std::string(method);
  req.URL = baseURL + std::string(path);
  req.Header = {{"X-Api-Key", apiKey}, {"Accept", "application/json"}};
  // A null body means a request without content; otherwise body must stay valid for the duration
  // of the call, and it is copied into the request.
  if (body) {
    req.Header.emplace_back("Content-Type", "application/json");
    req.Body = *body;
  }
  // An answer longer than kMaxBody is no failure here: it comes back marked as truncated, and
  // decodeFirst reports it if the JSON value itself was cut.
  auto resp = hc.Do(ctx, req, kMaxBody);
  if (!resp) {
    // The key must not cross the network in the clear: the transport refused before sending.
    if (errors::Is(resp.error(), safehttp::ErrPlainHTTPCredentials)) {
      return Fail("secretbridge: base URL must be https unless the broker is on loopback");
    }
    // The transport's cause quotes the request URL, which may hold a password; the public callers
    // remove it through scrubbed.
    return Fail(Wrapf(resp.error(), "secretbridge: {} {}", method, path));
  }
  if (resp->Status < 200 || resp->Status > 299) {
    // The status line from the server is preferred, as it carries the reason phrase; the bare
    // number stands in when there is none.
    const std::string status = resp->StatusLine.empty() ? std::to_string(resp->Status) : resp->StatusLine;
    // The body is scrubbed whole before it is cut, so that no part of a key at the cut survives;
    // and again after decoding, for a key echoed inside JSON escapes.
    return Fail(Errorf("secretbridge: {} {}: {}: {}", method, path, status,
                       c.Redact(BriefError(c.Redact(resp->Body)))));
  }
  return resp;
}

}  // namespace

// An error whose text holds nothing to hide is returned as it is. Otherwise the new error carries
// the redacted text and takes the old one as its cause.
Error Client::scrubbed(const Error& err) const {
  const std::string text = Redact(err.Message());
  return text == err.Message() ? err : Error::WithCause(text, err);
}

// The public call only adds the scrubbing, so an early return anywhere in listSecrets is covered
// too; Issue does the same for issue.
Result<std::vector<SecretMeta>> Client::ListSecrets(const Context& ctx) const {
  auto r = listSecrets(ctx);
  if (!r) return Fail(scrubbed(r.error()));
  return r;
}

Result<IssueResponse> Client::Issue(const Context& ctx, const IssueRequest& req) const {
  auto r = issue(ctx, req);
  if (!r) return Fail(scrubbed(r.error()));
  return r;
}

Result<std::vector<SecretMeta>> Client::listSecrets(const Context& ctx) const {
  QELT_ASSIGN_OR_RETURN(auto resp, exchange(ctx, *this, hc_, baseURL_, apiKey_, "GET", kListPath, nullptr));
  auto doc = decodeFirst(resp);
  // A parse failure is carried over into the result of decoding, so that both kinds of failure get
  // the same "decode" prefix below.
  auto decoded = doc ? decodeList(*doc) : Result<std::vector<SecretMeta>>(Fail(doc.error()));
  if (!decoded) return Fail(Wrapf(decoded.error(), "secretbridge: decode {}", kListPath));
  return decoded;
}

Result<IssueResponse> Client::issue(const Context& ctx, const IssueRequest& r) const {
  const std::string_view secret = utf8::TrimSpace(r.SecretName);
  const std::string_view dest = utf8::TrimSpace(r.Destination);
  // Either field is enough, and both may be sent; white space alone counts as missing.
  if (secret.empty() && dest.empty()) return Fail("secretbridge: destination or secret_name is required");
  std::string_view method = utf8::TrimSpace(r.Method);
  // A request that names no method asks for "*".
  if (method.empty()) method = "*";
  json::Writer w;
  w.BeginObject();
  w.Key("agent_id").String(agentID_);
  if (!secret.empty()) w.Key("secret").String(secret);
  if (!dest.empty()) w.Key("destination").String(dest);
  w.Key("method").String(method);
  // Zero means that the caller chose no lifetime, so the member is left out; any other value, even
  // a negative one, is passed on for the broker to judge.
  if (r.TTLSeconds != 0) w.Key("ttl_seconds").Int(r.TTLSeconds);
  w.EndObject();
  const std::string body = w.Take();
  QELT_ASSIGN_OR_RETURN(auto resp, exchange(ctx, *this, hc_, baseURL_, apiKey_, "POST", kIssuePath, &body));
  auto doc = decodeFirst(resp);
  auto decoded = doc ? decodeIssue(*doc) : Result<IssueResponse>(Fail(doc.error()));
  if (!decoded) return Fail(Wrapf(decoded.error(), "secretbridge: decode {}", kIssuePath));
  return decoded;
}

}  // namespace qelt::secretbridge
