// `panelauth demo` and `panelauth doctor`, run as processes: the demo's whole
// purchase and the QR code it draws, and the doctor's verdicts against an
// in-process sandbox whose account key is a canary that must never be printed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "command_runner.hpp"

namespace vardo {
namespace {

using testing::kCleanEnv;
using testing::Outcome;
using testing::read_file;
using testing::run_command;
using testing::run_process;
using testing::ScratchDir;
using testing::write_file;

bool has_zbarimg() {
  int status = -1;
  run_process("command -v zbarimg >/dev/null 2>&1", &status);
  return status == 0;
}

// ---- The QR code as drawn: glyphs back to modules ------------------------------

// Rows of light (true) modules read off the half-block lines of `text`; each
// line gives two rows. Lines that hold nothing but the four glyphs and spaces
// after the indent form the code.
std::vector<std::vector<bool>> qr_rows(const std::string& text) {
  std::vector<std::vector<bool>> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("  ", 0) != 0) continue;
    std::vector<bool> top, bottom;
    bool glyphs = false, other = false;
    for (std::size_t i = 2; i < line.size();) {
      if (line[i] == ' ') {
        top.push_back(false), bottom.push_back(false), ++i;
        continue;
      }
      const std::string g = line.substr(i, 3);
      if (g == "\u2588")
        top.push_back(true), bottom.push_back(true);
      else if (g == "\u2580")
        top.push_back(true), bottom.push_back(false);
      else if (g == "\u2584")
        top.push_back(false), bottom.push_back(true);
      else {
        other = true;
        break;
      }
      glyphs = true;
      i += 3;
    }
    if (glyphs && !other && top.size() >= 21) {
      rows.push_back(top);
      rows.push_back(bottom);
    }
  }
  return rows;
}

// The structure every QR code has, seen through the drawing: a square of a
// valid version, the quiet zone light all round, the three finder patterns
// with their separators, and the timing patterns. A swapped half block, a
// lost row or inverted colours break one of these.
void expect_well_formed_qr(const std::vector<std::vector<bool>>& rows) {
  ASSERT_FALSE(rows.empty()) << "no QR code in the output";
  const int side = static_cast<int>(rows[0].size());
  const int size = side - 8;
  ASSERT_TRUE(size >= 21 && (size - 17) % 4 == 0) << "not a QR version: " << size << " modules";
  ASSERT_GE(static_cast<int>(rows.size()), side) << "rows missing";
  ASSERT_LE(static_cast<int>(rows.size()), side + 1) << "rows added";
  const auto light = [&](int x, int y) {
    return static_cast<bool>(rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)]);
  };
  const auto dark = [&](int x, int y) { return !light(x + 4, y + 4); };  // code coordinates
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      if (x < 4 || y < 4 || x >= side - 4 || y >= side - 4) {
        ASSERT_TRUE(light(x, y)) << "quiet zone at " << x << "," << y;
      }
    }
  }
  for (const auto& [fx, fy] : {std::pair{0, 0}, std::pair{size - 7, 0}, std::pair{0, size - 7}}) {
    for (int dy = -1; dy <= 7; ++dy) {
      for (int dx = -1; dx <= 7; ++dx) {
        const int x = fx + dx, y = fy + dy;
        if (x < 0 || y < 0 || x >= size || y >= size) continue;
        const int ring = std::max(std::abs(dx - 3), std::abs(dy - 3));
        EXPECT_EQ(dark(x, y), ring == 3 || ring <= 1)
            << "finder at " << fx << "," << fy << " module " << dx << "," << dy;
      }
    }
  }
  for (int i = 8; i < size - 8; ++i) {
    EXPECT_EQ(dark(i, 6), i % 2 == 0) << "timing row at " << i;
    EXPECT_EQ(dark(6, i), i % 2 == 0) << "timing column at " << i;
  }
}

