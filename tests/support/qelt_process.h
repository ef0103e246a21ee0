// A long-running `qelt` (QELT_BINARY) child for tests of commands that run until stopped (watch,
// servers): its standard output and error are collected by a reader thread while it runs, so a
// test can wait for a line, act, signal it and collect its exit.
//
//   QeltProcess p({"watch", dir, "--debounce", "50ms"});
//   ASSERT_TRUE(p.WaitOut("watching "));
//   p.Signal(SIGINT);
//   EXPECT_EQ(p.Wait(), 0);
//
// The child runs in its own process group with an empty standard input; the destructor kills the
// group and reaps it if the test did not. Thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qelt::testsupport {

class QeltProcess {
 public:
  explicit QeltProcess(const std::vector<std::string>& args, const std::string& cwd = "");
  ~QeltProcess();
  QeltProcess(const QeltProcess&) = delete;
  QeltProcess& operator=(const QeltProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  // Waits until standard output holds needle (after byte offset from), within bound.
  bool WaitOut(std::string_view needle, std::chrono::milliseconds bound = std::chrono::seconds(10),
               size_t from = 0);
  std::string Out();
  std::string Err();
  void Signal(int sig);
  // Waits for the exit (within bound; then the group is killed): the exit status, or -1 when it
  // ended by a signal or was killed.
  int Wait(std::chrono::milliseconds bound = std::chrono::seconds(10));

 private:
  void readLoop(int outFD, int errFD);

  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool eof_ = false;
  int status_ = -1;
  bool reaped_ = false;
};

}  // namespace qelt::testsupport
