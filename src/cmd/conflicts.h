// The pieces of `qelt conflicts` and `qelt curator` that are worth reaching from tests: the name
// fields of a sibling, the colour rule, and how a take-mine reads its sync round.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "qeltclient/sync.h"

namespace qelt::cmd {

// "the resolved note was deferred by the bounded sync round"
extern const Error errTakeMineDeferred;
// The same error value as errConflictInputChanged.
extern const Error& errTakeMineChangedDuringSync;

// The user and date fields of a sibling name (date 20260307 shown as 2026-03-07); both empty when
// the name has no marker or two fields or fewer after it.
std::pair<std::string, std::string> siblingMeta(std::string_view siblingPath);
// "?" for an empty or blank field.
std::string orNA(std::string_view s);

// Colour for diffs: off when NO_COLOR is set non-empty or standard output cannot be examined,
// else on exactly when standard output is a character device.
bool colorEnabled();

// Which conflict sibling paths of a round are this note's (mine), which are other notes'
// (others), and whether the round conflicted on this note at all.
struct RoundConflictsResult {
  std::vector<std::string> mine;
  std::vector<std::string> others;
  bool ours = false;
};
RoundConflictsResult roundConflicts(std::string_view base, const qeltclient::Summary& s);
bool takeMineReConflicted(std::string_view base, const qeltclient::Summary& s);
bool takeMineDeferred(std::string_view base, const qeltclient::Summary& s);
bool takeMineRejected(std::string_view base, const qeltclient::Summary& s);

std::vector<std::string> otherConflictLines(int n, const std::vector<std::string>& siblings);
std::vector<std::string> takeMineReceipt(std::string_view base, const qeltclient::Summary& s);
std::vector<std::string> takeMineReConflictedReceipt(std::string_view base, const qeltclient::Summary& s);
std::vector<std::string> takeMineRejectedReceipt(std::string_view base, std::string_view siblingArg,
                                                 const qeltclient::Summary& s);

using syncFunc = std::function<Result<qeltclient::Summary>(const std::string& vaultDir)>;
// One sync round for a take-mine, checked: the note must not be deferred and, unless the hub
// refused it or re-parked it, must still hold mine afterwards. The round's summary goes to *out.
Status syncTakeMine(const std::string& vault, const std::string& absBase, const std::string& relBase,
                    std::string_view mine, const syncFunc& sync, qeltclient::Summary* out);

}  // namespace qelt::cmd