// What a scanner reads from the drawing (zbarimg on a bitmap of it).
std::string scan(const std::vector<std::vector<bool>>& rows, const ScratchDir& dir) {
  const int scale = 4;
  const auto side = rows[0].size();
  std::string pgm = "P5 " + std::to_string(side * scale) + " " + std::to_string(side * scale) + " 255\n";
  for (std::size_t y = 0; y < side; ++y) {
    std::string line;
    for (bool l : rows[y]) line.append(scale, l ? '\xff' : '\0');
    for (int k = 0; k < scale; ++k) pgm += line;
  }
  write_file(dir.path() / "qr.pgm", pgm);
  int status = -1;
  std::string out = run_process("zbarimg -q --raw '" + (dir.path() / "qr.pgm").string() + "' 2>/dev/null", &status);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string field_after(const std::string& text, const std::string& label) {
  const std::regex re("\\n  " + label + " +(\\S+)");
  std::smatch m;
  return std::regex_search(text, m, re) ? m[1].str() : "";
}

// ---- demo ----------------------------------------------------------------------

TEST(Demo, BuysThePluginAndShowsItPaidWithPlainOutputOnAPipe) {
  ScratchDir dir;
  const Outcome r = run_command(dir, "demo --lang en --plugin db_backup");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const char* step : {"get_business_plugin", "get_plugin_price pluginName=db_backup", "get_buy_code pid=100000108",
                           "check_pay_status id=", "get_plugin_list"}) {
    EXPECT_NE(r.out.find(step), std::string::npos) << step;
  }
  EXPECT_NE(r.out.find("... 12 more"), std::string::npos) << "the catalogue is cut after 12 rows";
  EXPECT_NE(r.out.find("paid after"), std::string::npos);
  // The bought plugin is the marked row of the purchased list at the end.
  const std::string list = r.out.substr(r.out.find("get_plugin_list"));
  EXPECT_TRUE(std::regex_search(list, std::regex(R"(\n  \* db_backup +数据库自动备份 .*just bought)"))) << list;

  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "no colour on a pipe";
  EXPECT_EQ(r.out.find('\r'), std::string::npos) << "no spinner on a pipe";
  EXPECT_EQ(r.err, "") << "nothing failed";

  const auto rows = qr_rows(r.out);
  expect_well_formed_qr(rows);
  const std::string url = field_after(r.out, "pay at");
  ASSERT_TRUE(url.starts_with("https://")) << r.out;
  if (has_zbarimg()) {
    EXPECT_EQ(scan(rows, dir), url) << "the drawn code carries the payment URL";
  }

  const std::string panel = field_after(r.out, "panel");
  ASSERT_FALSE(panel.empty());
  EXPECT_FALSE(std::filesystem::exists(panel)) << "the demo panel is removed at the end";
}

TEST(Demo, InteractiveChoosesByNumberAndEnterPays) {
  ScratchDir dir;
  // The 8th plugin of the catalogue, then Enter to pay: without it the
  // sandbox of an interactive demo never pays.
  const Outcome r = run_command(dir, "demo --lang en --interactive", "", "printf '8\\n\\n'");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("get_plugin_price pluginName=db_backup"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("the sandbox marks the order paid"), std::string::npos);
  EXPECT_NE(r.out.find("24  desktop_guard"), std::string::npos) << "the whole catalogue is listed to choose from";
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\n  \* db_backup .*just bought)")));
}

TEST(Demo, OnATerminalDrawsInColourWithASpinner) {
  int status = -1;
  run_process("command -v script >/dev/null 2>&1", &status);
  if (status != 0) GTEST_SKIP() << "script(1) is not installed";
  const std::string out = run_process(std::string(kCleanEnv) + "TERM=xterm script -qec '" + PANELAUTH_BIN +
                                          " demo --lang en --plugin waf_iis' /dev/null </dev/null",
                                      &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("\x1b[97;40m"), std::string::npos) << "the code in fixed colours";
  EXPECT_NE(out.find("\r\x1b[2K"), std::string::npos) << "the spinner redraws its line";
  EXPECT_NE(out.find("just bought"), std::string::npos) << out;
}

TEST(Demo, UnknownPluginIsAUsageError) {
  ScratchDir dir;
  const Outcome r = run_command(dir, "demo --lang en --plugin no_such_plugin");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("no plugin named 'no_such_plugin'"), std::string::npos) << r.err;
}

// ---- doctor --------------------------------------------------------------------

constexpr const char* kCanary = "CANARYkey0123456789SHOULDneverSHOW";

