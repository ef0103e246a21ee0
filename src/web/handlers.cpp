// The route tree of the web app and the handlers of its core routes: the page, the assets, the
// status, the graph, login and logout.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "buildinfo/buildinfo.h"
#include "netaddr/netaddr.h"
#include "web/assets.h"
#include "web/member.h"
#include "web/router.h"
#include "web/server.h"

namespace qelt::web {

namespace {

// Scripts load from this server alone and inline ones are blocked, so new page code must go into
// an asset file. Inline styles and data: images are allowed.
constexpr const char* contentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'; "
    "frame-ancestors 'none'";

// The number of body bytes loginKey looks at; the rest is ignored, not refused.
constexpr size_t loginBodyLimit = 8192;
// The cookie lifetime in seconds: 30 days of 86400.
constexpr int64_t sessionMaxAge = 2592000;

Handler securityHeaders(Handler next) {
  return [next = std::move(next)](Request& r, Response& w) {
    // Set before next runs, so a layer that answers early needn't add them itself.
    for (auto& [k, v] : securityHeaderFields()) w.Set(k, v);
    next(r, w);
  };
}

// Without a token the server is reachable from loopback only; a browser can still be made to send
// it requests, by a page whose host name resolves to 127.0.0.1 (DNS rebinding) or by a cross-site
// form or script. Those carry a foreign Host or Origin, and are refused.
Handler localOnly(std::string boundHost, Handler next) {
  return [boundHost = std::move(boundHost), next = std::move(next)](Request& r, Response& w) {
    const std::string hostHeader = r.HeaderOr("Host");
    // Reads are checked too: after DNS rebinding the browser treats the foreign page as
    // same-origin and would let it read the answers.
    if (!netaddr::IsLocalRequestHost(netaddr::AuthorityHost(hostHeader), boundHost)) {
      httpError(w, 403,
                "forbidden: without a token this server only answers requests addressed to a loopback name or "
                "address; to reach it under another name, start it with --token <secret> (or QELT_UI_TOKEN)");
      return;
    }
    // GET and HEAD skip the origin checks below, so a route that changes state must not be
    // registered under GET.
    if (r.method != "GET" && r.method != "HEAD") {
      if (markedCrossSite(r)) {
        httpError(w, 403,
                  "forbidden: cross-origin request refused; without a token this server only accepts writes from "
                  "its own pages; start it with --token <secret> (or QELT_UI_TOKEN) to allow other clients");
        return;
      }
      // A request without an Origin header passes; command-line clients normally send none.
      if (auto origin = r.Header("Origin")) {
        std::string want = "http://" + std::string(utf8::TrimSpace(hostHeader));
        std::string got(utf8::TrimSpace(*origin));
        bool same = got.size() == want.size() &&
                    std::equal(got.begin(), got.end(), want.begin(), [](char a, char b) {
                      return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                    });
        if (!same) {
          httpError(w, 403,
                    "forbidden: cross-origin request refused; without a token this server only accepts writes from "
                    "its own pages; start it with --token <secret> (or QELT_UI_TOKEN) to allow other clients");
          return;
        }
      }
    }
    next(r, w);
  };
}

// Only the subtree basePath + "/" is served; its prefix is removed before the inner layers.
Handler underBasePath(std::string basePath, Handler next) {
  return [basePath = std::move(basePath), next = std::move(next)](Request& r, Response& w) {
    // With base path /notes, a request for /notes?x=1 goes to /notes/?x=1, so that relative links
    // resolve below the base.
    if (r.path == basePath) {
      std::string loc = escapePath(basePath + "/");
      if (!r.rawQuery.empty()) loc += "?" + r.rawQuery;
      redirect(r, w, loc, 301);
      return;
    }
    // The slash is part of the test so that /notesx isn't taken for something under /notes.
    if (!r.path.starts_with(basePath + "/")) {
      notFound(w);
      return;
    }
    // The escaped path must lose the same prefix as the decoded one. If rawPath spells the base
    // with other escapes, such as /%6Eotes for /notes, the prefix doesn't match and the answer is
    // 404.
    const std::string rawPrefix = escapePath(basePath);
    std::string raw = r.rawPath.empty() ? escapePath(r.path) : r.rawPath;
    if (!raw.starts_with(rawPrefix)) {
      notFound(w);
      return;
    }
    // The prefix is removed from a copy, so the outer layers keep the request as it arrived.
    Request inner = r;
    inner.path = r.path.substr(basePath.size());
    inner.rawPath = raw.substr(rawPrefix.size());
    if (inner.path.empty()) {
      notFound(w);
      return;
    }
    next(inner, w);
  };
}

// The parts are inserted unescaped, so none of them may contain a semicolon. A maxAge of 0 makes
// the browser delete the cookie.
std::string setCookie(std::string_view name, std::string_view value, std::string_view path, int64_t maxAge) {
  return fmt::format("{}={}; Path={}; Max-Age={}; HttpOnly; Secure; SameSite=Strict", name, value, path, maxAge);
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Continues after the inserted text, so a replacement that contains the marker isn't replaced
    // again without end.
    pos += to.size();
  }
  return s;
}

// A file under the development folder, read only for a plain relative name inside it.
std::optional<std::string> readDevFile(const std::string& dir, std::string_view name) {
  // A NUL must be refused because c_str() would end the path there and open a different name from
  // the one checked.
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return std::nullopt;
  // Checks the name element by element: fonts/a.woff2 passes, while a//b, a/, ./a and ../a are
  // refused.
  for (size_t start = 0;;) {
    size_t slash = name.find('/', start);
    std::string_view elem = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (elem.empty() || elem == "." || elem == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  int fd = ::open((dir + "/" + std::string(name)).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Testing the open descriptor rather than the name means the file checked is the file read, even
  // if the name is replaced in between. Folders and devices are refused here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal can interrupt a read before data arrives, so that case is retried; another error
      // discards what was read so far.
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& securityHeaderFields() {
  // A function-local static is initialised once even under concurrent first calls, so requests can
  // share the reference.
  static const std::vector<std::pair<std::string, std::string>> fields{
      {"Referrer-Policy", "no-referrer"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy", contentSecurityPolicy},
  };
  return fields;
}

// For successful answers only, as the status is fixed at 200. no-store keeps vault data out of
// browser and proxy caches.
void writeJSON(Response& w, std::string body) {
  w.Set("Content-Type", "application/json");
  w.Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.body = std::move(body) + "\n";
}

// When member_ is set it alone decides who gets in, and the token guard of auth_ isn't installed.
Handler Server::guardFor(Handler next) {
  if (member_) {
    return [m = member_, next = std::move(next)](Request& r, Response& w) {
      const bool safeMethod = r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS";
      const auto authorization = r.Header("Authorization");
      // True for a non-blank Authorization value of whatever scheme. Such a request skips the
      // cross-site test because browsers attach cookies on their own, but a foreign page can't add
      // this header without a CORS preflight.
      const bool bearer = authorization && !utf8::TrimSpace(*authorization).empty();
      if (!safeMethod && !bearer && markedCrossSite(r)) {
        httpError(w, 403, crossSiteWriteRefusal);
        return;
      }
      int64_t id = 0;
      if (isOpenPath(r.path) || m->clientFromRequest(r, id)) {
        next(r, w);
        return;
      }
      w.Set("WWW-Authenticate", "Bearer");
      httpError(w, 401, "unauthorized");
    };
  }
  return auth_.guard(std::move(next));
}

Handler Server::MakeHandler() {
  auto router = std::make_shared<Router>();
  auto on = [&](std::string_view pattern, void (Server::*h)(Request&, Response&)) {
    // The routes hold a plain this pointer, so the Server must outlive the handler that
    // MakeHandler returns.
    router->Handle(pattern, [this, h](Request& r, Response& w) { (this->*h)(r, w); });
  };
  on("GET /", &Server::handleIndex);
  on("GET /graph.json", &Server::handleGraph);
  on("GET /assets/", &Server::handleAsset);
  on("POST /api/login", &Server::handleLogin);
  on("POST /api/logout", &Server::handleLogout);
  on("GET /api/status", &Server::handleStatus);
  on("GET /api/config", &Server::handleGetConfig);
  on("PUT /api/config", &Server::handlePutConfig);
  on("POST /api/reindex", &Server::handleReindex);
  on("GET /api/search", &Server::handleSearch);
  on("GET /api/note/{id}", &Server::handleNote);
  on("GET /api/docs", &Server::handleDocsList);
  on("GET /api/docs/{slug}", &Server::handleDoc);
  on("GET /api/mcp-tools", &Server::handleMCPTools);
  on("GET /api/dashboard", &Server::handleDashboard);
  on("POST /api/ask", &Server::handleAsk);
  on("GET /api/pending", &Server::handlePendingList);
  on("POST /api/pending/promote", &Server::handlePendingPromote);
  on("POST /api/pending/discard", &Server::handlePendingDiscard);
  on("GET /openapi.json", &Server::handleOpenAPI);

  // Layers are added from the inside out, so a request meets them in reverse: headers, local
  // check, path cleaning, base path, guard, router. Cleaning must precede the prefix test, and the
  // guard must come after it, since isOpenPath and the routes work on paths without the base.
  Handler h = [router](Request& r, Response& w) { router->ServeHTTP(r, w); };
  h = guardFor(std::move(h));
  if (!basePath_.empty()) h = underBasePath(basePath_, std::move(h));
  h = cleanPathLayer(std::move(h));
  // The loopback check stands in for authentication, so it is added only when neither members nor
  // a token are set up.
  if (!member_ && auth_.token.empty()) h = localOnly(boundHost_, std::move(h));
  return securityHeaders(std::move(h));
}

void Server::handleIndex(Request& r, Response& w) {
  // Only the exact root gives the page; another path that reaches this route gets 404.
  if (r.path != "/") {
    notFound(w);
    return;
  }
  auto page = embeddedFile("assets/index.html");
  if (!page) {
    httpError(w, 500, "not found");
    return;
  }
  // Both values go into the HTML as they are, so they have to come back ready for it.
  std::string body = replaceAll(std::string(*page), "__QELT_BASE__", baseHref());
  body = replaceAll(std::move(body), "__QELT_SOURCE__", buildinfo::FooterInline());
  w.Set("Content-Type", "text/html; charset=utf-8");
  // no-cache allows storing the page but makes the browser ask again before using it, so a new
  // build shows at once.
  w.Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  w.body = std::move(body);
}

void Server::handleAsset(Request& r, Response& w) {
  std::string_view name = r.path;
  if (name.starts_with("/assets/")) name.remove_prefix(8);
  // Two dots anywhere are refused, so a harmless name such as a..b.js gets 404 too.
  if (name.empty() || name.find("..") != std::string_view::npos) {
    notFound(w);
    return;
  }
  std::optional<std::string> data;
  if (auto e = embeddedFile("assets/" + std::string(name))) data = std::string(*e);
  // A file in the development folder replaces the embedded one. If it is missing or unreadable the
  // embedded copy stays, so the folder need hold just the files being worked on.
  if (const char* dev = std::getenv("QELT_WEB_DEV"); dev != nullptr && *dev != '\0') {
    if (auto d = readDevFile(dev, name)) data = std::move(d);
  }
  if (!data) {
    notFound(w);
    return;
  }
  std::string_view contentType;
  std::string_view cache = "no-cache";
  if (name.ends_with(".js")) {
    contentType = "application/javascript; charset=utf-8";
  } else if (name.ends_with(".css")) {
    contentType = "text/css; charset=utf-8";
  } else if (name.ends_with(".woff2")) {
    contentType = "font/woff2";
    // A year without asking again: a changed font needs a new file name to reach browsers that
    // have the old one.
    cache = "public, max-age=31536000, immutable";
  } else {
    contentType = mimeTypeByExtension(name);
  }
  if (!contentType.empty()) w.Set("Content-Type", std::string(contentType));
  w.Set("Cache-Control", std::string(cache));
  w.WriteHeader(200);
  w.body = std::move(*data);
}

namespace {
struct Counts {
  int64_t notes = 0, nodes = 0, edges = 0, vectors = 0;
};

// Applies the scope and path tests to each node, and counts an edge only when both of its ends
// pass, so the totals leave out what the caller can't see. vectors isn't counted here and stays 0.
Counts visibleCounts(const graph::Graph* g, const vault::ScopeSet* scopes, const PathPredicate& pred) {
  Counts c;
  if (g == nullptr) return c;
  auto visible = [&](const graph::Node& n) {
    if (scopes != nullptr) {
      std::string scope;
      if (n.Attrs) {
        auto it = n.Attrs->find("scope");
        if (it != n.Attrs->end() && it->second.IsText()) scope = it->second.Text();
      }
      if (!vault::ScopeAllowsCSV(scope, scopes)) return false;
    }
    if (pred && (n.NotePath.empty() || !pred(n.NotePath))) return false;
    return true;
  };
  std::unordered_set<std::string> noteIDs;
  for (const auto& n : g->Nodes()) {
    if (!visible(*n)) continue;
    c.nodes++;
    // A set, so several note nodes with one NoteID count as one note, though each still counts as
    // a node.
    if (n->Kind == "note") noteIDs.insert(n->NoteID);
    for (const auto& e : g->Neighbors(n->ID)) {
      auto t = g->Node(e.Target);
      if (t && visible(*t)) c.edges++;
    }
  }
  c.notes = static_cast<int64_t>(noteIDs.size());
  return c;
}
}  // namespace

void Server::handleStatus(Request& r, Response& w) {
  std::optional<vault::ScopeSet> scopes = allowedScopes(r);
  PathPredicate pred = allowedPath(r);
  Counts c;
  if (scopes || pred) {
    index::GraphPtr g;
    {
      // The lock is held through the whole count; being shared, it lets other readers in but makes
      // writers wait.
      std::shared_lock lk(mu_);
      g = graph_;
      c = visibleCounts(g.get(), scopes ? &*scopes : nullptr, pred);
    }
  } else {
    // A failed count is shown as 0 instead of failing the status request.
    auto count = [&](std::string_view table) { return store_->CountContext(r.ctx, table).value_or(0); };
    c = Counts{count("notes"), count("nodes"), count("edges"), count("vectors")};
  }
  const char* rerank = std::getenv("QELT_RERANK_ENDPOINT");
  const char* hnsw = std::getenv("QELT_HNSW_THRESHOLD");
  json::Writer jw;
  jw.BeginObject();
  jw.Key("authRequired").Bool(!auth_.token.empty() || member_ != nullptr);
  jw.Key("counts").BeginObject();
  jw.Key("edges").Int(c.edges);
  jw.Key("nodes").Int(c.nodes);
  jw.Key("notes").Int(c.notes);
  jw.Key("vectors").Int(c.vectors);
  jw.EndObject();
  jw.Key("signals").BeginObject();
  // Unset, empty and exactly "0" mean off; other text, even "00", means on.
  jw.Key("ann").Bool(hnsw != nullptr && *hnsw != '\0' && std::string_view(hnsw) != "0");
  jw.Key("fts").Bool(true);
  jw.Key("graph").Bool(true);
  jw.Key("rerank").Bool(rerank != nullptr && *rerank != '\0');
  jw.Key("vector").Bool(c.vectors > 0);
  jw.EndObject();
  jw.Key("vault").String(exposedVaultRoot());
  jw.EndObject();
  writeJSON(w, jw.Take());
}

void Server::handleGraph(Request& r, Response& w) {
  // The local pointer keeps this graph alive while the export is built, even if graph_ is replaced
  // meanwhile.
  index::GraphPtr g = currentGraph();
  std::optional<vault::ScopeSet> scopes = allowedScopes(r);
  // No scope set becomes nullptr, which means no limit; a set that is present but empty is passed
  // on as a limit.
  Export ex = BuildExport(g.get(), exposedVaultRoot(), scopes ? &*scopes : nullptr, allowedPath(r));
  w.Set("Content-Type", "application/json");
  w.Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  w.body = ex.JSON() + "\n";
}

// Reads the key from JSON or a form, depending on the Content-Type. Bad JSON, a value that isn't
// an object and a key that isn't a string all end as an empty key, not as an error.
std::string Server::loginKey(const Request& r) const {
  std::string_view body = r.body;
  // JSON cut in the middle no longer parses and gives no key, while a cut form is still read up to
  // the limit.
  if (body.size() > loginBodyLimit) body = body.substr(0, loginBodyLimit);
  const std::string ct = r.HeaderOr("Content-Type");
  std::string key;
  if (ct.starts_with("application/json")) {
    nlohmann::json v = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (v.is_object()) {
      const nlohmann::json* found = nullptr;
      // An exact "key" wins over other spellings. Otherwise the first match ignoring case is taken
      // in the object's sorted order, so "KEY" comes before "Key".
      if (auto it = v.find("key"); it != v.end()) {
        found = &*it;
      } else {
        for (auto it2 = v.begin(); it2 != v.end(); ++it2) {
          std::string k = it2.key();
          for (char& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          if (k == "key") {
            found = &it2.value();
            break;
          }
        }
      }
      if (found != nullptr && found->is_string()) key = found->get<std::string>();
    }
  } else {
    Request limited = r;
    limited.body = std::string(body);
    key = limited.FormValue("key");
  }
  return std::string(utf8::TrimSpace(key));
}

void Server::handleLogin(Request& r, Response& w) {
  const std::string peer = peerKey(r);
  // Asked before the key is read, so a peer over the limit isn't told whether its key was right.
  if (!logins_->allow(peer)) {
    log::Warn("qelt ui: login rate limit hit", {{"peer", peer}});
    w.Set("Retry-After", "60");
    httpError(w, 429, "too many login attempts, try again in a minute");
    return;
  }
  if (member_) {
    const std::string key = loginKey(r);
    int64_t id = 0;
    std::string text;
    if (key.empty() || !member_->verify(key, id, text)) {
      log::Warn("qelt ui: rejected member login", {{"peer", peer}});
      httpError(w, 401, "invalid access key");
      return;
    }
    std::string role;
    int64_t createdAt = 0;
    // A valid key isn't enough, as the client may have been revoked. The answer is the same as for
    // a wrong key; only the log tells them apart. This call also fills createdAt, which sign
    // needs.
    if (!member_->roleFor(id, role, createdAt)) {
      log::Warn("qelt ui: rejected member login for a revoked client", {{"peer", peer}});
      httpError(w, 401, "invalid access key");
      return;
    }
    w.Add("Set-Cookie", setCookie(memberCookieName, member_->sign(id, createdAt), cookiePath(), sessionMaxAge));
    w.WriteHeader(204);
    return;
  }
  // With no token to check, login succeeds without a cookie. This has to come before the
  // comparison, which has nothing to compare against here.
  if (auth_.token.empty()) {
    w.WriteHeader(204);
    return;
  }
  if (constantTimeEqual(loginKey(r), auth_.token)) {
    w.Add("Set-Cookie", setCookie(auth_.cookieName, auth_.sessionValue(), cookiePath(), sessionMaxAge));
    w.WriteHeader(204);
    return;
  }
  log::Warn("qelt ui: rejected login", {{"peer", peer}});
  httpError(w, 401, "invalid access key");
}

void Server::handleLogout(Request& r, Response& w) {
  // A browser deletes a cookie only if name and path match the ones it was set with, so both must
  // be chosen as in handleLogin.
  w.Add("Set-Cookie", setCookie(member_ ? std::string(memberCookieName) : auth_.cookieName, "", cookiePath(), 0));
  w.WriteHeader(204);
}

}  // namespace qelt::web
