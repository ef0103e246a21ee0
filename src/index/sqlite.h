// A thin RAII layer over the SQLite C API, used by the index store and everything that reads or
// writes the index.
//
// - sql::DB owns one connection; sql::Stmt owns one prepared statement and must not outlive the DB
//   that prepared it. Neither is thread-safe: one thread uses a connection at a time.
// - Failures come back as qelt::Error values whose text is SQLite's own message (sqlite3_errmsg);
//   the result codes stay readable through SqliteError (errors::As).
// - Cancellation: while a ContextScope is active on a connection, every statement it runs checks
//   the context (a progress handler, plus sqlite3_interrupt when the context ends) and fails with
//   the context's error once it has ended.
// - sql::Pool hands out connections opened with a fixed set of pragmas, on demand, optionally
//   limited in number; it is thread-safe.
//
// sqlite3.h stays out of this header on purpose.
#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qelt::index::sql {

// The typed payload of every error that SQLite itself reported.
struct SqliteError {
  int code = 0;           // primary result code (SQLITE_BUSY, ...)
  int extended_code = 0;  // extended result code
  std::string message;    // sqlite3_errmsg at the time
  std::string Error() const { return message; }
};

// The result code of an error raised by SQLite, or 0 when the error did not come from SQLite.
int ResultCode(const qelt::Error& err);

// "sql: no rows in result set": a single-row query that found no row.
extern const qelt::Error ErrNoRows;
// "sql: database is closed": the pool was closed.
extern const qelt::Error ErrPoolClosed;

// Open flags (mirroring SQLITE_OPEN_*; kept here so callers need not include sqlite3.h).
enum OpenFlags : int {
  kReadOnly = 0x1,
  kReadWrite = 0x2,
  kCreate = 0x4,
};

class DB;

// One prepared statement. Binding indexes start at 1, column indexes at 0, as in SQLite.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  Stmt& Bind(int i, int64_t v);
  Stmt& Bind(int i, int v) { return Bind(i, static_cast<int64_t>(v)); }
  Stmt& Bind(int i, bool v) { return Bind(i, static_cast<int64_t>(v ? 1 : 0)); }
  Stmt& Bind(int i, double v);
  Stmt& Bind(int i, std::string_view v);
  Stmt& Bind(int i, const std::string& v) { return Bind(i, std::string_view(v)); }
  Stmt& Bind(int i, const char* v) { return Bind(i, std::string_view(v)); }
  Stmt& Bind(int i, std::nullptr_t);
  template <class T>
  Stmt& Bind(int i, const std::optional<T>& v) {
    if (!v) return Bind(i, nullptr);
    return Bind(i, *v);
  }
  Stmt& BindBlob(int i, std::string_view bytes);
  // Binds each argument in order, starting at 1.
  template <class... A>
  Stmt& BindAll(const A&... args) {
    int i = 0;
    (Bind(++i, args), ...);
    return *this;
  }

  // Advances: true when a row is ready, false when the statement is done. A bind failure recorded
  // earlier is reported here.
  Result<bool> Step();
  // Steps to the end, ignoring any rows.
  Status Exec();
  // Resets for another run (bindings are kept) and clears them when asked.
  void Reset(bool clear_bindings = false);

  int ColumnCount() const;
  std::string ColumnName(int col) const;
  bool IsNull(int col) const;
  int64_t Int64(int col) const;
  double Double(int col) const;
  std::string Text(int col) const;  // "" for NULL
  std::optional<std::string> NullableText(int col) const;
  std::string Blob(int col) const;
  // The blob's bytes in place: good until the statement steps, resets or ends.
  std::string_view BlobView(int col) const;

  bool valid() const { return stmt_ != nullptr; }
  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class DB;
  Stmt(DB* db, sqlite3_stmt* s) : db_(db), stmt_(s) {}
  DB* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  qelt::Error bind_err_;
};

// One connection.
class DB {
 public:
  DB();
  DB(DB&& o) noexcept;
  DB& operator=(DB&& o) noexcept;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  ~DB();

  // Opens path with the OpenFlags; an open that fails closes whatever SQLite allocated.
  static Result<DB> Open(const std::string& path, int flags);

  Result<Stmt> Prepare(std::string_view sql);
  // Runs one or more statements without parameters.
  Status ExecScript(std::string_view sql);
  // Runs one statement with the given parameters, ignoring any rows.
  template <class... A>
  Status Exec(std::string_view sql, const A&... args) {
    QELT_ASSIGN_OR_RETURN(Stmt st, Prepare(sql));
    st.BindAll(args...);
    return st.Exec();
  }
  // Prepares and binds; the caller steps through the rows.
  template <class... A>
  Result<Stmt> Query(std::string_view sql, const A&... args) {
    QELT_ASSIGN_OR_RETURN(Stmt st, Prepare(sql));
    st.BindAll(args...);
    return st;
  }
  // The first column of the first row; ErrNoRows when there is none.
  template <class... A>
  Result<int64_t> QueryInt64(std::string_view sql, const A&... args) {
    QELT_ASSIGN_OR_RETURN(Stmt st, Query(sql, args...));
    QELT_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return Fail(ErrNoRows);
    return st.Int64(0);
  }
  template <class... A>
  Result<std::string> QueryText(std::string_view sql, const A&... args) {
    QELT_ASSIGN_OR_RETURN(Stmt st, Query(sql, args...));
    QELT_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return Fail(ErrNoRows);
    return st.Text(0);
  }

