// `panelauth`: the Vardo panel's commerce client on the command line.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/cli/call.hpp"
#include "app/cli/cli_docs.hpp"
#include "app/cli/host_flags.hpp"
#include "app/common/messages.hpp"
#include "app/common/redact.hpp"
#include "app/demo/demo.hpp"
#include "app/doctor/doctor.hpp"
// The web front and the sandbox cloud are Linux programs; panelauth.exe has
// call, doctor and demo against a sandbox given by address.
#ifdef _WIN32
#include <io.h>

#include "hosts/windows/wide.hpp"
#else
#include <unistd.h>

#include "app/serve/serve.hpp"
#include "sandbox/sandbox.hpp"
#endif

namespace {

using vardo::app::HostFlags;
using vardo::native::Settings;

// Whether standard output is a terminal (a person reads it) rather than a
// pipe or a file (a program does).
bool output_is_terminal() {
#ifdef _WIN32
  return ::_isatty(::_fileno(stdout)) != 0;
#else
  return ::isatty(STDOUT_FILENO) != 0;
#endif
}

// The flag of `command` nearest to a mistyped `word`: "-v" names the long
// flag that starts with its letter, "--versoin" the long flag it is nearest to.
std::string nearest_flag(const std::string& word, const CLI::App& command) {
  std::vector<std::string> names;
  for (const CLI::Option* opt : command.get_options()) {
    for (const std::string& name : opt->get_lnames()) names.push_back("--" + name);
  }
  if (word.size() == 2 && word[0] == '-' && word[1] != '-') {
    for (const std::string& name : names) {
      if (name[2] == word[1]) return name;
    }
    return "";
  }
  return vardo::app::closest(word.substr(0, word.find('=')), names);
}

// "unknown flag '-v' (did you mean --version?)", the nearest from `command`.
int unknown_flag(const std::string& word, const CLI::App& command, const std::string& path) {
  const std::string nearest = nearest_flag(word, command);
  std::cerr << "usage error: unknown flag '" << vardo::app::printable(word) << "'"
            << (nearest.empty() ? "" : " (did you mean " + nearest + "?)") << "\n"
            << "Run '" << path << " --help' for its flags.\n";
  return vardo::app::kExitUsage;
}

// The fronts that post refuse a clear-text cloud or home site at start; the
// doctor takes any settings and reports what is wrong with them.
Settings secure_settings(const HostFlags& flags) {
  Settings s = flags.settings();
  try {
    s.require_https();
  } catch (const std::invalid_argument& e) {
    throw vardo::app::UsageError(e.what());
  }
  return s;
}

// demo and doctor speak the administrator's language.
void add_language_option(CLI::App& command, std::string& lang, const char* more) {
  command
      .add_option("--lang", lang,
                  std::string("language of the output: zh (Simplified Chinese) or en; by default the environment's "
                              "(LANGUAGE, LC_ALL, LC_MESSAGES, LANG), Chinese when it names none") +
                      more)
      ->check(CLI::IsMember({"zh", "en"}).description(""))
      ->type_name("zh|en");
}

// Chosen before any thread starts and before the first text is translated.
void use_language_of(const std::string& lang) {
  vardo::app::use_language(lang.empty() ? vardo::app::language_from(std::getenv) : vardo::app::language_named(lang));
}

// ---- The commands: each one's options, then its run ----------------------------

struct CallCommand {
  vardo::app::CallOptions options;
  bool pretty = false;
  bool compact = false;
  CLI::App* command = nullptr;
  CLI::Option* operation = nullptr;

  void add(CLI::App& app, HostFlags& flags) {
    command = app.add_subcommand(
        "call", "run one operation; prints its result record as one JSON line, indented on a terminal");
    flags.add_to(*command);
    operation =
        command->add_option("operation", options.operation, "operation name")->required()->type_name("OPERATION");
    command->add_option("args", options.args, "arguments: PATH, PLUGINNAME, true|false, NAME=VALUE ...")
        ->type_name("ARG");
    command
        ->add_option("--session", options.session_file,
                     "browser session kept in this JSON file across calls (default: a fresh session)")
        ->type_name("FILE");
    command->add_option("--cache", options.cache_file, "process cache kept in this JSON file across calls")
        ->type_name("FILE");
    CLI::Option* pretty_flag =
        command->add_flag("--pretty", pretty, "indented JSON with text as UTF-8 (the default on a terminal)");
    command
        ->add_flag("--compact", compact,
                   "one line in json.dumps's ASCII form (the default when the output is a pipe or a file)")
        ->excludes(pretty_flag);
    command->footer(vardo::app::operations_help() + "\n" + vardo::app::exit_statuses_help());
  }

