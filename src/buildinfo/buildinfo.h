// Which build is running: the version text shown by `qelt version`, the root's version flag and the
// web app's footer. Plain functions without shared mutable state; the environment is read at every
// call, so a test (or a user) can change QELT_VERSION / QELT_SOURCE_URL at any time.
//
// Stamping a build: compile src/buildinfo with -DQELT_BUILD_VERSION="\"1.2.3\"" (the build's
// identifier); -DQELT_MODULE_VERSION="\"v1.2.3\"" records the source tree's own version, used when no
// identifier was stamped. Without either the version is "dev".
#pragma once

#include <string>
#include <string_view>

namespace qelt::buildinfo {

// The build's identifier; "dev" when the build does not set it.
extern const std::string_view Version;

// QELT_VERSION when set and not empty; else Version unless "dev"; else the recorded source version
// unless empty or "(devel)"; else "dev".
std::string Ver();
// QELT_SOURCE_URL, empty when unset.
std::string SourceURL();
// "Qelt <version>" HTML-escaped, then " &middot; " and a "Source code" link when SourceURL is set.
std::string FooterInline();

// The compiler and standard library that built this binary, e.g. "g++ 12.2.0".
std::string RuntimeVersion();

namespace detail {
// The decision of Ver, given the environment value, the stamp and the recorded source version.
std::string ResolveVersion(std::string_view env, std::string_view stamp, std::string_view module);
// Go's html.EscapeString: & ' < > " become &amp; &#39; &lt; &gt; &#34;.
std::string EscapeHTML(std::string_view s);
}  // namespace detail

}  // namespace qelt::buildinfo
