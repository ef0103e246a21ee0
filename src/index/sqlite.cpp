/*
 * Wraps SQLite connections and statements in owning types, turns result codes into typed errors,
 * and lends connections from a bounded pool. A statement keeps a pointer to its DB and uses it to
 * build errors and to read the cancellation flag. That flag sits in a heap-allocated Interrupt
 * shared by the context callback, the progress handler and Step; a ContextScope installs and
 * removes the context behind it. Pool and its lent Conns share one PoolState under a mutex, while
 * slow work such as opening and closing files is done outside that lock.
 */
#include "index/sqlite.h"

#include <malloc.h>

#include <sqlite3.h>

#include <utility>

namespace qelt::index::sql {

// OpenFlags values go to sqlite3_open_v2 unchanged, so they have to equal SQLite's own.
static_assert(kReadOnly == SQLITE_OPEN_READONLY);
static_assert(kReadWrite == SQLITE_OPEN_READWRITE);
static_assert(kCreate == SQLITE_OPEN_CREATE);

const qelt::Error ErrNoRows = qelt::Error::New("sql: no rows in result set");
const qelt::Error ErrPoolClosed = qelt::Error::New("sql: database is closed");

namespace {

// How many virtual-machine steps pass between two looks at the cancellation flag.
constexpr int kProgressOps = 1000;

qelt::Error MakeError(int code, int extended, std::string msg) {
  return qelt::Error::Typed(SqliteError{code, extended, std::move(msg)});
}

}  // namespace

int ResultCode(const qelt::Error& err) {
  if (const auto* e = errors::As<SqliteError>(err)) return e->code;
  return 0;
}

// Identifiers cannot be bound as parameters, so they need quoting in the SQL text: a"b becomes
// "a""b".
std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// ---- Stmt ----

Stmt::Stmt(Stmt&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), stmt_(std::exchange(o.stmt_, nullptr)), bind_err_(std::move(o.bind_err_)) {}

// The statement held so far is finalized before it is replaced, or its handle would leak; the
// self-check keeps a self-move from finalizing the statement it is meant to keep.
Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = std::exchange(o.db_, nullptr);
    stmt_ = std::exchange(o.stmt_, nullptr);
    bind_err_ = std::move(o.bind_err_);
  }
  return *this;
}

Stmt::~Stmt() {
  if (stmt_) sqlite3_finalize(stmt_);
}

namespace {
// Bind calls chain and return no status, so the first failure is stored for Step to report. Later
// failures do not overwrite it.
void NoteBind(Stmt& st, qelt::Error& slot, DB* db, int rc) {
  if (rc != SQLITE_OK && !slot) slot = db->LastError(rc);
}
}  // namespace

