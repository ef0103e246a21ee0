#include "vault/id_claims.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>
#include <vector>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/format.h"
#include "base/path.h"
#include "base/utf8.h"
#include "vault/cancellable.h"
#include "vault/fs.h"
#include "vault/note.h"
#include "vault/tree_walk.h"
#include "vault/walk.h"
#include "vault/yaml.h"

namespace qelt::vault {

namespace {

// Enough for any real header; a header that closes later is not looked at by the bulk scan.
constexpr int64_t kIDHeadBytes = 65536;
constexpr int kMaxClaimAttempts = 1000;

constexpr std::array<std::string_view, 7> kTypeDirs = {"decisions", "gotchas", "post-mortems", "entities",
                                                      "concepts",  "maps",    "notes"};

std::string relToRoot(const std::string& root, const std::string& p) {
  auto r = path::Rel(root, p);
  return r ? *r : p;
}

// The frontmatter id of a header, decoding nothing but the `id` key; nothing when the header does
// not decode or holds no id.
std::optional<std::string> declaredID(std::string_view fm_text) {
  auto root = yaml::Parse(fm_text);
  if (!root || !*root) return std::nullopt;
  const yaml::Node& doc = **root;
  if (doc.kind == yaml::Kind::Scalar && doc.ShortTag() == "!!null") return std::nullopt;
  if (doc.kind != yaml::Kind::Mapping) return std::nullopt;  // a scalar or list is no record
  yaml::Decoder dec;
  if (!dec.CheckUniqueKeys(doc)) return std::nullopt;
  std::string id;
  for (size_t i = 0; i + 1 < doc.content.size(); i += 2) {
    const yaml::Node& key = *doc.content[i];
    if (key.kind == yaml::Kind::Scalar && key.value == "id") dec.String(*doc.content[i + 1], id);
  }
  if (dec.Err()) return std::nullopt;
  return id;
}

struct FileID {
  std::string id;
  bool declared = false;
};

// The id of one note file. Runs on the scan's own thread, so the head read needs no worker of its
// own; the context is checked after it.
Result<FileID> noteIDForFile(const Context& ctx, const std::string& p) {
  std::string name = path::Base(p);
  FileID out;
  out.id = utf8::ToLower(std::string_view(name).substr(0, name.size() - path::Ext(name).size()));
  auto head = ReadFileHeadContext(Context::Background(), p, kIDHeadBytes);
  QELT_TRY(CheckContext(ctx));
  if (!head) return out;
  FrontmatterSplit split = SplitFrontmatter(*head);
  if (!split.had) return out;
  auto id = declaredID(split.fm);
  if (!id) return out;
  std::string_view trimmed = utf8::TrimSpace(*id);
  if (trimmed.empty()) return out;
  out.id = std::string(trimmed);
  out.declared = true;
  return out;
}

// The ids of the files last read, by walked path, with what the file looked like then: a scan
// reads again only the files that changed since (an agent's write-back scans the whole vault for
// every note it creates). A file's identity and size with its modification and change times tell a
// rewrite apart, a replacement by rename included. File times move in clock ticks of a few
// milliseconds, so a file changed within the tick of an earlier stat could look the same: a file is
// remembered only once its change time lies well before the stat (as for a racily clean file of a
// git index), and fresher ones are read again at every scan.
struct FileSig {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNS = 0, ctimeNS = 0;
  bool operator==(const FileSig&) const = default;
};

constexpr int64_t kSettledNS = 2'000'000'000;

std::optional<FileSig> sigOf(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileSig{st.st_dev, st.st_ino, st.st_size,
                 static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                 static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

int64_t nowNS() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct RememberedID {
  FileSig sig;
  FileID fid;
  std::string rel;    // the path relative to the vault root
  uint64_t scan = 0;  // the last scan that met the file
};

// One vault's remembered ids. A scan holds its mutex throughout, so scans of one vault take turns.
struct RootIDs {
  std::mutex mu;
  std::unordered_map<std::string, RememberedID> byPath;
  uint64_t scans = 0;
};

std::shared_ptr<RootIDs> rootIDs(const std::string& root) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<RootIDs>> roots;
  std::lock_guard lk(mu);
  auto& r = roots[root];
  if (!r) {
    if (roots.size() > 16) {  // a process that creates notes in many vaults (tests): start afresh
      roots.clear();
      return roots[root] = std::make_shared<RootIDs>();
    }
    r = std::make_shared<RootIDs>();
  }
  return r;
}

// Runs fn(i) for every i below n on a few threads of its own (the calling thread alone for a short
// loop). fn must be safe to call for different indexes at once.
template <class F>
void inParallel(size_t n, F fn) {
  const size_t threads = std::min<size_t>({8, std::max(1u, std::thread::hardware_concurrency()), n / 256});
  if (threads <= 1) {
    for (size_t i = 0; i < n; i++) fn(i);
    return;
  }
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t lo; (lo = next.fetch_add(64)) < n;) {
      for (size_t i = lo; i < std::min(n, lo + 64); i++) fn(i);
    }
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; t++) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
}

Result<std::map<std::string, IDHolder>> scanClaims(const Context& ctx, const std::string& root) {
  std::shared_ptr<RootIDs> memo = rootIDs(root);
  std::lock_guard memoLock(memo->mu);
  const uint64_t scan = ++memo->scans;
  // Files whose change time is later than this are read and not remembered.
  const int64_t settled = nowNS() - kSettledNS;

  // The note files in walk order.
  std::vector<std::string> files;
  QELT_TRY(detail::WalkDir(root, [&](const std::string& p, const detail::DirEntry* d,
                                     const Error& err) -> Result<detail::Step> {
    if (auto e = ctx.Err()) return Fail(e);
    if (err) return detail::Step::SkipDir;  // unreadable: a missing root or a folder not entered
    if (d->IsDir()) {
      bool skip = IsSkipDir(d->name) || (p != root && !d->name.empty() && d->name[0] == '.');
      return skip ? detail::Step::SkipDir : detail::Step::Continue;
    }
    if (d->IsRegular() && IsNoteFileName(d->name)) files.push_back(p);
    return detail::Step::Continue;
  }));

  // Each file's stat, and the id of each that is not remembered as it stands, on several threads.
  // The stat comes before the read: a file changed in between is read again by the next scan.
  // Nothing changes the remembered table meanwhile, so its entries may be looked up at once.
  std::vector<std::optional<FileSig>> sigs(files.size());
  std::vector<RememberedID*> known(files.size(), nullptr);
  std::vector<std::optional<Result<FileID>>> read(files.size());
  inParallel(files.size(), [&](size_t i) {
    sigs[i] = sigOf(files[i]);
    auto it = memo->byPath.find(files[i]);
    if (sigs[i] && it != memo->byPath.end() && it->second.sig == *sigs[i]) {
      known[i] = &it->second;
    } else {
      read[i] = noteIDForFile(ctx, files[i]);
    }
  });

  // The claims in walk order: the first file holds an id, a declaring file takes it over from one
  // that derived it.
  std::map<std::string, IDHolder> claimed;
  size_t kept = 0;  // entries remembered by this scan
  for (size_t i = 0; i < files.size(); i++) {
    const FileID* fid = nullptr;
    const std::string* rel = nullptr;
    std::string ownRel;
    if (known[i]) {
      known[i]->scan = scan;
      kept++;
      fid = &known[i]->fid;
      rel = &known[i]->rel;
    } else {
      if (!*read[i]) return Fail(read[i]->error());
      ownRel = relToRoot(root, files[i]);
      const std::optional<FileSig>& sig = sigs[i];
      if (sig && sig->ctimeNS < settled && sig->mtimeNS < settled) {
        auto [it, _] = memo->byPath.insert_or_assign(files[i], RememberedID{*sig, std::move(**read[i]), ownRel, scan});
        kept++;
        fid = &it->second.fid;
      } else {
        memo->byPath.erase(files[i]);
        fid = &**read[i];
      }
      rel = &ownRel;
    }
    if (fid->id.empty()) continue;
    auto it = claimed.find(fid->id);
    if (it == claimed.end()) {
      claimed.emplace(fid->id, IDHolder{*rel, fid->declared});
    } else if (fid->declared && !it->second.declared) {
      it->second = IDHolder{*rel, true};
    }
  }
  // Files gone since an earlier scan are forgotten.
  if (memo->byPath.size() > kept) std::erase_if(memo->byPath, [&](const auto& kv) { return kv.second.scan != scan; });
  return claimed;
}

}  // namespace

