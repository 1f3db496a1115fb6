// The command against faults of the machine it runs on, with real processes
// on a real disk: writes that fail (a full disk, a read-only folder, a file
// where the data folder should be), things that are not regular files where
// files are read, calls that share their session and cache files, and
// symbolic links planted where shared files are written.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "command_runner.hpp"

namespace vardo {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_process;
using testing::write_file;

// Each process started here is bounded: a call that hangs ends with status
// 124 instead of holding up the suite.
constexpr const char* kLimit = "timeout -k 5 30 ";

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

class LocalFaults : public testing::CommandTest {
 protected:
  // `panelauth call WORDS` with the test's host flags and `extra` flags.
  std::string call_line(const std::string& words, const std::string& extra = "") const {
    return std::string(PANELAUTH_BIN) + " call " + words + " --panel " + quoted(panel()) + " --cloud '" +
           sandbox_api() + "' --home '" + sandbox_home() + "' --ca-file '" + sandbox_ca() + "' " + extra;
  }
  std::string doctor_line(const std::string& extra = "") const {
    return std::string(PANELAUTH_BIN) + " doctor --json --panel " + quoted(panel()) + " --cloud '" + sandbox_api() +
           "' --home '" + sandbox_home() + "' --ca-file '" + sandbox_ca() + "' --connect-timeout 2 --timeout 5 " +
           extra;
  }

  // Runs a shell line with standard output and error caught in files.
  testing::Outcome shell(const std::string& line) {
    const fs::path out = panel() / "out.txt";
    const fs::path err = panel() / "err.txt";
    testing::Outcome r{};
    run_process("sh -c " + shell_quote(line + " >" + quoted(out) + " 2>" + quoted(err)) + " </dev/null", &r.status);
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
  }

  static std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }

  // The last request to a cloud path.
  std::optional<sandbox::RecordedRequest> last_request(const std::string& suffix) {
    std::optional<sandbox::RecordedRequest> found;
    for (const auto& r : cloud().requests()) {
      if (r.path.ends_with(suffix)) found = r;
    }
    return found;
  }

  fs::path data() const { return panel() / "data"; }

  std::string sandbox_api() const { return api_; }
  std::string sandbox_home() const { return home_; }
  std::string sandbox_ca() const { return ca_; }

  void SetUp() override {
    CommandTest::SetUp();
    api_ = cloud().api_root();
    home_ = cloud().home();
    ca_ = cloud().ca_file();
  }

 private:
  std::string api_, home_, ca_;
};

// Whether this process may make mount namespaces of its own (root in CI).
bool can_mount() {
  if (::geteuid() != 0) return false;
  int status = -1;
  run_process("unshare -m --propagation private true 2>/dev/null", &status);
  return status == 0;
}

// ---- Writes that fail ------------------------------------------------------------

struct WriteFault {
  std::string name;
  bool needs_mount;
  std::string prepare;  // shell commands run (as root, in a mount namespace of their own) before the call
  std::string cause;    // the system's words for it, which the operator must be shown
  bool work_folder;     // the fault is in a separate work folder, whose data is a file
};

void PrintTo(const WriteFault& f, std::ostream* os) { *os << f.name; }

class WriteFaults : public LocalFaults, public ::testing::WithParamInterface<WriteFault> {};

