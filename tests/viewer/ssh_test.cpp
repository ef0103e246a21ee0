// `qelt serve-ssh` with real clients: the built binary, OpenSSH's ssh and ssh-keygen, tmux for
// terminals, and a libssh client for what ssh cannot be made to do (probe a key without signing).
#include <libssh/libssh.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "sshserve/server.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/free_port.h"
#include "support/tmux.h"
#include "viewer/viewer_fixture.h"

namespace qelt {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::ColumnsOf;
using testsupport::QeltBinary;
using testsupport::RunQelt;
using testsupport::TempVault;
using testsupport::Tmux;
using viewertest::Note;

// Runs the SSH viewer against real clients and checks who gets in, what each session sees and how
// the server ends. Most tests start the built binary through a fixture that prepares an indexed
// vault, two key pairs and a free port, wait for the ready line, connect, then send a signal and
// expect exit status 0. Two tests call the server function on a thread of their own instead,
// because they shorten its time limits; they stop it by cancelling its context and must join the
// thread before the state it shares goes away. The load tests read thread counts, CPU time and
// descriptors from /proc, so they need Linux.
constexpr const char* kNoAuth =
    "refusing to start without auth: pass --authorized-keys <file> (or --allow-anonymous on a loopback address for "
    "an open demo)";

// The address is repeated exactly as it was given: ":2223" stays ":2223" in the message and is not
// spelled out as 0.0.0.0.
std::string refusal(const std::string& addr) {
  return "refusing to bind " + addr +
         " with --allow-anonymous: an unauthenticated bind beyond loopback hands the whole vault to anyone who can "
         "reach this host. Use --addr 127.0.0.1:2222 for a local demo, or pass --authorized-keys <file> to serve it "
         "to teammates (fail-closed)";
}

// Covers the ways a start can fail before anyone is served: no auth chosen, anonymous access
// beyond loopback, an unreadable key file, an address in use and a missing vault.
TEST(ServeSSHCommand, RefusesToStartWithoutSafeAuth) {
  TempVault v;
  v.Write("a.md", Note("a", "A"));
  viewertest::Index(v);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, kNoAuth},
      {{"--allow-anonymous", "--addr", ":2223"}, refusal(":2223")},
      {{"--allow-anonymous", "--addr", "0.0.0.0:2223"}, refusal("0.0.0.0:2223")},
      {{"--authorized-keys", v.Path("missing_keys"), "--addr", "127.0.0.1:2223"},
       "ssh server: open " + v.Path("missing_keys") + ": no such file or directory"},
  };
  // Standard error is compared whole, so a second message or a changed word fails the case.
  // "stopped." is expected even though nothing was served.
  for (const auto& c : cases) {
    std::vector<std::string> args{"serve-ssh", v.root()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = RunQelt(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "stopped.\n");
    EXPECT_EQ(r.err, "Error: " + c.err + "\n");
  }
  // An address already taken: the listener's own error.
  const int taken = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero from the initialiser, so the kernel picks a free one at bind, and
  // getsockname below reads back which. The socket has to stay open until the server has run, or
  // the address would no longer be taken.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t alen = sizeof a;
  getsockname(taken, reinterpret_cast<sockaddr*>(&a), &alen);
  const std::string busy = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  auto r = RunQelt({"serve-ssh", v.root(), "--allow-anonymous", "--addr", busy});
  close(taken);
  EXPECT_EQ(r.exit_code, 1);
  // Only the end of the output is fixed here, which leaves room for lines logged before the bind
  // fails.
  EXPECT_TRUE(r.out.ends_with("stopped.\n")) << r.out;
  EXPECT_EQ(r.err, "Error: listen tcp " + busy + ": bind: address already in use\n");

  // A vault that is not there: refused before any server starts.
  r = RunQelt({"serve-ssh", v.Path("nowhere"), "--allow-anonymous", "--addr", "127.0.0.1:2223"});
  EXPECT_EQ(r.exit_code, 1);
  // Unlike the failures above, not even "stopped." is printed.
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: no vault at " + v.Path("nowhere") + ": that path does not exist")) << r.err;
}

