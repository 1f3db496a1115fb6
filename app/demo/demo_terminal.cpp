#include "app/demo/demo_terminal.hpp"

#ifdef _WIN32
#include <io.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <utility>

#include "app/common/messages.hpp"
#include "app/common/terminal_text.hpp"

namespace vardo::app {

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t g_interrupted = 0;
void on_interrupt(int /*signal*/) { g_interrupted = 1; }

}  // namespace

namespace terminal {

#ifdef _WIN32
// Windows raises SIGINT for Ctrl+C (on a thread of its own); SIGTERM never comes.
InterruptGuard::InterruptGuard() {
  g_interrupted = 0;
  old_int_ = std::signal(SIGINT, &on_interrupt);
}

InterruptGuard::~InterruptGuard() { std::signal(SIGINT, old_int_ == SIG_ERR ? SIG_DFL : old_int_); }
#else
InterruptGuard::InterruptGuard() {
  g_interrupted = 0;
  struct sigaction action {};
  action.sa_handler = &on_interrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &old_int_);
  sigaction(SIGTERM, &action, &old_term_);
}

InterruptGuard::~InterruptGuard() {
  sigaction(SIGINT, &old_int_, nullptr);
  sigaction(SIGTERM, &old_term_, nullptr);
}
#endif

void InterruptGuard::check() {
  if (g_interrupted != 0) throw Interrupted{};
}

std::optional<std::string> LineReader::line(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string l = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      if (!l.empty() && l.back() == '\r') l.pop_back();
      return l;
    }
    if (ended_) {
      if (buf_.empty()) return std::nullopt;
      return std::exchange(buf_, std::string());
    }
    int wait = -1;
    if (timeout_ms >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      wait = static_cast<int>(left);
    }
    char chunk[256];
#ifdef _WIN32
    if (wait >= 0) return std::nullopt;
    const int got = ::_read(fd_, chunk, sizeof chunk);
    InterruptGuard::check();
#else
    pollfd p{fd_, POLLIN, 0};
    const int n = ::poll(&p, 1, wait);
    InterruptGuard::check();
    if (n < 0) continue;  // EINTR from another signal
    if (n == 0) return std::nullopt;
    const ssize_t got = (p.revents & POLLNVAL) != 0 ? 0 : ::read(fd_, chunk, sizeof chunk);
#endif
    if (got > 0) {
      buf_.append(chunk, static_cast<std::size_t>(got));
    } else {
      ended_ = true;
    }
  }
}

std::string fit(std::string_view text, std::size_t width, bool right) {
  std::string out;
  std::size_t used = 0;
  if (display_width(text) <= width) {
    out = text;
    used = display_width(text);
  } else {
    bool full = false;
    each_codepoint(text, [&](char32_t c, std::string_view bytes) {
      full = full || used + codepoint_width(c) + 1 > width;
      if (full) return;
      out += bytes;
      used += codepoint_width(c);
    });
    out += "\u2026";
    ++used;
  }
  const std::string pad(width > used ? width - used : 0, ' ');
  return right ? pad + out : out + pad;
}

std::string Ui::paint(std::string_view codes, std::string_view text) const {
  if (!tty_) return std::string(text);
  return "\x1b[" + std::string(codes) + "m" + std::string(text) + "\x1b[0m";
}

void Ui::step(int n, std::string_view title, std::string_view call) {
  out_ << '\n'
       << paint("1;36", "[" + std::to_string(n) + "/5] " + std::string(title)) << "   " << paint("2", call) << '\n';
}

void Ui::status(std::string_view text) {
  if (tty_) {
    out_ << "\r\x1b[2K  " << text << std::flush;
    open_ = true;
  } else {
    out_ << "  " << text << '\n';
  }
}

void Ui::end_status() {
  if (open_) out_ << "\r\x1b[2K" << std::flush;
  open_ = false;
}

void Ui::table(const Table& t) {
  std::vector<std::size_t> width(t.head.size());
  for (std::size_t c = 0; c < t.head.size(); ++c) {
    width[c] = display_width(t.head[c]);
    for (const auto& row : t.rows) width[c] = std::max(width[c], display_width(row[c]));
    width[c] = std::min<std::size_t>(width[c], 28);
  }
  const auto render = [&](const std::vector<std::string>& cells) {
    std::string s;
    for (std::size_t c = 0; c < cells.size(); ++c) s += (c > 0 ? "  " : "") + fit(cells[c], width[c], t.right[c]);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  };
  out_ << "    " << paint("1", render(t.head)) << '\n';
  for (std::size_t r = 0; r < t.rows.size(); ++r) {
    const bool mark = r == t.marked;
    const std::string text = render(t.rows[r]);
    out_ << (mark ? "  * " : "    ") << (mark ? paint("1;32", text + "   " + tr("<- just bought")) : text) << '\n';
  }
}

bool use_terminal(DemoOptions::Style style) {
  if (style != DemoOptions::Style::Auto) return style == DemoOptions::Style::Terminal;
  return stdout_wants_colour();
}

}  // namespace terminal

}  // namespace vardo::app
