// Cloud faults that only time reveals (an answer trickled past the time-out,
// one that never comes) and an order whose answer is lost after the cloud
// carried it out. Each road must end in its own kind of failure within the
// host's time-out, leave every file of the panel as it was, and never place
// an order twice.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "cloud_fixture.hpp"

namespace vardo {
namespace {

namespace fs = std::filesystem;
using sandbox::Fault;
using Params = std::map<std::string, std::string>;

// Far above the one-second time-out, far below a hang: a host that ignored its
// time-out would wait for the slow answer (3 s) or for ever.
constexpr auto kBound = std::chrono::seconds(5);
constexpr auto kTimeout = std::chrono::seconds(1);

enum class Failure { Null, PanelError, ModuleError, HostError };

const char* name_of(Failure f) {
  switch (f) {
    case Failure::Null: return "null";
    case Failure::PanelError: return "PanelError";
    case Failure::ModuleError: return "ModuleError";
    case Failure::HostError: return "an error to the host";
  }
  return "?";
}

// How one call ended, and how long it took.
struct Ending {
  std::optional<Failure> failure;  // nothing: a result that is not null
  Json result;
  std::string message;
  std::chrono::steady_clock::duration took{};
};

// One file as the panel sees it: its bytes and permission bits.
struct FileState {
  std::string bytes;
  fs::perms mode;
  bool operator==(const FileState&) const = default;
};

std::map<std::string, FileState> snapshot(const fs::path& folder) {
  std::map<std::string, FileState> files;
  for (const auto& entry : fs::directory_iterator(folder))
    files[entry.path().filename().string()] = {testing::read_file(entry.path()), entry.status().permissions()};
  return files;
}

class Faults : public testing::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    // The record gets its identifier now, so that no later call has a reason
    // to rewrite it; it is as private as the host keeps it.
    ASSERT_FALSE(call("send_cloud_v2", {Json("v2/user/get_credits"), Json::object()}).is_null());
    fs::permissions(user_file(), fs::perms::owner_read | fs::perms::owner_write);
    // Warm caches from an earlier session, and coupon offers shown.
    testing::write_file(data() / "product_list.pl", R"([{"id": 100000101, "name": "waf_nginx", "title": "\u9632"}])");
    testing::write_file(data() / "product_bay.pl", R"([{"pid": 100000101, "endtime": 1900000000}])");
    testing::write_file(data() / "ignore_coupon_time.pl", "0");
    cloud().set_slow_delay(std::chrono::milliseconds(3000));
    cloud().clear_requests();
  }

  fs::path data() const { return panel() / "data"; }

  // A host whose requests give up after one second.
  native::NativeHost& quick() {
    if (!quick_) {
      native::Settings s = settings();
      s.timeout = kTimeout;
      s.connect_timeout = kTimeout;
      quick_ = std::make_unique<native::NativeHost>(s, quick_output_);
      quick_->bind_cache(&cache_);
    }
    return *quick_;
  }

  Ending run(native::NativeHost& native, native::MemorySession& browser, std::string_view operation,
             const std::vector<Arg>& args) {
    Ending end;
    Host host = native.host(&browser);
    const auto start = std::chrono::steady_clock::now();
    try {
      end.result = vardo::call(host, operation, args);
      if (end.result.is_null()) end.failure = Failure::Null;
    } catch (const PanelError& e) {
      end.failure = Failure::PanelError;
      end.message = e.what();
    } catch (const ModuleError& e) {
      end.failure = Failure::ModuleError;
      end.message = e.what();
    } catch (const std::exception& e) {
      end.failure = Failure::HostError;
      end.message = e.what();
    }
    end.took = std::chrono::steady_clock::now() - start;
    return end;
  }

  std::string quick_output() const { return quick_output_.str(); }

 private:
  std::ostringstream quick_output_;
  std::unique_ptr<native::NativeHost> quick_;
};

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- Slow and hanging answers ----

struct Road {
  const char* name;
  const char* operation;
  std::vector<Arg> args;
  const char* suffix;  // the path the fault is set on
  Failure failure;
};

std::vector<Road> roads() {
  const auto transport = [](const char* path) { return std::vector<Arg>{Json(path), Json::object()}; };
  return {
      {"send_cloud", "send_cloud", transport("get_coupon_list"), "Plugin/get_coupon_list", Failure::Null},
      {"send_cloud_pro", "send_cloud_pro", transport("get_order_status"), "invite/get_order_status", Failure::Null},
      {"send_cloud_v2", "send_cloud_v2", transport("v2/user/get_credits"), "v2/user/get_credits", Failure::Null},
      {"send_cloud_wpanel", "send_cloud_wpanel", transport("get_plugin_remarks"), "wpanel/get_plugin_remarks",
       Failure::Null},
      {"send_cloud_suite", "send_cloud_suite", transport("index"), "sale_suite/index", Failure::Null},
      {"create_plugin_other_order",
       "create_plugin_other_order",
       {Get(Params{{"pid", "100000101"}, {"cycle", "1"}, {"type", "0"}})},
       "Pluginother/create_order",
       Failure::PanelError},
      {"get_order_stat",
       "get_order_stat",
       {Get(Params{{"oid", "880001"}, {"type", "0"}})},
       "Pluginother/order_stat",
       Failure::HostError},
  };
}

