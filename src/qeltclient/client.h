// The hub client: one operation per route of the hub protocol, and the vault's credentials file.
//
// Every exchange but the event stream goes through one request routine: a JSON body (HTML-escaped,
// ending in a newline) when there is one, "Content-Type: application/json" only then,
// "X-Qelt-Proto: 1" always, "Authorization: Bearer <token>" on every route but join. A reply other
// than 200 is the error "hub <status>: <body>", the body trimmed, cut to its first 1 KiB and made
// terminal-safe; a 200 that does not decode is the decoder's error. Redirects are never followed,
// so the bearer token only ever goes to the hub named in the credentials. Each exchange has an
// overall limit of 60 s and ends at once when the client's context ends; a reply body over 256 MiB
// fails the exchange with an error that names the cap (read against it as it streams in).
//
// A Client is a plain value; its operations are const and safe from any number of threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "syncproto/syncproto.h"

namespace qelt::qeltclient {

// The largest page of curation activity a caller asks for.
inline constexpr int CurationActivityPageSize = 200;
// The most of a reply body that is read.
inline constexpr size_t maxReplyBytes = 268435456;
// The most of an error reply's body quoted in the error.
inline constexpr size_t maxQuotedErrorBytes = 1024;

// The transport settings of a client.
struct HTTPClient {
  std::chrono::milliseconds Timeout{60000};  // the whole exchange, reply body included
};

struct JoinResult {
  std::string ClientToken;
  std::string User;
  std::string VaultID;
};

struct CurationPage {
  std::vector<syncproto::CurationJob> Jobs;
  std::string NextCursor;  // empty: no more pages
};

// Reply headers, names as the hub sent them.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Client {
  std::string HubURL;  // without trailing "/"
  std::string Token;
  HTTPClient HTTP;
  // Ends every exchange at once when it ends.
  Context Ctx = Context::Background();

  // POST /v1/join without authorisation.
  Result<JoinResult> Join(std::string_view invite) const;
  // GET /v1/vault.
  Result<syncproto::VaultInfo> Vault() const;
  // POST /v1/sync, with proto set to 1 whatever the caller put there.
  Result<syncproto::SyncResponse> Sync(syncproto::SyncRequest req) const;
  // GET /v1/curation/activity[?cursor=..&limit=..]; the next cursor from X-Qelt-Curation-Cursor.
  Result<CurationPage> CurationActivityPage(std::string_view cursor, int limit) const;
  // GET /v1/curation/jobs/<id>.
  Result<syncproto::CurationJob> CurationJob(int64_t id) const;

  // The request routine of every route but the event stream. body: the encoded request record or
  // nothing; the reply body is returned for decoding.
  struct Reply {
    Headers headers;
    std::string body;
  };
  Result<Reply> rpcHeaders(std::string_view method, std::string_view path, const std::string* body,
                           bool authorised) const;
};

// A client for hubURL (trailing "/" removed) and token, with the 60 s limit.
Client New(std::string_view hubURL, std::string_view token);
// A client from the vault's credentials file.
Result<Client> ClientForVault(const std::string& vaultDir);

// The vault's `.qelt/credentials`: JSON, two-space indent, no final newline, mode 0600 (forced),
// in a `.qelt` folder of mode 0700. The one file of team sync that holds a secret.
struct credentials {
  std::string hub_url;
  std::string token;
  std::string vault_id;  // omitted when empty
};
std::string credPath(const std::string& vaultDir);
// Any read failure: "not joined to a hub (no .qelt/credentials); run: qelt join <hub-url> <invite>".
Result<credentials> readCredentials(const std::string& vaultDir);
Status writeCredentials(const std::string& vaultDir, const credentials& c);
std::string encodeCredentials(const credentials& c);

// "404 Not Found": the code and its standard reason phrase (the hub's own phrase for a code
// without one).
std::string statusText(long code, std::string_view wirePhrase = {});

}  // namespace qelt::qeltclient
