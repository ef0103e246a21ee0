#pragma once

namespace qelt {

// Runs its function when the scope ends, whatever the way out: Defer release{[&] { cancel(); }};
template <class F>
struct Defer {
  F f;
  ~Defer() { f(); }
};
template <class F>
Defer(F) -> Defer<F>;

}  // namespace qelt