Stmt& Stmt::Bind(int i, int64_t v) {
  NoteBind(*this, bind_err_, db_, sqlite3_bind_int64(stmt_, i, v));
  return *this;
}
Stmt& Stmt::Bind(int i, double v) {
  NoteBind(*this, bind_err_, db_, sqlite3_bind_double(stmt_, i, v));
  return *this;
}
// A default string_view has a null data pointer, which SQLite would bind as NULL; the ""
// substitute keeps it an empty string. SQLITE_TRANSIENT makes SQLite copy the bytes, so the
// caller's buffer may go away after the call.
Stmt& Stmt::Bind(int i, std::string_view v) {
  NoteBind(*this, bind_err_, db_,
           sqlite3_bind_text64(stmt_, i, v.data() ? v.data() : "", v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}
Stmt& Stmt::Bind(int i, std::nullptr_t) {
  NoteBind(*this, bind_err_, db_, sqlite3_bind_null(stmt_, i));
  return *this;
}
// As with text, the substitute pointer makes empty input a zero-length blob rather than NULL.
Stmt& Stmt::BindBlob(int i, std::string_view bytes) {
  NoteBind(*this, bind_err_, db_, sqlite3_bind_blob64(stmt_, i, bytes.data() ? bytes.data() : "", bytes.size(),
                                                      SQLITE_TRANSIENT));
  return *this;
}

Result<bool> Stmt::Step() {
  if (bind_err_) return Fail(bind_err_);
  // The progress handler fires only after kProgressOps virtual-machine steps, so a short statement
  // could finish without noticing that the context had ended. This test catches that case.
  if (db_->intr_->flag.load(std::memory_order_relaxed)) {
    sqlite3_reset(stmt_);
    return Fail(db_->StepError(SQLITE_INTERRUPT));
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is built before the reset, since a further call on the connection may replace its
  // message. The reset then ends the failed run, so the statement does not keep holding locks.
  auto err = db_->StepError(rc);
  sqlite3_reset(stmt_);
  return Fail(err);
}

Status Stmt::Exec() {
  for (;;) {
    QELT_ASSIGN_OR_RETURN(bool row, Step());
    if (!row) return Ok();
  }
}

// The result of sqlite3_reset is ignored because it repeats the failure of the last step. Clearing
// bind_err_ matters: a stored bind failure would make each later Step fail.
void Stmt::Reset(bool clear_bindings) {
  sqlite3_reset(stmt_);
  if (clear_bindings) sqlite3_clear_bindings(stmt_);
  bind_err_ = qelt::Error();
}

int Stmt::ColumnCount() const { return sqlite3_column_count(stmt_); }
std::string Stmt::ColumnName(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n ? n : "";
}
bool Stmt::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int64_t Stmt::Int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Stmt::Double(int col) const { return sqlite3_column_double(stmt_, col); }
std::string Stmt::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  // The length is asked for after the text, because fetching the text may convert the value and
  // change its byte count. Using the count also keeps embedded NUL bytes.
  int n = sqlite3_column_bytes(stmt_, col);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}
std::optional<std::string> Stmt::NullableText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}
// SQLite returns a null pointer for a zero-length blob as well as for NULL, so both come back
// empty; IsNull tells them apart.
std::string_view Stmt::BlobView(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  if (!p) return {};
  return std::string_view(static_cast<const char*>(p), static_cast<size_t>(n));
}

std::string Stmt::Blob(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  if (!p) return {};
  return std::string(static_cast<const char*>(p), static_cast<size_t>(n));
}

// ---- DB ----

DB::DB() : intr_(std::make_unique<Interrupt>()) {}

// Interrupt lives on the heap, so its address survives the move. A Stmt stores the address of its
// DB object, however, so a DB must not be moved while statements prepared on it are alive.
DB::DB(DB&& o) noexcept : db_(std::exchange(o.db_, nullptr)), intr_(std::move(o.intr_)) {
  if (db_) sqlite3_progress_handler(db_, kProgressOps, &DB::ProgressHandler, intr_.get());
}

DB& DB::operator=(DB&& o) noexcept {
  if (this != &o) {
    // The old connection is closed before intr_ is replaced, because its progress handler points
    // into the old Interrupt.
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
    intr_ = std::move(o.intr_);
    if (db_) sqlite3_progress_handler(db_, kProgressOps, &DB::ProgressHandler, intr_.get());
  }
  return *this;
}

DB::~DB() {
  if (db_) sqlite3_close_v2(db_);
}

// A non-zero return makes SQLite abandon the running statement with SQLITE_INTERRUPT.
int DB::ProgressHandler(void* self) {
  return static_cast<Interrupt*>(self)->flag.load(std::memory_order_relaxed) ? 1 : 0;
}

namespace {
// SQLite's memory statistics take one process-wide mutex on every allocation, which serialises
// concurrent readers on separate connections. Nothing here reads those statistics, so turn them
// off once, before the library initialises.
void ConfigureLibraryOnce() {
  // The function-local static lets one thread do the set-up while others wait for it;
  // sqlite3_config is only accepted before initialization.
  static const bool done = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_initialize();
    return true;
  }();
  (void)done;
}
}  // namespace

Result<DB> DB::Open(const std::string& path, int flags) {
  ConfigureLibraryOnce();
  sqlite3* raw = nullptr;
  // SQLITE_OPEN_NOMUTEX drops the per-connection lock, which is why a connection may be used by
  // one thread at a time only.
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which carries the message and has to be closed;
    // it is null only if SQLite could not allocate it.
    std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    int ext = raw ? sqlite3_extended_errcode(raw) : rc;
    if (raw) sqlite3_close_v2(raw);
    return Fail(MakeError(rc & 0xff, ext, std::move(msg)));
  }
  sqlite3_extended_result_codes(raw, 1);
  DB db;
  db.db_ = raw;
  sqlite3_progress_handler(raw, kProgressOps, &DB::ProgressHandler, db.intr_.get());
  return db;
}

// Describes the connection's most recent failure, so call it before any other call on the
// connection. The mask reduces an extended code to its primary one: 517 (SQLITE_BUSY_SNAPSHOT)
// gives 5 (SQLITE_BUSY).
qelt::Error DB::LastError(int rc) const {
  if (!db_) return MakeError(rc & 0xff, rc, sqlite3_errstr(rc));
  return MakeError(rc & 0xff, sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
}

qelt::Error DB::StepError(int rc) const {
  // Callers should see why the work was interrupted, so the context's error replaces SQLite's
  // generic one when there is one.
  if ((rc & 0xff) == SQLITE_INTERRUPT && intr_->ctx) {
    if (auto e = intr_->ctx->Err()) return e;
  }
  return LastError(rc);
}

// Compiles the first statement of the text only. The length is passed along, so sql need not end
// in NUL.
Result<Stmt> DB::Prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) {
    if (s) sqlite3_finalize(s);
    return Fail(StepError(rc));
  }
  // SQLite reports success without a statement for blank or comment-only text.
  if (!s) return Fail(qelt::Error::New("sql: empty statement"));
  return Stmt(this, s);
}