  int run(const HostFlags& flags) {
    const bool readable = pretty || (!compact && output_is_terminal());
    options.form = readable ? vardo::app::CallOptions::Form::Pretty : vardo::app::CallOptions::Form::Compact;
    return vardo::app::run_call(secure_settings(flags), options, std::cout, std::cerr);
  }

  // `call OPERATION --help`: that operation's usage and parameters; nothing
  // when the help asked for is not an operation's.
  std::optional<int> operation_help() const {
    if (!command->parsed() || operation->count() == 0) return std::nullopt;
    const std::string name = operation->results().front();
    const std::string help = vardo::app::operation_help(name);
    if (help.empty()) {
      std::cerr << "usage error: unknown operation '" << vardo::app::printable(name)
                << "'; see: panelauth call --help\n";
      return vardo::app::kExitUsage;
    }
    std::cout << help;
    return 0;
  }
};

#ifndef _WIN32
struct SandboxCommand {
  vardo::sandbox::Options options;
  std::string panel;
  CLI::App* command = nullptr;

  void add(CLI::App& app) {
    options.port = vardo::sandbox::kDefaultPort;
    command = app.add_subcommand("sandbox", "run the sandbox cloud (HTTPS) until interrupted");
    command->add_option("--port", options.port, "port (0: any free port)")->capture_default_str();
    command->add_option("--bind", options.bind, "address to listen on")->capture_default_str();
    command
        ->add_option("--state", options.state_dir, "folder for ca.pem and account.json (default: a new temporary one)")
        ->type_name("DIR");
    command
        ->add_option("--panel", panel, "install the sandbox's demo account into this panel folder (data/userInfo.json)")
        ->type_name("DIR");
    command
        ->add_option("--pay-after", options.pay_after_polls,
                     "a payment turns paid on this status poll (0: only when told)")
        ->capture_default_str();
    command->add_option("--catalogue-size", options.catalogue_size, "plugins in the catalogue")->capture_default_str();
    command->add_flag("--rsa", options.rsa_keys,
                      "RSA certificates instead of ECDSA, for clients that refuse some ECDSA signatures (Wine)");
  }

  int run() const { return vardo::sandbox::run_standalone(options, panel); }
};

struct ServeCommand {
  vardo::app::ServeOptions options;
  std::string idle;
  CLI::App* command = nullptr;

  void add(CLI::App& app, HostFlags& flags) {
    command = app.add_subcommand("serve", "run the store page and its web API until interrupted");
    flags.add_to(*command);
    command->add_option("--port", options.port, "port (0: any free port)")->capture_default_str();
    command->add_option("--bind", options.bind, "address to listen on; other than 127.0.0.1 only with TLS")
        ->capture_default_str();
    command->add_option("--tls-cert", options.tls_cert, "server certificate, PEM (serves HTTPS)")->type_name("FILE");
    command->add_option("--tls-key", options.tls_key, "server private key, PEM")->type_name("FILE");
    command
        ->add_option("--allow-host", options.allow_hosts,
                     "another name browsers may use to reach the server (Host header), e.g. panel.example.org")
        ->type_name("HOST");
    command->add_option("--session-idle", idle, "a browser session ends after this idle time (default 30m)")
        ->type_name("DURATION");
    command->add_option("--log", options.log_file, "access log file (default: standard error)")->type_name("FILE");
    command->add_flag("--sandbox", options.sandbox,
                      "run against an in-process sandbox cloud with a demo panel of its own");
    command
        ->add_option("--pay-after", options.pay_after_polls, "with --sandbox: a payment turns paid on this status poll")
        ->capture_default_str();
    command
        ->add_option("--redis", options.redis_url,
                     "keep browser sessions and the cache in Redis, shared by every serve using it: "
                     "redis://HOST[:PORT][/DB] or unix:///PATH (password: --redis-password-file or "
                     "VARDO_REDIS_PASSWORD)")
        ->type_name("URL");
    command->add_option("--redis-prefix", options.redis_prefix, "prefix of every Redis key of this server")
        ->capture_default_str();
    command
        ->add_option("--redis-password-file", options.redis_password_file,
                     "the Redis password, alone in a file only its owner may read (mode 0600); "
                     "instead of VARDO_REDIS_PASSWORD")
        ->type_name("FILE");
    command
        ->add_option("--redis-user", options.redis_user,
                     "the Redis ACL user to log in as, with the password (default: VARDO_REDIS_USER, or none)")
        ->type_name("NAME");
    command->add_flag("--keep-token", options.keep_token,
                      "log in with the token of the last start (data/panelauth_serve.token) instead of a new one; "
                      "by default every start makes a new token and the old login URL stops working");
    command
        ->add_option("--header-timeout", options.header_timeout_s,
                     "seconds a client has to send a request's headers (also the idle time between requests)")
        ->check(CLI::Range(1, 3600).description(""))
        ->type_name("SECONDS")
        ->capture_default_str();
    command
        ->add_option("--body-timeout", options.body_timeout_s,
                     "seconds a client has to send a request's body once its headers are in")
        ->check(CLI::Range(1, 3600).description(""))
        ->type_name("SECONDS")
        ->capture_default_str();
    command
        ->add_option("--max-connections", options.max_connections,
                     "connections open at once; when full, the one slowest to send its request is closed")
        ->check(CLI::Range(8, 65536).description(""))
        ->type_name("COUNT")
        ->capture_default_str();
  }

