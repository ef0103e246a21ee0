// Operation files: how a process that does not own a vault's index hands a write to the owner.
//
// An op is one compact JSON file in `.qelt/ops`, named "<20-digit Unix nanoseconds>-<8 hex>.json"
// so that names sort in order of enqueueing. It is written to a ".op-" temporary file of the same
// folder (0600), fsynced and renamed into place, so it appears whole and survives a crash once
// EnqueueOp has returned its name. The queue is bounded: an enqueue fails with ErrOpsQueueFull once
// opsQueueCap files wait. The owner applies and removes them (drain.h).
//
// Any number of threads and processes may enqueue at once; the cap is tested before writing, so
// concurrent producers may pass it by a few files.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "index/pending.h"
#include "index/telemetry_buffer.h"

namespace qelt::index {

class Store;

inline constexpr int opsQueueCap = 1000;

// The kinds the drain applies; any other kind is queued, then dropped by the drain.
inline constexpr std::string_view opKindTelemetry = "telemetry";
inline constexpr std::string_view opKindAddPending = "add_pending";
inline constexpr std::string_view opKindDeletePending = "delete_pending";
inline constexpr std::string_view opKindRecordWriteback = "record_writeback";

// "qelt: the owning writer's op queue is full; ..."
extern const Error ErrOpsQueueFull;

// One queued request for the owner.
struct Op {
  std::string Kind;
  std::string ID;      // pending-note id (delete_pending)
  std::string NoteID;  // written-back note (record_writeback)
  std::string Source;  // source of the write-back (record_writeback)
  int64_t At = 0;      // Unix seconds of enqueueing; EnqueueOp stamps it when 0
  std::map<std::string, int64_t> Counts;  // counter increments by key (telemetry)
  std::vector<ReuseEvent> Reuse;          // reuse events (telemetry)
  std::optional<PendingNote> Pending;     // the candidate to add (add_pending)
};

// The op as one compact JSON object: kind, id, note_id, source, at, counts, reuse, pending, with
// empty strings, counts and reuse lists and an absent candidate left out (kind and at always
// written).
std::string EncodeOp(const Op& op);
// Decodes an op file's text as the drain reads it: unknown keys are ignored, keys match without
// regard to letter case, null leaves a field empty; text that is not JSON, or a value of the wrong
// type, is an error.
Result<Op> DecodeOp(std::string_view text);

// The queue folder of a working folder: <qeltDir>/ops.
std::string OpsDir(std::string_view qeltDir);

// The queued op files of a queue folder, by name in byte order: entries that are not directories,
// whose names end in ".json" and do not begin with ".". A missing folder is an empty queue. With a
// context that can end the folder is read on a thread of its own and an ended context returns its
// error at once.
Result<std::vector<std::string>> opFiles(const std::string& opsDir);
Result<std::vector<std::string>> opFilesContext(const Context& ctx, const std::string& opsDir);

// Writes op durably into the queue of the working folder qeltDir and returns the file's bare name.
Result<std::string> EnqueueOpIn(std::string_view qeltDir, Op op);
// The same for the store's working folder; any store may enqueue, read-only or owned.
Result<std::string> EnqueueOp(Store& s, Op op);

// Whether the op file of that name is still queued (a stat inside the queue folder succeeds);
// false for an empty name and on any stat failure.
bool OpQueued(const Store& s, std::string_view name);

}  // namespace qelt::index
