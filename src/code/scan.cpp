// The walk, the per-file parse, the parallel parse and the line scanners.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <re2/re2.h>

#include "base/fileutil.h"
#include "base/path.h"
#include "base/utf8.h"
#include "code/code.h"
#include "index/digest.h"
#include "vault/tree_walk.h"

namespace qelt::code {

namespace {

constexpr std::array<std::string_view, 18> codeSkipDirs = {
    ".git",  ".qelt", "node_modules", "vendor",      "_archive", "dist",        "build",    "out",      ".next",
    ".svelte-kit", ".turbo", ".cache", "__pycache__", ".venv", "venv", "target", "coverage", ".astro"};

constexpr std::array<std::string_view, 5> skippedEndings = {".min.js", ".bundle.js", ".min.ts", "-lock.js", ".d.ts"};

bool codeSkipDir(const std::string& path, const std::string& root, std::string_view name) {
  if (path != root && name.starts_with('.')) return true;
  return std::find(codeSkipDirs.begin(), codeSkipDirs.end(), name) != codeSkipDirs.end();
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
  }
  return out;
}

struct Pattern {
  std::unique_ptr<RE2> re;
  std::string_view kind;
};

std::unique_ptr<RE2> compile(std::string_view pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, opts);
  if (!re->ok()) std::abort();  // fixed patterns: a failure is a bug
  return re;
}

// Compiled once, read by every thread afterwards.
struct Patterns {
  std::unique_ptr<RE2> pyClass = compile(R"(^(\s*)class\s+([A-Za-z_]\w*))");
  std::unique_ptr<RE2> pyDef = compile(R"(^(\s*)(?:async\s+)?def\s+([A-Za-z_]\w*))");
  std::vector<Pattern> script;
  std::unique_ptr<RE2> scriptConst;
  Patterns() {
    script.push_back(
        {compile(R"(^\s*(?:export\s+)?(?:default\s+)?(?:async\s+)?function\s*\*?\s+([A-Za-z_$][\w$]*))"), "func"});
    script.push_back({compile(R"(^\s*(?:export\s+)?(?:default\s+)?(?:abstract\s+)?class\s+([A-Za-z_$][\w$]*))"),
                      "class"});
    script.push_back({compile(R"(^\s*(?:export\s+)?(?:declare\s+)?interface\s+([A-Za-z_$][\w$]*))"), "interface"});
    script.push_back({compile(R"(^\s*(?:export\s+)?(?:const\s+)?enum\s+([A-Za-z_$][\w$]*))"), "enum"});
    script.push_back({compile(R"(^\s*(?:export\s+)?(?:declare\s+)?type\s+([A-Za-z_$][\w$]*)\s*[=<])"), "type"});
    scriptConst = compile(R"(^\s*(?:export\s+)?(?:default\s+)?const\s+([A-Za-z_$][\w$]*)\s*(?::[^=]+)?=)");
  }
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

}  // namespace

std::string Lang(std::string_view ext) {
  const std::string e = asciiLower(ext);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> tags = {{
      {".go", "go"},
      {".py", "py"},
      {".ts", "ts"},
      {".tsx", "tsx"},
      {".js", "js"},
      {".jsx", "jsx"},
      {".mjs", "mjs"},
      {".cjs", "cjs"},
      {".svelte", "svelte"},
      {".astro", "astro"},
  }};
  for (const auto& [x, tag] : tags) {
    if (e == x) return std::string(tag);
  }
  return {};
}

std::string extOf(std::string_view p) {
  const size_t slash = p.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? p : p.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  return std::string(base.substr(dot));
}

bool skipFile(std::string_view name) {
  const std::string lower = asciiLower(name);
  for (auto end : skippedEndings) {
    if (std::string_view(lower).ends_with(end)) return true;
  }
  return false;
}

