// The agent command-line backend: the prompt goes to a child process on its standard input, the
// answer comes back on its standard output.
//
// The child runs in a process group of its own. When the call's time limit passes or the caller
// cancels, the whole group is killed and the pipes are abandoned at once, so a grandchild that
// inherited standard output cannot keep the call waiting. Each output stream is capped; a child that
// writes more is killed and the call fails.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <variant>

#include "base/format.h"
#include "base/utf8.h"
#include "llm/llm.h"

extern char** environ;

namespace qelt::llm {

namespace {

constexpr size_t kDetailMax = 300;

// The 23 markers, in order, of a child's standard error (lower-cased) that say the tool is not
// logged in or its key was refused.
constexpr std::string_view kAuthMarkers[] = {
    "not logged in", "please log in", "please login", "run /login", "login required", "unauthorized",
    "authentication failed", "authentication required", "not authenticated", "invalid api key", "missing api key",
    "no api key", "api key not", "invalid credentials", "expired token", "token expired", "forbidden",
    "401 unauthorized", "403 forbidden", "status 401", "status 403", "status code 401", "status code 403",
};

struct StartError {
  std::string text;
  bool auth = false;     // not found, no such file, permission denied, or found relative to "."
  bool missing = false;  // not found on the search path, or no file at the path given
};

bool executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The program to run: prog itself when it holds a slash, else the first executable file named prog
// in a PATH folder. A folder given relatively (an empty entry means ".") would run whatever the
// current directory holds, so a program found there is refused.
std::variant<std::string, StartError> lookPath(const std::string& prog) {
  if (prog.find('/') != std::string::npos) return prog;
  const char* p = std::getenv("PATH");
  std::string_view pathVar = p ? p : "";
  size_t i = 0;
  while (true) {
    size_t j = pathVar.find(':', i);
    std::string dir(pathVar.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (dir.empty()) dir = ".";
    const std::string cand = dir + "/" + prog;
    if (executable(cand)) {
      if (dir.front() != '/') {
        return StartError{fmt::format("exec: {}: cannot run executable found relative to current directory", fmtx::Quote(prog)), true};
      }
      return cand;
    }
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return StartError{fmt::format("exec: {}: executable file not found in $PATH", fmtx::Quote(prog)), true, true};
}

std::string exitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return fmt::format("exit status {}", status);
}

struct ChildRun {
  std::optional<StartError> startErr;
  int status = 0;
  std::string out, err;
  std::string overflow;  // the stream that went past the cap, when one did
};

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Runs argv with input on standard input, collecting both outputs, until the child has ended and
// both outputs are closed, or ctx ends (the group is then killed and the outputs abandoned).
ChildRun runChild(const Context& ctx, const std::vector<std::string>& argv, const std::string& input,
                  const std::vector<std::string>& envv) {
  ChildRun r;
  auto found = lookPath(argv[0]);
  if (auto* e = std::get_if<StartError>(&found)) {
    r.startErr = *e;
    return r;
  }
  const std::string path = std::get<std::string>(found);

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, wake[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1], &wake[0], &wake[1]}) closeFd(*fd);
  };
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    r.startErr = StartError{fmt::format("pipe: {}", std::strerror(errno)), false};
    closeAll();
    return r;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : envv) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  closeFd(in[0]);
  closeFd(out[1]);
  closeFd(err[1]);
  if (rc != 0) {
    std::string why = std::strerror(rc);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    r.startErr = StartError{fmt::format("fork/exec {}: {}", path, why),
                            rc == ENOENT || rc == EACCES || rc == EPERM || rc == ENOTDIR, rc == ENOENT};
    closeAll();
    return r;
  }

  for (int fd : {in[1], out[0], err[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

  // A write to a child that closed its input must fail with EPIPE, not end this process.
  sigset_t pipeSet, oldMask;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t pendingBefore;
  sigpending(&pendingBefore);
  const bool pipePendingBefore = sigismember(&pendingBefore, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask);

  {
    const int wakeW = wake[1];
    auto reg = ctx.OnDone([wakeW] { (void)!::write(wakeW, "x", 1); });
    size_t written = 0;
    if (input.empty()) closeFd(in[1]);
    bool exited = false;
    bool killed = false;
    char buf[65536];
    while (true) {
      if (ctx.Done()) {
        ::kill(-pid, SIGKILL);
        killed = true;
        break;
      }
      if (exited && out[0] < 0 && err[0] < 0) break;
      std::vector<pollfd> fds;
      auto add = [&](int fd, short ev) {
        if (fd >= 0) fds.push_back({fd, ev, 0});
      };
      add(in[1], POLLOUT);
      add(out[0], POLLIN);
      add(err[0], POLLIN);
      add(wake[0], POLLIN);
      if (!exited) add(pidfd, POLLIN);
      int waitMs = -1;
      if (pidfd < 0 && !exited) waitMs = 50;
      if (auto dl = ctx.Deadline()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Clock::now()).count() + 1;
        if (left < 0) left = 0;
        if (waitMs < 0 || left < waitMs) waitMs = static_cast<int>(std::min<long long>(left, 60'000));
      }
      int n = ::poll(fds.data(), fds.size(), waitMs);
      if (n < 0 && errno != EINTR) break;
      if (in[1] >= 0) {
        ssize_t w = ::write(in[1], input.data() + written, std::min<size_t>(input.size() - written, 65536));
        if (w > 0) written += static_cast<size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) closeFd(in[1]);
      }
      auto drain = [&](int& fd, std::string& into, const char* name) {
        while (fd >= 0) {
          ssize_t got = ::read(fd, buf, sizeof buf);
          if (got > 0) {
            into.append(buf, static_cast<size_t>(got));
            if (into.size() > maxLLMResponseBytes) {
              r.overflow = name;
              return;
            }
            continue;
          }
          if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
          closeFd(fd);
        }
      };
      drain(out[0], r.out, "standard output");
      if (r.overflow.empty()) drain(err[0], r.err, "standard error");
      if (!r.overflow.empty()) {
        ::kill(-pid, SIGKILL);
        killed = true;
        break;
      }
      if (!exited) {
        siginfo_t si{};
        si.si_pid = 0;
        if (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid) {
          exited = true;
        }
      }
    }
    // The leader is not reaped yet, so its group id cannot have been reused: anything the child
    // left running in its group goes with it.
    if (!killed) ::kill(-pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.status = status;
  closeFd(pidfd);
  closeAll();

  sigset_t pendingAfter;
  sigpending(&pendingAfter);
  if (!pipePendingBefore && sigismember(&pendingAfter, SIGPIPE) == 1) {
    timespec zero{0, 0};
    sigtimedwait(&pipeSet, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  return r;
}

}  // namespace

bool secretEnvName(const std::string& k) {
  if (k.starts_with("QELT_")) return true;
  for (std::string_view suf : {"_TOKEN", "_SECRET", "_KEY", "_PASSWORD", "_PASSWD"}) {
    if (k.ends_with(suf)) return true;
  }
  for (std::string_view part : {"SECRET", "PASSWORD", "PASSWD", "APIKEY", "API_KEY", "CREDENTIAL"}) {
    if (k.find(part) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> sanitizedEnv(const std::vector<std::string>& env) {
  std::set<std::string> pass;
  const char* pt = std::getenv("QELT_CURATOR_ENV_PASSTHROUGH");
  std::string_view list = utf8::TrimSpace(pt ? pt : "");
  if (!list.empty()) {
    size_t i = 0;
    while (true) {
      size_t j = list.find(',', i);
      pass.insert(utf8::ToUpper(utf8::TrimSpace(list.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i))));
      if (j == std::string_view::npos) break;
      i = j + 1;
    }
  }
  std::vector<std::string> out;
  for (const auto& e : env) {
    const std::string key = utf8::ToUpper(std::string_view(e).substr(0, e.find('=')));
    if (pass.contains(key) || key.starts_with("ANTHROPIC_") || key.starts_with("CLAUDE_") || !secretEnvName(key)) {
      out.push_back(e);
    }
  }
  return out;
}

bool authFailureStderr(std::string_view stderrText) {
  const std::string lower = utf8::ToLower(stderrText);
  for (auto m : kAuthMarkers) {
    if (lower.find(m) != std::string::npos) return true;
  }
  return false;
}

std::string cliClient::Describe() const {
  std::string s = "cli/";
  for (size_t i = 0; i < argv.size(); i++) {
    if (i > 0) s += ' ';
    s += argv[i];
  }
  return s;
}

Result<std::string> cliClient::Complete(const Context& ctx, const std::string& system, const std::string& user) const {
  if (argv.empty()) return Fail("curator cli: no command");
  auto [cctx, cancel] = WithTimeout(ctx, timeout);
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } cancelAtEnd{cancel};
  std::vector<std::string> envNow;
  for (char** e = environ; e && *e; e++) envNow.emplace_back(*e);
  ChildRun r = runChild(cctx, argv, system + "\n\n" + user, sanitizedEnv(envNow));
  if (auto e = cctx.Err()) return Fail(e);
  const std::string prog = fmtx::Quote(argv[0]);
  if (!r.overflow.empty()) {
    return Fail(Errorf("curator cli {} failed: {} exceeds {} bytes", prog, r.overflow, maxLLMResponseBytes));
  }
  if (r.startErr && r.startErr->missing) {
    // Nothing to authenticate: the tool is not there. Say so, and how to pick another model.
    return Fail(Error::WithCause(
        fmt::format("agent command {} not found: install it, or set {}_CMD to the agent command you use, or {}_AGENT "
                    "to anthropic or local to call a model API instead (the variables are listed in qelt ask --help)",
                    prog, prefix, prefix),
        ErrAgentNotFound));
  }
  const bool ranAndFailed = !r.startErr && !(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0);
  if (r.startErr || ranAndFailed) {
    std::string detail(utf8::TrimSpace(r.err));
    if (detail.size() > kDetailMax) detail.resize(kDetailMax);
    if (detail.empty()) detail = r.startErr ? r.startErr->text : exitText(r.status);
    const bool auth = r.startErr ? r.startErr->auth : authFailureStderr(r.err);
    if (auth) return Fail(Error::WithCause(fmt::format("curator cli {}: {}: {}", prog, ErrAuth.Message(), detail), ErrAuth));
    return Fail(Errorf("curator cli {} failed: {}", prog, detail));
  }
  std::string text(utf8::TrimSpace(r.out));
  if (text.empty()) return Fail(Errorf("curator cli {} returned no output", prog));
  return text;
}

}  // namespace qelt::llm