// Gives each test its own vault, keys and port, with alice listed in authorized_keys and bob left
// out. The server is not started here because the tests need different options, and some run it in
// process.
class SSHViewer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testsupport::FindInPath("ssh").empty() || testsupport::FindInPath("ssh-keygen").empty()) {
      GTEST_SKIP() << "OpenSSH client not installed";
    }
    // The hub links to both other notes, so it has the highest degree and is listed first, which
    // is why the terminal tests find it selected at the start.
    v_.Write("notes/hub.md", Note("hub", "Hub note", "Links [[retry-backoff]] and [[deploy]]."));
    v_.Write("notes/deploy.md", Note("deploy", "Deploy windows", "We deploy before noon."));
    v_.Write("gotchas/retry.md", Note("retry-backoff", "Retry with backoff", "Always retry with jitter.", "gotcha"));
    viewertest::Index(v_);
    // The empty -N means no passphrase, so ssh can sign in batch mode without a prompt. ssh-keygen
    // writes the private key under the given name and the public one beside it with .pub added.
    for (const char* k : {"alice", "bob"}) {
      auto r = RunQelt(
          {.args = {"-q", "-t", "ed25519", "-N", "", "-C", k, "-f", keys_.Path(k)}, .binary = "ssh-keygen"});
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    testsupport::WriteAll(keys_.Path("authorized_keys"), testsupport::ReadAll(keys_.Path("alice.pub")));
    port_ = testsupport::FreePort();
    addr_ = "127.0.0.1:" + std::to_string(port_);
  }

  // Returns once the ready line is out, so callers can connect at once. A process that never
  // prints it is still returned, with a failure recorded along with its output; the caller's own
  // check on the pointer only covers a process that could not be started.
  std::unique_ptr<ChildProcess> startServer(std::vector<std::string> extra) {
    std::vector<std::string> args{"serve-ssh", v_.root(), "--addr", addr_};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = ChildProcess::Start({.args = args});
    if (p && !p->WaitForStdout("qelt ssh viewer on")) {
      ADD_FAILURE() << "server did not start: " << p->Stdout() << p->Stderr();
    }
    return p;
  }

  // Cuts ssh off from the settings of whoever runs the test. No user configuration is read,
  // nothing prompts, and each test's new host key is accepted without being remembered.
  // IdentitiesOnly matters most: without it keys from a running agent could be offered too, and a
  // refusal of bob would prove nothing. The host is left out, so callers can add options before
  // it.
  std::vector<std::string> sshArgs(const std::string& key) const {
    return {"-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
            "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o", "IdentitiesOnly=yes", "-i",
            keys_.Path(key), "-p", std::to_string(port_)};
  }
  // Extra options go before the host, since ssh takes what follows the host as a remote command.
  // The exit status tells two cases apart: 255 is ssh's own failure, such as a refused login,
  // while other values come from the server's session.
  testsupport::RunResult ssh(const std::string& key, std::vector<std::string> extra) const {
    auto args = sshArgs(key);
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("127.0.0.1");
    return RunQelt({.args = args, .timeout = 20s, .binary = "ssh"});
  }
  // Builds the shell line for a tmux pane. The -tt forces a terminal, the echo puts ssh's exit
  // status on the screen where a test can wait for it, and the final sleep keeps the pane open
  // after ssh ends. Plain single quotes are enough because none of the arguments contains one.
  std::string sshCommandLine(const std::string& key) const {
    std::string s = "ssh -tt";
    for (const auto& a : sshArgs(key)) s += " '" + a + "'";
    return s + " 127.0.0.1; echo ssh-rc=$?; exec sleep 600";
  }

  // The keys live in a directory of their own, so they never become part of the vault being
  // served.
  TempVault v_, keys_;
  int port_ = 0;
  std::string addr_;
};