Result<std::vector<std::string>> WalkCode(const std::vector<std::string>& roots, const LangSet& langs,
                                          std::map<std::string, int64_t>* skipped) {
  std::vector<std::string> out;
  for (const auto& root : roots) {
    using vault::detail::Step;
    auto st = vault::detail::WalkDir(
        root, [&](const std::string& p, const vault::detail::DirEntry* d, const Error& err) -> Result<Step> {
          if (err) return Fail(err);
          if (d->IsDir()) return codeSkipDir(p, root, d->name) ? Step::SkipDir : Step::Continue;
          // Anything else (a symbolic link included) is looked at by its own name.
          const std::string ext = extOf(d->name);
          const std::string tag = Lang(ext);
          if (tag.empty() || (langs && !langs->contains(tag))) {
            if (skipped && !ext.empty() && !d->name.starts_with('.')) (*skipped)[asciiLower(ext)]++;
            return Step::Continue;
          }
          if (skipFile(d->name)) return Step::Continue;
          out.push_back(p);
          return Step::Continue;
        });
    if (!st) return Fail(st.error());
  }
  return out;
}

std::string collapseWS(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pendingSpace = false;
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t size = 1;
    bool space;
    if (c < 0x80) {
      space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    } else {
      const auto d = utf8::DecodeRune(text.substr(i));
      size = static_cast<size_t>(d.size);
      space = !(d.rune == utf8::kRuneError && d.size == 1) && utf8::IsSpace(d.rune);
    }
    if (space) {
      pendingSpace = !out.empty();
    } else {
      if (pendingSpace) out += ' ';
      pendingSpace = false;
      out.append(text.substr(i, size));
    }
    i += size;
  }
  return out;
}

std::string truncSig(std::string_view text) {
  std::string s = collapseWS(text);
  if (s.size() <= sigMax) return s;
  size_t cut = sigMax;
  // Back to the start of the character the cut falls in (continuation bytes are 10xxxxxx).
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) cut--;
  s.resize(cut);
  s += "...";
  return s;
}

bool isGenerated(std::string_view contents) {
  std::string_view head = contents.substr(0, std::min<size_t>(contents.size(), 2048));
  for (int line = 0; line < 8; line++) {
    const size_t nl = head.find('\n');
    const std::string_view l = utf8::TrimSpace(head.substr(0, nl));
    if (l.find("Code generated") != std::string_view::npos && l.find("DO NOT EDIT") != std::string_view::npos) {
      return true;
    }
    if (nl == std::string_view::npos) break;
    head.remove_prefix(nl + 1);
  }
  return false;
}

bool isCommentLine(std::string_view t) {
  return t.starts_with("//") || t.starts_with("/*") || t.starts_with("*") || t.starts_with("#") ||
         t.starts_with("<!--");
}

std::string commentText(std::string_view t) {
  constexpr std::string_view lead = "/*#<!- ";
  constexpr std::string_view trail = "*/->";
  while (!t.empty() && lead.find(t.front()) != std::string_view::npos) t.remove_prefix(1);
  while (!t.empty() && trail.find(t.back()) != std::string_view::npos) t.remove_suffix(1);
  return truncSig(t);
}

void parseDecls(CodeFile& rec, std::string_view contents, std::string_view tag) {
  const Patterns& pats = patterns();
  const bool python = tag == "py";
  std::string pending;
  int lineNo = 0;
  size_t pos = 0;
  while (pos <= contents.size()) {
    const size_t nl = contents.find('\n', pos);
    const std::string_view line =
        contents.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? contents.size() + 1 : nl + 1;
    lineNo++;
    const std::string_view trimmed = utf8::TrimSpace(line);
    if (trimmed.empty()) {
      pending.clear();
      continue;
    }
    const re2::StringPiece in(line.data(), line.size());
    std::string name;
    std::string_view kind;
    if (python) {
      std::string indent;
      if (RE2::PartialMatch(in, *pats.pyClass, &indent, &name)) {
        kind = "class";
      } else if (RE2::PartialMatch(in, *pats.pyDef, &indent, &name)) {
        kind = indent.empty() ? "func" : "method";
      }
    } else {
      for (const auto& p : pats.script) {
        if (RE2::PartialMatch(in, *p.re, &name)) {
          kind = p.kind;
          break;
        }
      }
      if (kind.empty() && RE2::PartialMatch(in, *pats.scriptConst, &name) &&
          (line.find("=>") != std::string_view::npos || line.find("function") != std::string_view::npos)) {
        kind = "func";
      }
    }
    if (!kind.empty()) {
      Symbol s;
      s.Name = std::move(name);
      s.Kind = std::string(kind);
      s.Start = s.End = lineNo;
      s.Signature = truncSig(trimmed);
      s.Doc = pending;
      rec.Symbols.push_back(std::move(s));
    }
    if (isCommentLine(trimmed)) {
      pending = commentText(trimmed);
    } else {
      pending.clear();
    }
  }
}