  int run(const HostFlags& flags) {
    try {
      if (!idle.empty()) options.session_idle = vardo::app::parse_idle(idle);
    } catch (const std::invalid_argument& e) {
      throw vardo::app::UsageError(e.what());
    }
    options.panel_given = !flags.panel.empty();
    return vardo::app::run_serve(options, options.sandbox ? flags.settings() : secure_settings(flags), std::cout,
                                 std::cerr);
  }
};
#endif

struct DemoCommand {
  vardo::app::DemoOptions options;
  std::string lang;
  CLI::App* command = nullptr;

  void add(CLI::App& app, HostFlags& flags) {
#ifdef _WIN32
    command = app.add_subcommand("demo", "buy a plugin from catalogue to paid against a sandbox cloud");
#else
    command = app.add_subcommand(
        "demo", "buy a plugin from catalogue to paid against a sandbox cloud (in this process, or --cloud)");
    command->add_flag("--interactive", options.interactive, "choose the plugin by number; press Enter to pay");
#endif
    flags.add_sandbox_address_to(*command);
    command->add_option("--plugin", options.plugin, "the plugin to buy, by catalogue name (default: the first)")
        ->type_name("NAME");
    command->add_option("--pay-after", options.pay_after_polls, "the sandbox pays on this status poll (1 to 60)")
        ->check(CLI::Range(1, 60).description(""))
        ->type_name("POLLS")
        ->capture_default_str();
    command->add_flag_callback(
        "--plain", [this] { options.style = vardo::app::DemoOptions::Style::Plain; },
        "no colour or spinner, even on a terminal");
    add_language_option(*command, lang, "");
  }

  int run(const HostFlags& flags) {
    use_language_of(lang);
#ifdef _WIN32
    // No sandbox in this process here: the address is needed.
    const char* cloud_env = std::getenv("VARDO_CLOUD");
    if (flags.cloud.empty() && (cloud_env == nullptr || *cloud_env == '\0')) {
      throw vardo::app::UsageError(
          "demo needs the address of a sandbox cloud: --cloud https://localhost:PORT/api/ or VARDO_CLOUD "
          "(start one on Linux with: panelauth sandbox --rsa --panel DIR)");
    }
    options.sandbox_at = secure_settings(flags);
#else
    // The environment's cloud may be the vendor's: only an address given
    // here leaves the sandbox of this process.
    if (!flags.cloud.empty()) options.sandbox_at = secure_settings(flags);
#endif
    return vardo::app::run_demo(options, std::cout, std::cerr);
  }
};

struct DoctorCommand {
  vardo::app::DoctorOptions options;
  std::string lang;
  CLI::App* command = nullptr;

