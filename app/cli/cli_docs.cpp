#include "app/cli/cli_docs.hpp"

#include <CLI/CLI.hpp>

#include <sstream>
#include <vector>

#include "app/cli/call.hpp"
#include "class/panelAuth.hpp"

namespace vardo::app {
namespace {

// The subcommands a user sees (hidden ones have no group).
std::vector<const CLI::App*> visible_subcommands(const CLI::App& app) {
  return app.get_subcommands([](const CLI::App* sub) { return !sub->get_group().empty(); });
}

std::vector<const CLI::Option*> named_options(const CLI::App& app) {
  return app.get_options([](const CLI::Option* opt) { return opt->nonpositional(); });
}

// Every long and short name of an option, e.g. "-h --help".
std::string names_of(const CLI::Option& opt) {
  std::string names;
  for (const std::string& name : opt.get_snames()) names += " -" + name;
  for (const std::string& name : opt.get_lnames()) names += " --" + name;
  return names.empty() ? names : names.substr(1);
}

bool takes_value(const CLI::Option& opt) { return opt.get_type_size() != 0; }

// What a flag's value names, from its type name: a folder, a file, one of
// the choices its type name lists ("zh|en"), or other.
char value_kind(const CLI::Option& opt) {
  const std::string type = opt.get_type_name();
  if (type == "DIR") return 'd';
  if (type == "FILE") return 'f';
  if (type.find('|') != std::string::npos) return 'c';
  return 'o';
}

// The choices of a flag of kind 'c', as shell words.
std::string choices(const CLI::Option& opt) {
  std::string words = opt.get_type_name();
  for (char& c : words) {
    if (c == '|') c = ' ';
  }
  return words;
}

std::string shell_words(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) out += (out.empty() ? "" : " ") + word;
  return out;
}

// roff: a line that starts with '.' or '\'' would be taken as a request;
// backslashes and hyphens are escaped.
std::string roff(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
  return out;
}

}  // namespace

std::string bash_completion(const CLI::App& app) {
  std::ostringstream s;
  std::vector<std::string> top;
  for (const CLI::App* sub : visible_subcommands(app)) top.push_back(sub->get_name());
  for (const CLI::Option* opt : named_options(app)) top.push_back(names_of(*opt));

  s << "# bash completion for panelauth (made by: panelauth completion bash)\n"
    << "_panelauth() {\n"
    << "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
    << "  local sub=\"\" i word operation=\"\" positional=0 takes=\"\"\n"
    << "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
    << "    word=\"${COMP_WORDS[i]}\"\n"
    << "    if [[ -z $sub ]]; then\n"
    << "      [[ $word != -* ]] && sub=\"$word\"\n"
    << "      continue\n"
    << "    fi\n"
    << "    if [[ $word == -* ]]; then takes=\"$word\"; continue; fi\n"
    << "    if [[ -n $takes ]] && _panelauth_takes_value \"$sub\" \"$takes\"; then takes=\"\"; continue; fi\n"
    << "    takes=\"\"\n"
    << "    positional=$((positional + 1))\n"
    << "    [[ $positional == 1 ]] && operation=\"$word\"\n"
    << "  done\n"
    << "  if [[ -z $sub ]]; then\n"
    << "    COMPREPLY=($(compgen -W \"" << shell_words(top) << "\" -- \"$cur\"))\n"
    << "    return\n"
    << "  fi\n"
    << "  if [[ $prev == -* ]] && _panelauth_takes_value \"$sub\" \"$prev\"; then\n"
    << "    local kind\n"
    << "    kind=\"$(_panelauth_value_kind \"$sub\" \"$prev\")\"\n"
    << "    case \"$kind\" in\n"
    << "      d) COMPREPLY=($(compgen -d -- \"$cur\")) ;;\n"
    << "      f) COMPREPLY=($(compgen -f -- \"$cur\")) ;;\n"
    << "      c\\ *) COMPREPLY=($(compgen -W \"${kind#c }\" -- \"$cur\")) ;;\n"
    << "      *) COMPREPLY=() ;;\n"
    << "    esac\n"
    << "    return\n"
    << "  fi\n"
    << "  if [[ $cur == -* ]]; then\n"
    << "    case \"$sub\" in\n";
  for (const CLI::App* sub : visible_subcommands(app)) {
    std::vector<std::string> flags;
    for (const CLI::Option* opt : named_options(*sub)) flags.push_back(names_of(*opt));
    s << "      " << sub->get_name() << ") COMPREPLY=($(compgen -W \"" << shell_words(flags) << "\" -- \"$cur\")) ;;\n";
  }
  s << "    esac\n"
    << "    return\n"
    << "  fi\n"
    << "  case \"$sub\" in\n"
    << "    call)\n"
    << "      if [[ $positional == 0 ]]; then\n"
    << "        COMPREPLY=($(compgen -W \"" << shell_words(command_line_operations()) << "\" -- \"$cur\"))\n"
    << "        return\n"
    << "      fi\n"
    << "      case \"$operation\" in\n";
  for (const auto& op : operations()) {
    if (!op.fronts.command_line || !op.arguments().takes_request()) continue;
    std::vector<std::string> names;
    for (const Parameter& p : request_parameters(op)) {
      for (const std::string& name : p.names()) names.push_back(name + "=");
    }
    if (names.empty()) continue;
    s << "        " << op.name << ") compopt -o nospace 2>/dev/null; COMPREPLY=($(compgen -W \"" << shell_words(names)
      << "\" -- \"$cur\")) ;;\n";
  }
  s << "      esac ;;\n"
    << "    completion) [[ $positional == 0 ]] && COMPREPLY=($(compgen -W \"bash zsh\" -- \"$cur\")) ;;\n"
    << "  esac\n"
    << "}\n\n"
    << "# Whether FLAG of SUBCOMMAND takes a value (the next word is that value).\n"
    << "_panelauth_takes_value() {\n"
    << "  case \"$1 $2\" in\n";
  for (const CLI::App* sub : visible_subcommands(app)) {
    for (const CLI::Option* opt : named_options(*sub)) {
      if (!takes_value(*opt)) continue;
      for (const std::string& name : opt->get_lnames())
        s << "    \"" << sub->get_name() << " --" << name << "\") return 0 ;;\n";
    }
  }
  s << "  esac\n"
    << "  return 1\n"
    << "}\n\n"
    << "# d: a folder, f: a file, c WORD...: one of these words, o: anything else.\n"
    << "_panelauth_value_kind() {\n"
    << "  case \"$1 $2\" in\n";
  for (const CLI::App* sub : visible_subcommands(app)) {
    for (const CLI::Option* opt : named_options(*sub)) {
      if (!takes_value(*opt) || value_kind(*opt) == 'o') continue;
      const std::string kind = value_kind(*opt) == 'c' ? "'c " + choices(*opt) + "'" : std::string(1, value_kind(*opt));
      for (const std::string& name : opt->get_lnames())
        s << "    \"" << sub->get_name() << " --" << name << "\") echo " << kind << " ;;\n";
    }
  }
  s << "    *) echo o ;;\n"
    << "  esac\n"
    << "}\n\n"
    << "complete -F _panelauth panelauth\n";
  return s.str();
}

