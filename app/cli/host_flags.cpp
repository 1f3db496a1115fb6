#include "app/cli/host_flags.hpp"

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "app/cli/call.hpp"

namespace vardo::app {

namespace {

std::chrono::milliseconds seconds_flag(const char* flag, const std::string& text) {
  try {
    return native::parse_seconds(text);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(std::string(flag) + ": " + e.what());
  }
}

}  // namespace

void HostFlags::add_to(CLI::App& command) {
  command.add_option("--panel", panel, "panel folder (VARDO_PANEL; default: current folder)")->type_name("DIR");
  command.add_option("--work-dir", work, "folder for relative data/ paths (VARDO_WORK_DIR; default: the panel)")
      ->type_name("DIR");
  command.add_option("--cloud", cloud, "cloud API root URL ending in /api/ (VARDO_CLOUD)")->type_name("URL");
  command.add_option("--home", home, "home site URL (VARDO_HOME)")->type_name("URL");
  command.add_option("--ca-file", ca_file, "extra CA certificates to trust, PEM (VARDO_CA_FILE)")->type_name("FILE");
  command.add_option("--timeout", timeout, "total time-out of a request in seconds (VARDO_TIMEOUT; default 60)")
      ->type_name("SECONDS");
  command
      .add_option("--connect-timeout", connect_timeout,
                  "connect time-out in seconds (VARDO_CONNECT_TIMEOUT; default 10)")
      ->type_name("SECONDS");
  command.add_option("--panel-version", version, "host panel version sent with orders (VARDO_VERSION)")
      ->type_name("VERSION");
}

void HostFlags::add_sandbox_address_to(CLI::App& command) {
  CLI::Option* address = command.add_option("--cloud", cloud,
                                            "the API root of a sandbox cloud already running (panelauth sandbox), e.g. "
                                            "https://localhost:8790/api/"
#ifdef _WIN32
                                            " (VARDO_CLOUD)"
#else
                                            "; default: a sandbox in this process (VARDO_CLOUD does not change that: "
                                            "it may name the vendor's cloud)"
#endif
  );
  address->type_name("URL");
  [[maybe_unused]] CLI::Option* trust =
      command.add_option("--ca-file", ca_file, "that sandbox's CA certificate, PEM (VARDO_CA_FILE)")->type_name("FILE");
  [[maybe_unused]] CLI::Option* account =
      command
          .add_option("--panel", panel,
                      "the panel folder where that sandbox installed its demo account (sandbox --panel; VARDO_PANEL)")
          ->type_name("DIR");
#ifndef _WIN32
  // Without --cloud the demo runs its own sandbox, which needs neither.
  trust->needs(address);
  account->needs(address);
#endif
}

native::Settings HostFlags::settings() const {
  try {
    return read_settings();
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  }
}

native::Settings HostFlags::read_settings() const {
  native::Settings s = native::Settings::from_env();
  if (!panel.empty()) {
    s.panel_dir = std::filesystem::absolute(native::utf8_path(panel));
    if (work.empty()) s.work_dir = s.panel_dir;
  }
  if (!work.empty()) s.work_dir = std::filesystem::absolute(native::utf8_path(work));
  if (!cloud.empty()) s.cloud_api = cloud;
  if (!home.empty()) s.home = home;
  if (!ca_file.empty()) s.ca_file = ca_file;
  if (!timeout.empty()) s.timeout = seconds_flag("--timeout", timeout);
  if (!connect_timeout.empty()) s.connect_timeout = seconds_flag("--connect-timeout", connect_timeout);
  if (!version.empty()) s.version = version;
  return s;
}

}  // namespace vardo::app
