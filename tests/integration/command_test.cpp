// The panelauth command against the sandbox cloud: output, exit statuses and
// the session file shared by consecutive calls.
#include <gtest/gtest.h>

#include <cstdlib>

#include "command_runner.hpp"

namespace vardo {
namespace {

using testing::Outcome;

class Command : public testing::CommandTest {};

TEST_F(Command, PrintsTheCatalogueAsOneJsonLine) {
  Outcome r = run("send_cloud get_product_list");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "exactly one line";
  Json catalogue = loads(r.out);
  ASSERT_TRUE(catalogue.is_array());
  // The module's file form, as the host's runtime writes it (json.dumps).
  EXPECT_EQ(r.out, dumps(catalogue) + "\n");
  EXPECT_NE(r.out.find("\\u9632\\u706b\\u5899"), std::string::npos) << "non-ASCII names as escapes";
}

// The stored catalogue is printed from its file's text, checked on the way:
// the same line as the value would give, whatever form the file holds.
TEST_F(Command, PrintsTheStoredCatalogueInTheFileForm) {
  Outcome first = run("get_business_plugin");
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, dumps(loads(first.out)) + "\n");
  // Another form of the same value in the file (as another writer may leave it).
  testing::write_file(panel() / "data" / "product_list.pl",
                      "[{\"name\":\"\u9632\",\"id\":1,\"name\":\"x\",\"big\":123456789012345678901234567890}]");
  Outcome again = run("get_business_plugin");
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "[{\"name\": \"x\", \"id\": 1, \"big\": 123456789012345678901234567890}]\n");
  testing::write_file(panel() / "data" / "product_list.pl", "[1,");
  EXPECT_EQ(run("get_business_plugin").out, "null\n");
}

// libcurl is loaded by the first request, not at start: a call answered from
// the stored catalogue never loads it, one that asks the cloud does.
TEST_F(Command, LoadsTheHttpLibraryOnlyToSendARequest) {
  ASSERT_EQ(run("get_business_plugin").status, 0);  // fetches and stores the catalogue
  const auto loaded_libcurl = [this](const std::string& words) {
    const Outcome r = run(words, "LD_DEBUG=files");
    EXPECT_EQ(r.status, 0) << words;
    EXPECT_NE(r.err.find("file="), std::string::npos) << "the loader reported nothing";
    return r.err.find("libcurl") != std::string::npos;
  };
  EXPECT_FALSE(loaded_libcurl("get_business_plugin"));
  EXPECT_TRUE(loaded_libcurl("send_cloud get_product_list"));
}

TEST_F(Command, TransportFieldsComeFromPairs) {
  Outcome r = run("send_cloud_pro create_order cycle=3 note=");
  ASSERT_EQ(r.status, 0) << r.err;
  auto requests = cloud().requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].path, "/api/invite/create_order");
  EXPECT_EQ(requests[0].fields.at(0), std::make_pair(std::string("cycle"), std::string("3")));
  EXPECT_EQ(requests[0].fields.at(1), std::make_pair(std::string("note"), std::string()));
}

TEST_F(Command, ExitStatusesTellResultErrorAndUsage) {
  struct Case {
    std::string words;
    int status;
    std::string err_starts_with;
  };
  const std::vector<Case> cases{
      {"get_ad_list", 0, ""},
      {"get_serverid", 0, ""},
      {"get_last_paid_time pid=x7", 1, "error: "},
      {"get_order_stat oid=1", 1, "error: "},
      {"no_such_operation", 2, "usage error: "},
      {"get_ad_list extra", 2, "usage error: "},
      {"get_credits pid", 2, "usage error: "},
      {"get_serverid maybe", 2, "usage error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    Outcome r = run(c.words);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err.substr(0, c.err_starts_with.size()), c.err_starts_with) << r.err;
    if (c.status != 0) {
      EXPECT_TRUE(r.out.empty()) << r.out;
    }
  }
  EXPECT_EQ(Json::parse(run("get_ad_list").out), nullptr);
}

TEST_F(Command, FailedCloudRequestReportsOnStandardErrorWithoutTheKey) {
  cloud().set_fault(sandbox::Fault::Html);
  Outcome r = run("send_cloud get_product_list");
  EXPECT_EQ(r.status, 3) << "no usable answer";
  EXPECT_EQ(r.out, "null\n");
  EXPECT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.find(cloud().account_record().at("access_key").get<std::string>()), std::string::npos);
}

