/*
 * Handles slash-separated paths, mostly as pure text work. Clean produces the normal form that
 * Join, Rel, Abs and Dir build on, while Ext, Base and Split only cut the string they are given.
 * The file system is consulted just for the working directory, when Abs gets a relative path.
 * Since Clean resolves .. by text, it does not follow symlinks.
 */
#include "base/path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qelt::path {

// Rebuilds the path element by element, letting .. remove the last element kept. /a/../../b gives
// /a, then /, ignores the second .. at the root and ends as /b; a/../../b ends as ../b.
std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] can no longer be backtracked over
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      // Taking a final . here also means the next test can read p[r + 1] without running past the
      // end.
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        // w is at the slash before the last element, so both go: /a/b becomes /a. Stopping at
        // dotdot preserves the root slash and any leading .. elements.
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && p[r] != '/'; ++r) out.push_back(p[r]);
    }
  }
  if (out.empty()) out = ".";
  return out;
}

namespace {

template <class It>
std::string JoinRange(It begin, It end) {
  std::string joined;
  bool any = false;
  for (It it = begin; it != end; ++it) {
    std::string_view e = *it;
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(e);
    any = true;
  }
  // Clean would turn an empty string into ".", so a join with no non-empty parts returns early.
  if (!any) return "";
  return Clean(joined);
}

Error RelError(std::string_view base, std::string_view target) {
  return Error::New("Rel: can't make " + std::string(target) + " relative to " + std::string(base));
}

}  // namespace

std::string Join(std::initializer_list<std::string_view> parts) { return JoinRange(parts.begin(), parts.end()); }

std::string Join(const std::vector<std::string>& parts) { return JoinRange(parts.begin(), parts.end()); }

Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  std::string base = Clean(basepath);
  std::string targ = Clean(targpath);
  if (targ == base) return std::string(".");
  // The current directory counts as no elements, so Rel of . and a is just a.
  if (base == ".") base.clear();
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  if (base_slashed != targ_slashed) return Fail(RelError(basepath, targpath));

  // Position base[b0:bi] and targ[t0:ti] at the first differing elements.
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    // Compares one element of each path per round. For /a/b and /a/c/d it stops at b against c
    // with b0 and t0 both 3, giving ../c/d.
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi == bl && ti == tl) break;  // equal paths are handled above; never spin
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // Going back down from a .. would need the name of a directory that the text does not give.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return Fail(RelError(basepath, targpath));
  if (b0 != bl) {
    // Base elements left: go up before going down.
    size_t seps = 0;
    // One .. is needed per remaining element, which is one more than the slashes between them: b/c
    // has one slash and gives ../..
    for (size_t i = b0; i < bl; ++i)
      if (base[i] == '/') ++seps;
    std::string out = "..";
    for (size_t i = 0; i < seps; ++i) out += "/..";
    if (t0 != tl) {
      out.push_back('/');
      out.append(targ, t0);
    }
    return out;
  }
  return targ.substr(t0);
}

namespace {

// The working directory, preferring $PWD when it names the same directory (so a path reached
// through a symlink is reported the way the user reached it).
Result<std::string> Getwd() {
  struct stat dot{};
  if (::stat(".", &dot) != 0) return Fail(Error::New(std::string("getwd: ") + std::strerror(errno)));
  if (const char* pwd = std::getenv("PWD"); pwd != nullptr && pwd[0] == '/') {
    struct stat d{};
    // Equal device and inode numbers prove it is the same directory; a stale PWD fails this and
    // getcwd is used.
    if (::stat(pwd, &d) == 0 && d.st_dev == dot.st_dev && d.st_ino == dot.st_ino) return std::string(pwd);
  }
  std::string buf(4096, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::strlen(buf.c_str()));
      return buf;
    }
    // ERANGE means the buffer is too small, so it doubles and tries again; other errors are final.
    if (errno != ERANGE) return Fail(Error::New(std::string("getwd: ") + std::strerror(errno)));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

Result<std::string> Abs(std::string_view p) {
  if (IsAbs(p)) return Clean(p);
  QELT_ASSIGN_OR_RETURN(std::string wd, Getwd());
  return Join({wd, p});
}

std::string Ext(std::string_view p) {
  // Searches backwards and stops at a slash: x.tar.gz gives .gz, and a.b/c gives nothing.
  for (size_t i = p.size(); i > 0 && p[i - 1] != '/'; --i) {
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  // Nothing but slashes was given, which names the root.
  if (p.empty()) return "/";
  size_t i = p.rfind('/');
  if (i != std::string_view::npos) p.remove_prefix(i + 1);
  return std::string(p);
}

std::string Dir(std::string_view p) {
  size_t i = p.rfind('/');
  if (i == std::string_view::npos) return Clean("");
  // Keeping the slash makes /a yield / instead of an empty string, which Clean would turn into
  // ".". A trailing slash counts, so a/b/ gives a/b.
  return Clean(p.substr(0, i + 1));
}

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

// Cuts after the last slash without cleaning, so the two halves joined give p back: a/b becomes a/
// and b.
std::pair<std::string, std::string> Split(std::string_view p) {
  size_t i = p.rfind('/');
  if (i == std::string_view::npos) return {"", std::string(p)};
  return {std::string(p.substr(0, i + 1)), std::string(p.substr(i + 1))};
}

}  // namespace qelt::path
