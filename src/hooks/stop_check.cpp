/*
 * Answers one stop event with silence, a block line on the output stream, or a background
 * extraction. StopCheck parses the input, looks in the transcript for a write-back call, and
 * otherwise lets the marker files decide, since they are all that one run remembers of another.
 * Creating the first marker selects the block; finding it already there opens the way to the
 * second, which guards spawnExtraction. Both marker names come from sanitizeID, so ids that map to
 * the same text share one state.
 */
#include "hooks/stop_check.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <istream>
#include <ostream>
#include <vector>

#include <fmt/format.h>

#include "base/fileutil.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_tree.h"
#include "base/path.h"
#include "hooks/hooks.h"

extern char** environ;

namespace qelt::hooks {

namespace {

constexpr size_t kMaxInput = 1 << 20;        // the Stop hook input
// Bounds the memory spent on one line. The check follows each append, so the buffer can pass the
// limit by at most one read chunk.
constexpr size_t kMaxTranscriptLine = 16 << 20;

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? std::string(t) : std::string("/tmp");
}

// Creates a marker exclusively. True only when this run created it: anything already at that name
// (a symbolic link included), and a marker that can be neither created nor found, count as present,
// so that a session is never blocked twice nor extracted twice.
bool createMarker(const std::string& p) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  (void)fileutil::WriteAll(fd, "1");
  ::close(fd);
  // The outcome of the write does not matter: later runs test for the name, not the content.
  return true;
}

struct StopInput {
  std::string sessionID;
  std::string transcriptPath;
};

// Fields that are absent or not strings stay empty, as both do when the input is no JSON object.
// StopCheck can then still block, but has no transcript to extract from.
StopInput readInput(std::istream& in) {
  std::string buf(kMaxInput, '\0');
  in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
  // A short input is the normal case; gcount gives the bytes really read, and the zero padding
  // after them must not reach the parser.
  buf.resize(static_cast<size_t>(in.gcount()));
  StopInput si;
  std::string err;
  nlohmann::json j = json::Parse(buf, &err);
  if (!j.is_object()) return si;
  if (auto it = j.find("session_id"); it != j.end() && it->is_string()) si.sessionID = it->get<std::string>();
  if (auto it = j.find("transcript_path"); it != j.end() && it->is_string()) {
    si.transcriptPath = it->get<std::string>();
  }
  return si;
}

// The quotes are part of the search, so a name quoted inside a JSON string, where its quotes are
// escaped, does not match.
bool lineMatches(std::string_view line) {
  return line.find("\"qelt_append_note\"") != std::string_view::npos ||
         line.find("\"qelt_write_entity\"") != std::string_view::npos;
}

}  // namespace

std::string StopBlockJSON() {
  json::Writer w;
  w.BeginObject();
  w.Key("decision").String("block");
  w.Key("hookSpecificOutput").BeginObject();
  w.Key("additionalContext")
      .String(
          "Before you finish: if this session produced any non-obvious decision, gotcha, or post-mortem, call "
          "qelt_append_note (type decision|gotcha|post-mortem with a one-line do/dont/why), or qelt_write_entity "
          "for a new system/tool/concept, so the next agent inherits it. If there is genuinely nothing worth "
          "recording, you may stop.");
  w.Key("hookEventName").String("Stop");
  w.EndObject();
  w.Key("reason").String("Qelt: record what you learned before finishing (keeps the next session smart).");
  w.EndObject();
  return w.Take();
}

// No slash or dot survives, so the id cannot change the directory: "a/b.c" becomes "a-b-c".
std::string sanitizeID(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (size_t i = 0; i < id.size();) {
    const auto b = static_cast<unsigned char>(id[i]);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '_') {
      out.push_back(static_cast<char>(b));
      i++;
      continue;
    }
    out.push_back('-');
    // One "-" per character: a multi-byte UTF-8 sequence (or a lone invalid byte) counts once.
    size_t n = 1;
    // The lead byte tells the expected length. E2 82 AC is complete and gives one "-"; E2 82 alone
    // falls back to n = 1, so each of the two bytes gives its own.
    if (b >= 0xC0) {
      const size_t want = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
      while (n < want && i + n < id.size() && (static_cast<unsigned char>(id[i + n]) & 0xC0) == 0x80) n++;
      if (n != want) n = 1;
    }
    i += n;
  }
  return out;
}

