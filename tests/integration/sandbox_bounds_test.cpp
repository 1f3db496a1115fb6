// What the sandbox holds stays bounded however many requests and orders it
// serves, and within the bounds it keeps what clients and tests rely on: the
// latest requests in order, every open order up to its bound, and the most
// recently paid orders still answering paid. Small bounds, real HTTPS.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sandbox/sandbox.hpp"
#include "sandbox_client.hpp"

namespace vardo::sandbox {
namespace {

using vardo::testing::Fields;
using vardo::testing::logged_in;
using Client = vardo::testing::SandboxClient;

constexpr std::size_t kRecorded = 32;
constexpr std::size_t kRecordedBytes = 64 << 10;
constexpr std::size_t kOpen = 8;
constexpr std::size_t kPaid = 8;

class SandboxBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.pay_after_polls = 3;
    o.max_recorded = kRecorded;
    o.max_recorded_bytes = kRecordedBytes;
    o.max_open_orders = kOpen;
    o.max_paid_orders = kPaid;
    sb_ = std::make_unique<Sandbox>(o);
    sb_->start();
    client_ = std::make_unique<Client>(sb_->ca_file());
  }

  Json post(const std::string& path, Fields fields = {}) {
    const auto reply = client_->post(sb_->api_root() + path, logged_in(*sb_, std::move(fields)));
    EXPECT_EQ(reply.status, 200) << path << ": " << reply.body;
    return reply.status == 200 ? reply.json() : Json();
  }
  std::string order() { return post("Plugin/create_order", {{"pid", "100000101"}, {"cycle", "1"}})["oid"]; }
  Json poll(const std::string& oid) { return post("Plugin/check_product_pays", {{"id", oid}}); }
  std::string paid_order() {
    std::string oid = order();
    for (int i = 0; i < 3; ++i) poll(oid);
    return oid;
  }

  // Held counts, also as another process reads them through the control path.
  void expect_orders_within_bounds() {
    const Held h = sb_->held();
    EXPECT_LE(h.open_orders, kOpen);
    EXPECT_LE(h.paid_orders, kPaid);
    EXPECT_EQ(sb_->state()["orders"].size(), h.open_orders + h.paid_orders);
  }

  std::unique_ptr<Sandbox> sb_;
  std::unique_ptr<Client> client_;
};

const Json kPaidAnswer = {{"status", true}, {"msg", "支付成功"}};
const Json kUnpaidAnswer = {{"status", false}, {"msg", "未支付"}};
const Json kUnknownAnswer = {{"status", false}, {"msg", "订单不存在"}};

TEST_F(SandboxBounds, RecordedRequestsAreTheLatestWithinCountAndBytes) {
  constexpr int kCalls = 200;
  for (int i = 0; i < kCalls; ++i) post("v2/user/get_credits", {{"n", std::to_string(i)}});
  auto recorded = sb_->requests();
  ASSERT_EQ(recorded.size(), kRecorded);
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    EXPECT_EQ(recorded[i].field("n"), std::to_string(kCalls - kRecorded + i)) << "the latest, oldest first";
  }
  EXPECT_EQ(sb_->held().requests, kRecorded);

  // Large bodies: the bytes bind before the count does.
  for (int i = 0; i < 40; ++i) post("v2/user/get_credits", {{"pad", std::string(8 << 10, 'x')}});
  Held h = sb_->held();
  EXPECT_LE(h.request_bytes, kRecordedBytes);
  EXPECT_LT(h.requests, kRecorded);
  EXPECT_GT(h.requests, 1u);
  EXPECT_EQ(sb_->requests().size(), h.requests);

  // One body larger than the bound: the newest request is kept alone.
  post("v2/user/get_credits", {{"pad", std::string(kRecordedBytes * 2, 'y')}, {"last", "1"}});
  recorded = sb_->requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].field("last"), "1");
  h = sb_->held();
  EXPECT_EQ(h.requests, 1u);
  EXPECT_LT(h.request_bytes, kRecordedBytes * 2 + 4096);

  const Json state = client_->post(sb_->home() + "/sandbox/state", {}).json();
  EXPECT_EQ(state["held"]["requests"], 1);
  EXPECT_EQ(state["held"]["request_bytes"], h.request_bytes);
  sb_->clear_requests();
  EXPECT_EQ(sb_->held().requests, 0u);
  EXPECT_EQ(sb_->held().request_bytes, 0u);
}

TEST_F(SandboxBounds, OrdersKeepTheOpenAndTheRecentlyPaidEachWithinItsBound) {
  const std::string waiting = order();  // open, while paid orders come and go
  const std::string first_paid = paid_order();
  EXPECT_EQ(poll(first_paid), kPaidAnswer);

  std::vector<std::string> paid;
  for (std::size_t i = 0; i < 3 * kPaid; ++i) {
    paid.push_back(paid_order());
    expect_orders_within_bounds();
  }
  EXPECT_EQ(poll(first_paid), kUnknownAnswer) << "the earliest paid orders go first";
  for (std::size_t i = paid.size() - kPaid; i < paid.size(); ++i) {
    EXPECT_EQ(poll(paid[i]), kPaidAnswer) << "a recently paid order still answers paid";
  }
  EXPECT_EQ(poll(paid[paid.size() - kPaid - 1]), kUnknownAnswer);
  EXPECT_EQ(poll(waiting), kUnpaidAnswer) << "paid orders never push out an open one";

  // Orders left unpaid push out the oldest open ones, never a paid one.
  std::vector<std::string> open;
  for (std::size_t i = 0; i < 3 * kOpen; ++i) {
    open.push_back(order());
    expect_orders_within_bounds();
  }
  EXPECT_EQ(sb_->held().open_orders, kOpen);
  EXPECT_EQ(poll(waiting), kUnknownAnswer) << "the oldest open order went first";
  EXPECT_EQ(poll(paid.back()), kPaidAnswer) << "open orders never push out a paid one";
  EXPECT_EQ(poll(open.back()), kUnpaidAnswer);
  EXPECT_EQ(poll(open.front()), kUnknownAnswer);
  EXPECT_TRUE(sb_->mark_paid(open.back())) << "the control path finds a kept order";
  EXPECT_FALSE(sb_->mark_paid(open.front()));
  expect_orders_within_bounds();
  // Paid orders still landed in purchases, which hold one entry per plugin.
  EXPECT_EQ(post("Plugin/get_order_list_byuser").size(), 1u);
}

TEST_F(SandboxBounds, FaultRulesAreBounded) {
  for (int i = 0; i < 256; ++i) sb_->set_fault(Fault::Html, "suffix_" + std::to_string(i));
  EXPECT_THROW(sb_->set_fault(Fault::Html, "one_more"), std::length_error);
  EXPECT_NO_THROW(sb_->set_fault(Fault::Empty, "suffix_0")) << "an existing rule can still change";
  const auto refused = client_->post(sb_->home() + "/sandbox/fault", {{"mode", "html"}, {"suffix", "one_more"}});
  EXPECT_EQ(refused.status, 400);
  sb_->set_fault(Fault::None);
  EXPECT_EQ(client_->post(sb_->home() + "/sandbox/fault", {{"mode", "html"}, {"suffix", "one_more"}}).status, 200);
}

}  // namespace
}  // namespace vardo::sandbox
