#include "app/cli/call.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include "app/common/redact.hpp"
#include "app/common/watched_call.hpp"
#include "class/panelAuth.hpp"
#include "codec/utf8.hpp"
#include "hosts/common/files.hpp"

namespace vardo::app {

namespace {

// NAME=VALUE; `NAME=` is present with the empty text.
std::pair<std::string, std::string> split_pair(const std::string& word) {
  auto eq = word.find('=');
  if (eq == std::string::npos || eq == 0) throw UsageError("expected NAME=VALUE, got '" + word + "'");
  return {word.substr(0, eq), word.substr(eq + 1)};
}

Get get_from(const std::vector<std::string>& words, std::size_t first) {
  Get get = Get::empty();
  for (std::size_t i = first; i < words.size(); ++i) {
    auto [name, value] = split_pair(words[i]);
    get.set(name, value);
  }
  return get;
}

// What an operation takes on the command line, e.g. "pid=PID [num=NUM]".
std::string arguments_of(const OperationInfo& op) {
  if (!op.arguments().takes_request()) return std::string(op.arguments().usage);
  std::string words;
  for (const Parameter& p : request_parameters(op)) {
    if (!words.empty()) words += ' ';
    std::string word;
    for (const std::string& name : p.names()) {
      if (!word.empty()) word += '|';
      std::string upper = name;
      std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
      word.append(name).append("=").append(upper);
    }
    words += p.need == Parameter::Need::Optional ? "[" + word + "]" : word;
  }
  return words;
}

// The row of an operation the command offers; a usage error otherwise.
const OperationInfo& offered(const std::string& operation) {
  const OperationInfo* info = find_operation(operation);
  if (info == nullptr || !info->fronts.command_line) {
    const std::string near = closest(operation, command_line_operations());
    throw UsageError("unknown operation '" + operation + "'" + (near.empty() ? "" : " (did you mean " + near + "?)") +
                     "; see: panelauth call --help");
  }
  return *info;
}

// A flag's word: true or false.
Json flag_of(const std::string& operation, const std::string& word) {
  if (word == "true" || word == "false") return Json(word == "true");
  throw UsageError(operation + " takes true or false, got '" + word + "'");
}

// The command-line words as the operation's arguments, read by their kinds.
std::vector<Arg> arguments_from(const OperationInfo& info, const std::vector<std::string>& words) {
  const SignatureShape& shape = info.arguments();
  const std::string operation(info.name);
  if (!shape.takes_pairs() && words.size() > shape.arguments.size()) {
    throw UsageError(operation + " takes " +
                     (shape.arguments.empty() ? std::string("no arguments") : arguments_of(info)) + ", got " +
                     std::to_string(words.size()) + " argument(s)");
  }
  std::vector<Arg> args;
  std::size_t next = 0;
  for (const ArgumentShape& argument : shape.arguments) {
    if (next >= words.size() && argument.optional) break;
    switch (argument.kind) {
      case ArgumentShape::Kind::Request:
        args.emplace_back(get_from(words, next));
        next = words.size();
        break;
      case ArgumentShape::Kind::Fields: {
        Json params = Json::object();
        for (; next < words.size(); ++next) {
          auto [name, value] = split_pair(words[next]);
          params[name] = value;
        }
        args.emplace_back(std::move(params));
        break;
      }
      case ArgumentShape::Kind::Flag:
      case ArgumentShape::Kind::Value: {
        if (next >= words.size()) throw UsageError(operation + " takes " + std::string(shape.missing));
        const std::string& word = words[next++];
        args.emplace_back(argument.kind == ArgumentShape::Kind::Value ? Json(word) : flag_of(operation, word));
        break;
      }
    }
  }
  return args;
}

// Levenshtein distance, for "did you mean".
std::size_t distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The result record in the module's file form (what json.dumps writes). A
// stored catalogue goes from its file's text to the printed text without
// becoming values in between: it can be megabytes.
std::string result_text(Host& host, const OperationInfo& operation, const std::vector<Arg>& args) {
  if (operation.document == nullptr) return dumps(call(host, operation, args));
  DocumentResult document = call_document(host, operation, args);
  if (!document.text) return "null";
  try {
    const std::size_t size = document.text->size();
    return redump(std::move(*document.text), 0, size);
  } catch (const JsonDecodeError&) {
    return "null";  // the operation's answer for a file that does not decode
  }
}

// Four hex digits at `at`, or nothing.
std::optional<char32_t> hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  char32_t value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<char32_t>(digit);
  }
  return value;
}

// A character a terminal shows as itself, with nothing else moved.
bool shows_as_itself(char32_t c) {
  return c >= 0xA0 && !is_high_surrogate(c) && !is_low_surrogate(c) && !hidden_format(c);
}