// Also shows that a loopback address given by name is accepted for anonymous use, and that the
// host key survives a restart.
TEST_F(SSHViewer, AnonymousOnLocalhostWarnsAndKeepsItsHostKey) {
  const std::string addr = "localhost:" + std::to_string(port_);
  auto p = ChildProcess::Start({.args = {"serve-ssh", v_.root(), "--addr", addr, "--allow-anonymous"}});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForStdout("qelt ssh viewer on")) << p->Stderr();
  auto lines = testsupport::SplitLines(p->Stdout());
  ASSERT_GE(lines.size(), 2u);
  // The time takes eight characters and two spaces follow, as in "12:34:56  ", so the message
  // proper starts at index 10, where the substr calls below cut.
  const std::regex clock("^\\d\\d:\\d\\d:\\d\\d  ");
  EXPECT_TRUE(std::regex_search(lines[0], clock)) << lines[0];
  EXPECT_EQ(lines[0].substr(10), "WARNING: serving with NO auth (--allow-anonymous) on " + addr +
                                     "; every local user of this machine can read the whole vault");
  EXPECT_EQ(lines[1].substr(10), "qelt ssh viewer on " + addr + " (vault " + v_.root() + ")");
  // No host key path was passed, so the server made the pair itself inside the vault's .qelt
  // directory. The modes are checked exactly: the public half is as private as the secret one.
  const std::string key = v_.Path(".qelt/ssh_host_ed25519_key");
  EXPECT_EQ(testsupport::PermOf(key), 0600u);
  EXPECT_EQ(testsupport::PermOf(key + ".pub"), 0600u);
  EXPECT_EQ(testsupport::PermOf(v_.Path(".qelt")), 0700u);
  const std::string pub = testsupport::ReadAll(key + ".pub");
  EXPECT_TRUE(pub.starts_with("ssh-ed25519 ")) << pub;
  // ssh-keygen printing a fingerprint shows that OpenSSH can read the file the server wrote. The
  // output is kept to compare with the key after the restart.
  auto fp = RunQelt({.args = {"-lf", key + ".pub"}, .binary = "ssh-keygen"});
  EXPECT_EQ(fp.exit_code, 0) << fp.err;

  auto r = ssh("bob", {"-T"});  // no key needed, but still a terminal
  // Status 1 with this text means the login went through and the session then ended for want of a
  // terminal. Later tests use the same pair as a cheap sign that a key was admitted.
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "Requires an active PTY\n");

  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_TRUE(p->Stdout().ends_with("stopped.\n"));

  // Same vault, new process: an unchanged public key shows that the stored one was loaded and not
  // replaced. This run ends with SIGTERM, which must give the same clean exit as SIGINT.
  p = ChildProcess::Start({.args = {"serve-ssh", v_.root(), "--addr", addr, "--allow-anonymous"}});
  ASSERT_TRUE(p->WaitForStdout("qelt ssh viewer on"));
  EXPECT_EQ(testsupport::ReadAll(key + ".pub"), pub);
  EXPECT_EQ(RunQelt({.args = {"-lf", key + ".pub"}, .binary = "ssh-keygen"}).out, fp.out);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
}

