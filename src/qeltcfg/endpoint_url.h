// A URL reader for the endpoint checks of the configuration: it accepts and refuses what the
// rest of the system's URL handling (Go-compatible rules) accepts and refuses, and exposes only
// what the checks need (scheme and host). Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qelt::cfg {

struct ParsedURL {
  std::string scheme;  // lower-cased; empty when the text has none
  std::string host;    // the authority's host with its port, percent escapes decoded
  // The host without its port, IPv6 brackets removed.
  std::string Hostname() const;
};

// Parses raw as an absolute or relative URL reference. Fails for control characters, a missing
// scheme before ":", a colon in the first segment of a scheme-less reference, a bad port, a bad
// percent escape or a character that cannot appear in a host.
Result<ParsedURL> ParseURL(std::string_view raw);

// Whether raw is an http(s) URL whose host is this machine: "localhost" or a loopback address
// literal. Anything that does not parse is not.
bool IsLoopbackEndpoint(std::string_view raw);

}  // namespace qelt::cfg
