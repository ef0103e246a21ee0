/*
 * Reads and writes the vault-local settings file, and checks which key variables and endpoint
 * hosts settings may name. Loading reads the whole text once and then looks up each setting by
 * section and key; a missing file gives defaults, while other read errors are returned. Saving
 * renders a complete new text, writes it to a temporary file in the same directory and renames
 * that over the old one, so a reader finds either the old file or the new one. The names and value
 * forms in render must match what parseConfig looks up.
 */
#include "qeltcfg/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/fileutil.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/utf8.h"
#include "qeltcfg/endpoint_url.h"
#include "vault/fs.h"

namespace qelt::cfg {

namespace {

constexpr std::string_view kFileName = "config.toml";
// The most bytes written between two checks for cancellation in writeAll.
constexpr size_t kWriteChunk = 32768;

// Strips whole runs of quotes at each end, not one matching pair, so a lone quote on one side goes
// too.
std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// The value text of `key` in `[section]`: the first matching line from the top wins. A value the
// writer quoted reads back as the text it quoted; anything else (hand-written values, a comment
// after a closing quote) reads with its outer double quotes stripped and nothing else changed.
std::string sectionString(std::string_view text, std::string_view section, std::string_view key) {
  std::string_view current;
  bool inSection = false;
  size_t pos = 0;
  // The bound includes text.size() so that pos can reach the end after a final line feed; the
  // empty line found there is skipped. A last line without a line feed sets pos to size + 1, which
  // ends the loop.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = utf8::TrimSpace(text.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      current = utf8::TrimSpace(line.substr(1, line.size() - 2));
      inSection = true;
      continue;
    }
    // Keys above the first header belong to no section. When a section name occurs twice, the scan
    // goes on into the second block, so a key missing from the first can still be found there.
    if (!inSection || current != section) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (utf8::TrimSpace(line.substr(0, eq)) != key) continue;
    std::string_view value = utf8::TrimSpace(line.substr(eq + 1));
    if (!value.empty() && value.front() == '"') {
      if (auto unq = fmtx::Unquote(value)) return *std::move(unq);
    }
    return std::string(TrimQuotes(value));
  }
  // A missing key and an empty value both come back as "", so callers cannot tell them apart.
  return {};
}

// Go's strconv.ParseInt(s, 10, 64); nullopt for anything else.
std::optional<int64_t> parseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  uint64_t v = 0;
  // The magnitude is gathered unsigned, because the negative side reaches one further than the
  // positive: 2^63 against 2^63 - 1.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // Tests v * 10 + d against the limit without computing it, as the product could wrap. For
    // positive numbers with v at 922337203685477580, a digit 7 gives a bound of 922337203685477580
    // and passes; a digit 8 gives 922337203685477579 and is refused.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // 2^63 has no positive int64_t counterpart to negate, so the minimum is returned directly.
  if (neg) return v == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

// Moves i past a run of digits and tells whether there was at least one. The caller's cursor moves
// even when the result is not used.
bool isDigits(std::string_view s, size_t& i, bool hex) {
  size_t start = i;
  while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) ||
                          (hex && std::isxdigit(static_cast<unsigned char>(s[i])))))
    ++i;
  return i > start;
}

// Go's strconv.ParseFloat(s, 64) for finite decimal and hexadecimal forms. Infinities, NaN and
// values out of range give nullopt: such a setting has no sensible meaning here and reads as 0.
std::optional<double> parseFloat(std::string_view s) {
  // The form is checked by hand before the conversion because strtod alone accepts more: leading
  // blanks, "inf", "nan", text after the number and hexadecimal without an exponent.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = s.size() >= i + 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X');
  if (hex) i += 2;
  bool mant = isDigits(s, i, hex);
  if (i < s.size() && s[i] == '.') {
    ++i;
    // isDigits has to stand first. With mant first, "1.5" would short-circuit, leave i on the 5
    // and be refused by the end check below. The "or" lets "5." and ".5" both count as having
    // digits.
    mant = isDigits(s, i, hex) || mant;
  }
  if (!mant) return std::nullopt;
  const char e = hex ? 'p' : 'e';
  // Subtracting 32 from the ASCII letter gives its capital, so "E" and "P" are accepted too.
  if (i < s.size() && (s[i] == e || s[i] == e - 32)) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!isDigits(s, i, false)) return std::nullopt;
  } else if (hex) {
    return std::nullopt;  // Go requires the p exponent of a hexadecimal float
  }
  if (i != s.size()) return std::nullopt;
  // strtod needs a terminating NUL, which a string_view does not promise.
  std::string buf(s);
  // strtod honours the C locale's decimal point only; the program never changes LC_NUMERIC.
  double v = std::strtod(buf.c_str(), nullptr);
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// Whole numbers only: "768" reads as 768, but "768.0", like a missing key, reads as 0.
// sectionTrunc is the lenient counterpart that goes through the float parser.
int64_t sectionInt(std::string_view text, std::string_view section, std::string_view key) {
  return parseInt(sectionString(text, section, key)).value_or(0);
}

