// A model-update-view loop for full-screen terminal programs, over any byte stream.
//
// The program owns no thread and no file: its driver feeds it the bytes that arrive from the
// terminal (Feed), the terminal's size (Resize) and the passing of time (Tick, for a lone Escape),
// and the program writes frames through the sink it was given. Each message goes to the model's
// Update, one at a time; the screen is redrawn after each. A local terminal (RunTerminal in
// terminal.h) and an SSH channel (sshserve) are both just drivers.
//
// Not thread-safe: one driver thread calls everything. The model must outlive the program.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tui/keys.h"

namespace qelt::tui {

struct WindowSizeMsg {
  int Width = 0;
  int Height = 0;
};
struct QuitMsg {};
using Msg = std::variant<KeyMsg, WindowSizeMsg, QuitMsg>;

// A command: work the model asks for after an update; its message, when it has one, is delivered
// next. An empty function is no command.
using Cmd = std::function<std::optional<Msg>()>;
// The command that ends the loop.
Cmd Quit();

class Model {
 public:
  virtual ~Model() = default;
  virtual Cmd Init() = 0;
  virtual Cmd Update(const Msg& msg) = 0;
  virtual std::string View() = 0;
};

// The escape sequences that switch to the alternate screen and back.
extern const char* const kEnterAltScreen;  // alternate screen, cursor hidden, screen cleared
extern const char* const kLeaveAltScreen;  // cursor shown, main screen back

class Program {
 public:
  using Sink = std::function<void(std::string_view)>;
  using Clock = std::chrono::steady_clock;

  Program(Model& model, Sink sink, std::chrono::milliseconds escTimeout = std::chrono::milliseconds(50));
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Enters the alternate screen, runs the model's Init and draws the first frame.
  void Start();
  // Decodes bytes from the terminal into key messages and delivers them.
  void Feed(std::string_view bytes, Clock::time_point now = Clock::now());
  // Delivers a lone Escape once the time-out has passed without more input.
  void Tick(Clock::time_point now = Clock::now());
  // When the driver should call Tick next, if at all.
  std::optional<Clock::time_point> NextDeadline() const;
  // A width or height of 0 or less counts as defaultWidth or defaultHeight.
  void Resize(int width, int height);
  static constexpr int defaultWidth = 80;
  static constexpr int defaultHeight = 24;
  void Send(const Msg& msg);
  // Whether the model asked to quit.
  bool Done() const { return done_; }
  // Leaves the alternate screen (once; also when never started).
  void Stop();

 private:
  void dispatch(Msg msg);
  void render();

  Model& model_;
  Sink sink_;
  KeyDecoder keys_;
  std::chrono::milliseconds escTimeout_;
  std::optional<Clock::time_point> escSince_;
  bool started_ = false;
  bool stopped_ = false;
  bool done_ = false;
  int width_ = 0, height_ = 0;
  std::vector<std::string> shown_;  // the lines on screen, to redraw only what changed
};

}  // namespace qelt::tui
