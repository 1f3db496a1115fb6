// What users of a command line take for granted: --version, an unknown
// command named as such, help for each operation, completion that completes,
// a manual page, and the sandbox's ready-to-paste settings.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "command_runner.hpp"

namespace vardo {
namespace {

using testing::run_process;

struct Ran {
  int status;
  std::string out;
  std::string err;
};

Ran panelauth(const std::string& words, const std::filesystem::path& scratch) {
  const auto err_file = scratch / "stderr.txt";
  Ran r{};
  r.out = run_process(std::string(PANELAUTH_BIN) + " " + words + " 2>'" + err_file.string() + "'", &r.status);
  r.err = testing::read_file(err_file);
  return r;
}

class Conventions : public ::testing::Test {
 protected:
  testing::ScratchDir dir_;
  Ran run(const std::string& words) { return panelauth(words, dir_.path()); }
};

TEST_F(Conventions, VersionAndUnknownCommands) {
  const Ran version = run("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(std::regex_match(version.out, std::regex("panelauth [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << version.out;

  struct Case {
    std::string words, named, suggested;
  };
  for (const Case& c : {Case{"frobnicate", "'frobnicate'", ""}, Case{"cal x", "'cal'", "'call'"},
                        Case{"serv --port 1", "'serv'", "'serve'"}}) {
    const Ran r = run(c.words);
    EXPECT_EQ(r.status, 2) << c.words;
    EXPECT_NE(r.err.find("unknown command " + c.named), std::string::npos) << r.err;
    if (!c.suggested.empty()) {
      EXPECT_NE(r.err.find("did you mean " + c.suggested), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.out, "");
  }
  const Ran typo = run("call get_buy_cod pid=1");
  EXPECT_EQ(typo.status, 2);
  EXPECT_NE(typo.err.find("did you mean get_buy_code"), std::string::npos) << typo.err;
}

// Every operation the command offers has a help of its own that names each
// request parameter the operation reads, and whether it is required.
TEST_F(Conventions, EachOperationHelpNamesItsParameters) {
  for (const auto& op : operations()) {
    if (!op.fronts.command_line) continue;
    SCOPED_TRACE(std::string(op.name));
    const Ran r = run("call " + std::string(op.name) + " --help");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Usage: panelauth call " + std::string(op.name), 0), 0U) << r.out;
    EXPECT_NE(r.out.find(std::string(op.summary)), std::string::npos);
    for (const Parameter& p : request_parameters(op)) {
      const std::string need = p.need == Parameter::Need::Optional ? "optional" : "required";
      EXPECT_TRUE(std::regex_search(r.out, std::regex("\n  " + p.name + "( or [A-Za-z_]+)* +" + need)))
          << p.name << " in\n"
          << r.out;
    }
  }
}

// The completion script, loaded into bash, completes what a user types.
TEST_F(Conventions, BashCompletionCompletes) {
  const Ran script = run("completion bash");
  ASSERT_EQ(script.status, 0);
  testing::write_file(dir_.path() / "panelauth.bash", script.out);
  std::filesystem::create_directories(dir_.path() / "panel-folder");
  struct Case {
    std::string line;         // the words typed, the last one being completed
    std::string expected;     // a completion that must be offered
    std::string not_offered;  // one that must not
  };
  const Case cases[] = {
      {"panelauth se", "serve", "call"},
      {"panelauth call get_bu", "get_buy_code", "get_business_plugin_x"},
      {"panelauth call get_buy_code p", "pid=", "cycle="},
      {"panelauth call --panel x get_buy_code c", "cycle=", "pid="},
      {"panelauth serve --pa", "--pay-after", "--json"},
      {"panelauth serve --panel " + dir_.path().string() + "/pan", dir_.path().string() + "/panel-folder", "serve"},
      {"panelauth completion z", "zsh", "bash"},
      {"panelauth doctor --lang ", "zh", "--json"},
      {"panelauth demo --plain --lang e", "en", "zh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string driver = "source '" + (dir_.path() / "panelauth.bash").string() + "'; COMP_WORDS=(" + c.line +
                               "); " + (c.line.back() == ' ' ? "COMP_WORDS+=(''); " : "") +
                               "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _panelauth; printf '%s\\n' \"${COMPREPLY[@]}\"";
    int status = 0;
    const std::string offered =
        run_process("bash -c " + std::string("\"$(cat <<'EOF_DRIVER'\n") + driver + "\nEOF_DRIVER\n)\"", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(offered.find(c.expected + "\n"), std::string::npos) << offered;
    EXPECT_EQ(offered.find(c.not_offered + "\n"), std::string::npos) << offered;
  }
  const Ran zsh = run("completion zsh");
  EXPECT_EQ(zsh.out.rfind("#compdef panelauth\n", 0), 0U);
  EXPECT_EQ(run("completion fish").status, 2);
}

TEST_F(Conventions, ManualPageCoversEveryCommandAndOperation) {
  const Ran page = run("manpage");
  ASSERT_EQ(page.status, 0);
  EXPECT_EQ(page.out.rfind(".TH PANELAUTH 1 ", 0), 0U);
  for (const char* command : {"call", "serve", "demo", "doctor", "sandbox", "completion"})
    EXPECT_NE(page.out.find(std::string(".SS ") + command + "\n"), std::string::npos) << command;
  for (const auto& op : operations()) {
    if (!op.fronts.command_line) continue;
    std::string escaped;
    for (const char c : op.name) escaped += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(page.out.find("\\fB" + escaped + "\\fR"), std::string::npos) << op.name;
  }
  EXPECT_NE(page.out.find(".SH EXIT STATUS"), std::string::npos);
  // The command that prints it and the one that gives help are listed too.
  EXPECT_NE(page.out.find(".SS manpage\n"), std::string::npos);
  EXPECT_NE(page.out.find(".SS help\n"), std::string::npos);
  // Every exit status a script may meet, and examples that run as written.
  for (const char* status : {"0", "1", "2", "3", "4"})
    EXPECT_NE(page.out.find(std::string(".TP\n.B ") + status + "\n"), std::string::npos) << status;
  const auto examples = page.out.find(".SH EXAMPLES\n");
  ASSERT_NE(examples, std::string::npos);
  EXPECT_NE(page.out.find(".B panelauth call get_plugin_list\n", examples), std::string::npos);
  EXPECT_NE(page.out.find(".B panelauth doctor\n", examples), std::string::npos);
}

// What a user types first: the bare command, help in every spelling, a
// mistyped flag. Each says something useful, with the exit status gh gives.
TEST_F(Conventions, HelpAndMistypedFlagsSayWhatToType) {
  struct Case {
    std::string words;
    int status;
    std::string out;  // part of standard output ("" : nothing printed there)
    std::string err;  // part of standard error
  };
  const Case cases[] = {
      {"", 0, "Usage: panelauth [OPTIONS] SUBCOMMAND", ""},
      {"--help", 0, "Examples:\n  panelauth demo", ""},
      {"help", 0, "Usage: panelauth [OPTIONS] SUBCOMMAND", ""},
      {"help call", 0, "Usage: panelauth call [OPTIONS] operation", ""},
      {"help call get_buy_code", 0, "Usage: panelauth call get_buy_code pid=PID cycle=CYCLE", ""},
      {"help doctor", 0, "--json", ""},
      {"help serv", 2, "", "unknown command 'serv' (did you mean 'serve'?)"},
      {"help call get_buy_cod", 2, "", "unknown operation 'get_buy_cod'"},
      {"-v", 2, "", "unknown flag '-v' (did you mean --version?)"},
      {"--versoin", 2, "", "unknown flag '--versoin' (did you mean --version?)"},
      {"--frobnicate", 2, "", "unknown flag '--frobnicate'\n"},
      {"call --sesion s.json get_ad_list", 2, "", "unknown flag '--sesion' (did you mean --session?)"},
      {"doctor --jsno", 2, "", "unknown flag '--jsno' (did you mean --json?)"},
      {"call --pretty --compact get_ad_list", 2, "", "excludes --compact"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    const Ran r = run(c.words);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.out.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    }
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("A subcommand is required"), std::string::npos) << r.err;
  }
  // The help lists every command a user can run, manpage and help included,
  // and call's help the exit statuses.
  const Ran top = run("--help");
  for (const char* command : {"call", "doctor", "demo", "serve", "sandbox", "completion", "manpage", "help"})
    EXPECT_TRUE(std::regex_search(top.out, std::regex(std::string("\n  ") + command + " +[a-z]"))) << command;
  const Ran call = run("call --help");
  EXPECT_NE(call.out.find("Exit status:\n  0  done"), std::string::npos) << call.out;
  EXPECT_NE(call.out.find("\n  3  call: an exchange with the cloud or the home site gave no usable answer"),
            std::string::npos);
  EXPECT_NE(call.out.find("\n  4  call: the panel folder"), std::string::npos);
}

// A port another program listens on: serve says so, with the system's reason.
TEST_F(Conventions, ServeSaysWhyItCannotListen) {
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));
  std::filesystem::create_directories(dir_.path() / "panel" / "data");
  const Ran r = run("serve --port " + port + " --panel '" + (dir_.path() / "panel").string() +
                    "' --cloud https://127.0.0.1:9/api/ </dev/null");
  ::close(taken);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("cannot listen on 127.0.0.1:" + port + ": Address already in use"), std::string::npos) << r.err;
}

// serve names a panel folder that is not there instead of making an empty
// one to run on.
TEST_F(Conventions, ServeRefusesAPanelFolderThatIsNotThere) {
  const std::filesystem::path panel = dir_.path() / "no-such-panel";
  const Ran r = run("serve --port 0 --panel '" + panel.string() + "' --cloud https://127.0.0.1:9/api/");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("the panel folder " + panel.string() + " does not exist"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(panel));
}

// `panelauth sandbox --panel DIR`: the demo account becomes that panel's
// record, and the printed export lines, pasted into a shell, point the
// command at the sandbox.
TEST_F(Conventions, SandboxPrintsSettingsToPasteAndInstallsItsAccount) {
  const std::filesystem::path panel = dir_.path() / "panel";
  const std::string script = R"SH(
    out="$DIR/sandbox.out"
    "$BIN" sandbox --port 0 --state "$DIR/state" --panel "$DIR/panel" >"$out" 2>"$DIR/sandbox.err" &
    pid=$!
    # A first start makes its TLS key, which is slow under the sanitizers.
    ready=no
    for i in $(seq 1200); do grep -q "press Ctrl+C" "$out" && { ready=yes; break; }; sleep 0.05; done
    echo "ready=$ready"
    eval "$(grep '^export VARDO_' "$out")"
    cd /
    "$BIN" call get_credits >"$DIR/credits.out"
    echo "status=$?"
    kill $pid; wait $pid
    echo "sandbox=$?"
  )SH";
  testing::write_file(dir_.path() / "run.sh", script);
  int status = 0;
  const std::string out = run_process("DIR='" + dir_.path().string() + "' BIN='" + PANELAUTH_BIN + "' bash '" +
                                          (dir_.path() / "run.sh").string() + "' 2>&1",
                                      &status);
  ASSERT_NE(out.find("ready=yes"), std::string::npos) << out << testing::read_file(dir_.path() / "sandbox.err");
  EXPECT_NE(out.find("status=0"), std::string::npos) << out << testing::read_file(dir_.path() / "sandbox.err");
  EXPECT_NE(out.find("sandbox=0"), std::string::npos) << out;
  // The answer is read from its own file: a shell may print locale warnings on the merged stream.
  const std::string answer = testing::read_file(dir_.path() / "credits.out");
  ASSERT_FALSE(answer.empty()) << out;
  const Json credits = loads(answer);
  EXPECT_FALSE(credits.is_null()) << out;
  const std::string printed = testing::read_file(dir_.path() / "sandbox.out");
  for (const char* name : {"VARDO_CLOUD", "VARDO_HOME", "VARDO_CA_FILE", "VARDO_PANEL"})
    EXPECT_NE(printed.find(std::string("\nexport ") + name + "='"), std::string::npos) << name << printed;
  const Json record = loads(testing::read_file(panel / "data" / "userInfo.json"));
  EXPECT_EQ(record.at("uid"), 1001);
  EXPECT_EQ(printed.find(record.at("access_key").get<std::string>()), std::string::npos) << "the key is never shown";

  // Another account in the panel stays: the sandbox refuses to start.
  testing::write_file(panel / "data" / "userInfo.json", R"({"uid": 7, "access_key": "theirs"})");
  const Ran refused =
      run("sandbox --port 0 --state '" + (dir_.path() / "state").string() + "' --panel '" + panel.string() + "'");
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("holds another account"), std::string::npos) << refused.err;
  EXPECT_EQ(testing::read_file(panel / "data" / "userInfo.json"), R"({"uid": 7, "access_key": "theirs"})");
}

}  // namespace
}  // namespace vardo