// The string that starts at `i` (its opening quote), to `out` with the
// escapes of characters that show as themselves written as UTF-8; returns
// the place after its closing quote.
std::size_t pretty_string(std::string_view text, std::size_t i, std::string& out) {
  out += text[i++];
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      out += c;
      return i + 1;
    }
    if (c == '\x7f') {  // json.dumps writes DEL as it is
      out += "\\u007f";
      ++i;
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) {
      out += c;
      ++i;
      continue;
    }
    if (text[i + 1] != 'u') {
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    const std::optional<char32_t> unit = hex4(text, i + 2);
    std::size_t length = 6;
    std::optional<char32_t> cp = unit;
    if (unit && is_high_surrogate(*unit) && text.substr(i + 6, 2) == "\\u") {
      const std::optional<char32_t> low = hex4(text, i + 8);
      if (low && is_low_surrogate(*low)) {
        cp = from_surrogates(*unit, *low);
        length = 12;
      }
    }
    if (cp && shows_as_itself(*cp)) {
      append_utf8(out, *cp);
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return i;
}

}  // namespace

std::string pretty_json(std::string_view compact) {
  const std::string_view text = compact;
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  std::size_t depth = 0;
  const auto new_line = [&] {
    out += '\n';
    out.append(2 * depth, ' ');
  };
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    switch (c) {
      case '"': i = pretty_string(text, i, out); continue;
      case '{':
      case '[': {
        const char close = c == '{' ? '}' : ']';
        if (i + 1 < text.size() && text[i + 1] == close) {  // {} and [] stay on their line
          out += c;
          out += close;
          i += 2;
          continue;
        }
        out += c;
        ++depth;
        new_line();
        break;
      }
      case '}':
      case ']':
        if (depth > 0) --depth;
        new_line();
        out += c;
        break;
      case ',':
        out += c;
        new_line();
        break;
      case ':': out += ": "; break;
      case ' ': break;  // the compact form's own separators
      default: out += c;
    }
    ++i;
  }
  return out;
}

std::vector<Arg> parse_call_arguments(const std::string& operation, const std::vector<std::string>& words) {
  return arguments_from(offered(operation), words);
}

int run_call(const native::Settings& settings, const CallOptions& options, std::ostream& out, std::ostream& err) {
  const OperationInfo& operation = offered(options.operation);
  std::vector<Arg> args = arguments_from(operation, options.args);

  // A panel folder that is not there would be read as a panel logged out and
  // its data/ made anew: said instead, before anything is read or written.
  std::error_code status_error;
  const std::filesystem::file_type panel_kind = std::filesystem::status(settings.panel_dir, status_error).type();
  if (panel_kind != std::filesystem::file_type::directory) {
    err << "error: the panel folder " << printable(settings.panel_dir.string())
        << (panel_kind == std::filesystem::file_type::not_found ? " does not exist" : " is not a folder")
        << ": give the panel's folder with --panel DIR or VARDO_PANEL\n";
    return kExitLocalFault;
  }

  // Calls that share these files take turns, as the requests of one browser
  // session do: each holds them from load to save, so that no update a
  // finished call made (a flag removed after a payment, a payment entry
  // deleted) is overwritten by a call that loaded the files before it.
  // Always in the same order, so that two calls never wait for each other.
  std::vector<std::filesystem::path> shared;
  for (const std::string& file : {options.session_file, options.cache_file}) {
    if (!file.empty()) shared.push_back(std::filesystem::absolute(native::utf8_path(file)).lexically_normal());
  }
  std::error_code ec;
  if (shared.size() == 2 && (shared[0] == shared[1] || std::filesystem::equivalent(shared[0], shared[1], ec)))
    throw UsageError("--session and --cache must be two different files");
  std::sort(shared.begin(), shared.end());
  std::vector<std::unique_ptr<native::FileLock>> held;
  held.reserve(shared.size());
  for (const std::filesystem::path& file : shared) held.push_back(std::make_unique<native::FileLock>(file, "{}", 0600));

  native::MemorySession session;
  native::MemoryCache cache;
  if (!options.session_file.empty()) session.load(native::utf8_path(options.session_file));
  if (!options.cache_file.empty()) cache.load(native::utf8_path(options.cache_file));

  // Nothing printed carries the account's key: not an error text that echoes
  // an answer, nor the record that create_serverid returns.
  const Redactor redact(settings.panel_dir / "data" / "userInfo.json");

  // The module's own output (the transport's error text) goes to standard
  // error so that standard output carries only the result record; it quotes
  // servers and certificates, so each message goes through the guard.
  GuardedOutput module_lines(err, redact);
  std::ostream module_out(&module_lines);
  native::NativeHost native_host(settings, module_out);
  native_host.bind_session(&session);
  native_host.bind_cache(&cache);
  // Watched as serve watches a browser's calls: whether an exchange gave no
  // usable answer, which the result alone does not always tell.
  WatchedCall watched(native_host.host(), settings);
  Host host = watched.host();

  int status = kExitDone;
  try {
    std::string text = redact(result_text(host, operation, args));
    // Masked again once the escapes are gone: the guard reads both spellings.
    if (options.form == CallOptions::Form::Pretty) text = redact(pretty_json(text));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out << '\n' << std::flush;
  } catch (const std::exception& e) {
    err << "error: " << redact.line(e.what()) << '\n';
    status = exit_status(classify(std::current_exception()));
  }
  // The cause of an error that followed it too, as often as not.
  if (watched.no_answer()) {
    err << "error: no usable answer: " << redact.line(watched.failure()) << '\n';
    status = kExitNoAnswer;
  }
  // What a call changed before it failed stays changed, as in a browser session.
  if (!options.session_file.empty()) session.save(native::utf8_path(options.session_file));
  if (!options.cache_file.empty()) cache.save(native::utf8_path(options.cache_file));
  return status;
}

