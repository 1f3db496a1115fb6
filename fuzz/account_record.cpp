// libFuzzer target: the account record file (data/userInfo.json) as the host
// left it, into create_serverid and the transport envelope built from it.
// create_serverid never fails: it gives the record with an identifier, or the
// not-logged-in result. A record it writes back reads back as what it returned.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vardo;
  const std::string text(reinterpret_cast<const char*>(data), size);
  fake::FakeHost fake;
  fuzzing::put_file(fake, fake.user_path(), text);
  fake.files[fake.sid_path()] = std::string(64, 'b');
  fake.responder = [](const fake::Post&) { return fake::Answer(std::string(R"({"status": true, "msg": "ok"})")); };
  Host host = fake.host();

  Json record;
  try {
    record = panelAuth(host).create_serverid(Get::none());
  } catch (const std::exception& e) {
    fuzzing::broken("create_serverid", std::string("threw: ") + e.what());
  }
  // A list or text that "holds" serverid (as an element, as a part) is
  // returned as read, like any record that has one.
  if (!record.is_object()) {
    if (!fake.writes.empty() || record != loads(text))
      fuzzing::broken("create_serverid", "changed a record that is not an object");
    return 0;
  }
  if (!record.contains("status")) {
    if (!record.contains("serverid")) fuzzing::broken("create_serverid", "gave a record without serverid");
    const Json stored = loads(fake.files.at(fake.user_path()));
    if (stored != record) fuzzing::broken("create_serverid", "gave a record that the file does not hold");
  }
  for (const auto& [path, written] : fake.writes) {
    if (path != fake.user_path()) continue;
    for (const char c : written)
      if (static_cast<unsigned char>(c) >= 0x80) fuzzing::broken("create_serverid", "wrote a byte beyond ASCII");
    if (loads(written).at("serverid") != std::string(64, 'b'))
      fuzzing::broken("create_serverid", "wrote an identifier that is not the stored one");
  }

  // Every transport builds its envelope from the same record.
  fuzzing::expect_only_module_errors("send_cloud", [&] {
    Json params = Json::object();
    (void)panelAuth(host).send_cloud("get_product_list", params);
    if (fake.posts.empty()) return;  // a record without its identity keys sends nothing
    const Json& posted = fake.posts.back().data;
    if (posted.back() != "Windows") fuzzing::broken("send_cloud", "the envelope does not end with os");
    if (record.contains("status") && posted.contains("access_key"))
      fuzzing::broken("send_cloud", "sent an access key while not logged in");
  });
  // The home site's operations start from the whole record.
  fuzzing::expect_only_module_errors("get_order_stat",
                                     [&] { (void)call(host, "get_order_stat", {fuzzing::parameter_set(0)}); });
  return 0;
}