// One server process runs throughout while the key file is rewritten under it, so each changed
// answer shows that the file is read again at login and not just at start.
TEST_F(SSHViewer, ListedKeysOnlyReadAfreshAtEveryAttempt) {
  auto p = startServer({"--authorized-keys", keys_.Path("authorized_keys")});
  ASSERT_TRUE(p);
  auto r = ssh("alice", {"-T"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "Requires an active PTY\n");
  r = ssh("bob", {"-T"});
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_NE(r.err.find("Permission denied (publickey)."), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");

  // ssh-keygen ends each .pub file with a newline, so joining the two texts gives two separate
  // lines.
  testsupport::WriteAll(keys_.Path("authorized_keys"), testsupport::ReadAll(keys_.Path("alice.pub")) +
                                                          testsupport::ReadAll(keys_.Path("bob.pub")));
  r = ssh("bob", {"-T"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "Requires an active PTY\n");

  // A key limited to other addresses is refused; one limited to this one is admitted.
  testsupport::WriteAll(keys_.Path("authorized_keys"),
                        "from=\"10.0.0.0/8\" " + testsupport::ReadAll(keys_.Path("bob.pub")) +
                            "from=\"127.0.0.1\" " + testsupport::ReadAll(keys_.Path("alice.pub")));
  EXPECT_EQ(ssh("bob", {"-T"}).exit_code, 255);
  EXPECT_EQ(ssh("alice", {"-T"}).exit_code, 1);
  // A line with an option the viewer cannot honour is skipped, and the log says so.
  testsupport::WriteAll(keys_.Path("authorized_keys"),
                        "command=\"echo hi\" " + testsupport::ReadAll(keys_.Path("alice.pub")));
  // The skipped line was the only one in the file, so alice has no usable entry left and is
  // refused, instead of being let in without the option.
  EXPECT_EQ(ssh("alice", {"-T"}).exit_code, 255);
  EXPECT_TRUE(p->WaitForStdout("authorized keys line 1 skipped: the viewer cannot honour option \"command\""));

  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait(), 0);
}

// Both terminals log in with the same key, so any leak of selection, search or size between
// sessions of one user would show.
TEST_F(SSHViewer, TwoTerminalsBrowseIndependently) {
  if (testsupport::FindInPath("tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  auto p = startServer({"--authorized-keys", keys_.Path("authorized_keys")});
  ASSERT_TRUE(p);
  Tmux t;
  ASSERT_TRUE(t.Start(100, 30, sshCommandLine("alice"), "one"));
  ASSERT_TRUE(t.Start(100, 30, sshCommandLine("alice"), "two"));
  ASSERT_TRUE(t.WaitFor("press / to search", 10s, "one")) << t.Screen(false, "one");
  ASSERT_TRUE(t.WaitFor("press / to search", 10s, "two")) << t.Screen(false, "two");

  // The move in the first terminal comes before the search in the second. When the second still
  // has "> Hub note" selected, the first one's "j" has not reached it, and the checks on the first
  // screen show the same for the search.
  t.Keys({"j"}, "one");
  ASSERT_TRUE(t.WaitFor("> Deploy windows", 10s, "one"));
  t.Keys({"/"}, "two");
  t.Type("retry", "two");
  t.Keys({"Enter"}, "two");
  ASSERT_TRUE(t.WaitFor("* Retry with backoff", 10s, "two")) << t.Screen(false, "two");
  EXPECT_NE(t.Screen(false, "two").find("> Hub note"), std::string::npos);
  const std::string one = t.Screen(false, "one");
  EXPECT_EQ(one.find("* Retry with backoff"), std::string::npos);
  EXPECT_NE(one.find("press / to search"), std::string::npos);

  // Resizing the tmux window reaches the server through ssh as a window change. At 60 columns the
  // three panes start at columns 0, 15 and 34, while the other terminal keeps 0, 26 and 58 for its
  // 100.
  t.Run({"resize-window", "-t", "one", "-x", "60", "-y", "20"});
  ASSERT_TRUE(testsupport::Eventually([&] {
    auto l = t.Lines("one");
    // The screen may be read in the middle of a redraw, so the line count is checked before the
    // second line is used.
    return l.size() >= 2 && ColumnsOf(l[1], "╭") == std::vector<int>{0, 15, 34};
  })) << t.Screen(false, "one");
  EXPECT_EQ(ColumnsOf(t.Lines("two")[1], "╭"), (std::vector<int>{0, 26, 58}));

  t.Keys({"q"}, "one");
  ASSERT_TRUE(t.WaitFor("ssh-rc=0", 10s, "one")) << t.Screen(false, "one");
  // Waiting for the first disconnect line before quitting the second terminal shows that a session
  // is logged as ended while another is still open.
  ASSERT_TRUE(p->WaitForStderr(" disconnect "));
  t.Keys({"q"}, "two");
  ASSERT_TRUE(t.WaitFor("ssh-rc=0", 10s, "two"));

  // Both sessions must match 100 by 30 although one was resized later, so the line records the
  // size at connect time.
  const std::regex connect(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \S+ connect 127\.0\.0\.1:\d+ true \[\] tmux-256color 100 30 SSH-2\.0-\S+)");
  // The units are alternatives in a group because "µ" takes two bytes in UTF-8, which a bracket
  // set would treat as two separate characters.
  const std::regex disconnect(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 127\.0\.0\.1:\d+ disconnect [0-9.]+(ms|s|µs)$)");
  int connects = 0, disconnects = 0;
  ASSERT_TRUE(testsupport::Eventually([&] {
    // Each try reads the whole log again, so the counts must start from zero or they would add up
    // over the tries. Asking for exactly two also catches a session that is logged twice.
    connects = disconnects = 0;
    for (const auto& l : testsupport::SplitLines(p->Stderr())) {
      if (std::regex_search(l, connect)) connects++;
      if (std::regex_search(l, disconnect)) disconnects++;
    }
    return connects == 2 && disconnects == 2;
  })) << p->Stderr();
  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait(), 0);
}

// A libssh client: connects and trusts any host key (the test made the server).
struct Client {
  // The session belongs to this object. Channels opened on it have to be freed before the object
  // goes, because ssh_free releases the session they hang on.
  ssh_session s = ssh_new();
  ~Client() {
    ssh_disconnect(s);
    ssh_free(s);
  }
  // Only connects and exchanges keys; logging in is left to the test. The user name "tester" is in
  // no key file, so a later success rests on the key alone.
  bool Connect(int port) {
    ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(s, SSH_OPTIONS_PORT, &port);
    ssh_options_set(s, SSH_OPTIONS_USER, "tester");
    return ssh_connect(s) == SSH_OK;
  }
};

// A client may ask whether a key would do before it signs anything. The test keeps that answer
// apart from a login: a yes must not open a session.
TEST_F(SSHViewer, AKeyProbeIsNoLogin) {
  auto p = startServer({"--authorized-keys", keys_.Path("authorized_keys")});
  ASSERT_TRUE(p);
  ssh_key pubA = nullptr, privA = nullptr, pubB = nullptr;
  ASSERT_EQ(ssh_pki_import_pubkey_file(keys_.Path("alice.pub").c_str(), &pubA), SSH_OK);
  ASSERT_EQ(ssh_pki_import_pubkey_file(keys_.Path("bob.pub").c_str(), &pubB), SSH_OK);
  ASSERT_EQ(ssh_pki_import_privkey_file(keys_.Path("alice").c_str(), nullptr, nullptr, nullptr, &privA), SSH_OK);
  {
    Client c;
    ASSERT_TRUE(c.Connect(port_)) << ssh_get_error(c.s);
    // Sends only the public key, without a signature. bob's is not listed, so even the question is
    // refused.
    EXPECT_EQ(ssh_userauth_try_publickey(c.s, nullptr, pubB), SSH_AUTH_DENIED);
    EXPECT_EQ(ssh_userauth_try_publickey(c.s, nullptr, pubA), SSH_AUTH_SUCCESS);  // "key acceptable"
    // The attempt must fail on the same connection that has just been told its key is acceptable,
    // since nothing has proved that the client holds the private half.
    ssh_channel ch = ssh_channel_new(c.s);
    EXPECT_NE(ssh_channel_open_session(ch), SSH_OK);  // but no session without a signature
    ssh_channel_free(ch);
  }
  {
    // A fresh connection, so nothing carries over from the probe. Here the private key signs, and
    // the same request for a session succeeds.
    Client c;
    ASSERT_TRUE(c.Connect(port_));
    ASSERT_EQ(ssh_userauth_publickey(c.s, nullptr, privA), SSH_AUTH_SUCCESS);
    ssh_channel ch = ssh_channel_new(c.s);
    EXPECT_EQ(ssh_channel_open_session(ch), SSH_OK);
    ssh_channel_free(ch);
  }
  ssh_key_free(pubA);
  ssh_key_free(pubB);
  ssh_key_free(privA);
  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait(), 0);
}

// Runs the server in process to set a short shutdown limit and to read the status it returns.
TEST_F(SSHViewer, ShutdownClosesSessionsThatOutliveTheLimit) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<std::string> logs;
  std::mutex mu;
  Status result = Ok();
  // The thread takes its own copy of the context and refers to everything else, so those locals
  // must outlive it; the join further down sees to that.
  std::thread server([&, ctx = ctx] {
    result = sshserve::Serve(ctx, v_.root(),
                             sshserve::Options{.Addr = addr_,
                                               .HostKeyPath = keys_.Path("host_key"),
                                               .AuthKeysPath = keys_.Path("authorized_keys"),
                                               .Logf =
                                                   [&](std::string_view l) {
                                                     // Log lines arrive on the server's side while the
                                                     // test thread polls the same vector, so both take
                                                     // the lock.
                                                     std::lock_guard lk(mu);
                                                     logs.emplace_back(l);
                                                   },
                                               .SessionLog = [](std::string_view) {},
                                               .ShutdownLimit = 300ms});
  });
  // Connecting waits for the first log line, since before it nothing shows that the server has got
  // under way.
  ASSERT_TRUE(testsupport::Eventually([&] {
    std::lock_guard lk(mu);
    return !logs.empty();
  }));
  ssh_key priv = nullptr;
  ASSERT_EQ(ssh_pki_import_privkey_file(keys_.Path("alice").c_str(), nullptr, nullptr, nullptr, &priv), SSH_OK);
  Client c;
  ASSERT_TRUE(c.Connect(port_));
  ASSERT_EQ(ssh_userauth_publickey(c.s, nullptr, priv), SSH_AUTH_SUCCESS);
  ssh_key_free(priv);
  ssh_channel ch = ssh_channel_new(c.s);
  ASSERT_EQ(ssh_channel_open_session(ch), SSH_OK);
  // The terminal has to be asked for before the shell: a session without one is turned away with
  // "Requires an active PTY".
  ASSERT_EQ(ssh_channel_request_pty_size(ch, "xterm", 80, 24), SSH_OK);
  ASSERT_EQ(ssh_channel_request_shell(ch), SSH_OK);
  char buf[4096];
  std::string screen;
  ASSERT_TRUE(testsupport::Eventually([&] {
    // A read gives 0 when 50 ms pass without data and a negative value on an error or the end, so
    // only positive counts are appended.
    const int n = ssh_channel_read_timeout(ch, buf, sizeof buf, 0, 50);
    if (n > 0) screen.append(buf, static_cast<size_t>(n));
    return screen.find("NOTES") != std::string::npos;
  }, 10000ms));

  // The client neither quits nor closes its channel, so only the 300 ms limit can end the session.
  // Five seconds leaves ample room for a slow machine and still catches a server that waits for
  // the client.
  const auto t0 = std::chrono::steady_clock::now();
  cancel();
  // The join comes before the status is read: the server thread writes it without the lock, and
  // the join guarantees that the write is finished.
  server.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // A session that had to be cut makes the shutdown count as an error and not as a clean stop.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "context deadline exceeded");
  // The session was closed under the client, after its terminal got the main screen back.
  std::string tail;
  EXPECT_TRUE(testsupport::Eventually([&] {
    const int n = ssh_channel_read_timeout(ch, buf, sizeof buf, 0, 50);
    if (n > 0) tail.append(buf, static_cast<size_t>(n));
    // The end can show itself in several ways, depending on how much of the closing the client has
    // seen, so any of these signs will do.
    return n < 0 || ssh_channel_is_eof(ch) || ssh_channel_is_closed(ch) || !ssh_is_connected(c.s);
  }, 5000ms));
  // This sequence leaves the alternate screen. Without it the user's terminal would stay on the
  // viewer's last picture after the cut.
  EXPECT_NE(tail.find("\x1b[?1049l"), std::string::npos);
  ssh_channel_free(ch);
}

}  // namespace
}  // namespace qelt

