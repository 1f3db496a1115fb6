// The host's helper services (`public`) and the operating-system services the
// module uses directly. One small interface each; the native host implements
// them for real (hosts/), tests use a recording fake.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "codec/json.hpp"

namespace vardo {

// Raised by Public::httpPost when the exchange fails (no connection, TLS
// refused, time-out, answer too large, ...). The message never holds the body
// that was posted.
class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The host's own error type (`public.PanelError`): raising it ends the
// operation and the host reports the message as the error.
class PanelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Public {
 public:
  virtual ~Public() = default;

  // Posts `data` (a JSON object; members in order) as form fields to `url` and
  // returns the answer body as text. Throws HttpError on a failed exchange.
  virtual std::string httpPost(const std::string& url, const Json& data) = 0;

  // The status result {"status": status, "msg": msg}.
  virtual Json returnMsg(bool status, const std::string& msg) = 0;

  // The whole file as text, or nothing when it is missing, unreadable or not
  // UTF-8. Relative paths resolve against the host's working folder.
  virtual std::optional<std::string> readFile(const std::string& path) = 0;

  // Replaces the whole content of the file. The result is never examined by
  // the module; a failing write may throw.
  virtual void writeFile(const std::string& path, const std::string& text) = 0;

  // writeFile of the text that `produce` hands to its argument piece by
  // piece; nothing is written when `produce` throws. A host that can write
  // as the pieces come (the native one) never holds the whole text; the
  // others gather it and call writeFile.
  using TextPieces = std::function<void(std::string_view)>;
  virtual void writeFileFrom(const std::string& path, const std::function<void(const TextPieces&)>& produce) {
    std::string text;
    produce([&text](std::string_view piece) { text.append(piece); });
    writeFile(path, text);
  }

  // The panel folder, without a trailing separator.
  virtual std::string get_panel_path() = 0;

  // A host configuration value (the module asks only for "home").
  virtual std::string GetConfigValue(const std::string& key) = 0;

  // A Unix time as display text.
  virtual std::string format_date(const Json& times) = 0;  // an integer of any size

  // A text that describes the error being handled (call it from inside a
  // catch block). Never holds a secret.
  virtual std::string get_error_info() = 0;

  // The host panel's version.
  virtual std::string version() = 0;

  // Raises the host's PanelError with the message.
  [[noreturn]] virtual void raise_PanelError(const std::string& msg) = 0;
};

// Operating-system services that the module uses directly.
class Os {
 public:
  virtual ~Os() = default;
  // Whether anything exists at the path (relative paths as for readFile).
  virtual bool exists(const std::string& path) = 0;
  // The system clock as Unix time in seconds, with its fraction.
  virtual double now() = 0;
  // The module's standard output.
  virtual void print(std::string_view line) = 0;
};

// Files that are written once, by whichever of several callers (threads or
// processes) comes first, and then only read: the installation identifier.
// Not one of the host's `public` services: each front offers it from its
// platform and binds it as Host::files.
class FileCreation {
 public:
  virtual ~FileCreation() = default;
  // Puts `text` at `path` as a new file unless something exists there: true
  // when this call made it, false when it found one there (left as it is).
  // The file is whole from its first instant: a reader never sees it empty
  // or half written. Throws when it can do neither.
  virtual bool create_new(const std::string& path, const std::string& text) = 0;
};

}  // namespace vardo
