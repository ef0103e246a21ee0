/*
 * Passes write requests to the index owner as small JSON files in a queue folder. An enqueue
 * stamps the time, makes the folder, tests the cap, encodes the op, writes it to a hidden
 * temporary file and renames that to a name that sorts by time. Listing skips hidden names, so a
 * reader meets an op only after its rename. Producers take no lock; the rename and the random part
 * of the name keep them apart. Decoding is lenient about key spelling and unknown keys but strict
 * about value types.
 */
#include "index/ops.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fileutil.h"
#include "base/json.h"
#include "base/json_tree.h"
#include "base/log.h"
#include "base/path.h"
#include "base/utf8.h"
#include "index/store.h"
#include "vault/cancellable.h"

namespace qelt::index {

const Error ErrOpsQueueFull = Error::New(
    "qelt: the owning writer's op queue is full; it has not drained in a long time (is `qelt watch` / `qelt sync "
    "--watch` running?)");

namespace {

constexpr mode_t kOpsDirMode = 0700;
constexpr mode_t kOpFileMode = 0600;

// ---- lenient decoding: unknown keys ignored, keys matched without regard to case ----

const char* JSONKind(const nlohmann::json& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  return "null";
}

Error TypeError(std::string_view field, const nlohmann::json& v, std::string_view want) {
  return Errorf("json: cannot decode {} into the field {} of type {}", JSONKind(v), field, want);
}

// null leaves the field as it is, as the standard decoder does.
Status DecodeString(std::string_view field, const nlohmann::json& v, std::string& out) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return Fail(TypeError(field, v, "string"));
  out = v.get<std::string>();
  return Ok();
}

Status DecodeInt64(std::string_view field, const nlohmann::json& v, int64_t& out) {
  if (v.is_null()) return Ok();
  if (v.is_number_unsigned()) {
    // A cast of a larger value would come out negative, so 9223372036854775808 is refused while
    // 9223372036854775807 passes.
    if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return Fail(TypeError(field, v, "int64"));
    out = static_cast<int64_t>(v.get<uint64_t>());
    return Ok();
  }
  // The parser stores non-negative integers as unsigned, so this branch is for negative ones such
  // as -5. A number with a fraction or exponent, even 1.0, falls through to the error.
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return Ok();
  }
  return Fail(TypeError(field, v, "int64"));
}

// Calls fn(name, value) for each key of obj that matches one of names without regard to case.
template <class F>
Status ForFields(const nlohmann::json& obj, std::initializer_list<std::string_view> names, F fn) {
  // The object iterates in byte order of its keys. If a text holds both "ID" and "id", both are
  // decoded and the lower-case one, coming later, wins.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    for (std::string_view name : names) {
      if (utf8::EqualFold(it.key(), name)) {
        // fn receives the spelling from names, not the one in the text, which is why the callers
        // can compare it with ==.
        QELT_TRY(fn(name, it.value()));
        break;
      }
    }
  }
  return Ok();
}

// Unlike DecodeReuse this refuses null; DecodeOp filters a null candidate out before calling it.
Status DecodePending(const nlohmann::json& v, PendingNote& p) {
  if (!v.is_object()) return Fail(TypeError("pending", v, "object"));
  return ForFields(v, {"id", "type", "title", "do", "dont", "why", "confidence", "source", "created_at"},
                   [&](std::string_view k, const nlohmann::json& x) -> Status {
                     if (k == "id") return DecodeString(k, x, p.ID);
                     if (k == "type") return DecodeString(k, x, p.Type);
                     if (k == "title") return DecodeString(k, x, p.Title);
                     if (k == "do") return DecodeString(k, x, p.Do);
                     if (k == "dont") return DecodeString(k, x, p.Dont);
                     if (k == "why") return DecodeString(k, x, p.Why);
                     if (k == "confidence") return DecodeString(k, x, p.Confidence);
                     if (k == "source") return DecodeString(k, x, p.Source);
                     // The one name left from the list is created_at. A name added to the list
                     // needs its own line above, or it would be decoded into this field.
                     return DecodeInt64(k, x, p.CreatedAt);
                   });
}

// A null element leaves the event at its defaults, and DecodeOp still appends it to the list.
Status DecodeReuse(const nlohmann::json& v, ReuseEvent& e) {
  if (v.is_null()) return Ok();
  if (!v.is_object()) return Fail(TypeError("reuse", v, "object"));
  return ForFields(v, {"note_id", "gap_sec", "at"}, [&](std::string_view k, const nlohmann::json& x) -> Status {
    if (k == "note_id") return DecodeString(k, x, e.NoteID);
    if (k == "gap_sec") return DecodeInt64(k, x, e.GapSec);
    return DecodeInt64(k, x, e.At);
  });
}