  int64_t Changes() const;
  int64_t LastInsertRowid() const;
  bool InTransaction() const;

  // Closes the connection (finalizing nothing: every Stmt must be gone).
  Status Close();
  bool valid() const { return db_ != nullptr; }
  sqlite3* raw() const { return db_; }

  // Honours ctx in every statement this connection runs while the scope lives. A nested scope
  // replaces the outer one until it ends.
  class ContextScope {
   public:
    ContextScope(DB& db, const Context& ctx);
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;
    ~ContextScope();

   private:
    DB& db_;
    std::optional<Context> prev_;
    bool prev_flag_ = false;
    Context::Registration reg_;
  };

  // The error for the connection's last failure with result code rc.
  qelt::Error LastError(int rc) const;
  // The error for a failed step: the context's error when the active scope's context has ended.
  qelt::Error StepError(int rc) const;

 private:
  friend class Stmt;
  static int ProgressHandler(void* self);
  sqlite3* db_ = nullptr;
  // Shared so the progress handler and a late context callback see one stable object.
  struct Interrupt {
    std::atomic<bool> flag{false};  // set by the scope's context callback, read by the handler
    std::optional<Context> ctx;     // the active scope's context (owner thread only)
  };
  std::unique_ptr<Interrupt> intr_;
};

// A transaction in progress on one connection: the handle that write functions receive. It only
// runs statements; the store begins, commits and rolls back.
class Tx {
 public:
  explicit Tx(DB& db, Context ctx) : db_(db), ctx_(std::move(ctx)) {}
  DB& Conn() { return db_; }
  const Context& ctx() const { return ctx_; }
  Result<Stmt> Prepare(std::string_view sql) { return db_.Prepare(sql); }
  Status ExecScript(std::string_view sql) { return db_.ExecScript(sql); }
  template <class... A>
  Status Exec(std::string_view sql, const A&... args) {
    return db_.Exec(sql, args...);
  }
  template <class... A>
  Result<Stmt> Query(std::string_view sql, const A&... args) {
    return db_.Query(sql, args...);
  }
  template <class... A>
  Result<int64_t> QueryInt64(std::string_view sql, const A&... args) {
    return db_.QueryInt64(sql, args...);
  }
  template <class... A>
  Result<std::string> QueryText(std::string_view sql, const A&... args) {
    return db_.QueryText(sql, args...);
  }

 private:
  DB& db_;
  Context ctx_;
};

// Runs fn between BEGIN (the given begin statement) and COMMIT on db; rolls back on any failure
// (the rollback's own result is ignored). For read transactions and one-off scripts; the store's
// writer has its own loop with busy retries.
Status InTransaction(DB& db, std::string_view begin, const std::function<Status()>& fn);

// A set of connections to one database file, opened on demand with the same flags and pragmas.
class Pool {
 public:
  struct Config {
    std::string path;
    int flags = kReadWrite | kCreate;
    std::vector<std::string> pragmas;  // each run as "PRAGMA <text>" on every new connection
    int max_conns = 0;                 // 0: no limit
  };

  // A connection lent by the pool; it goes back on destruction (or is closed, once the pool is).
  class Conn {
   public:
    Conn() = default;
    Conn(Conn&& o) noexcept;
    Conn& operator=(Conn&& o) noexcept;
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    ~Conn();
    DB& operator*() { return *db_; }
    DB* operator->() { return db_.get(); }
    // Drops the connection instead of returning it (after a failure that may have left it unusable).
    void Discard();

   private:
    friend class Pool;
    std::shared_ptr<struct PoolState> pool_;
    std::unique_ptr<DB> db_;
  };

  Pool() = default;
  explicit Pool(Config cfg);
  Pool(Pool&&) noexcept = default;
  Pool& operator=(Pool&&) noexcept = default;
  ~Pool();

  // A connection: an idle one, else a new one (opened with the pragmas), waiting while the limit is
  // reached. Fails with ErrPoolClosed after Close, with ctx's error when ctx ends while waiting.
  Result<Conn> Acquire(const Context& ctx);
  Result<Conn> Acquire() { return Acquire(Context::Background()); }
  // Closes the idle connections that have not been lent for longer than idleFor, all but the keep
  // most recently returned ones; the number closed. Memory they held goes back to the system.
  size_t CloseIdle(std::chrono::steady_clock::duration idleFor, size_t keep);
  // Closes idle connections now and lent ones when they come back; later Acquires fail.
  Status Close();
  bool valid() const { return state_ != nullptr; }
  const std::string& path() const;

 private:
  std::shared_ptr<struct PoolState> state_;
};

// Quotes an identifier for SQL: double quotes, inner double quotes doubled.
std::string QuoteIdent(std::string_view name);

}  // namespace qelt::index::sql