Result<std::map<std::string, std::string>> ClaimedIDsContext(const Context& ctx, const std::string& root) {
  return detail::RunCancellable<std::map<std::string, std::string>>(
      ctx, [ctx, root]() -> Result<std::map<std::string, std::string>> {
        QELT_ASSIGN_OR_RETURN(auto claimed, scanClaims(ctx, root));
        QELT_TRY(CheckContext(ctx));
        std::map<std::string, std::string> out;
        for (auto& [id, holder] : claimed) out.emplace(id, std::move(holder.path));
        return out;
      });
}

Result<IDClaims> LoadIDClaims(const std::string& root) {
  QELT_ASSIGN_OR_RETURN(auto claimed, scanClaims(Context::Background(), root));
  return IDClaims(root, std::move(claimed));
}

Result<std::string> IDClaims::Claim(const std::string& p, std::string_view base) {
  std::string claimant = relToRoot(root_, p);
  std::string b = base.empty() ? std::string("note") : std::string(base);
  for (int attempt = 1; attempt <= kMaxClaimAttempts; ++attempt) {
    std::string cand = attempt == 1 ? b : fmt::format("{}-{}", b, attempt);
    auto it = claimed_.find(cand);
    if (it == claimed_.end() || it->second.path == claimant) {
      claimed_[cand] = IDHolder{claimant, true};
      return cand;
    }
  }
  return Fail(Errorf(
      "could not claim a free note id for {} after {} attempts; {} notes in this vault already hold ids "
      "starting with that slug, so give this note an explicit id in its frontmatter",
      fmtx::Quote(b), kMaxClaimAttempts, kMaxClaimAttempts));
}

Result<std::string> otherFileNamedForIDContext(const Context& ctx, const std::string& root, const std::string& id,
                                               const std::string& own_path) {
  for (std::string_view dir : kTypeDirs) {
    std::string cand = path::Join({root, dir, id + ".md"});
    if (cand == own_path) continue;
    auto st = LstatContext(ctx, cand);
    if (auto e = ctx.Err()) return Fail(e);
    if (st && st->IsRegular()) return relToRoot(root, cand);
  }
  return std::string();
}

}  // namespace qelt::vault
