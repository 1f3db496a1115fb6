// The host settings the commands share, as flags: each overrides its
// environment variable.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

#include "hosts/common/settings.hpp"

namespace vardo::app {

struct HostFlags {
  std::string panel, work, cloud, home, ca_file, timeout, connect_timeout, version;

  // The flags of a command that runs against the panel's host.
  void add_to(CLI::App& command);

  // The demo's: where the sandbox cloud runs and the panel holding its demo account.
  void add_sandbox_address_to(CLI::App& command);

  // A setting that cannot be used is the caller's mistake: a usage error
  // (exit 2) that names the flag or variable and what it takes.
  native::Settings settings() const;

 private:
  native::Settings read_settings() const;
};

}  // namespace vardo::app
