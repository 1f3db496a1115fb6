// What a script reads from `panelauth call`: the exit status and the one line
// on standard error that says why, whatever the cloud does; and what a
// person reads at a terminal, against what a pipe gets.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "app/cli/call.hpp"
#include "command_runner.hpp"

namespace vardo {
namespace {

using sandbox::Fault;
using testing::Outcome;

class CallExit : public testing::CommandTest {
 protected:
  // The call against `cloud` (an API root) and `home`, with short time-outs.
  Outcome call_at(const std::string& words, const std::string& api_root, const std::string& home,
                  const std::string& panel_dir) {
    return testing::run_command(scratch_, "call " + words + " --panel '" + panel_dir + "' --cloud '" + api_root +
                                              "' --home '" + home + "' --ca-file '" + cloud().ca_file() +
                                              "' --timeout 0.5 --connect-timeout 0.5");
  }
  Outcome call_sandbox(const std::string& words) {
    return call_at(words, cloud().api_root(), cloud().home(), panel().string());
  }

  testing::ScratchDir scratch_;
};

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(CallExit, StatusAndOneLineTellWhetherTheCloudAnswered) {
  const testing::RefusingPort down;
  const std::string no_answer = "error: no usable answer: ";
  struct Case {
    std::string name;
    std::function<Outcome()> run;
    int status;
    std::string out;  // the whole standard output; "*": not compared
    std::string err;  // part of standard error ("": no line of ours)
  };
  const auto refused = [&](const std::string& words) {
    return [this, &down, words] { return call_at(words, down.url() + "/api/", down.url(), panel().string()); };
  };
  const auto with_fault = [this](Fault fault, const std::string& words) {
    return [this, fault, words] {
      cloud().set_fault(fault);
      Outcome r = call_sandbox(words);
      cloud().set_fault(Fault::None);
      return r;
    };
  };
  const auto sandbox = [this](const std::string& words) { return [this, words] { return call_sandbox(words); }; };
  const std::string unreachable = R"({"status": false, "msg": "\u8fde\u63a5\u670d\u52a1\u5668\u5931\u8d25!"})"
                                  "\n";
  const std::vector<Case> cases{
      // The cloud down: the module's result is printed as it is, the status says it.
      {"DownUnbindCount", refused("rest_unbind_count"), 3, "null\n",
       no_answer + "POST " + down.url() + "/api/v2/authorization_v1/rest_unbind_count failed"},
      {"DownCredits", refused("send_cloud_v2 v2/user/get_credits"), 3, "null\n",
       no_answer + "POST " + down.url() + "/api/v2/user/get_credits failed"},
      {"DownPaymentStatus", refused("check_pay_status id=1"), 3, unreachable, no_answer},
      // The home site down: the module's error and, as the cause, the exchange.
      {"DownHomeSite", refused("create_plugin_other_order pid=1 cycle=1 type=0"), 3, "", no_answer},
      // A cloud that never answers, ended by the time-out.
      {"Hanging", with_fault(Fault::Hang, "get_credits"), 3, "*", no_answer},
      // Answers that are not JSON, on the strict roads and the lenient one.
      {"HtmlPage", with_fault(Fault::Html, "send_cloud_v2 v2/user/get_credits"), 3, "null\n",
       "get_credits answered with something other than JSON"},
      {"PlainText", with_fault(Fault::NotJson, "rest_unbind_count"), 3, "null\n", no_answer},
      {"EmptyBody", with_fault(Fault::Empty, "get_credits"), 3, "*", no_answer},
      {"HtmlOnSendCloud", with_fault(Fault::Html, "send_cloud get_product_list"), 3, "null\n", no_answer},
      {"Reset", with_fault(Fault::Reset, "send_cloud_v2 v2/user/get_credits"), 3, "null\n", no_answer},
      // The cloud answered, if only to say no: its answer is the result.
      {"ErrorAnswer", with_fault(Fault::Http500Json, "send_cloud_v2 v2/user/get_credits"), 0,
       "{\"status\": false, \"msg\": \"server error\"}\n", ""},
      {"UnicodeSpaceAroundJson", with_fault(Fault::UnicodeSpace, "send_cloud get_product_list"), 0, "*", ""},
      {"Answered", sandbox("get_credits"), 0, "*", ""},
      {"NoRequestNeeded", sandbox("get_ad_list"), 0, "null\n", ""},
      // The module's own error, and the caller's.
      {"ModuleError", sandbox("get_last_paid_time pid=x7"), 1, "", "error: "},
      {"UnknownOperation", sandbox("get_credit"), 2, "", "usage error: unknown operation 'get_credit'"},
      {"BothForms", sandbox("get_credits --pretty --compact"), 2, "", "excludes"},
      // A panel folder that cannot be one: nothing is sent, nothing made.
      {"NoPanelFolder",
       [this] { return call_at("get_credits", cloud().api_root(), cloud().home(), (panel() / "missing").string()); }, 4,
       "", "error: the panel folder " + (panel() / "missing").string() + " does not exist"},
      {"PanelIsAFile",
       [this, &down] {
         testing::write_file(panel() / "file", "x");
         return call_at("get_credits", down.url() + "/api/", down.url(), (panel() / "file").string());
       },
       4, "", "is not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud().clear_requests();
    const Outcome r = c.run();
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.out != "*") {
      EXPECT_EQ(r.out, c.out);
    }
    if (c.status == 3) {
      EXPECT_EQ(count(r.err, no_answer), 1U) << "one line says it: " << r.err;
    } else {
      EXPECT_EQ(count(r.err, no_answer), 0U) << r.err;
    }
    if (c.status != 0) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    if (c.status == 4) {
      EXPECT_TRUE(cloud().requests().empty());
      EXPECT_FALSE(std::filesystem::exists(panel() / "missing"));
    }
  }
}

// ---- On a terminal ---------------------------------------------------------------------

// Runs the command with its standard output on a pseudo-terminal; what it
// printed there, line ends as the program wrote them.
Outcome on_terminal(const std::string& line) {
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  Outcome r{};
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the child has closed its side
    r.out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(master);
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  std::string text;  // the terminal's own CR before each LF goes
  for (std::size_t i = 0; i < r.out.size(); ++i) {
    if (r.out[i] == '\r' && i + 1 < r.out.size() && r.out[i + 1] == '\n') continue;
    text += r.out[i];
  }
  r.out = text;
  return r;
}

class CallOnATerminal : public CallExit {
 protected:
  std::string line(const std::string& words) {
    return std::string(testing::kCleanEnv) + PANELAUTH_BIN + " call " + words + " --panel '" + panel().string() +
           "' --cloud '" + cloud().api_root() + "' --ca-file '" + cloud().ca_file() + "' 2>/dev/null";
  }
};

TEST_F(CallOnATerminal, ReadableThereTheModulesFormInAPipe) {
  const Outcome piped = call_sandbox("send_cloud get_product_list");
  ASSERT_EQ(piped.status, 0) << piped.err;
  const Json catalogue = loads(piped.out);
  // The pipe keeps the module's file form, byte for byte.
  ASSERT_EQ(piped.out, dumps(catalogue) + "\n");

  const Outcome shown = on_terminal(line("send_cloud get_product_list"));
  ASSERT_EQ(shown.status, 0) << shown.out;
  EXPECT_EQ(shown.out.rfind("[\n  {\n    \"", 0), 0U) << shown.out.substr(0, 200);
  EXPECT_NE(shown.out.find("防火墙"), std::string::npos) << "the names as UTF-8";
  EXPECT_EQ(shown.out.find("\\u9632"), std::string::npos);
  EXPECT_EQ(loads(shown.out), catalogue) << "the same value";

  // Either form on demand, wherever the output goes.
  EXPECT_EQ(on_terminal(line("send_cloud get_product_list --compact")).out, piped.out);
  EXPECT_EQ(call_sandbox("send_cloud get_product_list --pretty").out, shown.out);

  // The key stays masked in both.
  const std::string key = cloud().account_record().at("access_key").get<std::string>();
  for (const std::string form : {"", " --compact"}) {
    const Outcome record = on_terminal(line("create_serverid" + form));
    EXPECT_EQ(record.status, 0);
    EXPECT_EQ(record.out.find(key), std::string::npos) << record.out;
    EXPECT_EQ(loads(record.out).at("access_key"), "***") << record.out;
  }
}

// The readable form reads back as the same value, and keeps as escapes what
// would drive a terminal.
TEST(PrettyJson, SameValueAndNothingThatDrivesATerminal) {
  struct Case {
    std::string compact;    // the module's form
    std::string kept;       // an escape that must stay ("" : none)
    std::string as_itself;  // a character that must show as itself ("" : none)
  };
  const Case cases[] = {
      {R"({"msg": "\u8fde\u63a5", "n": 1})", "", "连接"},
      {R"(["\ud83d\ude00"])", "", "\U0001F600"},
      {R"(["a\u202eb", "\u2028"])", "\\u202e", ""},
      {R"(["\u0085", "\u009b[2J"])", "\\u009b", ""},
      {R"(["\u001b]0;x\u0007"])", "\\u001b", ""},
      {"[\"del\x7f\"]", "\\u007f", ""},
      {R"(["caf\u00e9 \u00a0"])", "", "café"},
      {R"({"big": 123456789012345678901234567890, "e": {}, "l": [], "s": "a, b: {c}"})", "", "a, b: {c}"},
      {R"(["quote \" and \\ and \n"])", "\\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.compact);
    const std::string pretty = app::pretty_json(c.compact);
    EXPECT_EQ(dumps(loads(pretty)), dumps(loads(c.compact)));
    if (!c.kept.empty()) {
      EXPECT_NE(pretty.find(c.kept), std::string::npos) << pretty;
    }
    if (!c.as_itself.empty()) {
      EXPECT_NE(pretty.find(c.as_itself), std::string::npos) << pretty;
    }
    for (const char ch : pretty) EXPECT_TRUE(ch == '\n' || static_cast<unsigned char>(ch) >= 0x20) << pretty;
    EXPECT_EQ(pretty.find('\x7f'), std::string::npos);
  }
  EXPECT_EQ(app::pretty_json(R"({"a": [1, {}], "b": []})"), "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": []\n}");
}

}  // namespace
}  // namespace vardo