namespace qelt {
namespace {

// A plain TCP connection to the server that says nothing; -1 when it could not be made.
int idleConnection(int port) {
  // The descriptor is the caller's to close. Close-on-exec keeps it out of the ssh processes
  // started meanwhile, which could otherwise hold the connection open after the test closes it.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the connection from the listen queue, so success here does not mean that
  // the server has accepted it. Callers need another sign for that.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A field of /proc/<pid>/status ("Threads"), or -1.
long procStatus(pid_t pid, const std::string& field) {
  const std::string status = testsupport::ReadAll("/proc/" + std::to_string(pid) + "/status");
  std::smatch m;
  // The field must follow a newline, so the name matches only at the start of a line:
  // "Threads:\t12" gives 12.
  if (!std::regex_search(status, m, std::regex("\n" + field + ":\\s*(\\d+)"))) return -1;
  return std::stol(m[1]);
}

// User and system CPU time of a process, in clock ticks.
long cpuTicks(pid_t pid) {
  const std::string stat = testsupport::ReadAll("/proc/" + std::to_string(pid) + "/stat");
  // The process name is in parentheses and may itself hold spaces or brackets, so the split starts
  // after the last closing one. Adding 2 skips the bracket and the space behind it.
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string f;
  long utime = 0, stime = 0;
  // The first word left is field 3 of the file, so the count starts there; fields 14 and 15 are
  // the user and system time.
  for (int i = 3; i <= 15 && in >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) stime = std::stol(f);
  }
  return utime + stime;
}

// 1,000 connections that never log in cost a bounded number of threads, and a key-holding client
// still gets in at once.
TEST_F(SSHViewer, AFloodOfIdleConnectionsLocksNoOneOut) {
  auto p = startServer({"--authorized-keys", keys_.Path("authorized_keys")});
  ASSERT_TRUE(p);
  std::vector<int> idle;
  long maxThreads = 0;
  for (int i = 0; i < 1000; ++i) {
    const int fd = idleConnection(port_);
    ASSERT_GE(fd, 0) << "connection " << i << ": " << strerror(errno);
    idle.push_back(fd);
    // Samples the thread count after every 50th connection, at i = 49, 99 and so on up to 999, to
    // catch a peak while the flood is building.
    if (i % 50 == 49) maxThreads = std::max(maxThreads, procStatus(p->pid(), "Threads"));
  }
  // Each connection has been taken up by the server once it has sent its version line (or closed
  // the connection to make room).
  std::vector<pollfd> unseen;
  for (int fd : idle) unseen.push_back({fd, POLLIN, 0});
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!unseen.empty() && std::chrono::steady_clock::now() < until) {
    if (poll(unseen.data(), unseen.size(), 100) <= 0) continue;
    // Data, a hang-up or an error all count as taken up. Sockets already seen are dropped from the
    // list, because their unread data would make each later poll return at once.
    std::erase_if(unseen, [](const pollfd& p) { return p.revents != 0; });
    maxThreads = std::max(maxThreads, procStatus(p->pid(), "Threads"));
  }
  ASSERT_TRUE(unseen.empty()) << unseen.size() << " connections were never taken up";
  // Guards the upper bound: an unreadable status gives -1, which leaves the maximum at 0 and would
  // pass the next check without anything measured.
  EXPECT_GT(maxThreads, 0);
  EXPECT_LT(maxThreads, 100);
  const auto t0 = std::chrono::steady_clock::now();
  // The idle connections are still open on the test's side at this point, so the login has to
  // succeed beside them.
  auto r = ssh("alice", {"-T"});
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "Requires an active PTY\n");
  EXPECT_LT(took, 10s);  // the login itself takes milliseconds; this only catches a lock-out
  EXPECT_LT(procStatus(p->pid(), "Threads"), 100);
  for (int fd : idle) close(fd);
  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait(30s), 0) << p->Stderr();
}

