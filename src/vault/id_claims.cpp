#include "vault/id_claims.h"

#include <array>
#include <optional>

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

Result<std::map<std::string, IDHolder>> scanClaims(const Context& ctx, const std::string& root) {
  std::map<std::string, IDHolder> claimed;
  QELT_TRY(detail::WalkDir(root, [&](const std::string& p, const detail::DirEntry* d,
                                     const Error& err) -> Result<detail::Step> {
    if (auto e = ctx.Err()) return Fail(e);
    if (err) return detail::Step::SkipDir;  // unreadable: a missing root or a folder not entered
    if (d->IsDir()) {
      bool skip = IsSkipDir(d->name) || (p != root && !d->name.empty() && d->name[0] == '.');
      return skip ? detail::Step::SkipDir : detail::Step::Continue;
    }
    if (!d->IsRegular() || !IsNoteFileName(d->name)) return detail::Step::Continue;
    QELT_ASSIGN_OR_RETURN(FileID fid, noteIDForFile(ctx, p));
    if (fid.id.empty()) return detail::Step::Continue;
    auto it = claimed.find(fid.id);
    if (it == claimed.end()) {
      claimed.emplace(fid.id, IDHolder{relToRoot(root, p), fid.declared});
    } else if (fid.declared && !it->second.declared) {
      it->second = IDHolder{relToRoot(root, p), true};
    }
    return detail::Step::Continue;
  }));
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
