/*
 * Pulls items from GitHub, Jira, Linear, Notion and Slack and maps them to Docs. Each Pull runs
 * the same loop: build the request for a page, send it through exchange, check that the reply has
 * its list, map the entries, then decide from the reply whether to ask for another page. An entry
 * that cannot be used is noted in out.bad and the pull goes on; a failed request or a wrong reply
 * ends it with an error, and the pages already read are dropped. Cursors live in local variables,
 * so every call starts at the first page. When the page limit stops the loop, out.more is set.
 */
#include "ingest/connectors.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "base/json_tree.h"
#include "base/utf8.h"

namespace qelt::ingest {

namespace {

using nlohmann::json;
constexpr auto kRequestTimeout = std::chrono::seconds(30);

safehttp::Client clientOf(const std::optional<safehttp::Client>& c) {
  return c ? *c : safehttp::NewClient(kRequestTimeout);
}

// Removes the whole run, so "base//" becomes "base" and the paths appended later start with
// exactly one slash.
std::string trimRight(std::string s, char c) {
  while (!s.empty() && s.back() == c) s.pop_back();
  return s;
}

// Sends the request; a status other than 200 is the source's http error; the body decoded as JSON.
Result<json> exchange(const Context& ctx, const safehttp::Client& client, std::string_view source,
                      const safehttp::Request& req) {
  // A transport or context error is returned as it came.
  QELT_ASSIGN_OR_RETURN(safehttp::Response resp, client.Do(ctx, req, maxResponseBytes));
  // The status is checked before the body is parsed, so an HTML error page is reported with its
  // status and not as invalid JSON.
  if (resp.Status != 200) return Fail(httpError(source, resp.Status, resp.Body));
  std::string err;
  json j = qelt::json::Parse(resp.Body, &err);
  if (!err.empty()) {
    // A body cut at the size limit ends in the middle of a value.
    if (resp.Truncated || utf8::TrimSpace(resp.Body).empty() || err.find("unexpected end of input") != std::string::npos) {
      return Fail("unexpected end of JSON input");
    }
    // The parser quotes what it last read, which can be most of the reply: keep the message short.
    if (auto at = err.find("; last read"); at != std::string::npos) err.resize(at);
    // 200 bytes bound the parser's message, cut through the UTF-8 helper.
    return Fail(Error::New("invalid JSON: " + std::string(utf8::TruncateBytes(err, 200))));
  }
  return j;
}

// A member read as text: "" when absent, null or not a string.
std::string str(const json& j, std::string_view key) {
  // Together with member this makes nested reads tolerant: for a null "user", str(member(it,
  // "user"), "login") is simply "".
  if (!j.is_object()) return "";
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The result refers into j or to the shared null, so it is good only while j lives; callers keep
// the reply in a local variable for the whole page. Returning null for a non-object lets calls be
// chained through absent levels.
const json& member(const json& j, std::string_view key) {
  static const json null;
  if (!j.is_object()) return null;
  auto it = j.find(key);
  return it == j.end() ? null : *it;
}

// Only a JSON true counts; an absent flag, 1 or "true" is false. For the "more pages" flags this
// means that an unclear reply ends the paging.
bool truthy(const json& j) { return j.is_boolean() && j.get<bool>(); }

// A reply that decodes but is not what the service sends (a proxy's page, another API): the pull
// fails rather than report nothing to import.
Error wrongShape(std::string_view source, std::string_view want) {
  return Errorf("{}: unexpected reply: {} (is the address a {} API?)", source, want, source);
}

// Where an entry without an id stood in the replies.
std::string entryAt(int page, size_t i) { return fmt::format("page {}, entry {}", page, i + 1); }

std::string numberText(const json& j) {
  if (j.is_number_integer()) return std::to_string(j.get<int64_t>());
  if (j.is_number()) return fmtx::G(j.get<double>());
  return "0";
}

// Fractions of a second are dropped, so for times after 1970 a filter built from this starts at or
// just before the time asked for, never after it.
std::string utcRFC3339(Time t) { return fmtx::RFC3339(std::chrono::time_point_cast<std::chrono::seconds>(t), true); }

int64_t unixSeconds(Time t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

std::string base64(std::string_view s) {
  // EVP_EncodeBlock writes four characters for every three input bytes, rounded up, plus a closing
  // zero byte. Five bytes need 4 * 2 + 1 = 9; the call returns 8, without the zero, and the resize
  // cuts the string to that.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Go's url.Values.Encode: keys sorted, each value query-escaped.
std::string encodeQuery(std::vector<std::pair<std::string, std::string>> params) {
  // The parameters are taken by value because they are sorted in place. The sort is stable, so
  // values under the same key keep the order given; Jira's jql, maxResults, fields go out as
  // fields, jql, maxResults.
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += queryEscape(k) + "=" + queryEscape(v);
  }
  return out;
}

// Walks the document depth first and appends to out. The newline of a paragraph or heading is
// written before its children, so two paragraphs "a" and "b" give "\na\nb"; adfText trims the
// leading one. Nodes of other types add no break of their own, but their text and children are
// still read.
void walkADF(const json& node, std::string& out) {
  if (auto it = node.find("text"); it != node.end() && it->is_string()) out += it->get<std::string>();
  const std::string type = str(node, "type");
  if (type == "paragraph" || type == "heading") out += '\n';
  if (auto it = node.find("content"); it != node.end() && it->is_array()) {
    for (const auto& child : *it) {
      if (child.is_object()) walkADF(child, out);
    }
  }
}

// The layout is in Go's reference-time form and stands for year, month and day.
std::string utcDate(int64_t secs) {
  return fmtx::FormatTime(Time(std::chrono::seconds(secs)), "2006-01-02", true);
}

}  // namespace

// At most the first 200 bytes of the body go into the message, enough for a service's own
// explanation without quoting a whole page.
Error httpError(std::string_view source, int status, std::string_view body) {
  return Errorf("{}: http {}: {}", source, status, body.substr(0, std::min<size_t>(body.size(), 200)));
}

// Works byte by byte, so a UTF-8 character becomes one escape per byte: "é" gives %C3%A9. A space
// becomes '+' and a real '+' becomes %2B, which suits a query string but not a URL path. The loop
// variable is unsigned so that c >> 4 stays within the 16 digits of the table.
std::string queryEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool plainGitHubName(std::string_view s) {
  // "." and ".." consist of allowed characters but are path segments with a meaning of their own,
  // so they are refused separately.
  if (s.empty() || s == "." || s == "..") return false;
  // Slash, '%', '?', '#' and every non-ASCII byte fail this test, so an accepted name stays one
  // path segment and needs no escaping.
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

// ---- GitHub ----

Result<Pulled> GitHub::Pull(const Context& ctx, const Since& since) const {
  if (Owner.empty() || Repo.empty()) return Fail("github: owner and repo are required");
  // The names go into the URL path: anything but a plain name could point the request elsewhere.
  for (const auto& [what, v] : {std::pair<const char*, const std::string&>{"owner", Owner}, {"repo", Repo}}) {
    if (!plainGitHubName(v)) {
      return Fail(Errorf("github: {} {} is not a plain name (letters, digits, '-', '_', '.')", what, fmtx::Quote(v)));
    }
  }
  const safehttp::Client client = clientOf(Client);
  const std::string base = trimRight(Base.empty() ? std::string(kGitHubAPI) : Base, '/');
  // A MaxPages outside 1 to maxIngestPages, including 0, means the full limit and not an error.
  const int cap = MaxPages >= 1 && MaxPages <= maxIngestPages ? MaxPages : maxIngestPages;
  Pulled out;
  for (int page = 1; page <= cap; ++page) {
    safehttp::Request req;
    req.URL = fmt::format("{}/repos/{}/{}/issues?state=all&per_page=100&page={}", base, Owner, Repo, page);
    if (since) req.URL += "&since=" + utcRFC3339(*since);
    req.Header.emplace_back("Accept", "application/vnd.github+json");
    if (!Token.empty()) req.Header.emplace_back("Authorization", "Bearer " + Token);
    QELT_ASSIGN_OR_RETURN(json items, exchange(ctx, client, "github", req));
    // GitHub answers this request with a bare array, so an object here is not a list of issues.
    if (!items.is_array()) return Fail(wrongShape("github", "not a list of issues"));
    for (size_t i = 0; i < items.size(); ++i) {
      const json& it = items[i];
      if (!it.is_object() || !member(it, "number").is_number_integer()) {
        out.bad.push_back({entryAt(page, i), "not an issue with a number"});
        continue;
      }
      // GitHub's issue list includes pull requests and marks them with a "pull_request" member;
      // absent or null means a plain issue.
      const bool pr = it.contains("pull_request") && !it["pull_request"].is_null();
      const std::string kind = pr ? "pr" : "issue";
      const std::string number = numberText(member(it, "number"));
      Doc d;
      // For owner "a", repo "b" and pull request 7 this is "a-b-pr-7". The id should stay stable
      // across pulls, so changing its form would give known items new ids.
      d.ExternalID = Owner + "-" + Repo + "-" + kind + "-" + number;
      d.Title = fmt::format("[{} #{}] {}", pr ? "PR" : "ISSUE", number, str(it, "title"));
      d.Body = str(it, "body");
      d.Author = str(member(it, "user"), "login");
      d.SourceURL = str(it, "html_url");
      auto created = dateOfRFC3339(str(it, "created_at"));
      // Without a readable creation time the whole entry goes to bad, although its other fields
      // were fine.
      if (!created) {
        out.bad.push_back({shownItem(d.ExternalID), "created_at: " + created.error().Message()});
        continue;
      }
      d.CreatedAt = *created;
      out.docs.push_back(std::move(d));
    }
    // The request asks for 100 per page, so a shorter page is the last one. The raw count is used,
    // bad entries included. Exactly 100 issues cost a second request, which returns an empty list
    // and ends the loop.
    if (items.size() < 100) return out;
    // The last permitted page was full, so further issues may exist.
    if (page == cap) out.more = true;
  }
  return out;
}

// ---- Jira ----

std::string jiraQuery(std::string_view jql, const Since& since) {
  // A JQL of blanks only counts as not configured and gives way to the default order.
  const bool configured = !utf8::TrimSpace(jql).empty();
  const std::string filter = configured ? std::string(jql) : "order by created DESC";
  if (!since) return filter;
  // The site reads JQL date literals in the user's own time zone, not UTC: asking from a day earlier
  // covers every zone, so no update is ever skipped (a re-pulled item is only rewritten).
  const std::string s = fmtx::FormatTime(*since - std::chrono::hours(24), "2006-01-02 15:04", true);
  if (configured) return fmt::format("updated >= \"{}\" AND ({})", s, filter);
  // The default filter is only an ordering without a condition, so it follows the time condition
  // directly, with no AND.
  return fmt::format("updated >= \"{}\" {}", s, filter);
}

// Blank text, invalid JSON and anything but an object give "", so a description that cannot be
// read costs the body and not the issue.
std::string adfText(std::string_view raw) {
  if (utf8::TrimSpace(raw).empty()) return "";
  std::string err;
  json doc = qelt::json::Parse(raw, &err);
  if (!err.empty() || !doc.is_object()) return "";
  std::string out;
  walkADF(doc, out);
  return std::string(utf8::TrimSpace(out));
}

// Pages are linked by the token in each reply, so they can only be read in order. The query is
// built once before the loop: a token continues the search it came from, and the query must stay
// the same from page to page.
Result<Pulled> Jira::Pull(const Context& ctx, const Since& since) const {
  if (Site.empty()) return Fail("jira: site is required");
  const safehttp::Client client = clientOf(Client);
  const std::string base = trimRight(Base.empty() ? Site : Base, '/');
  // Requests may go to an override in Base, but the links stored in the docs point to the
  // configured site.
  const std::string browse = trimRight(Site, '/');
  const std::string query = jiraQuery(JQL, since);
  const int max = Max > 0 ? Max : 100;
  Pulled out;
  std::string next;
  for (int page = 1; page <= maxIngestPages; ++page) {
    std::vector<std::pair<std::string, std::string>> params = {
        {"jql", query}, {"maxResults", std::to_string(max)}, {"fields", "summary,description,created,creator"}};
    // The first request has no token yet; later ones carry the one from the previous reply, which
    // the check at the loop's end has shown to be non-empty.
    if (page > 1) params.emplace_back("nextPageToken", next);
    safehttp::Request req;
    req.URL = base + "/rest/api/3/search/jql?" + encodeQuery(std::move(params));
    req.Header.emplace_back("Accept", "application/json");
    // Basic authentication takes "email:token" in base64. With both empty the header is left out
    // and the request is anonymous.
    if (!Email.empty() || !Token.empty()) req.Header.emplace_back("Authorization", "Basic " + base64(Email + ":" + Token));
    QELT_ASSIGN_OR_RETURN(json reply, exchange(ctx, client, "jira", req));
    const json& issues = member(reply, "issues");
    if (!issues.is_array()) return Fail(wrongShape("jira", "no list of issues"));
    {
      for (size_t i = 0; i < issues.size(); ++i) {
        const json& is = issues[i];
        const std::string key = str(is, "key");
        // The key is the id, the title prefix and the end of the link, so an issue without one
        // cannot be stored.
        if (key.empty()) {
          out.bad.push_back({entryAt(page, i), "not an issue with a key"});
          continue;
        }
        const json& fields = member(is, "fields");
        const json& desc = member(fields, "description");
        Doc d;
        d.ExternalID = key;
        d.Title = "[" + key + "] " + str(fields, "summary");
        // Only a structured description is read; a null or plain string one gives an empty body.
        // It is encoded again because adfText takes JSON text and not a tree.
        d.Body = desc.is_object() ? adfText(qelt::json::Encode(desc)) : "";
        d.Author = str(member(fields, "creator"), "displayName");
        d.SourceURL = browse + "/browse/" + key;
        const std::string created = str(fields, "created");
        // Takes the first ten characters, the date as the site wrote it, without converting to UTC
        // or checking it. An absent time leaves the date empty and the issue is still kept.
        d.CreatedAt = created.substr(0, std::min<size_t>(created.size(), 10));
        out.docs.push_back(std::move(d));
      }
    }
    next = str(reply, "nextPageToken");
    if (truthy(member(reply, "isLast")) || next.empty()) return out;
    // Reached only when the reply offered another page, so more is set just when the limit cut the
    // pull short.
    if (page == maxIngestPages) out.more = true;
  }
  return out;
}

// ---- Linear ----

Result<Pulled> Linear::Pull(const Context& ctx, const Since& since) const {
  const safehttp::Client client = clientOf(Client);
  // Base is the full endpoint here; no path is appended and no slash trimmed, unlike the other
  // connectors.
  const std::string url = Base.empty() ? std::string(kLinearAPI) : Base;
  const int n = Limit >= 1 ? Limit : 100;
  std::string decls = "$n: Int!, $after: String";
  std::string filter;
  // The time filter has three parts that go together: the declaration and the filter here, and the
  // value written into the variables below. GraphQL refuses a query that uses a variable it does
  // not declare.
  if (since) {
    decls += ", $since: DateTimeOrDuration";
    filter = "filter: {updatedAt: {gt: $since}}, ";
  }
  // Doubled braces are fmt's escape for a single one. Only the fixed pieces decls and filter are
  // put into the text; the limit, cursor and time travel as variables and need no quoting.
  const std::string q = fmt::format(
      "query({}){{ issues(first: $n, after: $after, {}orderBy: updatedAt){{ nodes {{ identifier title description "
      "url createdAt creator {{ name }} }} pageInfo {{ hasNextPage endCursor }} }} }}",
      decls, filter);
  Pulled out;
  std::string after;
  for (int page = 1; page <= maxIngestPages; ++page) {
    qelt::json::Writer w;
    w.BeginObject().Key("query").String(q).Key("variables").BeginObject();
    // $after is nullable, so leaving it out on the first page starts at the beginning of the list.
    if (page > 1) w.Key("after").String(after);
    w.Key("n").Int(n);
    if (since) w.Key("since").String(utcRFC3339(*since));
    w.EndObject().EndObject();
    safehttp::Request req;
    req.Method = "POST";
    req.URL = url;
    req.Body = w.Take();
    req.Header.emplace_back("Content-Type", "application/json");
    // The token is the whole header value here, with no "Bearer" before it.
    if (!Token.empty()) req.Header.emplace_back("Authorization", Token);
    QELT_ASSIGN_OR_RETURN(json reply, exchange(ctx, client, "linear", req));
    // GraphQL can report a failed query in the body of a 200 reply, which exchange lets through.
    // Checked before the data, so the service's own message is shown and not a complaint about a
    // missing list; only the first error is quoted.
    if (const json& errs = member(reply, "errors"); errs.is_array() && !errs.empty()) {
      return Fail(Errorf("linear: {}", str(errs[0], "message")));
    }
    // A missing level anywhere on this path ends as null and is caught by the array check below.
    const json& issues = member(member(reply, "data"), "issues");
    const json& nodes = member(issues, "nodes");
    if (!nodes.is_array()) return Fail(wrongShape("linear", "no list of issues at data.issues.nodes"));
    for (size_t i = 0; i < nodes.size(); ++i) {
      const json& nd = nodes[i];
      const std::string id = str(nd, "identifier");
      if (id.empty()) {
        out.bad.push_back({entryAt(page, i), "not an issue with an identifier"});
        continue;
      }
      Doc d;
      d.ExternalID = id;
      d.Title = "[" + id + "] " + str(nd, "title");
      d.Body = str(nd, "description");
      d.Author = str(member(nd, "creator"), "name");
      d.SourceURL = str(nd, "url");
      auto created = dateOfRFC3339(str(nd, "createdAt"));
      if (!created) {
        out.bad.push_back({shownItem(id), "createdAt: " + created.error().Message()});
        continue;
      }
      d.CreatedAt = *created;
      out.docs.push_back(std::move(d));
    }
    const json& info = member(issues, "pageInfo");
    after = str(info, "endCursor");
    // Both are needed to go on: without a cursor the next request would fetch the first page
    // again.
    if (!truthy(member(info, "hasNextPage")) || after.empty()) return out;
    if (page == maxIngestPages) out.more = true;
  }
  return out;
}

// ---- Notion ----

namespace {

// The title property can have any name in a Notion database, so it is found by its type. Its text
// comes in pieces that are joined without a separator: "Road" and "map" give "Roadmap". No such
// property gives "", which the caller replaces.
std::string notionTitle(const json& props) {
  if (!props.is_object()) return "";
  for (const auto& [name, p] : props.items()) {
    if (str(p, "type") != "title") continue;
    std::string t;
    if (const json& items = member(p, "title"); items.is_array()) {
      for (const auto& item : items) t += str(item, "plain_text");
    }
    return std::string(utf8::TrimSpace(t));
  }
  return "";
}

}  // namespace

// The search request carries no time bound, so since is applied here to each result; the sort
// order is what lets the loop stop early.
Result<Pulled> Notion::Pull(const Context& ctx, const Since& since) const {
  const safehttp::Client client = clientOf(Client);
  const std::string base = trimRight(Base.empty() ? std::string(kNotionAPI) : Base, '/');
  const int limit = Limit > 0 ? Limit : 100;
  Pulled out;
  std::string cursor;
  for (int page = 1; page <= maxIngestPages; ++page) {
    qelt::json::Writer w;
    w.BeginObject();
    // Limits the search to pages; without it databases would be returned too.
    w.Key("filter").BeginObject().Key("property").String("object").Key("value").String("page").EndObject();
    w.Key("page_size").Int(limit);
    // The early stop after the entry loop relies on this order. With another sort, a page without
    // recent entries would say nothing about the pages after it.
    w.Key("sort").BeginObject().Key("direction").String("descending").Key("timestamp").String("last_edited_time").EndObject();
    if (page > 1) w.Key("start_cursor").String(cursor);
    w.EndObject();
    safehttp::Request req;
    req.Method = "POST";
    req.URL = base + "/v1/search";
    req.Body = w.Take();
    req.Header.emplace_back("Content-Type", "application/json");
    req.Header.emplace_back("Notion-Version", Version.empty() ? "2022-06-28" : Version);
    if (!Token.empty()) req.Header.emplace_back("Authorization", "Bearer " + Token);
    QELT_ASSIGN_OR_RETURN(json reply, exchange(ctx, client, "notion", req));
    const json& results = member(reply, "results");
    if (!results.is_array()) return Fail(wrongShape("notion", "no list of results"));
    // seen counts every entry, bad ones included; kept counts those that pass the time check. With
    // since set, a page of 100 with 3 recent entries leads to the next request, and one with 0
    // ends the pull.
    size_t seen = 0, kept = 0;
    for (size_t i = 0; i < results.size(); ++i) {
      const json& r = results[i];
      ++seen;
      const std::string id = str(r, "id");
      if (id.empty()) {
        out.bad.push_back({entryAt(page, i), "not a page with an id"});
        continue;
      }
      if (since) {
        const std::string edited = str(r, "last_edited_time");
        // An edit time that is present but unreadable is noted as bad, an absent one is skipped
        // silently, and one equal to since is kept.
        auto t = ParseRFC3339(edited);
        if (!t && !edited.empty()) {
          out.bad.push_back({shownItem(id), "last_edited_time: " + dateOfRFC3339(edited).error().Message()});
          continue;
        }
        if (!t || *t < *since) continue;  // an absent time is the zero time: older than any since
      }
      // Counted before the creation time is read: a recent page with a bad created_time still
      // shows that the results have not yet become too old.
      ++kept;
      std::string title = notionTitle(member(r, "properties"));
      if (title.empty()) title = "Untitled Notion page";
      Doc d;
      d.ExternalID = id;
      d.Title = "[notion] " + title;
      // The search reply holds properties and not the page's content, so the title also serves as
      // body.
      d.Body = title;
      d.SourceURL = str(r, "url");
      auto created = dateOfRFC3339(str(r, "created_time"));
      if (!created) {
        out.bad.push_back({shownItem(id), "created_time: " + created.error().Message()});
        continue;
      }
      d.CreatedAt = *created;
      out.docs.push_back(std::move(d));
    }
    // Results come newest first: a page with nothing new means every later page is older.
    if (since && seen > 0 && kept == 0) return out;
    cursor = str(reply, "next_cursor");
    if (!truthy(member(reply, "has_more")) || cursor.empty()) return out;
    if (page == maxIngestPages) out.more = true;
  }
  return out;
}

// ---- Slack ----

std::string firstLine(std::string_view text) {
  // Trimming comes first, so a message that starts with blank lines does not get an empty title.
  std::string_view t = utf8::TrimSpace(text);
  if (auto nl = t.find('\n'); nl != std::string_view::npos) t = t.substr(0, nl);
  // The limit is in bytes, not characters; a longer line gets three dots after the cut.
  if (t.size() <= 70) return std::string(t);
  // Cut at a character boundary so that no broken UTF-8 reaches the note.
  return std::string(utf8::TruncateBytes(t, 70)) + "...";
}

// Reads the whole seconds of a Slack ts: "1700000000.000200" gives 1700000000. Anything but digits
// before the dot gives 0, which the caller takes as no date.
int64_t tsToUnix(std::string_view ts) {
  std::string_view secs = ts;
  // A dot in first place is not split off; it stays in secs and fails the digit test below.
  if (auto dot = ts.find('.'); dot != std::string_view::npos && dot > 0) secs = ts.substr(0, dot);
  // 18 digits stay below the int64_t maximum of about 9.2e18, so the sum in the loop cannot
  // overflow.
  if (secs.empty() || secs.size() > 18) return 0;
  int64_t v = 0;
  for (char c : secs) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

Result<Pulled> Slack::Pull(const Context& ctx, const Since& since) const {
  if (Channel.empty()) return Fail("slack: channel is required");
  const safehttp::Client client = clientOf(Client);
  const std::string base = trimRight(Base.empty() ? std::string(kSlackAPI) : Base, '/');
  const int limit = Limit > 0 ? Limit : 200;
  Pulled out;
  std::string cursor;
  for (int page = 1; page <= maxIngestPages; ++page) {
    std::vector<std::pair<std::string, std::string>> params = {{"channel", Channel}, {"limit", std::to_string(limit)}};
    // Written in the form of a message ts, seconds with six decimals, which is what Slack compares
    // it with.
    if (since) params.emplace_back("oldest", std::to_string(unixSeconds(*since)) + ".000000");
    if (page > 1) params.emplace_back("cursor", cursor);
    safehttp::Request req;
    req.URL = base + "/conversations.history?" + encodeQuery(std::move(params));
    if (!Token.empty()) req.Header.emplace_back("Authorization", "Bearer " + Token);
    QELT_ASSIGN_OR_RETURN(json reply, exchange(ctx, client, "slack", req));
    // Slack reports many failures with status 200 and "ok": false, so the status check in exchange
    // is not enough. A reply without "ok" fails here too.
    if (!truthy(member(reply, "ok"))) return Fail(Errorf("slack: {}", str(reply, "error")));
    const json& msgs = member(reply, "messages");
    if (!msgs.is_array()) return Fail(wrongShape("slack", "no list of messages"));
    {
      for (size_t i = 0; i < msgs.size(); ++i) {
        const json& m = msgs[i];
        const std::string text = str(m, "text");
        // Messages without text are passed over and not listed as bad. This comes before the ts
        // check, so an empty message without a ts is not reported either.
        if (utf8::TrimSpace(text).empty()) continue;
        const std::string ts = str(m, "ts");
        if (ts.empty()) {
          out.bad.push_back({entryAt(page, i), "a message without its ts"});
          continue;
        }
        Doc d;
        // Slack identifies a message by its ts within one channel, so the channel is part of the
        // id.
        d.ExternalID = Channel + "-" + ts;
        d.Title = "[slack] " + firstLine(text);
        d.Body = text;
        d.Author = str(m, "user");
        d.SourceURL = "slack://" + Channel + "/" + ts;
        // A ts that gives no usable seconds leaves the date empty; the message is kept, since its
        // id uses the ts as text.
        if (const int64_t u = tsToUnix(ts); u > 0) d.CreatedAt = utcDate(u);
        out.docs.push_back(std::move(d));
      }
    }
    // The last page has an empty cursor or no response_metadata at all; both read as "" and end
    // the pull.
    cursor = str(member(reply, "response_metadata"), "next_cursor");
    if (cursor.empty()) return out;
    if (page == maxIngestPages) out.more = true;
  }
  return out;
}

}  // namespace qelt::ingest
