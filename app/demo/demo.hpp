// `panelauth demo`: the whole purchase of a plugin, from the catalogue to
// paid, in the terminal, against a sandbox cloud (one in this process, or one
// given by address) and a demo panel folder of its own; the module runs
// through the registry and the native host exactly as it does for a host
// panel.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "hosts/common/settings.hpp"
#include "hosts/common/temp_dir.hpp"

namespace vardo::app {

// The panel folder of a demo (`demo`, `serve --sandbox`): `given` when there
// is one (the caller has made sure it is empty or missing), otherwise a fresh
// temporary folder removed with everything in it at the end; its data/ is
// made private to the user.
class DemoPanel {
 public:
  explicit DemoPanel(const std::optional<std::filesystem::path>& given = std::nullopt);
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::optional<native::TempDir> owned_;
  std::filesystem::path dir_;
};

struct DemoOptions {
  enum class Style { Auto, Plain, Terminal };

  bool interactive = false;  // choose the plugin by number; Enter "pays"
  int input_fd = 0;          // read only when interactive (standard input)
  std::string plugin;        // the catalogue name to buy; empty: the first (or asked)
  int pay_after_polls = 3;   // without --interactive the sandbox pays on this poll
  std::chrono::milliseconds poll_interval{1000};
  int max_polls = 120;  // then the demo gives up (exit 1)
  // Auto: colour and a spinner when standard output is a terminal (and
  // NO_COLOR is unset and TERM is not "dumb"), plain lines otherwise.
  Style style = Style::Auto;
  // Empty: a sandbox of the demo's own, in this process (not on Windows).
  // Otherwise the sandbox cloud already running at `cloud_api` (`panelauth
  // sandbox`), trusted through `ca_file`; its demo account is read from
  // `panel_dir`'s account record (`sandbox --panel`) and copied into the
  // demo's own panel folder. Anything but a sandbox is refused before a
  // single order.
  std::optional<native::Settings> sandbox_at;
};

// Runs the demo. With `interactive`, reads the choice of plugin, then Enter
// to pay, from `input_fd` (the end of input counts as Enter). The module's
// own diagnostics and failures go to `err`. Returns 0 once paid and listed, 1
// when a step fails, 2 when --plugin names no plugin of the catalogue, 130
// when interrupted.
int run_demo(const DemoOptions& options, std::ostream& out, std::ostream& err);

}  // namespace vardo::app
