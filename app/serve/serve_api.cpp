// What the browser may call, how a call's error becomes an HTTP answer, the
// payment QR code and form bodies.

#include <chrono>
#include <filesystem>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "app/common/terminal_qr.hpp"
#include "app/common/watched_call.hpp"
#include "app/serve/serve_api.hpp"
#include "class/panelAuth.hpp"
#include "codec/form.hpp"

namespace vardo::app::serve {

// The registry says which operations the store page may call: those that take
// request parameters or a plugin's name, but not the identifier maker nor the
// bare transports, which would let a page post arbitrary fields with the
// account's identity or mint identifiers.
const OperationInfo* exposed_operation(std::string_view operation) {
  const OperationInfo* info = find_operation(operation);
  return info != nullptr && info->fronts.browser ? info : nullptr;
}

bool exposed(std::string_view operation) { return exposed_operation(operation) != nullptr; }

std::vector<std::string> exposed_operations() {
  std::vector<std::string> names;
  for (const auto& op : operations()) {
    if (op.fronts.browser) names.emplace_back(op.name);
  }
  return names;
}

namespace {

struct Outcome {
  unsigned status;
  Json body;
};

Outcome failure(unsigned status, const std::string& message) { return Outcome{status, Json{{"error", message}}}; }

// The HTTP status of a failed call.
unsigned status_of(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::MissingParameter:
    case ErrorKind::Conversion:
    case ErrorKind::Argument: return 400;
    // The module's remaining errors all say the cloud's answer was missing or
    // not what the operation reads; the host's say the exchange failed.
    case ErrorKind::HostType:
    case ErrorKind::Answer:
    case ErrorKind::Module:
    case ErrorKind::Panel:
    case ErrorKind::Http: return 502;
    // The shared session store is down, or this process ran out of memory
    // for the request: the browser may try again.
    case ErrorKind::Unavailable:
    case ErrorKind::OutOfMemory: return 503;
    default: return 500;
  }
}

// The form fields as the operation's arguments, read by their kinds: the
// fields are the request parameters, and a value is the field of its name.
std::vector<Arg> form_arguments(const OperationInfo& info, const std::map<std::string, std::string>& fields) {
  std::vector<Arg> args;
  for (const ArgumentShape& argument : info.arguments().arguments) {
    if (argument.kind == ArgumentShape::Kind::Request) {
      args.emplace_back(Get(fields));
      continue;
    }
    if (argument.kind != ArgumentShape::Kind::Value)
      throw ArgumentError(std::string(info.name) + "() cannot be called with a form");
    auto field = fields.find(argument.name);
    if (field == fields.end()) throw MissingParameter(argument.name);
    args.emplace_back(Json(field->second));
  }
  return args;
}

Outcome outcome(Host context, const OperationInfo& operation, const std::map<std::string, std::string>& fields) {
  try {
    return Outcome{200, call(context, operation, form_arguments(operation, fields))};
  } catch (const std::bad_alloc&) {
    throw;  // refused by the server (503)
  } catch (const std::exception& e) {
    return failure(status_of(classify(std::current_exception())), e.what());
  }
}

}  // namespace

Reply call_operation(const native::NativeHost& host, Session* session, const OperationInfo& operation,
                     const std::map<std::string, std::string>& fields, const Redactor& redact) {
  WatchedCall watched(host.host(session), host.settings());
  const Outcome reply = outcome(watched.host(), operation, fields);
  // The text the browser gets is masked as a whole, once: a cloud answer
  // that repeats the key is as much a leak as an error that does. Written
  // in the module's own JSON form, the key inside a string is spelled as
  // mask_secret looks for it.
  std::string text;
  try {
    text = dumps(reply.body);
  } catch (const std::exception&) {
    text = reply.body.dump(-1, ' ', true, Json::error_handler_t::replace);
  }
  return Reply{reply.status, redact(std::move(text)), watched.no_answer(), watched.stored_at()};
}

std::string qr_svg(std::string_view text) {
  const QrModules code = qr_modules(text, kMaxQrText);
  const int width = code.size;
  const int quiet = 4;  // the blank margin readers need around the symbol
  const int size = width + 2 * quiet;
  std::ostringstream svg;
  svg << R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 )" << size << ' ' << size
      << R"(" shape-rendering="crispEdges"><rect width="100%" height="100%" fill="#fff"/><path fill="#000" d=")";
  for (int y = 0; y < width; ++y) {
    for (int x = 0; x < width; ++x) {
      // Runs of dark modules in a row are one rectangle: a smaller document.
      if (!code.at(x, y)) continue;
      int run = 1;
      while (x + run < width && code.at(x + run, y)) ++run;
      svg << 'M' << x + quiet << ' ' << y + quiet << 'h' << run << "v1h-" << run << 'z';
      x += run - 1;
    }
  }
  svg << R"("/></svg>)";
  return svg.str();
}

std::optional<std::map<std::string, std::string>> parse_form(std::string_view body) {
  auto pairs = form_fields(body, BadEscape::Refuse);
  if (!pairs) return std::nullopt;
  std::map<std::string, std::string> fields;
  for (auto& [name, value] : *pairs) {
    if (!is_utf8(name) || !is_utf8(value)) return std::nullopt;
    fields[std::move(name)] = std::move(value);
  }
  return fields;
}

}  // namespace vardo::app::serve