// The panel has an account record without serverid (the first request after
// a login), no identifier yet and a catalogue cached by an earlier session.
// Nothing can be written: the request must still go with the account's
// identity, the older catalogue must still be what the call answers, the
// cause must be on standard error, and the doctor must name it.
TEST_P(WriteFaults, IdentityAndOlderCacheSurviveAndTheCauseIsShown) {
  const WriteFault& f = GetParam();
  if (f.needs_mount && !can_mount()) GTEST_SKIP() << "needs root and mount namespaces";
  const std::string old_catalogue = R"([{"name": "old_plugin", "id": 100000001}])";
  write_file(data() / "product_list.pl", old_catalogue);
  std::string extra;
  fs::path work = panel();
  if (f.work_folder) {
    work = panel().parent_path() / "work";
    write_file(work / "data", "a file where the data folder should be");
    extra = "--work-dir " + quoted(work);
  }
  const std::string record_before = read_file(user_file());

  const std::string line = "D=" + quoted(data()) + "; " + f.prepare + (f.prepare.empty() ? "" : " && ") + "{ " +
                           kLimit + call_line("get_business_plugin", extra) + "; echo \"call $?\" >&2; " + kLimit +
                           doctor_line(extra) + " >" + quoted(panel() / "doctor.json") + " 2>/dev/null; }";
  const testing::Outcome r =
      shell(f.needs_mount ? "unshare -m --propagation private sh -c " + shell_quote(line) : line);

  EXPECT_NE(r.err.find("call 0"), std::string::npos) << r.err;
  EXPECT_EQ(Json::parse(r.out), f.work_folder ? Json() : Json::parse(old_catalogue))
      << "the older catalogue is what the call answers";
  EXPECT_NE(r.err.find(f.cause), std::string::npos) << "the cause on standard error: " << r.err;
  EXPECT_EQ(r.err.find("请先登录"), std::string::npos) << r.err;

  const auto sent = last_request("get_product_list");
  ASSERT_TRUE(sent.has_value()) << "no catalogue request reached the cloud";
  EXPECT_EQ(sent->field("uid"), "1001");
  EXPECT_EQ(sent->field("access_key"), cloud().account_record().at("access_key").get<std::string>());
  EXPECT_EQ(sent->field("serverid").value_or("").size(), 64U) << "an identifier goes with the request";
  if (!f.work_folder) {
    EXPECT_EQ(read_file(user_file()), record_before) << "nothing could be written";
  }

  const Json doctor = Json::parse(read_file(panel() / "doctor.json"));
  const Json* folders = nullptr;
  for (const Json& c : doctor.at("checks")) {
    if (c.at("name") == "data folders") folders = &c;
  }
  ASSERT_NE(folders, nullptr) << doctor.dump();
  EXPECT_EQ(folders->at("status"), "FAIL") << folders->dump();
  const std::string detail = folders->at("detail");
  EXPECT_NE(detail.find(f.work_folder ? "is not a folder" : f.cause), std::string::npos) << detail;
}

// Root writes through permission bits, so a read-only mount and a file in
// place of the folder show the other causes.
INSTANTIATE_TEST_SUITE_P(
    Table, WriteFaults,
    ::testing::Values(WriteFault{"FullDisk", true,
                                 "cp -a \"$D\" \"$D.saved\" && mount -t tmpfs -o size=256k tmpfs \"$D\" && "
                                 "cp -a \"$D.saved/.\" \"$D/\" && rm -rf \"$D.saved\" && "
                                 "{ dd if=/dev/zero of=\"$D/.fill\" bs=4k 2>/dev/null; true; }",
                                 "No space left on device", false},
                      WriteFault{"ReadOnlyFolder", true,
                                 "mount --bind \"$D\" \"$D\" && mount -o remount,bind,ro \"$D\"",
                                 "Read-only file system", false},
                      WriteFault{"DataFolderIsAFile", false, "", "Not a directory", true}),
    [](const ::testing::TestParamInfo<WriteFault>& p) { return p.param.name; });

// ---- What is not a regular file ------------------------------------------------

struct Oddity {
  std::string name;
  std::function<void(const fs::path& panel)> plant;
  std::string extra;  // flags of the call
  int status;         // what the call ends with
  std::string err;    // part of standard error
};

void PrintTo(const Oddity& o, std::ostream* os) { *os << o.name; }

class NotRegularFiles : public LocalFaults, public ::testing::WithParamInterface<Oddity> {};

