/*
 * Answers commit lookups by running `git` and parsing what it prints. gitCommitResolver probes the
 * repository once, then returns a closure that looks in its table and, on a miss, goes through
 * lookUp to runChild and stores the answer. Only the probe reports a reason for failing; a failed
 * lookup is just an absent commit, and that is remembered too.
 */
#include "vault/git_commits.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"

extern char** environ;

namespace qelt::vault {

namespace {

struct ChildOutput {
  std::string out;
  bool ok = false;    // started and exited with status 0
  std::string error;  // why it did not start or did not succeed
};

// Runs argv (looked up in PATH) with standard input from /dev/null and collects standard output,
// and standard error too when combined is set (otherwise it is discarded).
ChildOutput runChild(const std::vector<std::string>& argv, bool combined) {
  ChildOutput res;
  int fds[2];
  // Close-on-exec keeps both ends out of children that other threads spawn meanwhile; one holding
  // the write end would delay end of file here. The dup2 copies below do not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    res.error = std::strerror(errno);
    return res;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  if (combined)
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // The spawn call returns its error number, so the message uses rc and not errno.
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  // The parent's write end must be closed before the read loop, or read would never report end of
  // file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    res.error = fmt::format("exec: {}: {}", argv[0], std::strerror(rc));
    return res;
  }
  char buf[8192];
  // Output is drained before waitpid: a child that fills the pipe blocks until someone reads, so
  // waiting first could hang.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      res.out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    res.ok = true;
  } else if (WIFEXITED(status)) {
    res.error = fmt::format("exit status {}", WEXITSTATUS(status));
  } else {
    res.error = "signal: killed";
  }
  return res;
}

// One `git show` answer: "<committer ISO time>\t<subject>".
std::optional<Commit> lookUp(const std::string& repo, const std::string& id) {
  // Ids come from note text; one that git could take for an option is no commit.
  if (id.empty() || id[0] == '-') return std::nullopt;
  // The `^{commit}` suffix peels a tag to its commit and makes a tree or blob id fail.
  ChildOutput r = runChild({"git", "-C", repo, "show", "-s", "--format=%cI%x09%s", id + "^{commit}"}, false);
  if (!r.ok) return std::nullopt;
  std::string_view out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.remove_suffix(1);
  // Only the first tab separates, so "T\ta\tb" gives time "T" and subject "a\tb".
  size_t tab = out.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  auto when = ParseISO8601(out.substr(0, tab));
  if (!when) return std::nullopt;
  return Commit{id, *when, std::string(out.substr(tab + 1))};
}

}  // namespace

Result<CommitResolver> gitCommitResolver(const std::string& repo) {
  ChildOutput check = runChild({"git", "-C", repo, "rev-parse", "--git-dir"}, true);
  if (!check.ok) {
    // When git could not be started there is no output, and the spawn error is used instead.
    std::string why(utf8::TrimSpace(check.out));
    if (why.empty()) why = check.error;
    return Fail(Errorf("--repo {} is not a git repository: {}", repo, why));
  }
  struct Cache {
    std::mutex mu;
    std::map<std::string, std::optional<Commit>> answers;
  };
  auto cache = std::make_shared<Cache>();
  return CommitResolver([repo, cache](const std::string& id) -> std::optional<Commit> {
    {
      std::lock_guard<std::mutex> lk(cache->mu);
      if (auto it = cache->answers.find(id); it != cache->answers.end()) return it->second;
    }
    // Git runs with the mutex released, so a slow lookup does not hold up other ids. If two
    // threads miss the same id together, emplace keeps the first answer stored.
    auto answer = lookUp(repo, id);
    std::lock_guard<std::mutex> lk(cache->mu);
    cache->answers.emplace(id, answer);
    return answer;
  });
}

}  // namespace qelt::vault