std::string zsh_completion(const CLI::App& app) {
  return "#compdef panelauth\n"
         "# zsh completion for panelauth (made by: panelauth completion zsh), through zsh's bash completion.\n"
         "autoload -U +X bashcompinit && bashcompinit\n" +
         bash_completion(app);
}

std::vector<Example> examples() {
  return {
      {"panelauth demo --lang en", "a whole purchase in the terminal, against a sandbox cloud in this process"},
      {"panelauth doctor", "why the store does not work: the account record, the network, TLS, the identity"},
#ifndef _WIN32
      {"panelauth serve --sandbox", "the store page against a sandbox cloud; open the login URL it prints"},
#endif
      {"panelauth call get_plugin_list", "the purchased plugins, indented on a terminal, one JSON line in a pipe"},
      {"panelauth call check_pay_status id=OID || echo \"exit $?\"", "3 when the cloud gave no usable answer"},
      {"panelauth call send_cloud get_product_list | jq length", "a script reads the catalogue"},
      {"panelauth call get_buy_code --help", "one operation's request parameters"},
      {"panelauth help serve", "one command's flags"},
  };
}

std::string examples_help() {
  std::string text = "Examples:\n";
  for (const Example& e : examples())
    text.append("  ").append(e.command).append("\n      ").append(e.what).append("\n");
  return text;
}

