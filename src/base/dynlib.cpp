#include "base/dynlib.h"

#include <dlfcn.h>

namespace qelt::dynlib {

namespace {

std::string lastError() {
  const char* e = ::dlerror();
  return e ? e : "unknown error";
}

}  // namespace

Result<DynamicLibrary> DynamicLibrary::Open(const char* soname, const char* package) {
  void* h = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    return Fail(Errorf("cannot load {}: {}; install it: apt-get install -y {}", soname, lastError(), package));
  }
  return DynamicLibrary(h, soname, package);
}

Result<void*> DynamicLibrary::lookup(const char* name) const {
  ::dlerror();  // clear an earlier error, so that a null symbol is told from a failed lookup
  void* p = ::dlsym(handle_, name);
  if (!p) {
    return Fail(Errorf("cannot load {}: it has no {} ({}); install a current version: apt-get install -y {}", soname_,
                       name, lastError(), package_));
  }
  return p;
}

}  // namespace qelt::dynlib