Status DB::ExecScript(std::string_view sql) {
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  // Each statement is compiled after the previous one has run, so it can use tables created
  // earlier in the script. A failure stops the loop, and the effects of earlier statements stay
  // unless a transaction surrounds them.
  while (p < end) {
    sqlite3_stmt* s = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &s, &tail);
    if (rc != SQLITE_OK) {
      if (s) sqlite3_finalize(s);
      return Fail(StepError(rc));
    }
    p = tail ? tail : end;
    if (!s) continue;  // white space or a comment
    Stmt st(this, s);
    QELT_TRY(st.Exec());
  }
  return Ok();
}

int64_t DB::Changes() const { return sqlite3_changes64(db_); }
int64_t DB::LastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }
bool DB::InTransaction() const { return db_ && !sqlite3_get_autocommit(db_); }

Status DB::Close() {
  if (!db_) return Ok();
  // sqlite3_close refuses while statements are open. The handle then goes to sqlite3_close_v2 so
  // it is not leaked, and the caller still gets the error; clearing db_ stops the destructor from
  // closing again.
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    auto err = LastError(rc);
    sqlite3_close_v2(db_);  // closes once the last statement is finalized
    db_ = nullptr;
    return Fail(err);
  }
  db_ = nullptr;
  return Ok();
}

DB::ContextScope::ContextScope(DB& db, const Context& ctx) : db_(db) {
  prev_ = db.intr_->ctx;
  prev_flag_ = db.intr_->flag.load();
  db.intr_->ctx = ctx;
  // The callback may run on another thread, so it captures the stable Interrupt and touches only
  // the atomic flag.
  Interrupt* intr = db.intr_.get();
  reg_ = ctx.OnDone([intr] { intr->flag.store(true); });
}

DB::ContextScope::~ContextScope() {
  // Unregistering comes first, or a late callback could set the flag after it is restored below.
  // The flag is recomputed from the outer context, which may have ended in the meantime.
  reg_ = Context::Registration();  // no callback runs after this
  db_.intr_->ctx = prev_;
  db_.intr_->flag.store(prev_ ? prev_->Done() : false);
}

Status InTransaction(DB& db, std::string_view begin, const std::function<Status()>& fn) {
  QELT_TRY(db.ExecScript(begin));
  auto st = fn();
  if (!st) {
    (void)db.ExecScript("ROLLBACK");
    return st;
  }
  auto c = db.ExecScript("COMMIT");
  if (!c) {
    // A COMMIT refused as busy leaves the transaction open, while after some errors SQLite has
    // already rolled back and another ROLLBACK would be an error itself.
    if (db.InTransaction()) (void)db.ExecScript("ROLLBACK");
    return c;
  }
  return Ok();
}

// ---- Pool ----

struct PoolState {
  Pool::Config cfg;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<DB>> idle;  // the most recently returned last
  // Runs parallel to idle, so both must be changed together. Entries are appended on return, which
  // keeps the oldest at the front.
  std::vector<std::chrono::steady_clock::time_point> returned;  // when each of idle came back
  int open = 0;  // connections in existence (idle or lent)
  bool closed = false;
};

// Lent connections share the state, so they can still come back after the Pool object is gone.
Pool::Pool(Config cfg) : state_(std::make_shared<PoolState>()) { state_->cfg = std::move(cfg); }

Pool::~Pool() {
  if (state_) (void)Close();
}

const std::string& Pool::path() const { return state_->cfg.path; }

