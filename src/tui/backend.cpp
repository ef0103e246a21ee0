/*
 * Loads a vault's index once and answers the UI's questions from it. New opens the store, then
 * builds the graph, the ranking engine and the sorted note list on top of it. Note joins three
 * sources: the path from the store, the text from ReadVaultFile and the links from the graph.
 * Search hands the query to the engine, which was given a plain pointer to the store, so the store
 * has to outlive it.
 */
#include "tui/backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/fileutil.h"
#include "base/path.h"
#include "index/pipeline.h"

namespace qelt::tui {

namespace {

// A node without attributes, a missing key and a value that is not text all give the empty string.
std::string textAttr(const graph::Node& n, std::string_view key) {
  if (!n.Attrs) return "";
  auto it = n.Attrs->find(key);
  if (it == n.Attrs->end() || !it->second.IsText()) return "";
  return it->second.Text();
}

// Closes its descriptor at the end of the scope, so every early return in ReadVaultFile releases
// what it opened; -1 means nothing to close. Do not copy one: both copies would close the same
// descriptor.
struct FD {
  int fd = -1;
  ~FD() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::string> ReadVaultFile(const std::string& root, std::string_view rel) {
  const std::string clean = path::Clean(rel);
  const std::string full = path::Join({root, clean});
  // Tested on the cleaned path, where inner ".." parts are already resolved: a/../../b has become
  // ../b and is refused, while a file named ..b passes.
  if (rel.empty() || path::IsAbs(clean) || clean == ".." || clean.starts_with("../") || clean == ".") {
    return Fail(Errorf("read {}: the path leaves the vault", full));
  }
  FD dir{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return Fail(fileutil::PathError("open", root, errno));
  // Component by component, none of them a link: a link planted at an indexed path must not show
  // a file from elsewhere on the machine.
  size_t start = 0;
  for (;;) {
    const size_t slash = clean.find('/', start);
    if (slash == std::string::npos) break;
    const std::string part = clean.substr(start, slash - start);
    // O_NOFOLLOW covers only the last component of a path, which is why the path is walked and not
    // opened whole. For notes/a/b.md the loop opens notes, then a, each relative to the directory
    // already held, and leaves b.md as the leaf.
    FD next{::openat(dir.fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (next.fd < 0) {
      const int e = errno;
      // A link opened with O_DIRECTORY and O_NOFOLLOW can report either of these codes.
      if (e == ELOOP || e == ENOTDIR) return Fail(Errorf("read {}: refusing to follow a symbolic link", full));
      return Fail(fileutil::PathError("open", full, e));
    }
    // Swaps the two ints, not the FD objects, whose temporary copy would close a descriptor still
    // in use. Afterwards next holds the parent and closes it as this pass ends.
    std::swap(dir.fd, next.fd);
    start = slash + 1;
  }
  const std::string leaf = clean.substr(start);
  // O_NONBLOCK lets the open return on a FIFO without a writer, so that the type check below can
  // refuse it. O_NOCTTY keeps a terminal device from becoming the controlling terminal.
  FD f{::openat(dir.fd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (f.fd < 0) {
    const int e = errno;
    if (e == ELOOP) return Fail(Errorf("read {}: refusing to follow a symbolic link", full));
    return Fail(fileutil::PathError("open", full, e));
  }
  struct stat st {};
  // Asks the open descriptor, not the path, so type and size belong to the very file that is read.
  if (::fstat(f.fd, &st) != 0) return Fail(fileutil::PathError("stat", full, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("read {}: not a regular file", full));
  if (st.st_size > kMaxPreviewBytes) {
    return Fail(Errorf("read {}: {} bytes is more than the 1 MiB a preview shows", full, st.st_size));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fileutil::PathError("read", full, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Tested after each append, so out exceeds the limit by at most one buffer before the read is
    // given up.
    if (static_cast<int64_t>(out.size()) > kMaxPreviewBytes) {  // grew since the stat
      return Fail(Errorf("read {}: more than the 1 MiB a preview shows", full));
    }
  }
  return out;
}

namespace {

std::vector<NoteRef> sortedNotes(const graph::Graph& g) {
  std::vector<NoteRef> out;
  for (const auto& n : g.Nodes()) {
    if (n->Kind != "note") continue;
    out.push_back(NoteRef{.ID = n->NoteID,
                          .Title = n->Label,
                          .Path = n->NotePath,
                          .Type = textAttr(*n, "type"),
                          .Degree = n->KnowledgeDegree,
                          .Community = n->Community});
  }
  std::sort(out.begin(), out.end(), [](const NoteRef& a, const NoteRef& b) {
    if (a.Degree != b.Degree) return a.Degree > b.Degree;
    return a.Title < b.Title;
  });
  return out;
}

}  // namespace

Result<std::unique_ptr<LocalBackend>> LocalBackend::New(const std::string& vaultRoot) {
  QELT_ASSIGN_OR_RETURN(auto store, index::OpenReadOnly(vaultRoot));
  auto g = index::LoadGraph(*store);
  if (!g) {
    (void)store->Close();
    return Fail(g.error());
  }
  std::unique_ptr<LocalBackend> be(new LocalBackend());
  be->vaultRoot_ = vaultRoot;
  be->graph_ = *g;
  // The engine gets the raw pointer before store_ takes ownership; moving the unique_ptr leaves
  // the Store at the same address. graph_ must be set by now.
  be->rtr_ = retrieve::Retriever::NewFromEnv(store.get(), be->graph_);
  be->notes_ = std::make_shared<const std::vector<NoteRef>>(sortedNotes(*be->graph_));
  be->store_ = std::move(store);
  return be;
}

LocalBackend::~LocalBackend() {
  // The engine goes first, since it was built on the store that is closed next.
  rtr_.reset();
  if (store_) (void)store_->Close();
}

std::shared_ptr<const std::vector<NoteRef>> LocalBackend::Notes() const { return notes_; }


Result<NoteDetail> LocalBackend::Note(std::string_view id) const {
  QELT_ASSIGN_OR_RETURN(std::string rel, index::NotePath(*store_, id));
  QELT_ASSIGN_OR_RETURN(std::string body, ReadVaultFile(vaultRoot_, rel));
  NoteDetail d{.ID = std::string(id), .Path = rel, .Body = std::move(body)};
  const std::string nodeID = "note:" + std::string(id);
  auto self = graph_->Node(nodeID);
  // Without a graph node the title and type stay empty, and the note is still returned with its
  // body.
  if (self) {
    d.Title = self->Label;
    d.Type = textAttr(*self, "type");
  }
  // Starting with the note itself leaves out links to itself. Each other node is listed once,
  // under the first relation found; outgoing links are added first, so two notes that link to each
  // other show as "out".
  std::set<std::string> seen{nodeID};
  auto add = [&](const std::string& other, const std::string& rel, const char* dir) {
    if (seen.contains(other)) return;
    auto n = graph_->Node(other);
    if (!n || n->Kind == "heading") return;
    seen.insert(other);
    d.Neighbors.push_back(NeighborRef{.ID = n->NoteID.empty() ? n->ID : n->NoteID,
                                      .Title = n->Label,
                                      .Rel = rel,
                                      .Dir = dir});
  };
  for (const auto& e : graph_->Neighbors(nodeID)) add(e.Target, e.Relation, "out");
  for (const auto& e : graph_->RefsTo(nodeID)) add(e.Source, e.Relation, "in");
  // Stable, so neighbours with equal titles keep outgoing before incoming.
  std::stable_sort(d.Neighbors.begin(), d.Neighbors.end(),
                   [](const NeighborRef& a, const NeighborRef& b) { return a.Title < b.Title; });
  return d;
}

Result<std::vector<retrieve::Card>> LocalBackend::Search(std::string_view query) const {
  retrieve::Options opts;
  opts.Limit = 30;
  return rtr_->Retrieve(Context::Background(), query, opts);
}

}  // namespace qelt::tui
