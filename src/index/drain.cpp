#include "index/drain.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>

#include <fmt/format.h>

#include "base/fileutil.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "index/ops.h"
#include "index/pending.h"
#include "index/store.h"
#include "index/telemetry.h"
#include "index/usage.h"
#include "vault/fs.h"

namespace qelt::index {

namespace {

// Removes an op file; a file that is already gone is no failure (another drainer took it).
Status RemoveOpFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return Ok();
  return Fail(fileutil::PathError("remove", path, errno));
}

// The telemetry op's counts and reuse events in one write transaction; nothing is written when
// both are empty.
Status ApplyTelemetry(Store& s, const Context& ctx, const Op& op) {
  TelemetryBatch batch;
  batch.counts.assign(op.Counts.begin(), op.Counts.end());  // keys in byte order
  batch.reuse = op.Reuse;
  if (batch.empty()) return Ok();
  return s.WriteContext(ctx, telemetryTxContext(ctx, std::move(batch)));
}

// Holds the store's drain gate until the scope ends.
struct GateHold {
  Store& s;
  ~GateHold() { s.releaseOpsDrainGate(); }
};

}  // namespace

Status DrainOpsContext(Store& s, const Context& ctx, int& applied) {
  applied = 0;
  QELT_TRY(CheckContext(ctx));
  if (!s.canWrite()) return Fail(ErrReadOnly);
  if (!s.acquireOpsDrainGate(ctx)) return Fail(ctx.Err());
  GateHold hold{s};

  QELT_TRY(CheckContext(ctx));
  const std::string dir = OpsDir(s.QeltDir());
  QELT_ASSIGN_OR_RETURN(std::vector<std::string> names, opFilesContext(ctx, dir));

  for (const std::string& name : names) {
    QELT_TRY(CheckContext(ctx));
    const std::string file = path::Join({dir, name});

    auto data = vault::ReadFileContext(ctx, file);
    if (!data) {
      QELT_TRY(CheckContext(ctx));
      if (errors::Is(data.error(), fileutil::ErrNotExist)) continue;  // another drainer took it
      log::Warn("qelt: dropping an unreadable op file", {{"file", name}, {"err", data.error()}});
      QELT_TRY(CheckContext(ctx));
      (void)RemoveOpFile(file);
      continue;
    }

    auto decoded = DecodeOp(*data);
    if (!decoded) {
      log::Warn("qelt: dropping a malformed op file", {{"file", name}, {"err", decoded.error()}});
      QELT_TRY(CheckContext(ctx));
      (void)RemoveOpFile(file);
      continue;
    }
    const Op& op = *decoded;

    // Telemetry is claimed by removing its file first, so that no two drainers apply it.
    const bool claimed = op.Kind == opKindTelemetry;
    if (claimed) {
      QELT_TRY(CheckContext(ctx));
      if (::unlink(file.c_str()) != 0) {
        if (errno == ENOENT) continue;  // another drainer claimed it
        return Fail(Wrapf(fileutil::PathError("remove", file, errno), "claiming telemetry op {}", name));
      }
      if (auto synced = fileutil::FsyncDir(dir); !synced) {
        return Fail(Wrapf(synced.error(), "sync claimed telemetry op {}", name));
      }
      QELT_TRY(CheckContext(ctx));
    }

    Status st = Ok();
    if (claimed) {
      st = ApplyTelemetry(s, ctx, op);
    } else if (op.Kind == opKindAddPending) {
      if (!op.Pending) {
        log::Warn("qelt: dropping an add-pending op with no payload", {{"file", name}});
        QELT_TRY(CheckContext(ctx));
        (void)RemoveOpFile(file);
        continue;
      }
      st = AddPendingContext(s, ctx, *op.Pending);
    } else if (op.Kind == opKindDeletePending) {
      st = DeletePendingContext(s, ctx, op.ID);
    } else if (op.Kind == opKindRecordWriteback) {
      st = RecordWritebackContext(s, ctx, op.NoteID, op.Source);
    } else {
      log::Warn("qelt: dropping an op of unknown kind", {{"file", name}, {"kind", op.Kind}});
      QELT_TRY(CheckContext(ctx));
      (void)RemoveOpFile(file);
      continue;
    }
    if (!st) return Fail(Wrapf(st.error(), "applying op {} ({})", name, op.Kind));

    if (!claimed) {
      // Cancelled between the apply and the removal: the file stays and the op replays later.
      QELT_TRY(CheckContext(ctx));
      if (auto removed = RemoveOpFile(file); !removed) {
        log::Warn("qelt: applied an op but could not remove its file; it will replay",
                  {{"file", name}, {"err", removed.error()}});
      }
    }
    ++applied;
  }
  return Ok();
}

Status DrainOps(Store& s, int& applied) { return DrainOpsContext(s, Context::Background(), applied); }

int DrainOpsAfterIndex(Store& s, std::ostream& out, std::ostream& err) {
  int applied = 0;
  if (auto st = DrainOps(s, applied); !st) {
    err << fmt::format("warning: could not apply the queued index ops: {}\n", fmtx::ErrorText(st.error()));
  }
  if (applied > 0) {
    out << fmt::format("applied: {} queued op(s) from read-only surfaces (review-queue changes, usage counters)\n",
                       applied);
  }
  return applied;
}

}  // namespace qelt::index
