// The terminal kit of `panelauth demo`: Ctrl+C turned into unwinding, lines
// read with a time limit, and output laid out in columns, coloured on a
// terminal and plain on a pipe.
#pragma once

#include <csignal>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/demo/demo.hpp"

namespace vardo::app::terminal {

// Thrown out of a wait once SIGINT or SIGTERM arrived.
struct Interrupted {};

// Ctrl+C ends the demo through the normal unwinding, so the sandbox stops and
// the demo panel folder is removed.
class InterruptGuard {
 public:
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  // Throws Interrupted once a signal arrived.
  static void check();

 private:
#ifdef _WIN32
  void (*old_int_)(int) = nullptr;
#else
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
#endif
};

// Lines from a file descriptor with a time limit, without the buffering of
// std::cin, so waiting for Enter can share the loop that polls the cloud.
// On Windows (where the demo is never interactive) only a wait without limit
// reads; a wait with one returns nothing at once.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // A line (without its line break) if one is complete within `timeout_ms`
  // (-1: no limit). Nothing on time-out or at the end of input (see ended()).
  std::optional<std::string> line(int timeout_ms);
  bool ended() const { return ended_ && buf_.empty(); }

 private:
  int fd_;
  std::string buf_;
  bool ended_ = false;
};

// `text` cut to `width` columns (with an ellipsis) and padded to exactly that.
std::string fit(std::string_view text, std::size_t width, bool right = false);

class Ui {
 public:
  Ui(std::ostream& out, bool tty) : out_(out), tty_(tty) {}

  bool tty() const { return tty_; }
  std::ostream& out() { return out_; }
  std::string paint(std::string_view codes, std::string_view text) const;

  void step(int n, std::string_view title, std::string_view call);
  void line(std::string_view text) { out_ << "  " << text << '\n'; }
  void field(std::string_view label, std::string_view value) { out_ << "  " << fit(label, 10) << value << '\n'; }

  // One status line: redrawn in place on a terminal, one line each on a pipe.
  void status(std::string_view text);
  void end_status();

  struct Table {
    std::vector<std::string> head;
    std::vector<bool> right;
    std::vector<std::vector<std::string>> rows;
    std::size_t marked = static_cast<std::size_t>(-1);
  };
  void table(const Table& t);

 private:
  std::ostream& out_;
  bool tty_;
  bool open_ = false;
};

// Whether to colour and redraw: as asked, or (Auto) when standard output is a
// terminal, NO_COLOR is unset and TERM is not "dumb".
bool use_terminal(DemoOptions::Style style);

}  // namespace vardo::app::terminal