std::string manual_page(const CLI::App& app, const std::string& version) {
  std::ostringstream s;
  s << R"(.TH PANELAUTH 1 "" "panelauth )" << roff(version) << R"(" "User Commands")"
    << "\n"
    << ".SH NAME\n"
    << "panelauth \\- the Vardo panel's plugin store client\n"
    << ".SH SYNOPSIS\n"
    << ".B panelauth\n"
    << "\\fICOMMAND\\fR [\\fIOPTIONS\\fR]\n"
    << ".br\n"
    << ".B panelauth\n"
    << "\\fB\\-\\-help\\fR | \\fB\\-\\-version\\fR\n"
    << ".SH DESCRIPTION\n"
    << roff(app.get_description()) << ".\n"
    << "Every request to the cloud goes over HTTPS with the certificate verified; the account's access key "
       "never appears in what the command prints or logs.\n"
    << ".SH COMMANDS\n";
  for (const CLI::App* sub : visible_subcommands(app)) {
    s << ".SS " << sub->get_name() << "\n" << roff(sub->get_description()) << ".\n";
    for (const CLI::Option* opt : sub->get_options()) {
      if (opt->get_name().empty() || (!opt->get_positional() && opt->get_lnames().empty() && opt->get_snames().empty()))
        continue;
      if (opt->get_lnames() == std::vector<std::string>{"help"}) continue;
      s << ".TP\n";
      if (opt->get_positional()) {
        s << "\\fI" << roff(opt->get_name()) << "\\fR\n";
      } else {
        std::string names;
        for (const std::string& name : opt->get_snames())
          names += (names.empty() ? "" : ", ") + ("\\fB\\-" + name + "\\fR");
        for (const std::string& name : opt->get_lnames())
          names += (names.empty() ? "" : ", ") + (R"(\fB\-\-)" + roff(name) + R"(\fR)");
        if (takes_value(*opt)) names += " \\fI" + roff(opt->get_type_name()) + "\\fR";
        s << names << "\n";
      }
      std::string text = opt->get_description();
      if (!opt->get_default_str().empty()) text += " (default: " + opt->get_default_str() + ")";
      s << roff(text) << "\n";
    }
  }
  s << ".SH OPERATIONS\n"
    << "The operations of \\fBpanelauth call\\fR; NAME=VALUE pairs are the request parameters, "
       "\\fBpanelauth call\\fR \\fIOPERATION\\fR \\fB\\-\\-help\\fR tells more of each.\n";
  for (const auto& op : operations()) {
    if (!op.fronts.command_line) continue;
    s << ".TP\n\\fB" << roff(std::string(op.name)) << "\\fR";
    std::string arguments;
    if (op.arguments().takes_request()) {
      for (const Parameter& p : request_parameters(op)) {
        std::string names;
        for (const std::string& name : p.names()) names += (names.empty() ? "" : "|") + name + "=";
        arguments += " " + (p.need == Parameter::Need::Optional ? "[" + names + "]" : names);
      }
    }
    s << roff(arguments) << "\n" << roff(std::string(op.summary)) << ".\n";
  }
  s << ".SH ENVIRONMENT\n"
    << ".TP\n.B VARDO_PANEL\nThe panel folder (\\fB\\-\\-panel\\fR); default: the current folder.\n"
    << ".TP\n.B VARDO_WORK_DIR\nThe folder relative data/ paths resolve against; default: the panel folder.\n"
    << ".TP\n.B VARDO_CLOUD\nThe cloud's API root, an https:// URL ending in /api/.\n"
    << ".TP\n.B VARDO_HOME\nThe vendor's home site, an https:// URL.\n"
    << ".TP\n.B VARDO_CA_FILE\nExtra CA certificates to trust (PEM), in addition to the system store.\n"
    << ".TP\n.B VARDO_TIMEOUT\\fR, \\fBVARDO_CONNECT_TIMEOUT\nTime-outs in seconds (fractions allowed).\n"
    << ".TP\n.B VARDO_MAX_ANSWER\nThe largest answer taken, in bytes.\n"
    << ".TP\n.B VARDO_VERSION\nThe host panel's version, sent with orders.\n"
    << ".TP\n.B VARDO_REDIS_PASSWORD\nThe Redis password for \\fBserve \\-\\-redis\\fR.\n"
    << ".TP\n.B NO_COLOR\nNo colour in what \\fBdemo\\fR prints.\n"
    << ".SH FILES\n"
    << ".TP\n.I PANEL/data/userInfo.json\nThe account record (written by the panel at login; readable by its owner "
       "only).\n"
    << ".TP\n.I PANEL/data/sid.pl\nThe installation identifier.\n"
    << ".TP\n.I PANEL/data/product_list.pl\\fR, \\fIPANEL/data/product_bay.pl\nThe cached catalogue and purchased "
       "list.\n"
    << ".TP\n.I PANEL/data/panelauth_serve.token\nThe login token of \\fBserve\\fR.\n"
    << ".SH EXIT STATUS\n";
  for (const ExitStatusMeaning& e : exit_statuses())
    s << ".TP\n.B " << e.status << "\n" << roff(std::string(e.meaning)) << ".\n";
  s << ".SH EXAMPLES\n";
  for (const Example& e : examples()) s << ".TP\n.B " << roff(e.command) << "\n" << roff(e.what) << ".\n";
  s << ".SH SEE ALSO\n"
    << "The project's README and docs/design.md.\n";
  return s.str();
}

}  // namespace vardo::app