Result<Pool::Conn> Pool::Acquire(const Context& ctx) {
  if (!state_) return Fail(ErrPoolClosed);
  auto& s = *state_;
  {
    std::unique_lock<std::mutex> lk(s.mu);
    auto ready = [&] { return s.closed || !s.idle.empty() || s.cfg.max_conns <= 0 || s.open < s.cfg.max_conns; };
    if (!ready()) {
      ctx.WaitUntil(lk, s.cv, Clock::time_point::max(), ready);
      // Testing again after the wait means a connection freed just as ctx ended is still handed
      // out.
      if (!ready()) return Fail(ctx.Err());
    }
    if (s.closed) return Fail(ErrPoolClosed);
    if (!s.idle.empty()) {
      Conn c;
      c.pool_ = state_;
      // Taking the newest reuses a recently active connection and lets the older ones at the front
      // age until CloseIdle removes them.
      c.db_ = std::move(s.idle.back());
      s.idle.pop_back();
      s.returned.pop_back();
      return c;
    }
    ++s.open;  // reserve the slot while opening outside the lock
  }
  // Each failure after the reservation must call this, or the pool would lose a slot for good.
  auto release_slot = [&] {
    std::lock_guard<std::mutex> lk(s.mu);
    --s.open;
    s.cv.notify_all();
  };
  auto db = DB::Open(s.cfg.path, s.cfg.flags);
  if (!db) {
    release_slot();
    return Fail(db.error());
  }
  // Moving the DB to the heap fixes its address before statements are prepared on it.
  auto owned = std::make_unique<DB>(std::move(*db));
  for (const auto& p : s.cfg.pragmas) {
    DB::ContextScope scope(*owned, ctx);
    auto st = owned->ExecScript("PRAGMA " + p);
    if (!st) {
      (void)owned->Close();
      release_slot();
      return Fail(st.error());
    }
  }
  Conn c;
  c.pool_ = state_;
  c.db_ = std::move(owned);
  return c;
}

size_t Pool::CloseIdle(std::chrono::steady_clock::duration idleFor, size_t keep) {
  if (!state_) return 0;
  std::vector<std::unique_ptr<DB>> stale;
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    auto& s = *state_;
    const auto cutoff = std::chrono::steady_clock::now() - idleFor;
    // Counts from the oldest. With 5 idle and keep 2, at most 3 are closed, fewer if one was
    // returned after the cutoff. Adding keep to n avoids an unsigned underflow when fewer than
    // keep are idle.
    size_t n = 0;
    while (n + keep < s.idle.size() && s.returned[n] < cutoff) n++;
    if (n == 0) return 0;
    for (size_t i = 0; i < n; i++) stale.push_back(std::move(s.idle[i]));
    s.idle.erase(s.idle.begin(), s.idle.begin() + static_cast<std::ptrdiff_t>(n));
    s.returned.erase(s.returned.begin(), s.returned.begin() + static_cast<std::ptrdiff_t>(n));
    s.open -= static_cast<int>(n);
    s.cv.notify_all();
  }
  // Closing happens after the lock is released, so borrowers do not wait for it.
  for (auto& db : stale) (void)db->Close();
  // The page caches of a burst's connections are freed in many small blocks that the allocator
  // would otherwise keep for good.
  ::malloc_trim(0);
  return stale.size();
}

Status Pool::Close() {
  if (!state_) return Ok();
  std::vector<std::unique_ptr<DB>> idle;
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    if (state_->closed) return Ok();
    state_->closed = true;
    idle.swap(state_->idle);
    state_->returned.clear();
    state_->open -= static_cast<int>(idle.size());
    state_->cv.notify_all();
  }
  // Closing goes on past a failure; the first error is the one reported.
  qelt::Error first;
  for (auto& db : idle) {
    auto st = db->Close();
    if (!st && !first) first = st.error();
  }
  if (first) return Fail(first);
  return Ok();
}

Pool::Conn::Conn(Conn&& o) noexcept : pool_(std::move(o.pool_)), db_(std::move(o.db_)) {}

Pool::Conn& Pool::Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    // The temporary takes over the connection held so far and gives it back to its pool when this
    // block ends.
    Conn tmp(std::move(*this));
    pool_ = std::move(o.pool_);
    db_ = std::move(o.db_);
  }
  return *this;
}

// Frees the slot as well, so a waiting Acquire can open a replacement. Clearing both members
// leaves the destructor nothing to do.
void Pool::Conn::Discard() {
  if (!db_) return;
  (void)db_->Close();
  db_.reset();
  if (pool_) {
    std::lock_guard<std::mutex> lk(pool_->mu);
    --pool_->open;
    pool_->cv.notify_all();
  }
  pool_.reset();
}

Pool::Conn::~Conn() {
  if (!db_ || !pool_) return;
  // A connection must never go back mid-transaction: the next borrower would inherit it.
  if (db_->InTransaction()) (void)db_->ExecScript("ROLLBACK");
  std::unique_lock<std::mutex> lk(pool_->mu);
  // Close sets this flag under the same mutex, so a returning connection either reaches idle
  // before Close empties it or is closed here.
  if (pool_->closed) {
    --pool_->open;
    lk.unlock();
    (void)db_->Close();
    return;
  }
  pool_->idle.push_back(std::move(db_));
  pool_->returned.push_back(std::chrono::steady_clock::now());
  pool_->cv.notify_all();
}

}  // namespace qelt::index::sql
