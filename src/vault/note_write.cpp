/*
 * Builds YAML frontmatter text and puts whole note files on disk. Two paths produce header text:
 * one encodes a complete record key by key, the other collects added keys in a mapping node,
 * removes those keys from the old header and places the new block above what is left. Both rely on
 * a mapping's content being a flat list that alternates key and value. Finished text can go
 * through a check that its header still splits and decodes before the atomic writer replaces the
 * target through a temporary file in the same folder.
 */
#include "vault/note_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "base/fileutil.h"
#include "base/log.h"
#include "base/path.h"
#include "base/utf8.h"

namespace qelt::vault {

namespace {

std::string_view TrimTrailingBreaks(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

yaml::NodePtr ValueNode(const FrontmatterValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return yaml::StringNode(*s);
  return yaml::StringSequenceNode(std::get<std::vector<std::string>>(value));
}

// The engine is per thread and seeded once, so no lock is needed. Names may still collide; the
// exclusive create in WriteNoteAtomic detects that and draws another suffix.
std::string RandomSuffix() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(static_cast<uint32_t>(rng()));
}

}  // namespace

Status addKey(yaml::Node& mapping, std::string_view key, const FrontmatterValue& value) {
  yaml::NodePtr v = ValueNode(value);
  // Checked before either push, so a failure leaves the mapping unchanged rather than with a key
  // that has no value.
  if (v == nullptr) return Fail(Errorf("frontmatter {}: cannot encode the value", key));
  mapping.content.push_back(yaml::KeyNode(key));
  mapping.content.push_back(std::move(v));
  return Ok();
}

Result<std::string> encodeFrontmatter(const yaml::Node& node) {
  auto out = yaml::Emit(node);
  if (!out) return Fail(Error::Wrap(out.error(), "frontmatter"));
  return std::string(TrimTrailingBreaks(*out));
}

Result<std::string> dropTopLevelKeys(std::string_view fm, const std::vector<std::string>& keys) {
  if (utf8::TrimSpace(fm).empty()) return std::string(fm);
  auto root = yaml::Parse(fm);
  if (!root) return Fail(Error::Wrap(root.error(), "frontmatter"));
  yaml::NodePtr doc = *root;
  if (doc == nullptr || doc->kind != yaml::Kind::Mapping) return std::string(fm);
  // Only scalar keys of the top-level mapping are compared, so a nested key of the same name
  // stays.
  auto is_dropped = [&](const yaml::Node& k) {
    if (k.kind != yaml::Kind::Scalar) return false;
    for (const auto& key : keys)
      if (k.value == key) return true;
    return false;
  };
  std::vector<yaml::NodePtr> kept;
  bool dropped = false;
  // Steps over key and value pairs: content [id, x, tags, y] with "id" dropped keeps [tags, y].
  for (size_t i = 0; i + 1 < doc->content.size(); i += 2) {
    if (is_dropped(*doc->content[i])) {
      dropped = true;
      continue;
    }
    kept.push_back(doc->content[i]);
    kept.push_back(doc->content[i + 1]);
  }
  // Returning the input rather than re-encoding it keeps the author's comments, quoting and
  // spacing.
  if (!dropped) return std::string(fm);
  if (kept.empty()) return std::string();
  doc->content = std::move(kept);
  return encodeFrontmatter(*doc);
}

// Adding "status: done" to "title: A\nstatus: open" first reduces the old text to "title: A", then
// gives "status: done\ntitle: A". Dropping the old pair matters because ParseFrontmatter rejects
// duplicate keys.
Result<std::string> mergeFrontmatter(const yaml::Node& added, std::string_view old_fm) {
  std::vector<std::string> keys;
  for (size_t i = 0; i + 1 < added.content.size(); i += 2) keys.push_back(added.content[i]->value);
  QELT_ASSIGN_OR_RETURN(std::string rest, dropTopLevelKeys(old_fm, keys));
  QELT_ASSIGN_OR_RETURN(std::string enc, encodeFrontmatter(added));
  // The encoded block has no final line break, so exactly one is inserted here; a blank remainder
  // is left out and adds no empty line.
  if (!utf8::TrimSpace(rest).empty()) {
    enc += '\n';
    enc += rest;
  }
  return enc;
}

Result<std::string> MarshalFrontmatter(const Frontmatter& fm) {
  yaml::NodePtr m = yaml::MappingNode();
  auto str = [&](std::string_view key, const std::string& v, bool always) {
    if (always || !v.empty()) {
      m->content.push_back(yaml::KeyNode(key));
      m->content.push_back(yaml::StringNode(v));
    }
  };
  auto list = [&](std::string_view key, const StringList& v) {
    // A nil list and an empty sequence are both omitted, so "tags: []" does not survive a round
    // trip through the record.
    if (!v.empty()) {
      m->content.push_back(yaml::KeyNode(key));
      m->content.push_back(yaml::StringSequenceNode(v.items()));
    }
  };
  str("id", fm.ID, true);
  str("type", fm.Type, true);
  str("title", fm.Title, true);
  str("when", fm.When, true);
  str("created", fm.Created, false);
  str("updated", fm.Updated, false);
  list("related", fm.Related);
  list("tags", fm.Tags);
  str("do", fm.Do, false);
  str("dont", fm.Dont, false);
  str("why", fm.Why, false);
  str("status", fm.Status, false);
  if (fm.ExpectDeadRefs) {
    m->content.push_back(yaml::KeyNode("expect_dead_refs"));
    // The value is built as a plain scalar on purpose: StringNode would quote "true" to keep it a
    // string, and the key must read back as a boolean.
    m->content.push_back(yaml::KeyNode("true"));
  }
  list("expect_dead_ref_paths", fm.ExpectDeadRefPaths);
  list("supersedes", fm.Supersedes);
  str("severity", fm.Severity, false);
  str("role", fm.Role, false);
  list("stack", fm.Stack);
  str("repo_path", fm.RepoPath, false);
  str("author", fm.Author, false);
  str("agent", fm.Agent, false);
  str("source", fm.Source, false);
  str("source_url", fm.SourceURL, false);
  str("confidence", fm.Confidence, false);
  str("review_by", fm.ReviewBy, false);
  str("imported_at", fm.ImportedAt, false);
  list("scope", fm.Scope);
  return yaml::Emit(*m);
}

std::string matchEOL(std::string_view new_text, std::string_view read_text) {
  size_t crlf = 0, lf = 0;
  for (size_t i = 0; i < read_text.size(); i++) {
    if (read_text[i] != '\n') continue;
    if (i > 0 && read_text[i - 1] == '\r') crlf++;
    else lf++;
  }
  // Ties leave the text alone: two CR LF pairs against one bare line feed convert, one against one
  // does not.
  if (crlf == 0 || crlf <= lf) return std::string(new_text);
  std::string out;
  out.reserve(new_text.size() + new_text.size() / 16);
  for (size_t i = 0; i < new_text.size(); i++) {
    char c = new_text[i];
    // Skipping this CR keeps an existing "\r\n" from becoming "\r\r\n"; a CR not followed by a
    // line feed is copied as is.
    if (c == '\r' && i + 1 < new_text.size() && new_text[i + 1] == '\n') continue;  // re-added below
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

Status writeNoteChecked(const std::string& path, std::string_view text, const BeforeRename& before_rename) {
  FrontmatterSplit s = SplitFrontmatter(text);
  // This also refuses a header that opens and never closes, since the splitter sets had only for a
  // closed one.
  if (!s.had) {
    return Fail(Errorf("{}: rendered note has no frontmatter block; refusing to write a note the index would drop",
                       path));
  }
  if (auto r = ParseFrontmatter(s.fm); !r) {
    return Fail(Error::Wrap(
        r.error(), path + ": rewritten frontmatter is invalid YAML (the index would drop this note, invisible to "
                          "search and the graph)"));
  }
  return WriteNoteAtomic(path, text, before_rename);
}

Status WriteNoteAtomic(const std::string& path, std::string_view content, const BeforeRename& before_rename) {
  const std::string dir = path::Dir(path);
  QELT_TRY(fileutil::MkdirAll(dir, 0755));

  mode_t perm = 0644;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    // Prove the existing file is writable before replacing it: a read-only note stays as it is.
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return Fail(fileutil::PathError("open", path, errno));
    ::close(fd);
    // Only the permission bits are carried over; set-user-ID, set-group-ID and sticky bits are
    // masked off.
    perm = st.st_mode & 0777;
  }

  const std::string pattern = path::Join({dir, ".qelt-note-*"});
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 10000; attempt++) {
    // The temporary file shares the target's folder because rename cannot cross file systems.
    tmp = path::Join({dir, ".qelt-note-" + RandomSuffix()});
    // O_EXCL guarantees a newly created file, and mode 0600 keeps its content private to the owner
    // until fchmod sets the final bits.
    fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Only a name collision is worth another attempt; other errors, such as a full disk, end the
    // loop and are reported below.
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return Fail(fileutil::PathError("createtemp", pattern, errno));

  auto fail_with = [&](Error e) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (int e = fileutil::WriteAll(fd, content)) return fail_with(fileutil::PathError("write", tmp, e));
  if (::fchmod(fd, perm) != 0) return fail_with(fileutil::PathError("chmod", tmp, errno));
  // Data must reach the disk before the rename, or a crash could leave the note's name pointing at
  // an incomplete file.
  if (::fsync(fd) != 0) return fail_with(fileutil::PathError("sync", tmp, errno));
  int closed = ::close(fd);
  // Cleared before the result is checked so that fail_with does not close the descriptor again;
  // another thread may already have been given the same number.
  fd = -1;
  if (closed != 0) return fail_with(fileutil::PathError("close", tmp, errno));
  if (before_rename) {
    if (Status st = before_rename(); !st) return fail_with(st.error());
  }
  if (before_rename) {
    if (auto st = before_rename(); !st) return fail_with(st.error());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail_with(fileutil::PathError("rename", tmp + " " + path, errno));
  }
  // The rename has already taken effect, so a failed folder sync does not change the result.
  syncDir(dir);
  return Ok();
}

void syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // The error is built before logging because later calls may overwrite errno.
    Error e = fileutil::PathError("open", dir, errno);
    log::Debug("vault: cannot open the note directory to fsync it", {{"dir", dir}, {"err", e}});
    return;
  }
  if (::fsync(fd) != 0) {
    Error e = fileutil::PathError("sync", dir, errno);
    log::Debug("vault: directory fsync not supported here", {{"dir", dir}, {"err", e}});
  }
  ::close(fd);
}

}  // namespace qelt::vault