namespace {

// Reads a whole file of at most maxFileBytes; nullopt for a larger one (which is never read).
// With statOut, the status the file had as it was opened (before the read, so that a change during
// the read shows as a change of status later).
Result<std::optional<std::string>> readSource(const std::string& path, struct stat* statOut = nullptr) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fileutil::PathError("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(fileutil::PathError("stat", path, errno));
  if (statOut) *statOut = st;
  if (S_ISREG(st.st_mode) && st.st_size > maxFileBytes) return std::optional<std::string>{};
  std::string data;
  if (S_ISREG(st.st_mode)) data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fileutil::PathError("read", path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // Something that is not a regular file (a pipe, a device) may grow without end.
    if (static_cast<int64_t>(data.size()) > maxFileBytes) return std::optional<std::string>{};
  }
  return std::optional<std::string>{std::move(data)};
}

int64_t nanos(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// The parse of one file; with stamp, the file's status at the read goes there and its modification
// time (in seconds) into the record in place of mtime.
Result<std::optional<CodeFile>> parseSource(const std::string& path, std::string_view rootRel, std::string_view lang,
                                            int64_t mtime, FileStamp* stamp) {
  struct stat st {};
  if (stamp) stamp->ReadNs = WallNanos();
  QELT_ASSIGN_OR_RETURN(std::optional<std::string> contents, readSource(path, stamp ? &st : nullptr));
  if (!contents || isGenerated(*contents)) return std::optional<CodeFile>{};
  CodeFile rec;
  rec.Path = std::string(rootRel);
  rec.Lang = std::string(lang);
  rec.Mtime = mtime;
  if (stamp) {
    rec.Mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
    stamp->Size = static_cast<int64_t>(st.st_size);
    stamp->MtimeNs = nanos(st.st_mtim);
    stamp->CtimeNs = nanos(st.st_ctim);
    stamp->Ino = static_cast<int64_t>(st.st_ino);
    // Only a file changed too close to its read needs its bytes to tell a later change apart.
    if (RacyStamp(*stamp)) stamp->Content = ContentDigest(*contents);
    rec.Stamp = *stamp;
  }
  if (lang == "go") {
    parseGo(rec, *contents);
  } else {
    parseDecls(rec, *contents, lang);
  }
  if (rec.Symbols.empty()) return std::optional<CodeFile>{};
  return std::optional<CodeFile>{std::move(rec)};
}

}  // namespace

int64_t WallNanos() {
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return nanos(t);
}

bool RacyStamp(const FileStamp& st) { return std::max(st.MtimeNs, st.CtimeNs) >= st.ReadNs - racyMarginNs; }

std::string ContentDigest(std::string_view bytes) {
  index::Digest d;
  d.Write(bytes);
  return d.Hex();
}

Result<std::string> FileContentDigest(const std::string& path) {
  QELT_ASSIGN_OR_RETURN(std::optional<std::string> contents, readSource(path));
  return contents ? ContentDigest(*contents) : std::string();
}

Result<std::optional<CodeFile>> ParseFile(const std::string& path, std::string_view rootRel, std::string_view lang,
                                          int64_t mtime) {
  return parseSource(path, rootRel, lang, mtime, nullptr);
}

namespace {

size_t workerCount(int workers, size_t files) {
  const size_t n = workers > 0 ? static_cast<size_t>(workers) : std::max(1u, std::thread::hardware_concurrency());
  return std::min(n, files);
}

// Parses one file as the parallel parse does, with its status at the read.
Result<std::optional<CodeFile>> parseRef(const FileRef& ref) {
  FileStamp stamp;
  return parseSource(ref.Abs, ref.Rel, Lang(extOf(ref.Rel)), 0, &stamp);
}

}  // namespace

struct ParseStream::State {
  const std::vector<FileRef> refs;
  const size_t ahead;
  std::mutex mu;
  std::condition_variable workCV;   // a worker may take another file (or stop)
  std::condition_variable readyCV;  // the file Next waits for is done
  struct Slot {
    bool done = false;
    std::optional<CodeFile> rec;
    Error err;
  };
  std::vector<Slot> slots;
  size_t next = 0;   // the next file a worker takes
  size_t taken = 0;  // the next file Next hands out
  bool stop = false;
  std::vector<std::thread> pool;