// A port on the loopback interface where nothing listens.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class Doctor : public ::testing::Test {
 public:
  // The sandbox's account carries the canary key, so a run where everything
  // works has the key in hand all the way to the cloud.
  static void SetUpTestSuite() {
    state_ = std::make_unique<ScratchDir>();
    write_file(state_->path() / "account.json",
               Json{{"uid", 1001}, {"username", "doctor"}, {"access_key", kCanary}}.dump());
    sandbox::Options options;
    options.state_dir = state_->path().string();
    cloud_ = std::make_unique<sandbox::Sandbox>(options);
    cloud_->start();
  }
  static void TearDownTestSuite() {
    cloud_.reset();
    state_.reset();
  }

  void SetUp() override {
    cloud().set_fault(sandbox::Fault::None);
    write_record(cloud().account_record());
    home = cloud().home();
    ca_file = cloud().ca_file();
  }

  sandbox::Sandbox& cloud() { return *cloud_; }
  std::filesystem::path record_file() const { return dir_.path() / "panel" / "data" / "userInfo.json"; }
  void write_record(const Json& record) {
    write_file(record_file(), record.dump());
    std::filesystem::permissions(record_file(),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  // Runs the doctor; the canary key may appear nowhere, whatever happened.
  Outcome doctor(const std::string& extra = "", const std::string& env = "") {
    const std::string flags = "--panel '" + (dir_.path() / "panel").string() + "' --cloud '" + cloud().api_root() +
                              "' --home '" + home + "' --connect-timeout 2 --timeout 5 --lang en" +
                              (ca_file.empty() ? "" : " --ca-file '" + ca_file + "'");
    Outcome r = run_command(dir_, "doctor " + flags + " " + extra, env);
    EXPECT_EQ(r.out.find(kCanary), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(kCanary), std::string::npos) << r.err;
    return r;
  }

  // The report as JSON, its shape checked.
  Json report(const std::string& env = "") {
    const Outcome r = doctor("--json", env);
    Json j = Json::parse(r.out);
    EXPECT_EQ(j.size(), 2U);
    bool any_fail = false;
    for (const Json& c : j.at("checks")) {
      EXPECT_EQ(c.size(), 4U) << c.dump();
      for (const char* key : {"name", "status", "detail", "advice"}) EXPECT_TRUE(c.at(key).is_string()) << key;
      const std::string s = c.at("status");
      EXPECT_TRUE(s == "OK" || s == "WARN" || s == "FAIL") << s;
      EXPECT_EQ(c.at("advice") == "", s == "OK") << "advice exactly where something is wrong: " << c.dump();
      any_fail = any_fail || s == "FAIL";
    }
    EXPECT_EQ(j.at("ok"), !any_fail);
    EXPECT_EQ(r.status, any_fail ? 1 : 0) << "exit status follows FAIL";
    return j;
  }

  std::string home;     // --home
  std::string ca_file;  // --ca-file; empty: not given

 private:
  static inline std::unique_ptr<ScratchDir> state_;
  static inline std::unique_ptr<sandbox::Sandbox> cloud_;
  ScratchDir dir_;
};

const Json* find_check(const Json& report, const std::string& name_part) {
  for (const Json& c : report.at("checks")) {
    if (c.at("name").get<std::string>().find(name_part) != std::string::npos) return &c;
  }
  return nullptr;
}

TEST_F(Doctor, EverythingIsOkAgainstTheSandbox) {
  const Json r = report();
  for (const Json& c : r.at("checks")) EXPECT_EQ(c.at("status"), "OK") << c.dump();
  std::set<std::string> names;
  for (const Json& c : r.at("checks")) names.insert(c.at("name"));
  for (const char* part :
       {"host settings", "data folders", "account record", "installation identifier", ": proxy", ": name resolution",
        ": TCP connect", ": TLS handshake", ": certificate", ": clock", "identity request"}) {
    EXPECT_NE(find_check(r, part), nullptr) << part;
  }
  const Json* account = find_check(r, "account record");
  ASSERT_NE(account, nullptr);
  EXPECT_NE(account->at("detail").get<std::string>().find("CANA\u2026(34 chars)"), std::string::npos)
      << "the key shown masked: " << account->dump();
  EXPECT_NE(find_check(r, "identity request")->at("detail").get<std::string>().find("获取成功"), std::string::npos);

  // The text report: a status word per check, a closing count.
  const Outcome text = doctor();
  EXPECT_EQ(text.status, 0);
  EXPECT_TRUE(std::regex_search(text.out, std::regex(R"(\nOK   account record\n     uid 1001)"))) << text.out;
  EXPECT_NE(text.out.find(" 0 WARN, 0 FAIL"), std::string::npos);
  EXPECT_EQ(text.out.find('\x1b'), std::string::npos) << "no colour on a pipe";
}

// A closed port picked once, so a case can name it in what it expects.
int proxy_port() {
  static const int port = closed_port();
  return port;
}

struct Finding {
  std::string name;
  std::function<void(Doctor&, std::string& env)> set_up;
  std::string check;   // part of the name of the check that must report it
  std::string status;  // what that check says
  std::string detail;  // part of its detail
};

void PrintTo(const Finding& f, std::ostream* os) { *os << f.name; }

class DoctorFinds : public Doctor, public ::testing::WithParamInterface<Finding> {};

TEST_P(DoctorFinds, TheRightCheckReportsIt) {
  const Finding& f = GetParam();
  std::string env;
  f.set_up(*this, env);
  const Json r = report(env);
  const Json* c = find_check(r, f.check);
  ASSERT_NE(c, nullptr) << "no check named " << f.check << " in " << r.dump();
  EXPECT_EQ(c->at("status"), f.status) << c->dump();
  EXPECT_NE(c->at("detail").get<std::string>().find(f.detail), std::string::npos) << c->dump();
}

Json with(Json record, const char* key, Json value) {
  record[key] = std::move(value);
  return record;
}

INSTANTIATE_TEST_SUITE_P(
    Table, DoctorFinds,
    ::testing::Values(
        Finding{"NoDataFolder",
                [](Doctor& d, std::string&) { std::filesystem::remove_all(d.record_file().parent_path()); },
                "data folders", "FAIL", "does not exist"},
        Finding{"NoAccountRecord", [](Doctor& d, std::string&) { std::filesystem::remove(d.record_file()); },
                "account record", "FAIL", "no account record at"},
        // The JSON parser quotes what it read in its message: here the key.
        Finding{"RecordCutShort",
                [](Doctor& d, std::string&) {
                  write_file(d.record_file(), std::string("{\"uid\": 1001, \"access_key\": \"") + kCanary);
                },
                "account record", "FAIL", "is not valid JSON (invalid JSON at line 1"},
        // Records the module refuses are refused here too: the doctor reads
        // them with the module's own decoder.
        Finding{"RecordWithByteOrderMark",
                [](Doctor& d, std::string&) {
                  write_file(d.record_file(), "\xEF\xBB\xBF" + d.cloud().account_record().dump());
                },
                "account record", "FAIL", "byte order mark"},
        Finding{"RecordWithNul",
                [](Doctor& d, std::string&) {
                  write_file(d.record_file(), d.cloud().account_record().dump() + std::string(1, '\0'));
                },
                "account record", "FAIL", "is not valid JSON"},
        Finding{"RecordNestedTooDeeply",
                [](Doctor& d, std::string&) {
                  std::string record = d.cloud().account_record().dump();
                  record.pop_back();
                  write_file(d.record_file(),
                             record + ", \"deep\": " + std::string(2000, '[') + std::string(2000, ']') + "}");
                },
                "account record", "FAIL", "nested too deeply"},
        // sid.pl is read only for a record without serverid; one that cannot
        // be read at all is not replaced, and every request fails meanwhile.
        Finding{"UnreadableIdentifierFileWhileTheRecordNeedsIt",
                [](Doctor& d, std::string&) {
                  ASSERT_EQ(::mkfifo((d.record_file().parent_path() / "sid.pl").c_str(), 0600), 0);
                },
                "installation identifier", "FAIL", "every request goes out as not logged in"},
        Finding{"UnreadableIdentifierFileWhileTheRecordHoldsServerid",
                [](Doctor& d, std::string&) {
                  d.write_record(with(d.cloud().account_record(), "serverid", std::string(64, 'b')));
                  std::filesystem::create_directory(d.record_file().parent_path() / "sid.pl");
                },
                "installation identifier", "WARN", "read the next time the record has no serverid"},
        Finding{"MalformedIdentifierIsReplacedAtTheNextRequest",
                [](Doctor& d, std::string&) { write_file(d.record_file().parent_path() / "sid.pl", "short"); },
                "installation identifier", "WARN", "does not hold 64 word characters"},
        Finding{"DataFolderIsAFile",
                [](Doctor& d, std::string&) {
                  std::filesystem::remove_all(d.record_file().parent_path());
                  write_file(d.record_file().parent_path(), "not a folder");
                },
                "data folders", "FAIL", "is not a folder"},
        Finding{"MalformedServerid",
                [](Doctor& d, std::string&) {
                  d.write_record(with(d.cloud().account_record(), "serverid", "not-an-identifier"));
                },
                "account record", "FAIL", "serverid is not 64 word characters (17 chars)"},
        Finding{"MalformedServeridIsRefusedByTheCloud",
                [](Doctor& d, std::string&) {
                  d.write_record(with(d.cloud().account_record(), "serverid", "not-an-identifier"));
                },
                "identity request", "FAIL", "用户身份验证失败"},
        Finding{"RecordReadableByOthers",
                [](Doctor& d, std::string&) {
                  std::filesystem::permissions(d.record_file(), std::filesystem::perms::others_read,
                                               std::filesystem::perm_options::add);
                },
                "account record", "WARN", "readable by other users"},
        Finding{"WrongAccessKey",
                [](Doctor& d, std::string&) {
                  d.write_record(with(d.cloud().account_record(), "access_key", "0123456789abcdef0123"));
                },
                "identity request", "FAIL", "the cloud refused: 用户身份验证失败"},
        Finding{"HtmlPageInsteadOfJson",
                [](Doctor& d, std::string&) { d.cloud().set_fault(sandbox::Fault::Html, "get_credits"); },
                "identity request", "FAIL", "<!DOCTYPE html>"},
        Finding{"ConnectionReset",
                [](Doctor& d, std::string&) { d.cloud().set_fault(sandbox::Fault::Reset, "get_credits"); },
                "identity request", "FAIL", "HttpError"},
        Finding{"NoExtraCa", [](Doctor& d, std::string&) { d.ca_file.clear(); }, ": TLS handshake", "FAIL",
                "certificate refused (with the system trust store): SSL certificate problem"},
        Finding{"HomeOnAClosedPort",
                [](Doctor& d, std::string&) { d.home = "https://127.0.0.1:" + std::to_string(proxy_port()); },
                "home 127.0.0.1:" + std::to_string(proxy_port()) + ": TCP connect", "FAIL", "Connection refused"},
        Finding{"ProxyThatRefuses",
                [](Doctor&, std::string& env) {
                  env = "https_proxy=http://user:secret@127.0.0.1:" + std::to_string(proxy_port()) + " ";
                },
                ": TCP connect", "FAIL", "Connection refused (the proxy)"},
        Finding{"ProxyIsNamedWithoutItsCredentials",
                [](Doctor&, std::string& env) {
                  env = "HTTPS_PROXY=http://user:secret@127.0.0.1:" + std::to_string(proxy_port()) + " ";
                },
                ": proxy", "OK",
                "via http://127.0.0.1:" + std::to_string(proxy_port()) + " (from HTTPS_PROXY; credentials not shown)"},
        Finding{"NoProxyListsTheHost",
                [](Doctor&, std::string& env) {
                  env = "https_proxy=http://127.0.0.1:" + std::to_string(proxy_port()) +
                        " no_proxy=example.org,127.0.0.0/8 ";
                },
                "identity request", "OK", "获取成功"}),
    [](const ::testing::TestParamInfo<Finding>& param) { return param.param.name; });

// A proxy on the loopback interface that answers every CONNECT with 502, as
// one does that will not reach the host asked for.
class BadGatewayProxy {
 public:
  BadGatewayProxy() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("no loopback port for the proxy");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~BadGatewayProxy() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);  // ends the accept
    thread_.join();
    ::close(fd_);
  }
  BadGatewayProxy(const BadGatewayProxy&) = delete;
  BadGatewayProxy& operator=(const BadGatewayProxy&) = delete;
  int port() const { return port_; }
  int connects() const { return connects_; }

 private:
  void serve() {
    while (!stopping_) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::string request;
      char buffer[512];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      if (request.rfind("CONNECT ", 0) == 0) ++connects_;
      const std::string answer = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  int fd_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connects_{0};
  std::thread thread_;
};

