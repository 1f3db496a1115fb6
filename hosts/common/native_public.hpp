// The native `public` helper services and operating-system services.
#pragma once

#include <memory>
#include <mutex>
#include <ostream>

#include "api/public.hpp"
#include "hosts/common/http_client.hpp"
#include "hosts/common/settings.hpp"

namespace vardo::native {

// Describes std::current_exception() as "TypeName: message" ("HttpError:
// ...", "JsonDecodeError: ...", "PanelError: ...", "SessionKeyError: ...",
// "OSError: ..." for system errors, "JsonTypeError: ..." and the like for
// nlohmann's errors); any other std::exception gives its what() alone, an
// exception of no known type "unknown error", and no exception "no error".
std::string describe_current_exception();

class NativePublic : public Public {
 public:
  // Posts through `http` when given (it may be shared between hosts), else
  // through a client of its own made from the settings.
  explicit NativePublic(Settings settings, std::shared_ptr<HttpClient> http = nullptr);

  std::string httpPost(const std::string& url, const Json& data) override;
  Json returnMsg(bool status, const std::string& msg) override;
  std::optional<std::string> readFile(const std::string& path) override;
  // Atomic replacement (see write_file_atomic); throws std::system_error.
  void writeFile(const std::string& path, const std::string& text) override;
  void writeFileFrom(const std::string& path, const std::function<void(const TextPieces&)>& produce) override;
  std::string get_panel_path() override;
  // "home" gives the home site; every other key the empty text.
  std::string GetConfigValue(const std::string& key) override;
  // Local time as "YYYY-MM-DD HH:MM:SS".
  std::string format_date(const Json& when) override;
  std::string get_error_info() override;
  std::string version() override;
  [[noreturn]] void raise_PanelError(const std::string& msg) override;

  const Settings& settings() const { return settings_; }

 private:
  Settings settings_;
  std::shared_ptr<HttpClient> http_;
};

class NativeOs : public Os, public FileCreation {
 public:
  // `out` receives the module's output lines and must outlive this object.
  explicit NativeOs(Settings settings, std::ostream& out);

  bool exists(const std::string& path) override;
  // create_new_file, relative paths as for readFile; throws std::system_error.
  bool create_new(const std::string& path, const std::string& text) override;
  double now() override;
  // Writes the line and a line break as one unit, flushed, so lines of
  // concurrent calls do not interleave.
  void print(std::string_view line) override;

 private:
  Settings settings_;
  std::ostream& out_;
  std::mutex out_lock_;
};

}  // namespace vardo::native
