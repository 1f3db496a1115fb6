#include "sandbox/panel.hpp"

#include "hosts/common/files.hpp"

namespace vardo::sandbox {

void point_at(native::Settings& settings, const Sandbox& cloud, const std::filesystem::path& panel) {
  // Absolute, so a later change of the current directory does not move it.
  settings.panel_dir = std::filesystem::absolute(panel);
  settings.work_dir = settings.panel_dir;
  settings.cloud_api = cloud.api_root();
  settings.home = cloud.home();
  settings.ca_file = cloud.ca_file();
}

native::Settings panel_settings(const Sandbox& cloud, const std::filesystem::path& panel) {
  native::Settings settings;
  point_at(settings, cloud, panel);
  return settings;
}

void log_in_panel(const Sandbox& cloud, const std::filesystem::path& panel) {
  native::create_private_folders(panel / "data");
  native::write_file_atomic(panel / "data" / "userInfo.json", cloud.account_record().dump(), 0600);
}

}  // namespace vardo::sandbox
