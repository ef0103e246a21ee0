// The five connectors: GitHub (issues and pull requests of one repository), Jira (issues that a JQL
// query selects on one site), Linear (the workspace's issues over GraphQL), Notion (page titles
// from its search) and Slack (one channel's messages).
//
// Each Pull pages through the service's list with the service's own cursor, stops at the end of the
// list or at maxIngestPages pages (then `more` is set when the service still had pages), reads at
// most maxResponseBytes of each reply and reports a refused status as "<source>: http <code>:
// <first 200 bytes of the body>". Any error ends the pull and drops what earlier pages gave.
//
// Requests go through the guarded public HTTP client (which refuses hosts that resolve to
// non-public addresses) unless a record carries a Client of its own. Base replaces the service's
// public API base (for Jira: the request base; the site still names the mark); only tests and the
// loopback seam of BuildWithToken set it.
//
// Records are plain values; Pull runs on the caller's thread, one request at a time.
#pragma once

#include <optional>
#include <string>

#include "ingest/ingest.h"
#include "safehttp/client.h"

namespace qelt::ingest {

inline constexpr int maxIngestPages = 200;
inline constexpr size_t maxResponseBytes = 33554432;

inline constexpr std::string_view kGitHubAPI = "https://api.github.com";
inline constexpr std::string_view kSlackAPI = "https://slack.com/api";
inline constexpr std::string_view kLinearAPI = "https://api.linear.app/graphql";
inline constexpr std::string_view kNotionAPI = "https://api.notion.com";

struct GitHub : Connector {
  std::string Owner, Repo, Token;
  int MaxPages = 0;  // 1 to 200 is used; anything else means 200
  std::optional<safehttp::Client> Client;
  std::string Base;  // empty: kGitHubAPI

  std::string Key() const override { return "github:" + Owner + "/" + Repo; }
  std::string Name() const override { return "github"; }
  Result<Pulled> Pull(const Context& ctx, const Since& since) const override;
};

struct Jira : Connector {
  std::string Site, Email, Token, JQL;
  int Max = 0;  // page size; 0 or less means 100
  std::optional<safehttp::Client> Client;
  std::string Base;  // empty: the site

  std::string Key() const override { return "jira:" + Site; }
  std::string Name() const override { return "jira"; }
  Result<Pulled> Pull(const Context& ctx, const Since& since) const override;
};

struct Linear : Connector {
  std::string Token;
  int Limit = 0;  // page size; below 1 means 100
  std::optional<safehttp::Client> Client;
  std::string Base;  // the GraphQL endpoint; empty: kLinearAPI

  std::string Key() const override { return "linear"; }
  std::string Name() const override { return "linear"; }
  Result<Pulled> Pull(const Context& ctx, const Since& since) const override;
};

struct Notion : Connector {
  std::string Token, Version;  // Version empty: "2022-06-28"
  int Limit = 0;               // page size; 0 or less means 100
  std::optional<safehttp::Client> Client;
  std::string Base;  // empty: kNotionAPI

  std::string Key() const override { return "notion"; }
  std::string Name() const override { return "notion"; }
  Result<Pulled> Pull(const Context& ctx, const Since& since) const override;
};

struct Slack : Connector {
  std::string Channel, Token;
  int Limit = 0;  // page size; 0 or less means 200
  std::optional<safehttp::Client> Client;
  std::string Base;  // empty: kSlackAPI

  std::string Key() const override { return "slack:" + Channel; }
  std::string Name() const override { return "slack"; }
  Result<Pulled> Pull(const Context& ctx, const Since& since) const override;
};

// Helpers (exposed for tests).
Error httpError(std::string_view source, int status, std::string_view body);
// Plain text of an Atlassian document (the JSON of a Jira description); "" when it is not an object.
std::string adfText(std::string_view raw);
// The text trimmed, cut before its first line break; past 70 bytes, cut at a character boundary
// within 70 bytes and followed by "...".
std::string firstLine(std::string_view text);
int64_t tsToUnix(std::string_view ts);
// The JQL of a pull: the base filter, narrowed to issues updated since a day before `since`.
std::string jiraQuery(std::string_view jql, const Since& since);
// A GitHub owner or repository name: letters, digits, "-", "_", "."; not "." or "..".
bool plainGitHubName(std::string_view s);
// Go's url.QueryEscape.
std::string queryEscape(std::string_view s);

}  // namespace qelt::ingest