int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Status RandomBytes(unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    // getrandom may be interrupted by a signal or return fewer bytes than asked, so the loop goes
    // on from what it already has.
    ssize_t r = getrandom(buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("read random bytes: {}", fileutil::ErrnoText(errno)));
    }
    got += static_cast<size_t>(r);
  }
  return Ok();
}

bool IsDirEntry(const std::string& dir, const struct dirent* de) {
  // Some filesystems do not report an entry's type, and only then is lstat needed. Neither way
  // follows symbolic links, so a link to a folder does not count as a folder.
  if (de->d_type != DT_UNKNOWN) return de->d_type == DT_DIR;
  struct stat st {};
  if (lstat(path::Join({dir, de->d_name}).c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode);
}

// Creates the ".op-" temporary file, writes data, narrows it to 0600, fsyncs and closes it. Every
// step runs; the first failure is the result and the file is removed then.
Result<std::string> WriteTempOp(const std::string& dir, std::string_view data) {
  std::string tmpl = path::Join({dir, ".op-XXXXXX"});
  // mkstemp replaces the X's inside tmpl, so from here on tmpl is the real file name. The leading
  // dot keeps the file out of opFiles.
  int fd = mkstemp(tmpl.data());
  if (fd < 0) return Fail(fileutil::PathError("open", tmpl, errno));
  Error first;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      first = fileutil::PathError("write", tmpl, errno);
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (fchmod(fd, kOpFileMode) != 0 && !first) first = fileutil::PathError("chmod", tmpl, errno);
  // The contents must reach the disk before EnqueueOpIn renames the file; otherwise a power loss
  // could leave a valid op name on an empty or partial file.
  if (fsync(fd) != 0 && !first) first = fileutil::PathError("sync", tmpl, errno);
  if (::close(fd) != 0 && !first) first = fileutil::PathError("close", tmpl, errno);
  if (first) {
    ::unlink(tmpl.c_str());
    return Fail(first);
  }
  return tmpl;
}

}  // namespace

std::string EncodeOp(const Op& op) {
  json::Writer w;
  w.BeginObject();
  w.Key("kind").String(op.Kind);
  if (!op.ID.empty()) w.Key("id").String(op.ID);
  if (!op.NoteID.empty()) w.Key("note_id").String(op.NoteID);
  if (!op.Source.empty()) w.Key("source").String(op.Source);
  w.Key("at").Int(op.At);
  if (!op.Counts.empty()) {
    w.Key("counts").BeginObject();
    // Counts is an ordered map, so the same counters always come out in the same key order.
    for (const auto& [k, v] : op.Counts) w.Key(k).Int(v);
    w.EndObject();
  }
  if (!op.Reuse.empty()) {
    w.Key("reuse").BeginArray();
    for (const auto& e : op.Reuse) {
      w.BeginObject();
      w.Key("note_id").String(e.NoteID);
      w.Key("gap_sec").Int(e.GapSec);
      w.Key("at").Int(e.At);
      w.EndObject();
    }
    w.EndArray();
  }
  if (op.Pending) {
    w.Key("pending");
    WriteJSON(w, *op.Pending);
  }
  w.EndObject();
  return w.Take();
}

Result<Op> DecodeOp(std::string_view text) {
  std::string perr;
  nlohmann::json j = json::Parse(text, &perr);
  if (j.is_discarded()) return Fail(Error::New(perr.empty() ? "invalid JSON" : perr));
  Op op;
  // A bare null decodes to an op with an empty kind and no error, so the caller has to look at the
  // kind itself.
  if (j.is_null()) return op;
  if (!j.is_object()) return Fail(Errorf("json: cannot decode {} into an op", JSONKind(j)));
  QELT_TRY(ForFields(
      j, {"kind", "id", "note_id", "source", "at", "counts", "reuse", "pending"},
      [&](std::string_view k, const nlohmann::json& v) -> Status {
        if (k == "kind") return DecodeString(k, v, op.Kind);
        if (k == "id") return DecodeString(k, v, op.ID);
        if (k == "note_id") return DecodeString(k, v, op.NoteID);
        if (k == "source") return DecodeString(k, v, op.Source);
        if (k == "at") return DecodeInt64(k, v, op.At);
        // This covers the three compound fields below; the scalar decoders above handle null on
        // their own.
        if (v.is_null()) return Ok();
        if (k == "counts") {
          if (!v.is_object()) return Fail(TypeError(k, v, "object"));
          for (auto it = v.begin(); it != v.end(); ++it) {
            // n starts at zero for each counter, so a null count is stored as 0 rather than
            // skipped. A second key that differs only in case adds to the map and overwrites equal
            // counters.
            int64_t n = 0;
            QELT_TRY(DecodeInt64(k, it.value(), n));
            op.Counts[it.key()] = n;
          }
          return Ok();
        }
        if (k == "reuse") {
          if (!v.is_array()) return Fail(TypeError(k, v, "array"));
          // A repeated reuse key replaces the earlier list, whereas repeated counts are merged.
          op.Reuse.clear();
          for (const auto& e : v) {
            ReuseEvent ev;
            QELT_TRY(DecodeReuse(e, ev));
            op.Reuse.push_back(std::move(ev));
          }
          return Ok();
        }
        PendingNote p;
        QELT_TRY(DecodePending(v, p));
        op.Pending = std::move(p);
        return Ok();
      }));
  return op;
}

