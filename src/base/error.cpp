/*
 * Builds errors as shared nodes and searches the trees they form. Each builder fills a fresh node
 * and then gives it out behind a pointer to const, so copies of an error share one node that no
 * longer changes. Causes are held as handles too, so a wrapped error lives at least as long as
 * whatever wraps it. The searches go depth first and stop at the first match.
 */
#include "base/error.h"

namespace qelt {

struct Error::Node {
  std::string message;
  std::vector<Error> causes;
  bool wrap = false;  // single-cause wrap (Unwrap returns it)
  std::shared_ptr<const void> payload;
  std::type_index payload_type = std::type_index(typeid(void));
};

namespace {
const std::string kNil = "<nil>";
const std::vector<Error> kNoCauses;
}  // namespace

Error Error::New(std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  return Error(std::move(n));
}

Error Error::Wrap(const Error& cause, std::string_view context) {
  if (!cause) return Error();
  auto n = std::make_shared<Node>();
  n->message = std::string(context) + ": " + cause.Message();
  n->causes.push_back(cause);
  n->wrap = true;
  return Error(std::move(n));
}

Error Error::WithCause(std::string message, const Error& cause) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  if (cause) {
    n->causes.push_back(cause);
    n->wrap = true;
  }
  return Error(std::move(n));
}

Error Error::Join(const std::vector<Error>& errs) {
  auto n = std::make_shared<Node>();
  for (const auto& e : errs) {
    if (!e) continue;
    // Tests the causes rather than the text, so a first error with an empty message still gets its
    // own line. Joining nil, "a" and "b" gives "a", a line break and "b", with two causes.
    if (!n->causes.empty()) n->message += "\n";
    n->message += e.Message();
    n->causes.push_back(e);
  }
  if (n->causes.empty()) return Error();
  return Error(std::move(n));
}

Error Error::MakeTyped(std::string message, std::shared_ptr<const void> payload, std::type_index type,
                       Error cause) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->payload = std::move(payload);
  n->payload_type = type;
  if (cause) {
    n->causes.push_back(std::move(cause));
    n->wrap = true;
  }
  return Error(std::move(n));
}

const std::string& Error::Message() const { return node_ ? node_->message : kNil; }

const std::vector<Error>& Error::Causes() const { return node_ ? node_->causes : kNoCauses; }

const void* Error::PayloadIf(std::type_index t) const {
  // The type must match exactly, since As casts the untyped pointer straight back to it; a payload
  // stored as a derived class is not found by asking for its base.
  if (!node_ || !node_->payload || node_->payload_type != t) return nullptr;
  return node_->payload.get();
}

namespace errors {

bool Is(const Error& err, const Error& target) {
  if (!err || !target) return err.IsNil() && target.IsNil();
  if (err.SameAs(target)) return true;
  for (const auto& c : err.Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

const void* AsImpl(const Error& err, std::type_index t) {
  if (!err) return nullptr;
  if (const void* p = err.PayloadIf(t)) return p;
  for (const auto& c : err.Causes()) {
    if (const void* p = AsImpl(c, t)) return p;
  }
  return nullptr;
}

Error Unwrap(const Error& err) {
  const auto& c = err.Causes();
  if (c.size() == 1) return c[0];
  return Error();
}

}  // namespace errors

// Matched by node, so another error built with the same text is not equal to these, while their
// copies and wraps are found by Is.
const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

}  // namespace qelt
