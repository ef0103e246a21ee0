/*
 * Settles the version text and source link from the environment and from macros fixed at compile
 * time, and renders them as an HTML footer. Ver passes its three candidates to ResolveVersion,
 * which reads nothing itself, so the order of choice can be exercised without touching the
 * environment.
 */
#include "buildinfo/buildinfo.h"

#include <cstdlib>

#ifndef QELT_BUILD_VERSION
#define QELT_BUILD_VERSION "dev"
#endif
#ifndef QELT_MODULE_VERSION
#define QELT_MODULE_VERSION ""
#endif

namespace qelt::buildinfo {

const std::string_view Version = QELT_BUILD_VERSION;

namespace {
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // A null pointer cannot become a std::string, so an unset variable reads the same as an empty
  // one.
  return v ? std::string(v) : std::string();
}
}  // namespace

namespace detail {

std::string ResolveVersion(std::string_view env, std::string_view stamp, std::string_view module) {
  if (!env.empty()) return std::string(env);
  // The default stamp means that none was given, so the module version gets its turn.
  if (stamp != "dev") return std::string(stamp);
  if (!module.empty() && module != "(devel)") return std::string(module);
  return "dev";
}

std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      // One pass over the input keeps the ampersands of the inserted entities from being escaped
      // again.
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace detail

std::string Ver() { return detail::ResolveVersion(Env("QELT_VERSION"), Version, QELT_MODULE_VERSION); }

std::string SourceURL() { return Env("QELT_SOURCE_URL"); }

std::string FooterInline() {
  std::string out = "Qelt " + detail::EscapeHTML(Ver());
  if (std::string url = SourceURL(); !url.empty()) {
    out += " &middot; <a href=\"" + detail::EscapeHTML(url) +
           "\" target=\"_blank\" rel=\"noopener noreferrer\" "
           "style=\"color:inherit;text-decoration:underline\">Source code</a>";
  }
  return out;
}

std::string RuntimeVersion() {
#if defined(__clang__)
  // Clang also defines __GNUC__, so it has to be tested first.
  std::string v = "clang " __clang_version__;
#elif defined(__GNUC__)
  std::string v = "g++ " __VERSION__;
#else
  std::string v = "c++";
#endif
  while (!v.empty() && v.back() == ' ') v.pop_back();
  return v;
}

}  // namespace qelt::buildinfo