bool transcriptHasWriteback(const std::string& transcriptPath) {
  const int fd = ::open(transcriptPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<char> chunk(1 << 20);
  std::string line;
  bool found = false;
  while (!found) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A read error (n < 0) counts as no write-back, whatever the unfinished line holds.
      found = n == 0 && lineMatches(line);  // the last line, when it has no line break
      break;
    }
    std::string_view data(chunk.data(), static_cast<size_t>(n));
    bool tooLong = false;
    while (!data.empty()) {
      const size_t nl = data.find('\n');
      // Without a line break nl is npos and the whole rest is appended; it stays in line until a
      // later read completes it, so a name split across two chunks is still found.
      line.append(data.substr(0, nl));
      if (line.size() > kMaxTranscriptLine) {
        tooLong = true;
        break;
      }
      if (nl == std::string_view::npos) break;
      if (lineMatches(line)) {
        found = true;
        break;
      }
      line.clear();
      data.remove_prefix(nl + 1);
    }
    if (tooLong) break;
  }
  ::close(fd);
  return found;
}

void spawnExtraction(const std::string& vault, const std::string& transcriptPath) {
  const std::string exe = ExecutablePath();
  const std::string qeltDir = path::Join({vault, ".qelt"});
  (void)fileutil::MkdirAll(qeltDir, 0700);
  const std::string logPath = path::Join({qeltDir, "extract.log"});
  const int logFd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (logFd >= 0) {
    struct stat st {};
    // The mode given to open applies only to a file it creates. An older log with 0644 is cut to
    // 0600 here.
    if (::fstat(logFd, &st) == 0 && (st.st_mode & 077) != 0) (void)::fchmod(logFd, st.st_mode & 07700);
  }

  // "--" ends the flags, so that a transcript path beginning with "-" is never read as one.
  std::vector<std::string> argv = {exe, "extract", "--to-pending", vault, "--", transcriptPath};
  // These pointers refer into argv's strings, so argv must stay unchanged until the spawn.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (logFd >= 0) {
    // The duplicates on 1 and 2 stay open across exec, while logFd itself is close-on-exec.
    posix_spawn_file_actions_adddup2(&fa, logFd, 1);
    posix_spawn_file_actions_adddup2(&fa, logFd, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A process group of its own: signals meant for the hook's group do not reach the extraction.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, exe.c_str(), &fa, &attr, cargv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns its error number, hence rc rather than errno. The caller's marker already
  // exists by now, so a failed start is not retried on the next stop.
  if (rc != 0 && logFd >= 0) {
    (void)fileutil::WriteAll(logFd, fmt::format("spawn extraction failed: {}\n",
                                                fileutil::PathError("fork/exec", exe, rc).Message()));
  }
  // The child is left running on its own; the hook does not wait for it.
  if (logFd >= 0) ::close(logFd);
}

void StopCheck(std::istream& in, std::ostream& out, const StopCheckOptions& o) {
  const StopInput si = readInput(in);
  // Checked before any marker is made, so a session that has written back uses up neither of them.
  if (!si.transcriptPath.empty() && transcriptHasWriteback(si.transcriptPath)) return;
  const std::string id = sanitizeID(si.sessionID.empty() ? std::string("default") : si.sessionID);
  const std::string dir = tempDir();
  if (createMarker(path::Join({dir, "qelt-stop-" + id}))) {
    out << StopBlockJSON() << "\n";
    out.flush();
    return;
  }
  // The marker comes last in the condition: a run lacking the flag, vault or transcript must not
  // use up the session's single extraction. With all three present, the first stop blocks, the
  // second extracts and the third does nothing.
  if (o.Extract && !o.Vault.empty() && !si.transcriptPath.empty() &&
      createMarker(path::Join({dir, "qelt-extracted-" + id}))) {
    spawnExtraction(o.Vault, si.transcriptPath);
  }
}

}  // namespace qelt::hooks