TEST_F(Faults, SlowOrHangingAnswerEndsAtTheTimeOutInEachRoadsOwnFailure) {
  const std::string key = cloud().account_record().at("access_key").get<std::string>();
  const auto before = snapshot(data());
  native::MemorySession browser;
  for (const Fault fault : {Fault::Slow, Fault::Hang}) {
    for (const Road& road : roads()) {
      SCOPED_TRACE(std::string(road.name) + " with " + std::string(sandbox::fault_name(fault)));
      cloud().set_fault(Fault::None);
      cloud().set_fault(fault, road.suffix);
      const std::size_t printed = quick_output().size();

      const Ending end = run(quick(), browser, road.operation, road.args);

      EXPECT_EQ(end.failure, road.failure) << (end.failure ? name_of(*end.failure) : end.result.dump());
      EXPECT_LT(end.took, kBound) << "waited " << seconds(end.took) << " s";
      EXPECT_EQ(end.message.find(key), std::string::npos) << end.message;
      // Only send_cloud tells the host's output why it got nothing.
      const std::string written = quick_output().substr(printed);
      if (road.operation == std::string("send_cloud")) {
        EXPECT_NE(written.find("HttpError"), std::string::npos) << written;
        EXPECT_NE(written.find("imeout"), std::string::npos) << written;
      } else {
        EXPECT_EQ(written, "");
      }
      if (road.failure == Failure::PanelError) {
        EXPECT_EQ(end.message.rfind(cloud().home() + "/api/" + road.suffix + "\n", 0), 0U) << end.message;
        EXPECT_NE(end.message.find("imeout"), std::string::npos) << "the failure is described: " << end.message;
      }
    }
  }
  EXPECT_EQ(snapshot(data()), before) << "a failed exchange changed a file of the panel";
  EXPECT_TRUE(browser.snapshot().empty()) << browser.snapshot().dump();
}

// ---- Warm caches survive a failed refresh ----

struct CacheCase {
  const char* operation;
  const char* file;
  const char* flag;
  const char* suffix;
};

TEST_F(Faults, FailedRefreshServesAndKeepsTheEarlierCacheFile) {
  const std::vector<CacheCase> cases{
      {"get_business_plugin", "product_list.pl", "get_product_list", "Plugin/get_product_list"},
      {"get_plugin_list", "product_bay.pl", "get_product_bay", "Plugin/get_order_list_byuser"},
  };
  const auto before = snapshot(data());
  for (const Fault fault : {Fault::Slow, Fault::Hang}) {
    for (const CacheCase& c : cases) {
      SCOPED_TRACE(std::string(c.operation) + " with " + std::string(sandbox::fault_name(fault)));
      cloud().set_fault(Fault::None);
      cloud().set_fault(fault, c.suffix);
      cloud().clear_requests();
      native::MemorySession browser;  // a new session: the cache is cold and refreshes

      const Ending end = run(quick(), browser, c.operation, {Get::empty()});

      EXPECT_FALSE(end.failure) << end.message;
      EXPECT_EQ(end.result, loads(before.at(c.file).bytes)) << "the earlier session's content is served";
      EXPECT_LT(end.took, kBound) << "waited " << seconds(end.took) << " s";
      EXPECT_EQ(cloud().requests().size(), 1U) << "the refresh was tried once";
      EXPECT_EQ(browser.get(c.flag), Json(true)) << "no second try in this session";
    }
  }
  EXPECT_EQ(snapshot(data()), before) << "a failed refresh changed a file of the panel";
}

// ---- An order carried out whose answer is lost ----

struct LostAnswer {
  const char* operation;
  Params params;
  const char* suffix;
  Failure failure;
};

TEST_F(Faults, OrderWhoseAnswerIsLostIsPlacedOnceAndReportedAsFailed) {
  const std::vector<LostAnswer> cases{
      {"get_buy_code", {{"pid", "100000101"}, {"cycle", "1"}}, "Plugin/create_order", Failure::ModuleError},
      {"create_plugin_other_order",
       {{"pid", "100000103"}, {"cycle", "3"}, {"type", "0"}},
       "Pluginother/create_order",
       Failure::PanelError},
      {"create_order", {{"cycle", "1"}}, "invite/create_order", Failure::Null},
  };
  native::MemorySession browser;
  const auto files = snapshot(data());
  for (const LostAnswer& c : cases) {
    SCOPED_TRACE(c.operation);
    // The connection is warm: a dead reused connection is where a client
    // library would quietly send the request again.
    ASSERT_TRUE(run(native_host(), browser, "get_credits", {Get::empty()}).result.is_object());
    cloud().set_fault(Fault::None);
    cloud().set_fault(Fault::ExecuteThenReset, c.suffix);  // every try would be carried out
    cloud().clear_requests();
    const std::size_t orders = cloud().state().at("orders").size();

    const Ending end = run(native_host(), browser, c.operation, {Get(c.params)});

    EXPECT_EQ(end.failure, c.failure) << (end.failure ? name_of(*end.failure) : end.result.dump());
    EXPECT_EQ(cloud().state().at("orders").size(), orders + 1) << "the cloud made the order once";
    ASSERT_EQ(cloud().requests().size(), 1U) << "the order request was sent again";
    EXPECT_EQ(cloud().requests()[0].path, std::string("/api/") + c.suffix);
  }
  EXPECT_EQ(snapshot(data()), files);
}

}  // namespace
}  // namespace vardo