// Standard output never carries the key, not even in the record that
// create_serverid returns; and a cloud that would receive it in clear text is
// refused before anything is sent.
TEST_F(Command, TheKeyNeverReachesStandardOutputNorACleartextCloud) {
  const std::string key = cloud().account_record().at("access_key").get<std::string>();
  Outcome r = run("create_serverid");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find(key), std::string::npos) << r.out;
  EXPECT_EQ(Json::parse(r.out).at("access_key"), "***");

  for (const std::string flag : {"--cloud http://127.0.0.1:9/api/", "--home http://127.0.0.1:9"}) {
    int status = -1;
    const auto err_file = panel() / "stderr.txt";
    const std::string out = testing::run_process(std::string(PANELAUTH_BIN) + " call get_credits --panel '" +
                                                     panel().string() + "' " + flag + " 2>'" + err_file.string() + "'",
                                                 &status);
    EXPECT_EQ(status, 2) << flag;
    EXPECT_TRUE(out.empty()) << out;
    EXPECT_NE(testing::read_file(err_file).find("must be an https:// URL"), std::string::npos) << flag;
  }
}

// A value the command cannot use is a usage error (exit 2) on every
// subcommand that takes it, and the message names the flag or variable and
// what it takes; nothing runs.
TEST_F(Command, BadSettingValuesAreUsageErrors) {
  struct Case {
    std::string env;
    std::string flags;
    std::string names;
  };
  const std::vector<Case> cases{
      {"", "--timeout abc", "--timeout: 'abc' is not a number of seconds (greater than 0"},
      {"", "--timeout 0", "--timeout: '0' is not a number of seconds"},
      {"", "--timeout nan", "--timeout: 'nan'"},
      {"", "--timeout 1e9", "at most 86400"},
      {"", "--connect-timeout -1", "--connect-timeout: '-1'"},
      {"VARDO_TIMEOUT=-1", "", "VARDO_TIMEOUT: '-1' is not a number of seconds"},
      {"VARDO_CONNECT_TIMEOUT=abc", "", "VARDO_CONNECT_TIMEOUT: 'abc'"},
      {"VARDO_MAX_ANSWER=0", "", "VARDO_MAX_ANSWER: '0' is not a number of bytes"},
  };
  const std::string panel_flag = " --panel '" + panel().string() + "'";
  for (const std::string command : {"call get_ad_list", "doctor", "serve --sandbox --port 0"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(command + " " + c.env + " " + c.flags);
      int status = -1;
      const auto err_file = panel() / "stderr.txt";
      const std::string out =
          testing::run_process("env " + c.env + " " + PANELAUTH_BIN + " " + command + " " + c.flags + panel_flag +
                                   " 2>'" + err_file.string() + "' </dev/null",
                               &status);
      const std::string err = testing::read_file(err_file);
      EXPECT_EQ(status, 2) << err;
      EXPECT_TRUE(out.empty()) << out;
      EXPECT_EQ(err.rfind("usage error: ", 0), 0U) << err;
      EXPECT_NE(err.find(c.names), std::string::npos) << err;
    }
  }
  // Values the parser itself refuses are usage errors as well.
  for (const std::string words : {"sandbox --port abc", "demo --pay-after 0", "serve --pay-after x"}) {
    int status = -1;
    testing::run_process(std::string(PANELAUTH_BIN) + " " + words + " 2>/dev/null </dev/null", &status);
    EXPECT_EQ(status, 2) << words;
  }
}

TEST_F(Command, HelpListsEveryOperation) {
  int status = -1;
  const std::string text = testing::run_process(std::string(PANELAUTH_BIN) + " call --help", &status);
  EXPECT_EQ(status, 0);
  for (const auto& op : operations()) EXPECT_NE(text.find(std::string(op.name)), std::string::npos) << op.name;
}

}  // namespace
}  // namespace vardo
