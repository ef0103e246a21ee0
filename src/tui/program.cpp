#include "tui/program.h"

#include <fmt/format.h>

#include "tui/style.h"

namespace qelt::tui {

const char* const kEnterAltScreen = "\x1b[?1049h\x1b[?25l\x1b[2J\x1b[H";
const char* const kLeaveAltScreen = "\x1b[0m\x1b[?25h\x1b[?1049l";

Cmd Quit() {
  return []() -> std::optional<Msg> { return QuitMsg{}; };
}

Program::Program(Model& model, Sink sink, std::chrono::milliseconds escTimeout)
    : model_(model), sink_(std::move(sink)), escTimeout_(escTimeout) {}

void Program::Start() {
  if (started_) return;
  started_ = true;
  sink_(kEnterAltScreen);
  if (Cmd c = model_.Init()) {
    if (auto m = c()) dispatch(std::move(*m));
  }
  render();
}

void Program::Feed(std::string_view bytes, Clock::time_point now) {
  for (auto& k : keys_.Feed(bytes)) {
    if (done_) break;
    dispatch(std::move(k));
  }
  escSince_.reset();
  if (keys_.Pending()) escSince_ = now;
  render();
}

void Program::Tick(Clock::time_point now) {
  if (!escSince_ || now - *escSince_ < escTimeout_) return;
  escSince_.reset();
  for (auto& k : keys_.Flush()) {
    if (done_) break;
    dispatch(std::move(k));
  }
  render();
}

std::optional<Program::Clock::time_point> Program::NextDeadline() const {
  if (!escSince_) return std::nullopt;
  return *escSince_ + escTimeout_;
}

void Program::Resize(int width, int height) {
  // A terminal that reports no size (an SSH client's 0x0 pseudo-terminal) gets the classic one
  // until it tells its real size, rather than a screen that never leaves its start.
  if (width <= 0) width = defaultWidth;
  if (height <= 0) height = defaultHeight;
  if (width == width_ && height == height_ && !shown_.empty()) return;
  width_ = width;
  height_ = height;
  shown_.clear();  // the terminal may have reflowed what it showed: draw everything again
  if (started_ && !stopped_) sink_("\x1b[2J");
  dispatch(WindowSizeMsg{width, height});
  render();
}

void Program::Send(const Msg& msg) {
  dispatch(msg);
  render();
}

void Program::dispatch(Msg msg) {
  // Commands run right after the update that asked for them; a chain ends at the first command
  // without a message.
  for (int guard = 0; guard < 64 && !done_; guard++) {
    if (std::holds_alternative<QuitMsg>(msg)) {
      done_ = true;
      return;
    }
    Cmd c = model_.Update(msg);
    if (!c) return;
    auto next = c();
    if (!next) return;
    msg = std::move(*next);
  }
}

void Program::render() {
  if (!started_ || stopped_ || done_) return;
  std::string view = model_.View();
  std::vector<std::string> lines = Lines(view);
  // Never let a line wrap or the screen scroll: a frame that is too big is cut to the window.
  if (width_ > 0) {
    for (auto& l : lines) l = CapWidth(l, width_);
  }
  if (height_ > 0 && static_cast<int>(lines.size()) > height_) lines.resize(static_cast<size_t>(height_));
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) {
    if (i < shown_.size() && shown_[i] == lines[i]) continue;
    out += fmt::format("\x1b[{};1H{}\x1b[0m\x1b[K", i + 1, lines[i]);
  }
  if (lines.size() < shown_.size()) out += fmt::format("\x1b[{};1H\x1b[J", lines.size() + 1);
  shown_ = std::move(lines);
  if (!out.empty()) sink_(out);
}

void Program::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (started_) sink_(kLeaveAltScreen);
}

}  // namespace qelt::tui
