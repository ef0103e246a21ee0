// One sync round and the join.
//
// A round takes the vault's sync lock, pushes the notes changed since the baseline (a bounded
// batch: at most maxOutboxPerSync items and about maxOutboxBytesPerSync of content; the rest wait
// for the next round), checks the whole reply before it writes anything, keeps the local version
// of each hub-reported conflict at the sibling the hub named, applies the deltas without ever
// overwriting a local edit, applies the tombstones, and records the new baseline. A vault that
// never completed a round first pulls without pushing, with every local change protected, then
// pushes what survives in a second round under the same lock.
//
// The join redeems an invite, refuses a team vault whose embedding settings contradict this
// machine's, stores the credentials and clones the vault with a first round.
//
// Runs on the caller's thread; starts no thread of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "qeltclient/sync_state.h"

namespace qelt::qeltclient {

inline constexpr size_t maxOutboxPerSync = 4000;
// The most upsert content (base64 text) one request carries; a single larger note still goes
// alone. Keeps a round of many large notes within the hub's request size and the client's 60 s.
inline constexpr size_t maxOutboxBytesPerSync = 32u << 20;

struct Summary {
  int Pushed = 0;
  int Pulled = 0;
  int Conflicts = 0;
  std::string Head;
  std::vector<std::string> ConflictSiblings;
  std::vector<std::string> Protected;
  std::vector<std::string> Dropped;
  std::vector<std::string> Rejected;
  int Remaining = 0;
  std::vector<std::string> Deferred;

  bool Moved() const;
  std::vector<std::string> HeadlineLines() const;
  std::vector<std::string> Lines() const;
};

// The first 8 characters of a head, the whole of a shorter one, "(none)" when empty.
std::string shortSHA(std::string_view head);

Result<Summary> SyncVault(const std::string& vaultDir);
// The same round, whose hub exchange ends at once when ctx ends (the round then fails with the
// context's error and nothing is applied).
Result<Summary> SyncVaultContext(const Context& ctx, const std::string& vaultDir);
Result<Summary> JoinVault(std::string_view hubURL, std::string_view invite, const std::string& vaultDir);

// A round's summary together with the error that ended it (a survivor round can fail after the
// pull already landed).
struct RoundResult {
  Summary summary;
  Error err;
};
RoundResult syncVaultRound(const std::string& vaultDir, bool allowPullFirst,
                           const std::vector<std::string>& suppressTombstones,
                           const Context& ctx = Context::Background());
RoundResult syncVaultLocked(const std::string& vaultDir, const Context& ctx = Context::Background());

bool joinTargetsAnotherVault(const syncState& prev, std::string_view prevHubURL, std::string_view hubURL,
                             std::string_view vaultID);
Status checkHomogeneity(std::string_view qeltToml);
std::string tomlSectionString(std::string_view text, std::string_view section, std::string_view key);
Summary combineSummaries(const Summary& first, const Summary& second);

}  // namespace qelt::qeltclient