// With its descriptor table full, the server backs off instead of spinning on the connection it
// cannot accept, and serves again once descriptors are free.
TEST_F(SSHViewer, AFullDescriptorTableBacksOffInsteadOfSpinning) {
  auto p = startServer({"--authorized-keys", keys_.Path("authorized_keys")});
  ASSERT_TRUE(p);
  // Counts the descriptors the server holds now, so that the limit can be set just above them.
  size_t open = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(p->pid()) + "/fd")) {
    (void)e;
    ++open;
  }
  rlimit before{};
  ASSERT_EQ(prlimit(p->pid(), RLIMIT_NOFILE, nullptr, &before), 0);
  // Only the soft limit is lowered. The hard one stays as it was, so the old value can be put back
  // without privileges.
  rlimit tight = before;
  // If the server's descriptor numbers have no gaps, this leaves room for four more, well short of
  // the 20 connections that follow.
  tight.rlim_cur = open + 4;
  ASSERT_EQ(prlimit(p->pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  std::vector<int> conns;
  for (int i = 0; i < 20; ++i) conns.push_back(idleConnection(port_));
  ASSERT_TRUE(p->WaitForStdout("backing off until descriptors free up")) << p->Stdout();
  // Measured only after the back-off has been logged, so the second covers the full-table state
  // and not the way into it.
  const long c0 = cpuTicks(p->pid());
  std::this_thread::sleep_for(1s);
  const long used = cpuTicks(p->pid()) - c0;
  // With the usual 100 ticks a second the bound is 25, a quarter of a second of CPU time. A loop
  // that retries without pause would use close to 100.
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 4) << "the accept loop spins";
  // Closing the clients and restoring the limit lets the server recover by itself; the login below
  // goes to the same process, with no restart.
  for (int fd : conns) close(fd);
  ASSERT_EQ(prlimit(p->pid(), RLIMIT_NOFILE, &before, nullptr), 0);
  auto r = ssh("alice", {"-T"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "Requires an active PTY\n");
  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait(30s), 0) << p->Stderr();
}