// A FIFO or a device where the command reads a file: the call ends at once,
// reading it as unreadable (or refusing a file of its own), never waiting for
// a writer nor reading without end. Links to a real device are only planted
// where nothing is written.
TEST_P(NotRegularFiles, EndTheCallAtOnce) {
  const Oddity& o = GetParam();
  o.plant(panel());
  const testing::Outcome r =
      shell("cd " + quoted(panel()) + " && " + kLimit + call_line("get_business_plugin", o.extra));
  EXPECT_EQ(r.status, o.status) << "124: the call hung; " << r.err;
  EXPECT_NE(r.err.find(o.err), std::string::npos) << r.err;
  if (fs::exists(panel() / "elsewhere")) {
    EXPECT_EQ(fs::status(panel() / "elsewhere").type(), fs::file_type::fifo) << "what the link names was replaced";
  }
}

void fifo(const fs::path& path) {
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}
void device(const fs::path& path) {
  fs::remove(path);
  fs::create_symlink("/dev/zero", path);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NotRegularFiles,
    ::testing::Values(
        Oddity{"AccountRecordIsAFifo", [](const fs::path& p) { fifo(p / "data" / "userInfo.json"); }, "", 0, ""},
        Oddity{"AccountRecordIsADevice", [](const fs::path& p) { device(p / "data" / "userInfo.json"); }, "", 0, ""},
        Oddity{"IdentifierIsAFifo", [](const fs::path& p) { fifo(p / "data" / "sid.pl"); }, "", 0, ""},
        Oddity{"CatalogueCacheIsAFifo", [](const fs::path& p) { fifo(p / "data" / "product_list.pl"); }, "", 0, ""},
        // The catalogue is written through a link in data/, but never over a
        // FIFO or device the link names: that would replace it.
        Oddity{"CatalogueCacheLinksToAFifo",
               [](const fs::path& p) {
                 fifo(p / "elsewhere");
                 fs::create_symlink(p / "elsewhere", p / "data" / "product_list.pl");
               },
               "", 0, "not a regular file"},
        Oddity{"SessionFileIsAFifo", [](const fs::path& p) { fifo(p / "session.json"); },
               "--session " + quoted(fs::path("session.json")), 1, "not a regular file"},
        Oddity{"CacheFileIsADevice", [](const fs::path& p) { device(p / "cache.json"); },
               "--cache " + quoted(fs::path("cache.json")), 1, "symbolic link"}),
    [](const ::testing::TestParamInfo<Oddity>& p) { return p.param.name; });

// ---- Calls that share their session and cache files ------------------------------

// One call confirms a payment (the purchased-plugins flag goes, the payment's
// cache entries go) while eight others of the same session read the warm
// catalogue. Whatever the order, the confirmation must not be undone by a
// call that loaded the files before it and saved them after it.
TEST_F(LocalFaults, CallsSharingSessionFilesNeverUndoAFinishedCall) {
  constexpr int kRounds = 6;
  constexpr int kReaders = 8;
  const Json order = ok("get_buy_code pid=100000101 cycle=1");
  ASSERT_TRUE(order.contains("oid")) << order.dump();
  const std::string oid = order.at("oid");
  ASSERT_TRUE(cloud().mark_paid(oid));
  ok("get_business_plugin");
  ok("get_plugin_list");

  const std::string files = "--session " + quoted(session_file()) + " --cache " + quoted(cache_file());
  const fs::path statuses = panel() / "statuses.txt";
  std::string together;
  for (int i = 0; i <= kReaders; ++i) {
    const std::string words = i == kReaders / 2 ? "check_pay_status id=" + oid : "get_business_plugin";
    together += "{ " + std::string(kLimit) + call_line(words, files) + " >/dev/null 2>&1; echo $? >>" +
                quoted(statuses) + "; } & ";
  }
  together += "wait";

  std::string all_ended_well;
  for (int i = 0; i <= kReaders; ++i) all_ended_well += "0\n";
  int undone = 0;
  for (int round = 0; round < kRounds; ++round) {
    write_file(session_file(), R"({"get_product_list": true, "get_product_bay": true})");
    write_file(cache_file(), Json{{"_buy_code_id", "order-" + oid}, {"order-" + oid, order}}.dump());
    fs::remove(statuses);
    shell(together);
    EXPECT_EQ(read_file(statuses), all_ended_well) << "round " << round << ": every call ends well";
    const Json session = session_json();
    const Json cache = Json::parse(read_file(cache_file()));
    if (session.contains("get_product_bay") || !cache.empty()) {
      ++undone;
      ADD_FAILURE() << "round " << round << ": session " << session.dump() << ", " << cache.size()
                    << " cache entries left";
    }
    EXPECT_EQ(session.value("get_product_list", false), true) << "the readers' own flag stays";
  }
  EXPECT_EQ(undone, 0);
}