double sectionFloat(std::string_view text, std::string_view section, std::string_view key) {
  return parseFloat(sectionString(text, section, key)).value_or(0);
}

// A number truncated toward zero; one that does not fit 64 bits reads as 0.
int64_t sectionTrunc(std::string_view text, std::string_view section, std::string_view key) {
  double f = sectionFloat(text, section, key);
  // Converting a double outside the int64_t range is undefined behaviour, so the range is tested
  // before the cast. Within it, 30.9 becomes 30 and -1.5 becomes -1.
  if (!(f > -9223372036854775808.0 && f < 9223372036854775808.0)) return 0;
  return static_cast<int64_t>(f);
}

// Case is ignored, so "True" counts. Anything outside these four words, a missing key included, is
// false.
bool sectionBool(std::string_view text, std::string_view section, std::string_view key) {
  std::string v = utf8::ToLower(sectionString(text, section, key));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

// Splits one string at commas, trims the items and drops empty ones: "go, ,py" gives "go" and
// "py". Order and duplicates are kept.
std::vector<std::string> sectionList(std::string_view text, std::string_view section, std::string_view key) {
  std::string v = sectionString(text, section, key);
  std::vector<std::string> out;
  if (v.empty()) return out;
  size_t pos = 0;
  while (true) {
    size_t comma = v.find(',', pos);
    std::string_view item =
        utf8::TrimSpace(std::string_view(v).substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

// Kept apart from parseConfig so that LoadContext can read this section without looking up the
// others.
Embedding parseEmbedding(std::string_view t) {
  Embedding e;
  e.Endpoint = sectionString(t, "embedding", "endpoint");
  e.Model = sectionString(t, "embedding", "model");
  e.Dim = sectionInt(t, "embedding", "dim");
  e.KeyEnv = sectionString(t, "embedding", "key_env");
  e.QueryPrefix = sectionString(t, "embedding", "query_prefix");
  e.DocPrefix = sectionString(t, "embedding", "doc_prefix");
  return e;
}

// The sections do not map one to one to the structs: [retrieval], [rerank] and [ann] all fill
// c.Retrieval. A new setting needs its line here and in render, or the next save drops it.
Config parseConfig(std::string_view t) {
  Config c;
  c.Embedding = parseEmbedding(t);
  c.Retrieval.WeightFTS = sectionFloat(t, "retrieval", "weight_fts");
  c.Retrieval.WeightGraph = sectionFloat(t, "retrieval", "weight_graph");
  c.Retrieval.WeightVec = sectionFloat(t, "retrieval", "weight_vec");
  c.Retrieval.FreshnessHalfLifeDays = sectionTrunc(t, "retrieval", "freshness_half_life_days");
  c.Retrieval.RerankEndpoint = sectionString(t, "rerank", "endpoint");
  c.Retrieval.RerankModel = sectionString(t, "rerank", "model");
  c.Retrieval.RerankKeyEnv = sectionString(t, "rerank", "key_env");
  c.Retrieval.RerankBlend = sectionFloat(t, "rerank", "blend");
  c.Retrieval.HNSWThreshold = sectionTrunc(t, "ann", "hnsw_threshold");
  c.Code.Index = sectionBool(t, "code", "index");
  c.Code.Roots = sectionList(t, "code", "roots");
  c.Code.Languages = sectionList(t, "code", "languages");
  c.SecretBridge.BaseURL = sectionString(t, "secret_bridge", "base_url");
  c.SecretBridge.KeyEnv = sectionString(t, "secret_bridge", "key_env");
  c.SecretBridge.AgentID = sectionString(t, "secret_bridge", "agent_id");
  return c;
}

// The file's text, or nullopt when it does not exist.
Result<std::optional<std::string>> readConfigText(const Context& ctx, const std::string& qeltDir) {
  auto data = vault::ReadFileContext(ctx, path::Join({qeltDir, kFileName}));
  if (!data) {
    // Only a missing file counts as "no settings". Other failures go to the caller, so that Save
    // does not take an unreadable file for an empty one and overwrite it.
    if (errors::Is(data.error(), fileutil::ErrNotExist)) return std::optional<std::string>();
    return Fail(data.error());
  }
  return std::optional<std::string>(*std::move(data));
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// The text is built from c alone, so hand-written comments and keys that parseConfig does not read
// do not survive a save.
std::string render(const Config& c) {
  using fmtx::G;
  using fmtx::Quote;
  const auto& e = c.Embedding;
  const auto& r = c.Retrieval;
  const auto& s = c.SecretBridge;
  std::string out;
  out +=
      "# Qelt vault-local configuration. Not synced: a team vault uses the hub-authoritative qelt.toml instead.\n"
      "# It pins this vault's setup so that search and the agent server work without exporting\n"
      "# environment variables every time.\n"
      "# Environment variables override these values: QELT_EMBED_*, QELT_WEIGHT_*, QELT_RERANK_*\n"
      "# and QELT_HNSW_THRESHOLD.\n"
      "# Secrets are never stored here: key_env only names the environment variable that holds the bearer key.\n"
      "\n";
  out += "[embedding]\n";
  // Strings are written quoted so that sectionString can undo the quoting and get the same text
  // back; unquoted, blanks at the ends, as in a prefix, would be trimmed on reading.
  out += fmt::format("endpoint = {}\n", Quote(e.Endpoint));
  out += fmt::format("model = {}\n", Quote(e.Model));
  out += fmt::format("dim = {}\n", e.Dim);
  out += fmt::format("key_env = {}\n", Quote(e.KeyEnv));
  out += fmt::format("query_prefix = {}\n", Quote(e.QueryPrefix));
  out += fmt::format("doc_prefix = {}\n", Quote(e.DocPrefix));
  out += "\n[retrieval]\n";
  out += "# Fusion weights; 0 means the built-in default. QELT_WEIGHT_* wins.\n";
  out += fmt::format("weight_fts = {}\n", G(r.WeightFTS));
  out += fmt::format("weight_graph = {}\n", G(r.WeightGraph));
  out += fmt::format("weight_vec = {}\n", G(r.WeightVec));
  out +=
      "# Age decay of non-institutional notes in ranking (half-life in days; 0 = off).\n"
      "# Tier-0 notes, entities and concepts never decay. QELT_FRESHNESS_HALFLIFE_DAYS wins.\n";
  out += fmt::format("freshness_half_life_days = {}\n", r.FreshnessHalfLifeDays);
  out += "\n[rerank]\n";
  out += "# Cross-encoder rerank; an empty endpoint or model turns it off. QELT_RERANK_* wins.\n";
  out += fmt::format("endpoint = {}\n", Quote(r.RerankEndpoint));
  out += fmt::format("model = {}\n", Quote(r.RerankModel));
  out += fmt::format("key_env = {}\n", Quote(r.RerankKeyEnv));
  out += fmt::format("blend = {}\n", G(r.RerankBlend));
  out += "\n[ann]\n";
  out +=
      "# An approximate-nearest-neighbour index is built past this many chunks (0 = brute force).\n"
      "# The setting takes effect only where such an index exists. QELT_HNSW_THRESHOLD wins.\n";
  out += fmt::format("hnsw_threshold = {}\n", r.HNSWThreshold);
  out += "\n[code]\n";
  out +=
      "# The source-code index is opt-in. With index = true the roots are walked and the agent's\n"
      "# code-search tools can locate functions, types and the Go call graph.\n"
      "# roots are other repositories, separate from the vault, comma-separated.\n"
      "# languages is a comma list of go, ts, tsx, js, jsx, svelte, astro, py (empty = all).\n"
      "# QELT_CODE_INDEX and QELT_CODE_ROOTS override.\n";
  out += fmt::format("index = {}\n", c.Code.Index ? "true" : "false");
  // A list is one quoted string with commas, not a TOML array, because sectionList splits a plain
  // string. An empty list becomes "", which reads back as empty.
  out += fmt::format("roots = {}\n", Quote(join(c.Code.Roots, ",")));
  out += fmt::format("languages = {}\n", Quote(join(c.Code.Languages, ",")));
  out += "\n[secret_bridge]\n";
  out +=
      "# Optional attached Corvantle vault in capability mode. With base_url set, the agent server\n"
      "# offers its secret list and use tools: an agent gets a short-lived capability token for a\n"
      "# secret it can never read; the value stays encrypted in the Corvantle vault and is injected\n"
      "# server-side when the request is forwarded.\n"
      "# No secret is stored here: key_env only names the variable that holds the Corvantle API key.\n"
      "# An empty base_url disables it. QELT_SECRET_BRIDGE_URL, QELT_SECRET_BRIDGE_KEY and\n"
      "# QELT_SECRET_BRIDGE_AGENT_ID override.\n";
  out += fmt::format("base_url = {}\n", Quote(s.BaseURL));
  out += fmt::format("key_env = {}\n", Quote(s.KeyEnv));
  out += fmt::format("agent_id = {}\n", Quote(s.AgentID));
  return out;
}

// Works on a copy, so the caller's settings stay as they were while the file gets permitted names.
// An empty embedding name is replaced by its default as well; the other two may stay empty.
Config normaliseKeyEnvs(Config c) {
  if (!KeyEnvAllowed(c.Embedding.KeyEnv)) c.Embedding.KeyEnv = kEmbedKeyEnv;
  if (!c.Retrieval.RerankKeyEnv.empty() && !KeyEnvAllowed(c.Retrieval.RerankKeyEnv))
    c.Retrieval.RerankKeyEnv = kRerankKeyEnv;
  if (!c.SecretBridge.KeyEnv.empty() && !KeyEnvAllowed(c.SecretBridge.KeyEnv))
    c.SecretBridge.KeyEnv = kSecretBridgeKeyEnv;
  return c;
}

// A rename is recorded in the directory, so the directory needs its own fsync for the new name to
// outlast a power loss. Failure is merely logged: the new file is already in place and the save
// has succeeded.
void fsyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    log::Debug("qeltcfg: cannot open the config directory to fsync it",
               {{"dir", dir}, {"err", fileutil::PathError("open", dir, errno)}});
    return;
  }
  if (::fsync(fd) != 0)
    log::Debug("qeltcfg: cannot fsync the config directory",
               {{"dir", dir}, {"err", fileutil::PathError("sync", dir, errno)}});
  ::close(fd);
}

// The temporary file of one save; cleans itself up unless committed.
class TempFile {
 public:
  // The object owns a descriptor and a file name; a copy would close and remove them a second
  // time.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile() = default;

  // Creates `.config-<random>.toml` in dir, readable by the owner only until it is complete.
  Status Create(const std::string& dir) {
    std::string tmpl = path::Join({dir, ".config-XXXXXX.toml"});
    // mkostemps writes the chosen characters over the X's, so it needs a writable, NUL-terminated
    // buffer instead of the string's constant text.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // 5 is the length of the ".toml" suffix after the X's. The file is created in the target's own
    // directory, since rename cannot cross file systems.
    int fd = ::mkostemps(buf.data(), 5, O_CLOEXEC);
    if (fd < 0) return Fail(fileutil::PathError("createtemp", path::Join({dir, ".config-*.toml"}), errno));
    fd_ = fd;
    path_ = buf.data();
    return Ok();
  }

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

  Status Close() {
    int fd = fd_;
    // Cleared before the close, so that neither Abandon nor the destructor closes the number again
    // if close reports an error; by then it could belong to another file.
    fd_ = -1;
    if (::close(fd) != 0) return Fail(fileutil::PathError("close", path_, errno));
    return Ok();
  }

  // Closes (if open) and removes the file; returns the cleanup failures joined to cause.
  Error Abandon(const Error& cause) {
    // The cause goes first in the list. If the cleanup adds nothing, it is returned as it came,
    // without a join around it.
    std::vector<Error> errs{cause};
    if (fd_ >= 0) {
      if (auto st = Close(); !st) errs.push_back(Error::Wrap(st.error(), "close config temp file"));
    }
    if (!path_.empty() && ::unlink(path_.c_str()) != 0 && errno != ENOENT)
      errs.push_back(Error::Wrap(fileutil::PathError("remove", path_, errno), "remove config temp file"));
    // Forgetting the name keeps the destructor from trying the removal again.
    path_.clear();
    if (errs.size() == 1) return cause;
    return Error::Join(errs);
  }

  // To be called once the rename has succeeded: the temporary name is gone by then, and the
  // destructor must not unlink it. The descriptor is not touched, as writeTemp has closed it
  // before.
  void Committed() { path_.clear(); }

  // The fallback for an object dropped without Abandon or Committed. It can report nothing, so
  // errors are ignored.
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// Writes in pieces with a cancellation check before and after each: 70000 bytes go out as 32768,
// 32768 and 4464. A cancelled write leaves a partial temporary file, which the caller abandons.
Status writeAll(const Context& ctx, TempFile& f, std::string_view text) {
  size_t off = 0;
  while (off < text.size()) {
    QELT_TRY(CheckContext(ctx));
    std::string_view piece = text.substr(off, kWriteChunk);
    size_t done = 0;
    // write may take fewer bytes than offered, so the inner loop resumes at done; an interrupted
    // call is repeated from the same place.
    while (done < piece.size()) {
      ssize_t n = ::write(f.fd(), piece.data() + done, piece.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(fileutil::PathError("write", f.path(), errno));
      }
      // Without this, a write that makes no progress would repeat forever.
      if (n == 0) return Fail(Error::New("short write"));
      done += static_cast<size_t>(n);
    }
    off += piece.size();
    QELT_TRY(CheckContext(ctx));
  }
  return Ok();
}

// The order matters: content first, then the wider permissions, then fsync, which must come before
// the caller's rename so that the final name does not reach disk ahead of its data. Closing here
// also brings late write errors to light while the old file is still untouched.
Status writeTemp(const Context& ctx, TempFile& f, std::string_view text) {
  QELT_TRY(writeAll(ctx, f, text));
  QELT_TRY(CheckContext(ctx));
  if (::fchmod(f.fd(), 0644) != 0) return Fail(fileutil::PathError("chmod", f.path(), errno));
  QELT_TRY(CheckContext(ctx));
  if (::fsync(f.fd()) != 0) return Fail(fileutil::PathError("sync", f.path(), errno));
  QELT_TRY(CheckContext(ctx));
  QELT_TRY(f.Close());
  QELT_TRY(CheckContext(ctx));
  return Ok();
}

}  // namespace

Result<Config> LoadConfigContext(const Context& ctx, const std::string& qeltDir) {
  QELT_ASSIGN_OR_RETURN(auto text, readConfigText(ctx, qeltDir));
  if (!text) return Config{};
  return parseConfig(*text);
}

Result<Config> LoadConfig(const std::string& qeltDir) { return LoadConfigContext(Context::Background(), qeltDir); }

Result<Embedding> LoadContext(const Context& ctx, const std::string& qeltDir) {
  QELT_ASSIGN_OR_RETURN(auto text, readConfigText(ctx, qeltDir));
  if (!text) return Embedding{};
  return parseEmbedding(*text);
}

// Replaces the embedding section and carries the others over from the file. If the current file
// cannot be read, nothing is written, since saving defaults would erase those sections. With no
// file yet, the others start from their defaults.
Status Save(const std::string& qeltDir, const Embedding& e) {
  auto cur = LoadConfigContext(Context::Background(), qeltDir);
  if (!cur) {
    return Fail(Wrapf(cur.error(), "{} exists but cannot be read, so it is left as it is",
                      path::Join({qeltDir, kFileName})));
  }
  Config c = *std::move(cur);
  c.Embedding = e;
  return SaveConfig(qeltDir, c);
}

// Until the rename, an error or cancellation leaves the existing file as it was and removes the
// temporary one. There is no cancellation check after the rename, because the new settings are
// already in force.
Status SaveConfigContext(const Context& ctx, const std::string& qeltDir, const Config& c) {
  QELT_TRY(CheckContext(ctx));
  std::string text = render(normaliseKeyEnvs(c));
  QELT_TRY(CheckContext(ctx));
  TempFile f;
  QELT_TRY(f.Create(qeltDir));
  if (auto st = writeTemp(ctx, f, text); !st) return Fail(f.Abandon(st.error()));
  std::string target = path::Join({qeltDir, kFileName});
  if (::rename(f.path().c_str(), target.c_str()) != 0) {
    // errno is saved first, because building the message strings may change it.
    int err = errno;
    return Fail(f.Abandon(fileutil::PathError("rename", f.path() + " " + target, err)));
  }
  f.Committed();
  fsyncDir(qeltDir);
  return Ok();
}

Status SaveConfig(const std::string& qeltDir, const Config& c) {
  return SaveConfigContext(Context::Background(), qeltDir, c);
}

// An exact, case-sensitive match against a closed list, so the file cannot point a key lookup at
// an arbitrary environment variable. The empty name is not on it; callers that treat empty as
// "unset" test for that themselves.
bool KeyEnvAllowed(std::string_view name) {
  return name == kEmbedKeyEnv || name == kRerankKeyEnv || name == kSecretBridgeKeyEnv;
}

// An empty name takes the default silently, while a disallowed one takes it with a warning: "HOME"
// is logged and def comes back. The result is a variable's name, not its value.
std::string ResolveKeyEnv(std::string_view field, std::string_view name, std::string_view def) {
  if (name.empty()) return std::string(def);
  if (KeyEnvAllowed(name)) return std::string(name);
  log::Warn("qelt: ignoring a disallowed key_env in config.toml; reading the default instead",
            {{"field", field},
             {"configured", name},
             {"using", def},
             {"allowed", "QELT_EMBED_KEY, QELT_RERANK_KEY, QELT_SECRET_BRIDGE_KEY"}});
  return std::string(def);
}

// Reads the variable on each call, so nothing is cached. Entries are separated by blanks, line
// breaks or commas, and lower-cased for the comparison in CheckEndpointURL. A full URL is cut down
// to its host name, and one that does not parse is left out.
std::vector<std::string> AllowedEndpointHosts() {
  std::vector<std::string> hosts;
  const char* env = std::getenv(std::string(kAllowedEndpointHostsEnv).c_str());
  if (!env) return hosts;
  std::string_view v(env);
  size_t pos = 0;
  while (pos < v.size()) {
    size_t end = v.find_first_of(" \t\r\n,", pos);
    if (end == std::string_view::npos) end = v.size();
    std::string piece = utf8::ToLower(utf8::TrimSpace(v.substr(pos, end - pos)));
    pos = end + 1;
    if (piece.empty()) continue;
    if (piece.find("://") != std::string::npos) {
      auto u = ParseURL(piece);
      if (!u) continue;
      std::string h = u->Hostname();
      if (!h.empty()) hosts.push_back(std::move(h));
      continue;
    }
    hosts.push_back(std::move(piece));
  }
  return hosts;
}

// An empty value passes, so a setting can be cleared. Otherwise the value must parse, use https,
// have a host and match the allow list, in that order, so the message names the first thing that
// failed.
Status CheckEndpointURL(std::string_view field, std::string_view raw) {
  raw = utf8::TrimSpace(raw);
  if (raw.empty()) return Ok();
  auto u = ParseURL(raw);
  if (!u) return Fail(Errorf("{} must be an absolute https URL", field));
  if (!utf8::EqualFold(u->scheme, "https")) return Fail(Errorf("{} must use https", field));
  std::string host = utf8::ToLower(u->Hostname());
  if (host.empty()) return Fail(Errorf("{} must be an absolute https URL", field));
  auto allowed = AllowedEndpointHosts();
  // An unset or empty list permits no host at all, rather than every host.
  if (allowed.empty()) {
    return Fail(Errorf(
        "{} cannot be set here: no endpoint host is allow-listed (the operator sets {}, or the field's own env var)",
        field, kAllowedEndpointHostsEnv));
  }
  // Both sides are lower-case by now and must be equal in full; a subdomain of a listed host needs
  // its own entry.
  for (const auto& h : allowed)
    if (h == host) return Ok();
  return Fail(Errorf("{} host {} is not allow-listed; {} permits {}", field, fmtx::Quote(host),
                     kAllowedEndpointHostsEnv, join(allowed, ", ")));
}

}  // namespace qelt::cfg