// A connection that never logs in is cut after the login time-out.
TEST_F(SSHViewer, AConnectionThatNeverLogsInIsCut) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Set from the server's log callback and polled by the test thread, hence atomic.
  std::atomic<bool> started{false};
  std::thread server([&, ctx = ctx] {
    (void)sshserve::Serve(ctx, v_.root(),
                          sshserve::Options{.Addr = addr_,
                                            .HostKeyPath = keys_.Path("host_key"),
                                            .AuthKeysPath = keys_.Path("authorized_keys"),
                                            .Logf = [&](std::string_view) { started = true; },
                                            .SessionLog = [](std::string_view) {},
                                            .LoginTimeout = 300ms});
  });
  ASSERT_TRUE(testsupport::Eventually([&] { return started.load(); }));
  const int fd = idleConnection(port_);
  ASSERT_GE(fd, 0);
  // The server's side closes: a read sees the end (after its version line, if any).
  pollfd pf{fd, POLLIN, 0};
  bool closed = false;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!closed && std::chrono::steady_clock::now() < until) {
    if (poll(&pf, 1, 100) <= 0) continue;
    char buf[256];
    // A version line gives a positive count and the loop goes on. Zero is an orderly close and a
    // negative value a reset, and both mean the server has let go.
    closed = read(fd, buf, sizeof buf) <= 0;
  }
  EXPECT_TRUE(closed);
  close(fd);
  // The server thread uses the fixture's members and the local flag, so it must be stopped and
  // joined before the test returns.
  cancel();
  server.join();
}

}  // namespace
}  // namespace qelt

