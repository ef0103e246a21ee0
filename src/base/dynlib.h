// Shared libraries opened at run time, on first use.
//
// A library that only a few commands need (the HTTP client, the SSH server) is not linked into the
// binary: loading it and its dependencies at every start would cost every command, most of which
// never call it. Instead its own small layer opens it with a DynamicLibrary the first time it is
// needed and resolves the functions it calls. Failures come back as errors that name the library
// and the package to install, so only the command that needs the library fails.
//
// A DynamicLibrary is never closed: the functions resolved from it stay valid for the life of the
// process, and loading is meant to happen once (LoadOnce).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qelt::dynlib {

class DynamicLibrary {
 public:
  // Opens soname (RTLD_NOW | RTLD_LOCAL). package is what provides it, for the error's remedy
  // ("apt-get install -y <package>"). Opening a library the process already has (linked or
  // opened before) returns that same library.
  static Result<DynamicLibrary> Open(const char* soname, const char* package);

  // Resolves name into *slot, which must be a pointer of the function's exact type. On failure
  // *slot is left unchanged and the error names the library, the symbol and the remedy.
  template <class F>
  Status Resolve(const char* name, F* slot) const {
    QELT_ASSIGN_OR_RETURN(void* p, lookup(name));
    *slot = reinterpret_cast<F>(p);
    return Ok();
  }

  const std::string& Soname() const { return soname_; }

 private:
  DynamicLibrary(void* handle, std::string soname, std::string package)
      : handle_(handle), soname_(std::move(soname)), package_(std::move(package)) {}
  Result<void*> lookup(const char* name) const;

  void* handle_;
  std::string soname_;
  std::string package_;
};

// The API a layer's open builds (opening the library, resolving its functions, initialising it),
// built on the first call and kept for the life of the process: calls into it may still run on
// other threads at exit, so it is never freed. A failed open stays the answer.
template <class Api, Result<Api> (*open)()>
Result<const Api*> LoadOnce() {
  static const Result<Api>* const loaded = new Result<Api>(open());
  if (!*loaded) return Fail(loaded->error());
  return &**loaded;
}

// The same for code that runs only after a load succeeded; a failure there is a fault of the
// caller, thrown as a logic error naming what.
template <class Api, Result<Api> (*open)()>
const Api& LoadedOrThrow(std::string_view what) {
  auto api = LoadOnce<Api, open>();
  if (!api) throw std::logic_error(std::string(what) + " used before it loaded: " + api.error().Message());
  return **api;
}

}  // namespace qelt::dynlib