// The proxy accepts the connection and refuses the tunnel: its check names
// the refusal and its status, and nothing blames the server's TLS.
TEST_F(Doctor, AProxyThatRefusesTheTunnelIsNamedAsTheCause) {
  const BadGatewayProxy proxy;
  const Json r = report("https_proxy=http://127.0.0.1:" + std::to_string(proxy.port()) + " ");
  EXPECT_GT(proxy.connects(), 0) << "the doctor went through the proxy";
  const Json* check = find_check(r, ": proxy");
  ASSERT_NE(check, nullptr) << r.dump();
  EXPECT_EQ(check->at("status"), "FAIL") << check->dump();
  EXPECT_NE(check->at("detail").get<std::string>().find(
                "refused the tunnel to 127.0.0.1:" + std::to_string(cloud().port()) + " with HTTP status 502"),
            std::string::npos)
      << check->dump();
  EXPECT_EQ(find_check(r, ": TLS handshake"), nullptr) << r.dump();
  EXPECT_EQ(r.dump().find("does not speak TLS"), std::string::npos) << r.dump();
}

TEST_F(Doctor, FailureCarriesAdviceInTheTextReport) {
  std::filesystem::remove(record_file());
  const Outcome r = doctor();
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      std::regex_search(r.out, std::regex(R"(FAIL account record\n     no account record at .*\n     -> log in)")))
      << r.out;
  EXPECT_NE(r.out.find("FAIL: the store cannot work"), std::string::npos);
}

}  // namespace
}  // namespace vardo