namespace qelt {
namespace {

// A client whose pseudo-terminal reports 0x0 gets the UI at 80x24, not the start screen for ever.
TEST_F(SSHViewer, AZeroSizeTerminalGetsTheUIAt80x24) {
  auto p = startServer({"--authorized-keys", keys_.Path("authorized_keys")});
  ASSERT_TRUE(p);
  ssh_key priv = nullptr;
  ASSERT_EQ(ssh_pki_import_privkey_file(keys_.Path("alice").c_str(), nullptr, nullptr, nullptr, &priv), SSH_OK);
  Client c;
  ASSERT_TRUE(c.Connect(port_));
  ASSERT_EQ(ssh_userauth_publickey(c.s, nullptr, priv), SSH_AUTH_SUCCESS);
  ssh_key_free(priv);
  ssh_channel ch = ssh_channel_new(c.s);
  ASSERT_EQ(ssh_channel_open_session(ch), SSH_OK);
  // The request itself carries 0 by 0, which a real terminal would rarely report but a scripted
  // client can.
  ASSERT_EQ(ssh_channel_request_pty_size(ch, "xterm", 0, 0), SSH_OK);
  ASSERT_EQ(ssh_channel_request_shell(ch), SSH_OK);
  std::string screen;
  char buf[4096];
  EXPECT_TRUE(testsupport::Eventually([&] {
    const int n = ssh_channel_read_timeout(ch, buf, sizeof buf, 0, 50);
    if (n > 0) screen.append(buf, static_cast<size_t>(n));
    // The count stands for the three notes of SetUp.
    return screen.find("3 notes") != std::string::npos;
  }, 10000ms)) << screen;
  // Ends the session before the signal, so the shutdown has no open shell to wait for and the exit
  // status can be 0.
  ssh_channel_close(ch);
  ssh_channel_free(ch);
  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait(30s), 0);
}

}  // namespace
}  // namespace qelt