  State(std::vector<FileRef> r, size_t a)
      : refs(std::move(r)), ahead(std::max<size_t>(a, 1)), slots(refs.size()) {}

  void work() {
    for (;;) {
      size_t i;
      {
        std::unique_lock lk(mu);
        workCV.wait(lk, [&] { return stop || next >= refs.size() || next < taken + ahead; });
        if (stop || next >= refs.size()) return;
        i = next++;
      }
      auto r = parseRef(refs[i]);
      std::lock_guard lk(mu);
      if (r) {
        slots[i].rec = std::move(*r);
      } else {
        slots[i].err = r.error();
      }
      slots[i].done = true;
      if (i == taken) readyCV.notify_one();
    }
  }
};

ParseStream::ParseStream(std::vector<FileRef> refs, int workers, size_t ahead)
    : st_(std::make_unique<State>(std::move(refs), ahead)) {
  const size_t n = workerCount(workers, st_->refs.size());
  st_->pool.reserve(n);
  for (size_t t = 0; t < n; t++) st_->pool.emplace_back([s = st_.get()] { s->work(); });
}

ParseStream::~ParseStream() {
  {
    std::lock_guard lk(st_->mu);
    st_->stop = true;
  }
  st_->workCV.notify_all();
  for (auto& t : st_->pool) t.join();
}

std::optional<ParseStream::Outcome> ParseStream::Next() {
  State& s = *st_;
  std::unique_lock lk(s.mu);
  if (s.taken >= s.refs.size()) return std::nullopt;
  s.readyCV.wait(lk, [&] { return s.slots[s.taken].done; });
  State::Slot& slot = s.slots[s.taken];
  Outcome out{&s.refs[s.taken], std::move(slot.rec), std::move(slot.err)};
  slot = State::Slot{};
  s.taken++;
  lk.unlock();
  s.workCV.notify_all();
  return out;
}

ParseResult ParseCodeFiles(const std::vector<FileRef>& refs, int workers) {
  ParseResult out;
  if (refs.empty()) return out;
  const size_t n = workerCount(workers, refs.size());
  struct Slot {
    std::optional<CodeFile> rec;
    Error err;
  };
  std::vector<Slot> slots(refs.size());
  std::atomic<size_t> next{0};
  // Files are handed out in input order, at most n at a time; each writes only its own slot.
  auto work = [&] {
    for (;;) {
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= refs.size()) return;
      auto r = parseRef(refs[i]);
      if (r) {
        slots[i].rec = std::move(*r);
      } else {
        slots[i].err = r.error();
      }
    }
  };
  if (n == 1) {
    work();
  } else {
    std::vector<std::jthread> pool;
    pool.reserve(n);
    for (size_t t = 0; t < n; t++) pool.emplace_back(work);
  }
  for (size_t i = 0; i < refs.size(); i++) {
    if (slots[i].rec) {
      out.files.push_back(std::move(*slots[i].rec));
    } else if (slots[i].err) {
      out.errors.push_back({refs[i].Abs, std::move(slots[i].err)});
    }
  }
  return out;
}

}  // namespace qelt::code