int exit_status(ErrorKind kind) { return kind == ErrorKind::Usage ? kExitUsage : kExitFailed; }

std::vector<ExitStatusMeaning> exit_statuses() {
  return {
      {kExitDone, "done: the result record is on standard output (a status result with \"status\": false included)"},
      {kExitFailed,
       "an error to the host (the module's or the host's), or a command that failed; the reason on "
       "standard error"},
      {kExitUsage,
       "a usage error: an unknown command, flag or operation, or a flag or variable value the command "
       "cannot use"},
      {kExitNoAnswer,
       "call: an exchange with the cloud or the home site gave no usable answer (no connection, "
       "time-out, an answer that is not JSON); the result the module gave is still printed, the "
       "failure is on standard error"},
      {kExitLocalFault, "call: the panel folder does not exist or is not a folder"},
  };
}

std::string exit_statuses_help() {
  std::string text = "Exit status:\n";
  for (const ExitStatusMeaning& s : exit_statuses())
    text.append("  ").append(std::to_string(s.status)).append("  ").append(s.meaning).append("\n");
  return text;
}

std::vector<std::string> command_line_operations() {
  std::vector<std::string> names;
  for (const auto& op : operations())
    if (op.fronts.command_line) names.emplace_back(op.name);
  return names;
}

std::string closest(std::string_view word, const std::vector<std::string>& candidates) {
  std::string best;
  std::size_t best_distance = std::max<std::size_t>(2, word.size() / 3) + 1;
  for (const std::string& candidate : candidates) {
    const std::size_t d = distance(word, candidate);
    if (d < best_distance) {
      best_distance = d;
      best = candidate;
    }
  }
  return best;
}

std::string operations_help() {
  std::ostringstream text;
  text << "Operations (NAME=VALUE pairs are the request parameters; 'panelauth call OPERATION --help' tells more):\n";
  for (const auto& op : operations()) {
    if (!op.fronts.command_line) continue;
    text << "  " << op.name;
    const std::string arguments = arguments_of(op);
    if (!arguments.empty()) text << ' ' << arguments;
    text << "\n      " << op.summary << '\n';
  }
  return text.str();
}

std::string operation_help(const std::string& operation) {
  const OperationInfo* info = find_operation(operation);
  if (info == nullptr || !info->fronts.command_line) return "";
  std::ostringstream text;
  const std::string arguments = arguments_of(*info);
  text << "Usage: panelauth call " << info->name << (arguments.empty() ? "" : " " + arguments)
       << " [--session FILE] [--cache FILE] [host flags]\n\n"
       << info->summary << ".\n";
  if (!info->arguments().takes_request()) {
    text << '\n' << info->arguments().help << '\n';
  } else if (const std::vector<Parameter> parameters = request_parameters(*info); parameters.empty()) {
    text << "\nIt reads no request parameters.\n";
  } else {
    text << "\nRequest parameters (NAME=VALUE):\n";
    for (const Parameter& p : parameters) {
      std::string names = p.name;
      for (std::size_t i = 1; i < p.alternatives.size(); ++i) names += " or " + p.alternatives[i];
      text << "  " << names << std::string(names.size() < 22 ? 22 - names.size() : 1, ' ')
           << (p.need == Parameter::Need::Optional ? "optional"
               : p.need == Parameter::Need::OneOf  ? "required (one of them)"
                                                   : "required")
           << '\n';
    }
  }
  text << "\nPrints the result record as one JSON line, or indented on a terminal (--pretty, --compact and the "
          "host flags: panelauth call --help).\n";
  return text.str();
}

}  // namespace vardo::app
