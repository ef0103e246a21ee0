/*
 * Matches requests to handlers by method and path segments, and brings paths into one clean form.
 * Handle cuts a pattern into segments once; ServeHTTP cuts the request path the same way, tries
 * each route and runs the best match, or answers 404 or 405. cleanPathLayer belongs in front of
 * that: it answers an unclean path with a redirect, so the matching code has no dots or double
 * slashes to deal with.
 */
#include "web/router.h"

#include <algorithm>
#include <set>

#include "base/path.h"

namespace qelt::web {

namespace {

// The segments of a path and whether it ends in "/" (the root counts as ending in "/").
std::vector<std::string> segmentsOf(std::string_view p, bool unescapeEach, bool& trailing) {
  // Splitting comes before unescaping, so "/note/a%2Fb" gives "note" and "a/b", not three
  // segments. The root gives no segments, with trailing set. A segment that cannot be unescaped is
  // kept as it stands.
  std::vector<std::string> out;
  trailing = p.ends_with('/');
  if (p.starts_with('/')) p.remove_prefix(1);
  if (p.ends_with('/')) p.remove_suffix(1);
  if (p.empty()) return out;
  for (;;) {
    size_t slash = p.find('/');
    std::string_view s = p.substr(0, slash);
    std::string seg(s);
    if (unescapeEach) {
      std::string u;
      if (unescape(s, false, u)) seg = std::move(u);
    }
    out.push_back(std::move(seg));
    if (slash == std::string_view::npos) break;
    p = p.substr(slash + 1);
  }
  return out;
}

bool methodMatches(std::string_view routeMethod, std::string_view method) {
  if (routeMethod.empty() || routeMethod == method) return true;
  return routeMethod == "GET" && method == "HEAD";
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

void Router::Handle(std::string_view pattern, Handler h) {
  Route rt;
  size_t sp = pattern.find(' ');
  if (sp != std::string_view::npos) {
    rt.method = std::string(pattern.substr(0, sp));
    pattern = pattern.substr(sp + 1);
  }
  bool trailing = false;
  rt.segs = segmentsOf(pattern, false, trailing);
  rt.subtree = trailing;
  rt.h = std::move(h);
  routes_.push_back(std::move(rt));
}

bool Router::match(const Route& rt, const std::vector<std::string>& segs, bool trailingSlash, Request* r) {
  // With the pattern "/assets/" the request "/assets" is refused, while "/assets/" and "/assets/x"
  // match.
  if (rt.subtree) {
    if (segs.size() < rt.segs.size()) return false;
    if (segs.size() == rt.segs.size() && !trailingSlash) return false;
  } else if (segs.size() != rt.segs.size() || (trailingSlash && !(segs.empty() && rt.segs.empty()))) {
    return false;
  }
  for (size_t i = 0; i < rt.segs.size(); i++) {
    const std::string& p = rt.segs[i];
    if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
      if (segs[i].empty()) return false;
      if (r != nullptr) r->pathValues[p.substr(1, p.size() - 2)] = segs[i];
      continue;
    }
    if (p != segs[i]) return false;
  }
  return true;
}

void Router::ServeHTTP(Request& r, Response& w) const {
  bool trailing = false;
  const std::string& source = r.rawPath.empty() ? r.path : r.rawPath;
  // An already decoded r.path must not be unescaped a second time, or "%2541" would end up as "A".
  const std::vector<std::string> segs = segmentsOf(source, !r.rawPath.empty(), trailing);

  const Route* best = nullptr;
  std::set<std::string> allow;
  for (const Route& rt : routes_) {
    if (!match(rt, segs, trailing, nullptr)) continue;
    if (!methodMatches(rt.method, r.method)) {
      // The set sorts and merges the methods, as in "GET, HEAD, POST". It counts only when no
      // route fits, so with "GET /" registered a POST to an unknown path gets 405, not 404.
      if (!rt.method.empty()) allow.insert(rt.method);
      if (rt.method == "GET") allow.insert("HEAD");
      continue;
    }
    if (best == nullptr) {
      best = &rt;
      continue;
    }
    // An exact pattern wins over a subtree; a longer pattern over a shorter one.
    auto rank = [](const Route& x) { return std::make_pair(x.subtree ? 0 : 1, x.segs.size()); };
    // Strictly greater, so of two equal ranks, such as "/note/{id}" and "/note/new", the one added
    // first wins.
    if (rank(rt) > rank(*best)) best = &rt;
  }
  if (best == nullptr) {
    if (!allow.empty()) {
      std::string a;
      for (const auto& m : allow) a += (a.empty() ? "" : ", ") + m;
      w.Set("Allow", a);
      httpError(w, 405, "Method Not Allowed");
      return;
    }
    notFound(w);
    return;
  }
  r.pathValues.clear();
  // The search above ran with nullptr, so only the winner's wildcards reach pathValues.
  match(*best, segs, trailing, &r);
  best->h(r, w);
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = path::Clean(rooted);
  // Clean drops a trailing slash, so it is put back: "/a/../b/" gives "/b/".
  if (rooted.back() == '/' && np != "/") np += "/";
  return np;
}

void redirect(const Request& r, Response& w, const std::string& location, int code) {
  w.Set("Location", location);
  if (r.method == "GET" || r.method == "HEAD") {
    w.Set("Content-Type", "text/html; charset=utf-8");
    w.body = "<a href=\"" + htmlEscape(location) + "\">" + (code == 301 ? "Moved Permanently" : "Found") + "</a>.\n\n";
  }
  w.WriteHeader(code);
}

Handler cleanPathLayer(Handler next) {
  return [next = std::move(next)](Request& r, Response& w) {
    // Both forms are checked because dots can stand behind escapes: "/a/%2e%2e/b" is clean as a
    // raw path but decodes to "/a/../b".
    const std::string cleanRaw = cleanPath(r.rawPath.empty() ? r.path : r.rawPath);
    const std::string clean = cleanPath(r.path);
    if (clean != r.path || (!r.rawPath.empty() && cleanRaw != r.rawPath)) {
      std::string loc = escapePath(clean);
      if (!r.rawQuery.empty()) loc += "?" + r.rawQuery;
      redirect(r, w, loc, 301);
      return;
    }
    next(r, w);
  };
}

}  // namespace qelt::web
