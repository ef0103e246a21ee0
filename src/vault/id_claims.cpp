#include "vault/id_claims.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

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
// trusted unread only once its change time lies well before the stat (as for a racily clean file
// of a git index), and fresher ones are read again at every scan.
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

// What the last scan to meet a file found in it; every file of the last scan has one.
struct RememberedID {
  std::optional<FileSig> sig;  // what the file looked like; absent when it must be read again
  FileID fid;
  std::string rel;    // the path relative to the vault root
  uint64_t scan = 0;  // the last scan that met the file
};

// One vault's remembered ids and the claim table of its last scan. A scan that meets every file of
// the last one with the id it had, and new files besides, enters only the new files into that
// table instead of making it anew. A scan holds the mutex throughout, so scans of one vault take
// turns.
struct RootIDs {
  std::mutex mu;
  std::unordered_map<std::string, RememberedID> byPath;
  uint64_t scans = 0;
  size_t lastFiles = 0;  // the note files the last scan met
  // The last scan's table; shared with callers, and changed in place only while nobody else holds it.
  std::shared_ptr<std::map<std::string, IDHolder>> claimed;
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

// Runs fn(i) for every i below n on a few threads of its own, each taking chunk indexes at a time
// (the calling thread alone when there are fewer than two chunks). fn must be safe to call for
// different indexes at once.
template <class F>
void inParallel(size_t n, size_t chunk, F fn) {
  const size_t threads = std::min<size_t>({8, std::max(1u, std::thread::hardware_concurrency()), n / chunk});
  if (threads <= 1) {
    for (size_t i = 0; i < n; i++) fn(i);
    return;
  }
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t lo; (lo = next.fetch_add(chunk)) < n;) {
      for (size_t i = lo; i < std::min(n, lo + chunk); i++) fn(i);
    }
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; t++) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
}

