// What the command says about itself beyond --help, made from its own
// command-line model so that it never drifts from the flags: shell
// completion scripts and the manual page.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace vardo::app {

// A bash completion script for the command: subcommands, their flags, file
// and folder names where a flag takes one, and for `call` the operations
// and then each operation's request parameters (NAME=).
std::string bash_completion(const CLI::App& app);

// The same for zsh (through zsh's bash completion support).
std::string zsh_completion(const CLI::App& app);

// What a new user types first, for --help and the manual page.
struct Example {
  const char* command;
  const char* what;
};
std::vector<Example> examples();
// The examples as a section of --help.
std::string examples_help();

// The manual page, panelauth(1), in roff.
std::string manual_page(const CLI::App& app, const std::string& version);

}  // namespace vardo::app