  void add(CLI::App& app, HostFlags& flags) {
    command = app.add_subcommand("doctor", "tell why the store does not work: account, network, identity");
    flags.add_to(*command);
    add_language_option(*command, lang, "; --json is always English");
    command->add_flag(
        "--json", options.json,
        R"(print one JSON object: {"checks": [...], "ok": bool}, always in English (scripts match its texts))");
  }

  int run(const HostFlags& flags) {
    // The JSON is a machine format and stays in English.
    if (!options.json) use_language_of(lang);
    return vardo::app::run_doctor(flags.settings(), options, std::cout, std::cerr);
  }
};

struct CompletionCommand {
  std::string shell;
  CLI::App* command = nullptr;

  void add(CLI::App& app) {
    command = app.add_subcommand("completion", "print the shell completion script for bash or zsh");
    command->add_option("shell", shell, "bash or zsh")->required()->check(CLI::IsMember({"bash", "zsh"}));
    command->footer(
        "bash: panelauth completion bash > /etc/bash_completion.d/panelauth\n"
        "zsh:  panelauth completion zsh > \"${fpath[1]}/_panelauth\"");
  }

  int run(const CLI::App& app) const {
    std::cout << (shell == "zsh" ? vardo::app::zsh_completion(app) : vardo::app::bash_completion(app));
    return 0;
  }
};

// The manual page comes from the same model as --help (made at build time).
struct ManualCommand {
  CLI::App* command = nullptr;

  void add(CLI::App& app) {
    command = app.add_subcommand("manpage", "print the manual page (roff): panelauth manpage | man -l -");
  }

  static int run(const CLI::App& app) {
    std::cout << vardo::app::manual_page(app, VARDO_VERSION);
    return 0;
  }
};

// The commands the help lists (the ones in a group), by name.
std::vector<const CLI::App*> listed_commands(const CLI::App& app) {
  return app.get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); });
}

std::vector<std::string> names_of(const std::vector<const CLI::App*>& commands) {
  std::vector<std::string> names;
  names.reserve(commands.size());
  for (const CLI::App* command : commands) names.push_back(command->get_name());
  return names;
}

// `panelauth help [COMMAND [OPERATION]]`
struct HelpCommand {
  std::vector<std::string> topic;
  CLI::App* command = nullptr;

  void add(CLI::App& app) {
    command = app.add_subcommand("help", "show the help of panelauth, of a COMMAND, or of call's OPERATION");
    command->add_option("topic", topic, "COMMAND [OPERATION]")->type_name("COMMAND")->expected(0, 2);
  }

  int run(CLI::App& app, const CLI::App* call) const {
    if (topic.empty()) {
      std::cout << app.get_formatter()->make_help(&app, "panelauth", CLI::AppFormatMode::Normal);
      return 0;
    }
    const std::string& name = topic.front();
    const std::vector<const CLI::App*> commands = listed_commands(app);
    const auto named =
        std::find_if(commands.begin(), commands.end(), [&name](const CLI::App* c) { return c->get_name() == name; });
    if (named == commands.end()) {
      const std::string nearest = vardo::app::closest(name, names_of(commands));
      std::cerr << "usage error: unknown command '" << vardo::app::printable(name) << "'"
                << (nearest.empty() ? "" : " (did you mean '" + nearest + "'?)") << "\n";
      return vardo::app::kExitUsage;
    }
    if (topic.size() == 2) {
      const std::string text = *named == call ? vardo::app::operation_help(topic[1]) : "";
      if (text.empty()) {
        std::cerr << "usage error: unknown operation '" << vardo::app::printable(topic[1])
                  << "'; see: panelauth call --help\n";
        return vardo::app::kExitUsage;
      }
      std::cout << text;
      return 0;
    }
    std::cout << (*named)->help("panelauth");
    return 0;
  }
};

// ---- Assembling and running them -------------------------------------------------

void describe(CLI::App& app) {
  app.require_subcommand(1);
  // Options are the ones the help lists, on Windows too: a cloud path, a file
  // path or any value may start with '/' (CLI11 takes '/name' for an option
  // there by default; subcommands inherit the setting when added).
  app.allow_windows_style_options(false);
  app.set_version_flag("--version", std::string("panelauth ") + VARDO_VERSION);
  app.footer(vardo::app::examples_help() +
             "\nRun 'panelauth help COMMAND' (or 'panelauth COMMAND --help') for a command, 'panelauth call --help' "
             "for the list of operations and the exit statuses.");
}