// ---- Symbolic links where shared files are written -------------------------------

// The README puts --session and --cache in /tmp, where any user may plant a
// link: the call refuses it before it does anything, and the file the link
// names (or would create) is left alone.
TEST_F(LocalFaults, SessionAndCacheLinksAreRefused) {
  const fs::path victim = panel() / "victim.conf";
  write_file(victim, "precious");
  fs::permissions(victim, fs::perms(0644));
  fs::create_symlink(victim, panel() / "linked_session.json");
  fs::create_symlink(panel() / "created_by_link", panel() / "dangling_cache.json");
  for (const char* flags : {"--session linked_session.json", "--cache dangling_cache.json",
                            "--session linked_session.json --cache dangling_cache.json"}) {
    const testing::Outcome r =
        shell("cd " + quoted(panel()) + " && " + kLimit + call_line("get_buy_code pid=100000101 cycle=1", flags));
    EXPECT_EQ(r.status, 1) << flags << ": " << r.err;
    EXPECT_NE(r.err.find("symbolic link"), std::string::npos) << flags << ": " << r.err;
    EXPECT_EQ(r.out, "") << "nothing ran";
  }
  EXPECT_FALSE(last_request("create_order").has_value()) << "no order was made";
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_EQ(fs::status(victim).permissions(), fs::perms(0644));
  EXPECT_FALSE(fs::exists(panel() / "created_by_link"));
}

// The serve login token file: a link there is neither followed to make its
// target private, nor read, nor written through; serve does not start,
// whether it would make a new token or keep the one there.
TEST_F(LocalFaults, ServeRefusesALinkedTokenFile) {
  const fs::path victim = panel() / "victim.conf";
  const std::string precious = std::string(64, 'a') + "\n";  // what a token looks like
  write_file(victim, precious);
  fs::permissions(victim, fs::perms(0644));
  fs::create_symlink(victim, data() / "panelauth_serve.token");
  for (const char* mode : {"", " --keep-token"}) {
    SCOPED_TRACE(*mode == 0 ? "a new token" : mode);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    const testing::Outcome r =
        shell("timeout -k 5 15 " + std::string(PANELAUTH_BIN) + " serve --port " + std::to_string(ntohs(a.sin_port)) +
              mode + " --panel " + quoted(panel()) + " --cloud '" + sandbox_api() + "' --home '" + sandbox_home() +
              "' --ca-file '" + sandbox_ca() + "'");
    EXPECT_EQ(r.status, 1) << "124: serve started on the linked token; " << r.out << r.err;
    EXPECT_NE(r.err.find("symbolic link"), std::string::npos) << r.err;
    EXPECT_EQ(fs::status(victim).permissions(), fs::perms(0644)) << "the link's target was made private";
    EXPECT_EQ(read_file(victim), precious);
    EXPECT_TRUE(fs::is_symlink(data() / "panelauth_serve.token"));
  }
}

}  // namespace
}  // namespace vardo
