// Errors as values.
//
// An Error is a cheap, immutable, shared handle on an error node. A default-constructed Error is
// "nil" (no error); `if (err)` tests for an error. A node carries:
//   - its full message (wrapping keeps the "context: cause" shape, so Message() is the whole text),
//   - its causes (one for a wrap, several for a join), searched by Is/As,
//   - an identity: sentinels are named constants compared by node identity, never by text,
//   - optionally a typed payload (found with As<T>), for errors that callers inspect.
//
// Result<T> is std::expected<T, Error>; Status is Result<void>. Failures travel as values; exceptions
// are for bugs only.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace qelt {

class Error {
 public:
  Error() = default;  // nil

  // A new leaf error with the given text.
  static Error New(std::string message);

  // Wraps cause: the text is "context: <cause text>", and Is/As see the cause. Wrapping nil gives nil.
  static Error Wrap(const Error& cause, std::string_view context);

  // An error whose text is exactly `message` but which still unwraps to cause (Go's fmt.Errorf with
  // %w somewhere other than the end). Wrapping nil gives a plain leaf with the message.
  static Error WithCause(std::string message, const Error& cause);

  // Joins non-nil errors; the text is their texts one per line. Nil when all are nil; a single
  // error is still wrapped in a join node (like Go's errors.Join).
  static Error Join(const std::vector<Error>& errs);

  // A typed error: T must have `std::string Error() const`. Optionally `qelt::Error Unwrap() const`
  // provides its cause. Found again with As<T>.
  template <class T>
  static Error Typed(T value);

  explicit operator bool() const { return node_ != nullptr; }
  bool IsNil() const { return node_ == nullptr; }

  // The error text; "<nil>" for nil (Go's %v of a nil error).
  const std::string& Message() const;
  std::string String() const { return Message(); }

  // Direct causes (empty for a leaf).
  const std::vector<Error>& Causes() const;

  // Identity comparison (the same node), as sentinels need.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

  // Internal: typed payload access for As.
  const void* PayloadIf(std::type_index t) const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  static Error MakeTyped(std::string message, std::shared_ptr<const void> payload, std::type_index type,
                         Error cause);
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Status Ok() { return {}; }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) { return Fail(Error::New(std::move(message))); }

// Errorf-like helpers. Errorf builds a leaf from a format string; Wrapf formats the context and wraps.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(cause, fmt::format(f, std::forward<Args>(args)...));
}

namespace errors {

// Whether target (a sentinel) is err or anywhere in err's cause tree, by identity.
bool Is(const Error& err, const Error& target);

// The first typed payload of type T in err's cause tree (depth first, like Go), or nullptr.
template <class T>
const T* As(const Error& err);

// The single cause of a wrap (nil for leaves and joins).
Error Unwrap(const Error& err);

}  // namespace errors

// Shared sentinels of the runtime.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

// ---- implementation details ----

namespace detail {
template <class T>
concept HasUnwrap = requires(const T& t) {
  { t.Unwrap() } -> std::convertible_to<Error>;
};
}  // namespace detail

template <class T>
Error Error::Typed(T value) {
  std::string msg = value.Error();
  Error cause;
  if constexpr (detail::HasUnwrap<T>) cause = value.Unwrap();
  auto p = std::make_shared<const T>(std::move(value));
  return MakeTyped(std::move(msg), std::static_pointer_cast<const void>(p), std::type_index(typeid(T)),
                   cause);
}

namespace errors {
const void* AsImpl(const Error& err, std::type_index t);
template <class T>
const T* As(const Error& err) {
  return static_cast<const T*>(AsImpl(err, std::type_index(typeid(T))));
}
}  // namespace errors

}  // namespace qelt

// Propagation helpers for Result/Status-returning functions.
// QELT_TRY(expr): evaluates a Status expression and returns its error.
#define QELT_TRY(expr)                                                  \
  do {                                                                  \
    auto _qelt_st = (expr);                                             \
    if (!_qelt_st) return ::std::unexpected(std::move(_qelt_st).error()); \
  } while (0)

#define QELT_CONCAT_INNER(a, b) a##b
#define QELT_CONCAT(a, b) QELT_CONCAT_INNER(a, b)
// QELT_ASSIGN_OR_RETURN(lhs, expr): `lhs = value` of a Result, or returns its error.
#define QELT_ASSIGN_OR_RETURN(lhs, expr) QELT_ASSIGN_OR_RETURN_IMPL(QELT_CONCAT(_qelt_r, __LINE__), lhs, expr)
#define QELT_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)          \
  auto tmp = (expr);                                        \
  if (!tmp) return ::std::unexpected(std::move(tmp).error()); \
  lhs = std::move(tmp).value()
