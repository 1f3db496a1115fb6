// `panelauth`: the Vardo panel's commerce client on the command line.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/cli/call.hpp"
#include "app/cli/cli_docs.hpp"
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

using vardo::native::Settings;

// Host settings shared by the subcommands: flags override the environment.
struct HostFlags {
  std::string panel, work, cloud, home, ca_file, timeout, connect_timeout, version;

  void add_to(CLI::App& command) {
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

  // The demo's: where the sandbox cloud runs and the panel holding its demo account.
  void add_sandbox_address_to(CLI::App& command) {
    CLI::Option* address =
        command.add_option("--cloud", cloud,
                           "the API root of a sandbox cloud already running (panelauth sandbox), e.g. "
                           "https://localhost:8790/api/"
#ifdef _WIN32
                           " (VARDO_CLOUD)"
#else
                           "; default: a sandbox in this process (VARDO_CLOUD does not change that: it may "
                           "name the vendor's cloud)"
#endif
        );
    address->type_name("URL");
    [[maybe_unused]] CLI::Option* trust =
        command.add_option("--ca-file", ca_file, "that sandbox's CA certificate, PEM (VARDO_CA_FILE)")
            ->type_name("FILE");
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

  // A setting that cannot be used is the caller's mistake: a usage error
  // (exit 2) that names the flag or variable and what it takes.
  Settings settings() const {
    try {
      return read_settings();
    } catch (const std::invalid_argument& e) {
      throw vardo::app::UsageError(e.what());
    }
  }

 private:
  static std::chrono::milliseconds seconds_flag(const char* flag, const std::string& text) {
    try {
      return vardo::native::parse_seconds(text);
    } catch (const std::invalid_argument& e) {
      throw std::invalid_argument(std::string(flag) + ": " + e.what());
    }
  }

  Settings read_settings() const {
    Settings s = Settings::from_env();
    if (!panel.empty()) {
      s.panel_dir = std::filesystem::absolute(vardo::native::utf8_path(panel));
      if (work.empty()) s.work_dir = s.panel_dir;
    }
    if (!work.empty()) s.work_dir = std::filesystem::absolute(vardo::native::utf8_path(work));
    if (!cloud.empty()) s.cloud_api = cloud;
    if (!home.empty()) s.home = home;
    if (!ca_file.empty()) s.ca_file = ca_file;
    if (!timeout.empty()) s.timeout = seconds_flag("--timeout", timeout);
    if (!connect_timeout.empty()) s.connect_timeout = seconds_flag("--connect-timeout", connect_timeout);
    if (!version.empty()) s.version = version;
    return s;
  }
};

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
  app.require_subcommand(1);
  // Options are the ones the help lists, on Windows too: a cloud path, a file
  // path or any value may start with '/' (CLI11 takes '/name' for an option
  // there by default; subcommands inherit the setting when added).
  app.allow_windows_style_options(false);
  app.set_version_flag("--version", std::string("panelauth ") + VARDO_VERSION);
  app.footer(vardo::app::examples_help() +
             "\nRun 'panelauth help COMMAND' (or 'panelauth COMMAND --help') for a command, 'panelauth call --help' "
             "for the list of operations and the exit statuses.");

  HostFlags flags;
  vardo::app::CallOptions call_options;
  CLI::App* call = app.add_subcommand(
      "call", "run one operation; prints its result record as one JSON line, indented on a terminal");
  flags.add_to(*call);
  CLI::Option* operation =
      call->add_option("operation", call_options.operation, "operation name")->required()->type_name("OPERATION");
  call->add_option("args", call_options.args, "arguments: PATH, PLUGINNAME, true|false, NAME=VALUE ...")
      ->type_name("ARG");
  call->add_option("--session", call_options.session_file,
                   "browser session kept in this JSON file across calls (default: a fresh session)")
      ->type_name("FILE");
  call->add_option("--cache", call_options.cache_file, "process cache kept in this JSON file across calls")
      ->type_name("FILE");
  bool pretty = false;
  bool compact = false;
  CLI::Option* pretty_flag =
      call->add_flag("--pretty", pretty, "indented JSON with text as UTF-8 (the default on a terminal)");
  call->add_flag("--compact", compact,
                 "one line in json.dumps's ASCII form (the default when the output is a pipe or a file)")
      ->excludes(pretty_flag);
  call->footer(vardo::app::operations_help() + "\n" + vardo::app::exit_statuses_help());

#ifndef _WIN32
  vardo::sandbox::Options sandbox_options;
  sandbox_options.port = vardo::sandbox::kDefaultPort;
  std::string sandbox_panel;
  CLI::App* sandbox = app.add_subcommand("sandbox", "run the sandbox cloud (HTTPS) until interrupted");
  sandbox->add_option("--port", sandbox_options.port, "port (0: any free port)")->capture_default_str();
  sandbox->add_option("--bind", sandbox_options.bind, "address to listen on")->capture_default_str();
  sandbox
      ->add_option("--state", sandbox_options.state_dir,
                   "folder for ca.pem and account.json (default: a new temporary one)")
      ->type_name("DIR");
  sandbox
      ->add_option("--panel", sandbox_panel,
                   "install the sandbox's demo account into this panel folder (data/userInfo.json)")
      ->type_name("DIR");
  sandbox
      ->add_option("--pay-after", sandbox_options.pay_after_polls,
                   "a payment turns paid on this status poll (0: only when told)")
      ->capture_default_str();
  sandbox->add_option("--catalogue-size", sandbox_options.catalogue_size, "plugins in the catalogue")
      ->capture_default_str();
  sandbox->add_flag("--rsa", sandbox_options.rsa_keys,
                    "RSA certificates instead of ECDSA, for clients that refuse some ECDSA signatures (Wine)");

  vardo::app::ServeOptions serve_options;
  std::string serve_idle;
  CLI::App* serve = app.add_subcommand("serve", "run the store page and its web API until interrupted");
  flags.add_to(*serve);
  serve->add_option("--port", serve_options.port, "port (0: any free port)")->capture_default_str();
  serve->add_option("--bind", serve_options.bind, "address to listen on; other than 127.0.0.1 only with TLS")
      ->capture_default_str();
  serve->add_option("--tls-cert", serve_options.tls_cert, "server certificate, PEM (serves HTTPS)")->type_name("FILE");
  serve->add_option("--tls-key", serve_options.tls_key, "server private key, PEM")->type_name("FILE");
  serve
      ->add_option("--allow-host", serve_options.allow_hosts,
                   "another name browsers may use to reach the server (Host header), e.g. panel.example.org")
      ->type_name("HOST");
  serve->add_option("--session-idle", serve_idle, "a browser session ends after this idle time (default 30m)")
      ->type_name("DURATION");
  serve->add_option("--log", serve_options.log_file, "access log file (default: standard error)")->type_name("FILE");
  serve->add_flag("--sandbox", serve_options.sandbox,
                  "run against an in-process sandbox cloud with a demo panel of its own");
  serve
      ->add_option("--pay-after", serve_options.pay_after_polls,
                   "with --sandbox: a payment turns paid on this status poll")
      ->capture_default_str();
  serve
      ->add_option("--redis", serve_options.redis_url,
                   "keep browser sessions and the cache in Redis, shared by every serve using it: "
                   "redis://HOST[:PORT][/DB] or unix:///PATH (password: --redis-password-file or "
                   "VARDO_REDIS_PASSWORD)")
      ->type_name("URL");
  serve->add_option("--redis-prefix", serve_options.redis_prefix, "prefix of every Redis key of this server")
      ->capture_default_str();
  serve
      ->add_option("--redis-password-file", serve_options.redis_password_file,
                   "the Redis password, alone in a file only its owner may read (mode 0600); "
                   "instead of VARDO_REDIS_PASSWORD")
      ->type_name("FILE");
  serve
      ->add_option("--redis-user", serve_options.redis_user,
                   "the Redis ACL user to log in as, with the password (default: VARDO_REDIS_USER, or none)")
      ->type_name("NAME");
  serve->add_flag("--keep-token", serve_options.keep_token,
                  "log in with the token of the last start (data/panelauth_serve.token) instead of a new one; "
                  "by default every start makes a new token and the old login URL stops working");
  serve
      ->add_option("--header-timeout", serve_options.header_timeout_s,
                   "seconds a client has to send a request's headers (also the idle time between requests)")
      ->check(CLI::Range(1, 3600).description(""))
      ->type_name("SECONDS")
      ->capture_default_str();
  serve
      ->add_option("--body-timeout", serve_options.body_timeout_s,
                   "seconds a client has to send a request's body once its headers are in")
      ->check(CLI::Range(1, 3600).description(""))
      ->type_name("SECONDS")
      ->capture_default_str();
  serve
      ->add_option("--max-connections", serve_options.max_connections,
                   "connections open at once; when full, the one slowest to send its request is closed")
      ->check(CLI::Range(8, 65536).description(""))
      ->type_name("COUNT")
      ->capture_default_str();

#endif

  // demo and doctor
  vardo::app::DemoOptions demo_options;
#ifdef _WIN32
  CLI::App* demo = app.add_subcommand("demo", "buy a plugin from catalogue to paid against a sandbox cloud");
#else
  CLI::App* demo = app.add_subcommand(
      "demo", "buy a plugin from catalogue to paid against a sandbox cloud (in this process, or --cloud)");
  demo->add_flag("--interactive", demo_options.interactive, "choose the plugin by number; press Enter to pay");
#endif
  flags.add_sandbox_address_to(*demo);
  demo->add_option("--plugin", demo_options.plugin, "the plugin to buy, by catalogue name (default: the first)")
      ->type_name("NAME");
  demo->add_option("--pay-after", demo_options.pay_after_polls, "the sandbox pays on this status poll (1 to 60)")
      ->check(CLI::Range(1, 60).description(""))
      ->type_name("POLLS")
      ->capture_default_str();
  demo->add_flag_callback(
      "--plain", [&] { demo_options.style = vardo::app::DemoOptions::Style::Plain; },
      "no colour or spinner, even on a terminal");
  // demo and doctor speak the administrator's language.
  std::string lang;
  const auto add_lang = [&lang](CLI::App& command, const char* more) {
    command
        .add_option("--lang", lang,
                    std::string("language of the output: zh (Simplified Chinese) or en; by default the environment's "
                                "(LANGUAGE, LC_ALL, LC_MESSAGES, LANG), Chinese when it names none") +
                        more)
        ->check(CLI::IsMember({"zh", "en"}).description(""))
        ->type_name("zh|en");
  };
  add_lang(*demo, "");
  vardo::app::DoctorOptions doctor_options;
  CLI::App* doctor = app.add_subcommand("doctor", "tell why the store does not work: account, network, identity");
  flags.add_to(*doctor);
  add_lang(*doctor, "; --json is always English");
  doctor->add_flag(
      "--json", doctor_options.json,
      R"(print one JSON object: {"checks": [...], "ok": bool}, always in English (scripts match its texts))");

  std::string shell;
  CLI::App* completion = app.add_subcommand("completion", "print the shell completion script for bash or zsh");
  completion->add_option("shell", shell, "bash or zsh")->required()->check(CLI::IsMember({"bash", "zsh"}));
  completion->footer(
      "bash: panelauth completion bash > /etc/bash_completion.d/panelauth\n"
      "zsh:  panelauth completion zsh > \"${fpath[1]}/_panelauth\"");
  // The manual page comes from the same model as --help (made at build time).
  CLI::App* manual = app.add_subcommand("manpage", "print the manual page (roff): panelauth manpage | man -l -");
  std::vector<std::string> help_topic;
  CLI::App* help_command =
      app.add_subcommand("help", "show the help of panelauth, of a COMMAND, or of call's OPERATION");
  help_command->add_option("topic", help_topic, "COMMAND [OPERATION]")->type_name("COMMAND")->expected(0, 2);

  // Nothing to do: the help, as gh gives it.
  if (argc < 2) {
    std::cout << app.help();
    return 0;
  }

  // A flag where a command belongs that panelauth does not know: the nearest.
  if (argc > 1 && argv[1][0] == '-' && app.get_option_no_throw(argv[1]) == nullptr) {
    const std::string word = argv[1];
    if (word != "-h" && word != "--help" && word != "--version") return unknown_flag(word, app, "panelauth");
  }
  // A word where a command belongs that names none: say so, with the nearest.
  if (argc > 1 && argv[1][0] != '-') {
    const std::string word = argv[1];
    std::vector<std::string> commands;
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); }))
      commands.push_back(sub->get_name());
    if (std::find(commands.begin(), commands.end(), word) == commands.end()) {
      const std::string nearest = vardo::app::closest(word, commands);
      std::cerr << "panelauth: unknown command '" << vardo::app::printable(word) << "'"
                << (nearest.empty() ? "" : " (did you mean '" + nearest + "'?)") << "\n"
                << "Run 'panelauth --help' for the commands.\n";
      return 2;
    }
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // `call OPERATION --help`: that operation's usage and parameters.
    if (call->parsed() && operation->count() > 0) {
      const std::string name = operation->results().front();
      const std::string help = vardo::app::operation_help(name);
      if (help.empty()) {
        std::cerr << "usage error: unknown operation '" << vardo::app::printable(name)
                  << "'; see: panelauth call --help\n";
        return 2;
      }
      std::cout << help;
      return 0;
    }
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

  // `panelauth help [COMMAND [OPERATION]]`
  if (help_command->parsed()) {
    if (help_topic.empty()) {
      std::cout << app.get_formatter()->make_help(&app, "panelauth", CLI::AppFormatMode::Normal);
      return 0;
    }
    const std::string& name = help_topic.front();
    const CLI::App* command = nullptr;
    std::vector<std::string> commands;
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); })) {
      commands.push_back(sub->get_name());
      if (sub->get_name() == name) command = sub;
    }
    if (command == nullptr) {
      const std::string nearest = vardo::app::closest(name, commands);
      std::cerr << "usage error: unknown command '" << vardo::app::printable(name) << "'"
                << (nearest.empty() ? "" : " (did you mean '" + nearest + "'?)") << "\n";
      return vardo::app::kExitUsage;
    }
    if (help_topic.size() == 2) {
      const std::string text = command == call ? vardo::app::operation_help(help_topic[1]) : "";
      if (text.empty()) {
        std::cerr << "usage error: unknown operation '" << vardo::app::printable(help_topic[1])
                  << "'; see: panelauth call --help\n";
        return vardo::app::kExitUsage;
      }
      std::cout << text;
      return 0;
    }
    std::cout << command->help("panelauth");
    return 0;
  }

  // The fronts that post refuse a clear-text cloud or home site at start; the
  // doctor takes any settings and reports what is wrong with them.
  const auto secure = [&flags] {
    Settings s = flags.settings();
    try {
      s.require_https();
    } catch (const std::invalid_argument& e) {
      throw vardo::app::UsageError(e.what());
    }
    return s;
  };

  // Chosen before any thread starts and before the first text is translated;
  // doctor's JSON is a machine format and stays in English.
  if (demo->parsed() || (doctor->parsed() && !doctor_options.json)) {
    vardo::app::use_language(lang.empty() ? vardo::app::language_from(std::getenv) : vardo::app::language_named(lang));
  }

  try {
    if (call->parsed()) {
      const bool readable = pretty || (!compact && output_is_terminal());
      call_options.form = readable ? vardo::app::CallOptions::Form::Pretty : vardo::app::CallOptions::Form::Compact;
      return vardo::app::run_call(secure(), call_options, std::cout, std::cerr);
    }
#ifndef _WIN32
    if (sandbox->parsed()) return vardo::sandbox::run_standalone(sandbox_options, sandbox_panel);
#endif
    if (completion->parsed()) {
      std::cout << (shell == "zsh" ? vardo::app::zsh_completion(app) : vardo::app::bash_completion(app));
      return 0;
    }
    if (manual->parsed()) {
      std::cout << vardo::app::manual_page(app, VARDO_VERSION);
      return 0;
    }
    if (demo->parsed()) {
#ifdef _WIN32
      // No sandbox in this process here: the address is needed.
      const char* cloud_env = std::getenv("VARDO_CLOUD");
      if (flags.cloud.empty() && (cloud_env == nullptr || *cloud_env == '\0')) {
        throw vardo::app::UsageError(
            "demo needs the address of a sandbox cloud: --cloud https://localhost:PORT/api/ or VARDO_CLOUD "
            "(start one on Linux with: panelauth sandbox --rsa --panel DIR)");
      }
      demo_options.sandbox_at = secure();
#else
      // The environment's cloud may be the vendor's: only an address given
      // here leaves the sandbox of this process.
      if (!flags.cloud.empty()) demo_options.sandbox_at = secure();
#endif
      return vardo::app::run_demo(demo_options, std::cout, std::cerr);
    }
    if (doctor->parsed()) return vardo::app::run_doctor(flags.settings(), doctor_options, std::cout, std::cerr);
#ifndef _WIN32
    if (serve->parsed()) {
      try {
        if (!serve_idle.empty()) serve_options.session_idle = vardo::app::parse_idle(serve_idle);
      } catch (const std::invalid_argument& e) {
        throw vardo::app::UsageError(e.what());
      }
      serve_options.panel_given = !flags.panel.empty();
      return vardo::app::run_serve(serve_options, serve_options.sandbox ? flags.settings() : secure(), std::cout,
                                   std::cerr);
    }
#endif
  } catch (const std::exception& e) {
    const vardo::ErrorKind kind = vardo::classify(std::current_exception());
    if (kind == vardo::ErrorKind::Usage) {
      std::cerr << "usage error: " << e.what() << '\n';
    } else {
      std::cerr << "error: " << vardo::app::printable(e.what()) << '\n';
    }
    return vardo::app::exit_status(kind);
  }
  return 0;
}
