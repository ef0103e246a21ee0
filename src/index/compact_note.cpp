/*
 * Turns a parsed note into a compact byte string and back. The string starts with a four-byte
 * length, followed by the graph part and then the modification time and retrieval hash. Writer and
 * Reader share the encoding: variable-length numbers, and strings and lists with their size in
 * front. No field names or tags are stored, so the pack and unpack functions must handle the same
 * fields in the same order.
 */
#include "index/compact_note.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "index/retrieval_hash.h"

namespace qelt::index {

namespace {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  // Seven bits to a byte, lowest first, with the high bit set while more follow: 300 becomes AC
  // 02, and values below 128 take one byte.
  void Num(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  // Zigzag keeps small negative numbers short: 0, -1, 1, -2 become 0, 1, 2, 3. A plain cast would
  // turn -1 into ten bytes.
  void Int(int64_t v) { Num((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63)); }
  void Str(std::string_view s) {
    Num(s.size());
    out_.append(s);
  }
  void List(const vault::StringList& l) {
    // 0 for a nil list, else 1 + the number of items.
    Num(l.IsNil() ? 0 : l.size() + 1);
    for (const auto& s : l) Str(s);
  }

 private:
  std::string& out_;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  uint64_t Num() {
    uint64_t v = 0;
    // Stops at the end of the input, so a number read there is 0.
    for (int shift = 0; at_ < in_.size(); shift += 7) {
      const auto b = static_cast<uint8_t>(in_[at_++]);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
    }
    return v;
  }
  int64_t Int() {
    const uint64_t u = Num();
    return static_cast<int64_t>(u >> 1) ^ -static_cast<int64_t>(u & 1);
  }
  std::string Str() {
    const size_t n = static_cast<size_t>(Num());
    std::string s(in_.substr(at_, n));
    // substr shortens n to what is left. Advancing by the length actually taken keeps at_ within
    // the input.
    at_ += s.size();
    return s;
  }
  vault::StringList List() {
    const uint64_t n = Num();
    // 0 is a nil list and 1 an empty one, so the difference survives packing; 3 announces two
    // items.
    if (n == 0) return {};
    std::vector<std::string> items;
    items.reserve(static_cast<size_t>(n - 1));
    for (uint64_t i = 1; i < n; i++) items.push_back(Str());
    return vault::StringList(std::move(items));
  }
  size_t At() const { return at_; }

 private:
  std::string_view in_;
  size_t at_ = 0;
};

// The order of these calls is the format. A field added, moved or dropped here needs the same
// change in unpackFrontmatter, or the fields after it are read from the wrong bytes.
void packFrontmatter(Writer& w, const vault::Frontmatter& fm) {
  w.Str(fm.ID);
  w.Str(fm.Type);
  w.Str(fm.Title);
  w.Str(fm.When);
  w.Str(fm.Created);
  w.Str(fm.Updated);
  w.List(fm.Related);
  w.List(fm.Tags);
  w.Str(fm.Do);
  w.Str(fm.Dont);
  w.Str(fm.Why);
  w.Str(fm.Status);
  w.Num(fm.ExpectDeadRefs ? 1 : 0);
  w.List(fm.ExpectDeadRefPaths);
  w.List(fm.Supersedes);
  w.Str(fm.Severity);
  w.Str(fm.Role);
  w.List(fm.Stack);
  w.Str(fm.RepoPath);
  w.Str(fm.Author);
  w.Str(fm.Agent);
  w.Str(fm.Source);
  w.Str(fm.SourceURL);
  w.Str(fm.Confidence);
  w.Str(fm.ReviewBy);
  w.Str(fm.ImportedAt);
  w.List(fm.Scope);
}

void unpackFrontmatter(Reader& r, vault::Frontmatter& fm) {
  fm.ID = r.Str();
  fm.Type = r.Str();
  fm.Title = r.Str();
  fm.When = r.Str();
  fm.Created = r.Str();
  fm.Updated = r.Str();
  fm.Related = r.List();
  fm.Tags = r.List();
  fm.Do = r.Str();
  fm.Dont = r.Str();
  fm.Why = r.Str();
  fm.Status = r.Str();
  fm.ExpectDeadRefs = r.Num() != 0;
  fm.ExpectDeadRefPaths = r.List();
  fm.Supersedes = r.List();
  fm.Severity = r.Str();
  fm.Role = r.Str();
  fm.Stack = r.List();
  fm.RepoPath = r.Str();
  fm.Author = r.Str();
  fm.Agent = r.Str();
  fm.Source = r.Str();
  fm.SourceURL = r.Str();
  fm.Confidence = r.Str();
  fm.ReviewBy = r.Str();
  fm.ImportedAt = r.Str();
  fm.Scope = r.List();
}

}  // namespace

std::string PackNote(const vault::ParsedNote& n) {
  std::string out;
  out.reserve(256);
  out.append(4, '\0');  // the length of the graph part, filled in below
  Writer w(out);
  w.Str(n.Path);
  w.Str(n.Key);
  packFrontmatter(w, n.FM);
  w.Num(n.Headings.size());
  for (const auto& h : n.Headings) {
    w.Int(h.Level);
    w.Str(h.Text);
    w.Str(h.Anchor);
    w.Int(h.Line);
  }
  w.Num(n.Links.size());
  for (const auto& l : n.Links) {
    w.Str(l.Target);
    w.Str(l.Alias);
    w.Int(l.Line);
  }
  w.Num(n.Tags.size());
  for (const auto& t : n.Tags) {
    w.Str(t.Name);
    w.Int(t.Line);
  }
  w.Num(n.Issues.size());
  for (const auto& is : n.Issues) {
    // An issue of the note's own path (every one, as a rule) keeps no copy of it.
    const bool own = is.Path == n.Path;
    w.Num(own ? 0 : 1);
    if (!own) w.Str(is.Path);
    w.Str(is.Kind);
    w.Str(is.Msg);
  }
  // Taken before the time and the hash are appended, so both stay outside the graph part: notes
  // that differ just in those have equal graph parts. The length is copied in the machine's own
  // byte order.
  const auto graphLen = static_cast<uint32_t>(out.size() - 4);
  std::memcpy(out.data(), &graphLen, 4);
  w.Int(n.Mtime);
  w.Str(retrievalHash(n));
  out.shrink_to_fit();
  return out;
}

// The view points into packed, which must outlive it. Input shorter than the length prefix gives
// an empty view.
std::string_view GraphPart(std::string_view packed) {
  if (packed.size() < 4) return {};
  uint32_t graphLen = 0;
  std::memcpy(&graphLen, packed.data(), 4);
  return packed.substr(4, graphLen);
}

// Reads in the order PackNote wrote, skipping the length prefix.
vault::ParsedNotePtr UnpackNote(std::string_view packed) {
  auto n = std::make_shared<vault::ParsedNote>();
  Reader r(packed.size() < 4 ? std::string_view() : packed.substr(4));
  n->Path = r.Str();
  n->Key = r.Str();
  unpackFrontmatter(r, n->FM);
  n->Headings.resize(static_cast<size_t>(r.Num()));
  for (auto& h : n->Headings) {
    h.Level = static_cast<int>(r.Int());
    h.Text = r.Str();
    h.Anchor = r.Str();
    h.Line = static_cast<int>(r.Int());
  }
  n->Links.resize(static_cast<size_t>(r.Num()));
  for (auto& l : n->Links) {
    l.Target = r.Str();
    l.Alias = r.Str();
    l.Line = static_cast<int>(r.Int());
  }
  n->Tags.resize(static_cast<size_t>(r.Num()));
  for (auto& t : n->Tags) {
    t.Name = r.Str();
    t.Line = static_cast<int>(r.Int());
  }
  n->Issues.resize(static_cast<size_t>(r.Num()));
  for (auto& is : n->Issues) {
    // Relies on Path having been read already: the marker 0 stands for the note's own path.
    is.Path = r.Num() == 0 ? n->Path : r.Str();
    is.Kind = r.Str();
    is.Msg = r.Str();
  }
  n->Mtime = r.Int();
  n->ReleaseContent(r.Str());
  return n;
}

}  // namespace qelt::index
