// The connector list .qelt/ingest.json (read only) and building a connector from one entry.
//
// Credentials come only from the environment (QELT_INGEST_<TYPE>_TOKEN), read every time a
// connector is built; the file has no key for them.
//
// QELT_INGEST_<TYPE>_API points a connector at a stand-in of its service on this machine (tests,
// local trials): it is honoured only when its host is a loopback IP literal, and then exactly that
// address and port is let through the address guard; redirects from there are checked as usual.
// Any other value fails the build naming the variable. Nothing in the file or on the command line
// can lift the guard.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/ingest.h"

namespace qelt::ingest {

struct ConnectorConfig {
  std::string Type;  // "github", "slack", "linear", "jira", "notion"
  std::string Owner, Repo;  // github
  std::string Channel;      // slack
  std::string Site, Email, JQL;  // jira
};

// The example site in messages and help.
inline constexpr std::string_view kExampleJiraSite = "https://your-team.atlassian.net";

// The entries of <vault>/.qelt/ingest.json in file order. A missing or unreadable file gives none;
// text that does not decode fails with "ingest.json: <cause>".
Result<std::vector<ConnectorConfig>> LoadConfig(const std::string& vaultRoot);

// The connector of an entry; token empty: the type's environment variable.
Result<std::unique_ptr<Connector>> BuildWithToken(const ConnectorConfig& c, const std::string& token);
inline Result<std::unique_ptr<Connector>> Build(const ConnectorConfig& c) { return BuildWithToken(c, ""); }

// The mark key the built connector will use; the type itself for an unknown type.
std::string InstanceKey(const ConnectorConfig& c);

// Empty: none; else an RFC 3339 time or a date YYYY-MM-DD (midnight UTC).
Result<Since> parseSince(std::string_view text);

// Checks a Jira site: an https URL with a host.
Status checkJiraSite(std::string_view site);

}  // namespace qelt::ingest
