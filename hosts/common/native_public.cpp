/*
 * Implements the helper and operating-system services on top of the settings, the HTTP client and
 * the file functions. File paths pass through Settings::resolve first, so relative ones land under
 * the work folder. The error text is built from the exception being handled, so it has to be asked
 * for while a catch block is active.
 */
#include "hosts/common/native_public.hpp"

#include <chrono>
#include <ctime>
#include <exception>
#include <system_error>

#include "api/errors.hpp"
#include "hosts/common/files.hpp"
#include "hosts/common/local_time.hpp"

namespace vardo::native {

std::string describe_current_exception() {
  std::exception_ptr current = std::current_exception();
  // std::rethrow_exception must not be given a null pointer, so the case without an exception ends
  // here.
  if (!current) return "no error";
  const ErrorKind kind = classify(current);
  std::string message = "unknown error";
  try {
    // An exception_ptr cannot be inspected directly; throwing it again lets the handlers pick out
    // the message. Whatever does not derive from std::exception keeps the default text.
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  switch (kind) {
    // The host's and the libraries' errors are named, as the host's own
    // runtime names the exception it handles; the module's own errors and
    // the rest speak for themselves.
    case ErrorKind::Http:
    case ErrorKind::Panel:
    case ErrorKind::Decode:
    case ErrorKind::SessionKey:
    case ErrorKind::JsonParse:
    case ErrorKind::JsonType:
    case ErrorKind::JsonOutOfRange:
    case ErrorKind::JsonIterator:
    case ErrorKind::JsonOther:
    case ErrorKind::System: return std::string(to_text(kind)) + ": " + message;
    default: return message;
  }
}

// settings_ is declared before http_ and so is initialised first. A client made here reads the
// stored member, because the argument has been moved from by then.
NativePublic::NativePublic(Settings settings, std::shared_ptr<HttpClient> http)
    : settings_(std::move(settings)), http_(http ? std::move(http) : std::make_shared<HttpClient>(settings_)) {}

std::string NativePublic::httpPost(const std::string& url, const Json& data) { return http_->post(url, data); }

Json NativePublic::returnMsg(bool status, const std::string& msg) {
  Json result = Json::object();
  result["status"] = status;
  result["msg"] = msg;
  return result;
}

std::optional<std::string> NativePublic::readFile(const std::string& path) {
  return reread_text_file(settings_.resolve(path));
}

void NativePublic::writeFile(const std::string& path, const std::string& text) {
  write_file_atomic(settings_.resolve(path), text);
}

void NativePublic::writeFileFrom(const std::string& path, const std::function<void(const TextPieces&)>& produce) {
  write_file_atomic(settings_.resolve(path), produce);
}

// Trailing slashes are dropped, so /www/panel/ gives /www/panel, while the size test keeps the
// root folder / from becoming empty.
std::string NativePublic::get_panel_path() {
  std::string path = settings_.panel_dir.string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string NativePublic::GetConfigValue(const std::string& key) {
  return key == "home" ? settings_.home : std::string();
}

std::string NativePublic::format_date(const Json& when) {
  // Beyond the clock's range there is no date to write: the number stands.
  const auto seconds = to_int64(when);
  if (!seconds) return integer_text(when);
  const std::int64_t times = *seconds;
  auto t = static_cast<std::time_t>(times);
  std::tm local{};
  // A number that fits 64 bits may still lie beyond what the C library can convert; it is then
  // returned as digits too.
  if (!to_local_time(t, local)) return std::to_string(times);
  char text[64];
  // A four-digit year gives 19 characters, well within the buffer. strftime returns the length
  // without the terminating null, which is what the string needs.
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, n);
}

std::string NativePublic::get_error_info() { return describe_current_exception(); }

std::string NativePublic::version() { return settings_.version; }

void NativePublic::raise_PanelError(const std::string& msg) { throw PanelError(msg); }

NativeOs::NativeOs(Settings settings, std::ostream& out) : settings_(std::move(settings)), out_(out) {}

bool NativeOs::exists(const std::string& path) {
  if (path.empty()) return false;  // as os.path.exists(""), not the work folder
  std::error_code ec;
  // With an error code the query answers false instead of throwing when the path cannot be
  // examined.
  return std::filesystem::exists(settings_.resolve(path), ec);
}

bool NativeOs::create_new(const std::string& path, const std::string& text) {
  return create_new_file(settings_.resolve(path), text);
}

double NativeOs::now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // The fraction is kept: 1500 ms after the epoch gives 1.5.
  return std::chrono::duration<double>(since_epoch).count();
}

void NativeOs::print(std::string_view line) {
  std::lock_guard<std::mutex> guard(out_lock_);
  out_ << line << '\n';
  out_.flush();
}

}  // namespace vardo::native