// The note files under root in walk order, as detail::WalkDir visits them: each folder's entries in
// byte order of their names, a folder entered where its name sorts; skipped and hidden folders,
// symbolic links and folders that cannot be listed are passed over. The folders of one depth are
// listed on several threads.
Result<std::vector<std::string>> noteFiles(const Context& ctx, const std::string& root) {
  struct Entry {
    std::string name;
    bool dir = false;  // a folder to enter
    size_t listing = 0;  // the folder's listing, once known
  };
  struct Listing {
    std::string path;
    std::vector<Entry> entries;  // note files and folders to enter, by name
  };
  std::vector<Listing> listings;
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || IsSkipDir(path::Base(root))) {
    QELT_TRY(CheckContext(ctx));
    // A root that is a note file itself is the one file of its walk.
    if (::lstat(root.c_str(), &st) == 0 && S_ISREG(st.st_mode) && IsNoteFileName(path::Base(root))) {
      return std::vector<std::string>{root};
    }
    return std::vector<std::string>();
  }
  const auto list = [&](Listing& l) {
    DIR* d = ::opendir(l.path.c_str());
    if (!d) return;
    for (;;) {
      errno = 0;
      const struct dirent* e = ::readdir(d);
      if (!e) {
        if (errno != 0) l.entries.clear();  // a folder not listed whole is not entered
        break;
      }
      const std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat est;
        if (::fstatat(::dirfd(d), e->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone since
        type = S_ISREG(est.st_mode) ? DT_REG : S_ISDIR(est.st_mode) ? DT_DIR : DT_UNKNOWN;
      }
      if (type == DT_DIR) {
        // The root is never a child, so every hidden folder here is skipped.
        if (!IsSkipDir(name) && name[0] != '.') l.entries.push_back({std::string(name), true});
      } else if (type == DT_REG && IsNoteFileName(name)) {
        l.entries.push_back({std::string(name), false});
      }
    }
    ::closedir(d);
    std::sort(l.entries.begin(), l.entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  };
  listings.push_back({root, {}});
  for (std::vector<size_t> depth{0}; !depth.empty();) {
    if (auto e = ctx.Err()) return Fail(e);
    inParallel(depth.size(), 2, [&](size_t k) { list(listings[depth[k]]); });
    std::vector<size_t> next;
    for (size_t at : depth) {
      for (Entry& en : listings[at].entries) {
        if (!en.dir) continue;
        en.listing = listings.size();
        next.push_back(listings.size());
        listings.push_back({path::Join({listings[at].path, en.name}), {}});
      }
    }
    depth = std::move(next);
  }
  std::vector<std::string> files;
  const auto walk = [&](const auto& self, const Listing& l) -> void {
    for (const Entry& en : l.entries) {
      if (en.dir) {
        self(self, listings[en.listing]);
      } else if (&l == &listings[0]) {
        files.push_back(path::Join({l.path, en.name}));
      } else {
        // Below the root a folder's path is clean already, and a name is one plain element, so
        // joining them is putting a slash between.
        std::string& f = files.emplace_back();
        f.reserve(l.path.size() + 1 + en.name.size());
        f.append(l.path).append(1, '/').append(en.name);
      }
    }
  };
  walk(walk, listings[0]);
  if (auto e = ctx.Err()) return Fail(e);
  return files;
}

// Enters one file's claim into a table: the first file in walk order holds an id, except that the
// first declaring file takes it over from one that derived it.
void enterClaim(std::map<std::string, IDHolder>& claimed, const FileID& fid, const std::string& rel) {
  if (fid.id.empty()) return;
  auto [it, fresh] = claimed.try_emplace(fid.id, IDHolder{rel, fid.declared});
  if (fresh) return;
  IDHolder& h = it->second;
  if (fid.declared == h.declared ? WalkOrderLess(rel, h.path) : fid.declared) h = IDHolder{rel, fid.declared};
}

Result<std::shared_ptr<const std::map<std::string, IDHolder>>> scanClaims(const Context& ctx,
                                                                        const std::string& root) {
  std::shared_ptr<RootIDs> memo = rootIDs(root);
  std::lock_guard memoLock(memo->mu);
  const uint64_t last = memo->scans;
  const uint64_t scan = ++memo->scans;
  // Files whose change time is later than this are read and not trusted unread later.
  const int64_t settled = nowNS() - kSettledNS;

  QELT_ASSIGN_OR_RETURN(std::vector<std::string> files, noteFiles(ctx, root));

  // Each file's stat, and the id of each that is not remembered as it stands, on several threads.
  // The stat comes before the read: a file changed in between is read again by the next scan.
  // Nothing changes the remembered table meanwhile, so its entries may be looked up at once.
  std::vector<std::optional<FileSig>> sigs(files.size());
  std::vector<RememberedID*> entry(files.size(), nullptr);
  std::vector<std::optional<Result<FileID>>> read(files.size());
  inParallel(files.size(), 64, [&](size_t i) {
    sigs[i] = sigOf(files[i]);
    auto it = memo->byPath.find(files[i]);
    if (it != memo->byPath.end()) entry[i] = &it->second;
    if (!sigs[i] || !entry[i] || entry[i]->sig != sigs[i]) read[i] = noteIDForFile(ctx, files[i]);
  });

  // The table of the last scan serves again, with the new files entered, when every file of that
  // scan is met again with the same id; otherwise it is made anew.
  size_t metAgain = 0;
  bool same = memo->claimed != nullptr;
  std::vector<size_t> added;
  for (size_t i = 0; i < files.size(); i++) {
    RememberedID* r = entry[i];
    const bool wasLast = r && r->scan == last;
    metAgain += wasLast;
    if (!read[i]) {
      r->scan = scan;
      continue;
    }
    if (!*read[i]) return Fail(read[i]->error());
    FileID& fid = **read[i];
    const std::optional<FileSig>& sig = sigs[i];
    const bool trusted = sig && sig->ctimeNS < settled && sig->mtimeNS < settled;
    if (!wasLast) {
      added.push_back(i);
    } else if (fid.id != r->fid.id || fid.declared != r->fid.declared) {
      same = false;
    }
    if (r) {
      r->sig = trusted ? sig : std::nullopt;
      r->fid = std::move(fid);
      r->scan = scan;
    } else {
      auto [it, _] = memo->byPath.insert_or_assign(
          files[i], RememberedID{trusted ? sig : std::nullopt, std::move(fid), relToRoot(root, files[i]), scan});
      entry[i] = &it->second;
    }
  }
  same = same && metAgain == memo->lastFiles;
  // Files gone since the last scan are forgotten.
  if (memo->byPath.size() > files.size()) std::erase_if(memo->byPath, [&](const auto& kv) { return kv.second.scan != scan; });
  memo->lastFiles = files.size();

  if (same) {
    if (!added.empty()) {
      if (memo->claimed.use_count() > 1) memo->claimed = std::make_shared<std::map<std::string, IDHolder>>(*memo->claimed);
      for (size_t i : added) enterClaim(*memo->claimed, entry[i]->fid, entry[i]->rel);
    }
  } else {
    auto claimed = std::make_shared<std::map<std::string, IDHolder>>();
    for (size_t i = 0; i < files.size(); i++) enterClaim(*claimed, entry[i]->fid, entry[i]->rel);
    memo->claimed = std::move(claimed);
  }
  return std::shared_ptr<const std::map<std::string, IDHolder>>(memo->claimed);
}

}  // namespace

Result<std::shared_ptr<const std::map<std::string, IDHolder>>> IDHoldersContext(const Context& ctx,
                                                                              const std::string& root) {
  return detail::RunCancellable<std::shared_ptr<const std::map<std::string, IDHolder>>>(
      ctx, [ctx, root]() -> Result<std::shared_ptr<const std::map<std::string, IDHolder>>> {
        QELT_ASSIGN_OR_RETURN(auto claimed, scanClaims(ctx, root));
        QELT_TRY(CheckContext(ctx));
        return claimed;
      });
}

Result<std::map<std::string, std::string>> ClaimedIDsContext(const Context& ctx, const std::string& root) {
  QELT_ASSIGN_OR_RETURN(auto claimed, IDHoldersContext(ctx, root));
  std::map<std::string, std::string> out;
  for (const auto& [id, holder] : *claimed) out.emplace_hint(out.end(), id, holder.path);
  return out;
}

Result<IDClaims> LoadIDClaims(const std::string& root) {
  QELT_ASSIGN_OR_RETURN(auto claimed, scanClaims(Context::Background(), root));
  return IDClaims(root, *claimed);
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
