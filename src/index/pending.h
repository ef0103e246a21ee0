// The review queue of pending candidate notes (table pending_notes): candidates that extraction
// proposes and the web app's review queue promotes or discards.
//
// Writes go through Store::WriteContext, so they fail with ErrReadOnly on a store that may not
// write now (a process that does not own the index queues an add_pending or delete_pending op
// instead). Reads use the store's read pool. Every function is safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qelt::json {
class Writer;
}

namespace qelt::index {

class Store;

// The queue holds at most this many candidates; adding one more drops the oldest.
inline constexpr int pendingNotesCap = 200;

// One candidate note. Also the payload of an add_pending op.
struct PendingNote {
  std::string ID;  // empty: PendingID(Type, Title)
  std::string Type;
  std::string Title;
  std::string Do;
  std::string Dont;
  std::string Why;
  std::string Confidence;
  std::string Source;     // where the candidate came from (e.g. the transcript that produced it)
  int64_t CreatedAt = 0;  // Unix seconds; 0: the time of the first add
};

// Writes the candidate as a JSON object with every key, in the order
// id, type, title, do, dont, why, confidence, source, created_at.
void WriteJSON(json::Writer& w, const PendingNote& p);

// "pending-" and 16 hex digits of the SHA-256 of the lower-cased trim(type) + "|" + trim(title),
// so the same candidate extracted twice lands on one row.
std::string PendingID(std::string_view noteType, std::string_view title);

// Adds the candidate, or for an id that exists replaces only its do, dont, why, confidence and
// source (type, title and created_at stay); then keeps only the newest pendingNotesCap rows. A
// blank type or title adds nothing and is no error.
Status AddPendingContext(Store& s, const Context& ctx, PendingNote p);
Status AddPending(Store& s, PendingNote p);

// Every candidate, newest first.
Result<std::vector<PendingNote>> ListPendingContext(Store& s, const Context& ctx);
Result<std::vector<PendingNote>> ListPending(Store& s);

// The candidate with that id; sql::ErrNoRows when there is none.
Result<PendingNote> GetPendingContext(Store& s, const Context& ctx, std::string_view id);
Result<PendingNote> GetPending(Store& s, std::string_view id);

// Removes the candidate; an absent id is no error.
Status DeletePendingContext(Store& s, const Context& ctx, std::string_view id);
Status DeletePending(Store& s, std::string_view id);

Result<int64_t> PendingCountContext(Store& s, const Context& ctx);
Result<int64_t> PendingCount(Store& s);

}  // namespace qelt::index