std::string OpsDir(std::string_view qeltDir) { return path::Join({qeltDir, "ops"}); }

Result<std::vector<std::string>> opFiles(const std::string& opsDir) {
  std::vector<std::string> names;
  DIR* d = opendir(opsDir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return names;
    return Fail(fileutil::PathError("open", opsDir, errno));
  }
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells the two apart. It
    // is cleared before each call, and read before closedir can change it.
    errno = 0;
    struct dirent* de = readdir(d);
    if (de == nullptr) {
      const int e = errno;
      closedir(d);
      if (e != 0) return Fail(fileutil::PathError("readdirent", opsDir, e));
      break;
    }
    std::string_view name = de->d_name;
    if (name.empty() || name.front() == '.' || !name.ends_with(".json")) continue;
    if (IsDirEntry(opsDir, de)) continue;
    names.emplace_back(name);
  }
  // readdir gives no useful order. The time in a name is zero-padded to 20 digits, so byte order
  // is also numeric order.
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::vector<std::string>> opFilesContext(const Context& ctx, const std::string& opsDir) {
  // The folder name is captured by value because the reading thread may still be running after
  // this call has returned for an ended context.
  return vault::detail::RunCancellable<std::vector<std::string>>(ctx, [opsDir] { return opFiles(opsDir); });
}

Result<std::string> EnqueueOpIn(std::string_view qeltDir, Op op) {
  // A kind of nothing but white space is refused before anything touches the disk; whether the
  // kind is a known one is not checked here.
  if (utf8::TrimSpace(op.Kind).empty()) return Fail("qelt: an op needs a kind");
  if (op.At == 0) {
    op.At = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  }
  const std::string dir = OpsDir(qeltDir);
  QELT_TRY(fileutil::MkdirAll(dir, kOpsDirMode));
  // A listing that fails leaves the cap untested rather than refusing the write.
  if (auto queued = opFiles(dir); queued && queued->size() >= static_cast<size_t>(opsQueueCap)) {
    return Fail(ErrOpsQueueFull);
  }
  const std::string data = EncodeOp(op);
  unsigned char rnd[4];
  // The random part separates ops enqueued at the same nanosecond, since a rename onto an existing
  // name would silently replace that op. A name looks like 01700000000123456789-0a1b2c3d.json.
  QELT_TRY(RandomBytes(rnd, sizeof rnd));
  const std::string name =
      fmt::format("{:020d}-{:02x}{:02x}{:02x}{:02x}.json", UnixNanos(), rnd[0], rnd[1], rnd[2], rnd[3]);
  QELT_ASSIGN_OR_RETURN(std::string tmp, WriteTempOp(dir, data));
  const std::string final = path::Join({dir, name});
  // Source and target share one folder, so the rename is atomic: a reader sees either no op or a
  // complete one.
  if (::rename(tmp.c_str(), final.c_str()) != 0) {
    // The error is built first because the unlink may overwrite errno.
    Error e = fileutil::PathError("rename", tmp + " " + final, errno);
    ::unlink(tmp.c_str());
    return Fail(e);
  }
  // The op is in place and will be applied; a folder that cannot be synced only puts its survival
  // of a power loss at risk, which the caller cannot mend, so it is reported but not returned.
  if (auto synced = fileutil::FsyncDir(dir); !synced) {
    log::Warn("qelt: could not sync the op queue folder; a queued op may not survive a crash",
              {{"file", name}, {"err", synced.error()}});
  }
  return name;
}

Result<std::string> EnqueueOp(Store& s, Op op) { return EnqueueOpIn(s.QeltDir(), std::move(op)); }

bool OpQueued(const Store& s, std::string_view name) {
  if (name.empty()) return false;
  struct stat st {};
  return stat(path::Join({OpsDir(s.QeltDir()), name}).c_str(), &st) == 0;
}

}  // namespace qelt::index