// The first word, before CLI11 reads the line: a flag where a command
// belongs that panelauth does not know, or a word that names no command, is
// named with the nearest. Nothing when the line goes on to the parse.
std::optional<int> screen_first_word(const CLI::App& app, int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  const std::string word = argv[1];
  if (word[0] == '-') {
    if (app.get_option_no_throw(word) == nullptr && word != "-h" && word != "--help" && word != "--version")
      return unknown_flag(word, app, "panelauth");
    return std::nullopt;
  }
  const std::vector<std::string> commands = names_of(listed_commands(app));
  if (std::find(commands.begin(), commands.end(), word) != commands.end()) return std::nullopt;
  const std::string nearest = vardo::app::closest(word, commands);
  std::cerr << "panelauth: unknown command '" << vardo::app::printable(word) << "'"
            << (nearest.empty() ? "" : " (did you mean '" + nearest + "'?)") << "\n"
            << "Run 'panelauth --help' for the commands.\n";
  return vardo::app::kExitUsage;
}

// CLI11's parse: nothing when the command is to run, else the exit status of
// the help or the usage error printed instead.
std::optional<int> parse(CLI::App& app, int argc, char** argv, const CallCommand& call) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    if (const auto shown = call.operation_help()) return shown;
    return app.exit(e);
  } catch (const CLI::ExtrasError& e) {
    // A flag the command does not know: named, with the nearest it has.
    const CLI::App* command = &app;
    std::string path = "panelauth";
    for (const CLI::App* sub : app.get_subcommands()) {
      command = sub;
      path += " " + sub->get_name();
    }
    for (const std::string& word : app.remaining(true)) {
      if (word.size() > 1 && word[0] == '-') return unknown_flag(word, *command, path);
    }
    return app.exit(e) == 0 ? 0 : vardo::app::kExitUsage;
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : vardo::app::kExitUsage;
  }
  return std::nullopt;
}

// A command that failed: the error on standard error, the exit status of its kind.
int failed(const std::exception& e) {
  const vardo::ErrorKind kind = vardo::classify(std::current_exception());
  if (kind == vardo::ErrorKind::Usage) {
    std::cerr << "usage error: " << e.what() << '\n';
  } else {
    std::cerr << "error: " << vardo::app::printable(e.what()) << '\n';
  }
  return vardo::app::exit_status(kind);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Arguments in UTF-8, as every text inside the program; the console shows
  // what is printed as UTF-8.
  std::vector<std::string> arguments = vardo::native::windows::utf8_arguments();
  std::vector<char*> pointers;
  for (std::string& word : arguments) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  if (!arguments.empty()) {
    argc = static_cast<int>(arguments.size());
    argv = pointers.data();
  }
  ::SetConsoleOutputCP(CP_UTF8);
#endif
  CLI::App app{"panelauth: the Vardo panel's plugin store client (catalogue, orders, payment, coupons, account)",
               "panelauth"};
  describe(app);
  // In the order the help lists them.
  HostFlags flags;
  CallCommand call;
  call.add(app, flags);
#ifndef _WIN32
  SandboxCommand sandbox;
  sandbox.add(app);
  ServeCommand serve;
  serve.add(app, flags);
#endif
  DemoCommand demo;
  demo.add(app, flags);
  DoctorCommand doctor;
  doctor.add(app, flags);
  CompletionCommand completion;
  completion.add(app);
  ManualCommand manual;
  manual.add(app);
  HelpCommand help;
  help.add(app);

  // Nothing to do: the help, as gh gives it.
  if (argc < 2) {
    std::cout << app.help();
    return 0;
  }
  if (const auto status = screen_first_word(app, argc, argv)) return *status;
  if (const auto status = parse(app, argc, argv, call)) return *status;
  if (help.command->parsed()) return help.run(app, call.command);

  try {
    if (call.command->parsed()) return call.run(flags);
#ifndef _WIN32
    if (sandbox.command->parsed()) return sandbox.run();
    if (serve.command->parsed()) return serve.run(flags);
#endif
    if (demo.command->parsed()) return demo.run(flags);
    if (doctor.command->parsed()) return doctor.run(flags);
    if (completion.command->parsed()) return completion.run(app);
    if (manual.command->parsed()) return ManualCommand::run(app);
  } catch (const std::exception& e) {
    return failed(e);
  }
  return 0;
}
