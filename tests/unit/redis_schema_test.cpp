// The keys and records kept in Redis: only a record made under the same
// secret for the same session is taken back, with the end it was made with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hosts/redis/redis_schema.hpp"

namespace {

using vardo::native::RedisSchema;

const std::string kSecret(64, 'a');
const std::string kId = "0123456789abcdef0123456789abcdef";
const std::string kOther = "fedcba9876543210fedcba9876543210";

TEST(RedisSchema, KeysNameNoIdAndDifferPerUse) {
  const RedisSchema schema("p:", kSecret);
  const std::vector<std::string> derived = {schema.record_key(kId), schema.map_key(kId), schema.csrf_of(kId),
                                            schema.record_key(kOther)};
  EXPECT_TRUE(schema.record_key(kId).starts_with("p:browser:"));
  EXPECT_TRUE(schema.map_key(kId).starts_with("p:session:"));
  for (const std::string& text : derived) EXPECT_EQ(text.find(kId), std::string::npos) << text;
  // The record's and the map's names are the same hash; the token is not.
  EXPECT_EQ(schema.record_key(kId).substr(10), schema.map_key(kId).substr(10));
  EXPECT_NE(schema.csrf_of(kId), schema.record_key(kId).substr(10));
  EXPECT_NE(schema.record_key(kId), schema.record_key(kOther));
  EXPECT_NE(RedisSchema("p:", std::string(64, 'b')).record_key(kId), schema.record_key(kId));
}

TEST(RedisSchema, TakesBackOnlyItsOwnRecordForThatSession) {
  const RedisSchema schema("p:", kSecret);
  const std::string made = schema.record(kId, 1700000000);
  EXPECT_EQ(schema.record_end(kId, made), 1700000000);

  std::string later = made;
  later.replace(3, 10, "1800000000");
  const struct {
    const char* what;
    std::string id;
    std::string text;
  } refused[] = {
      {"another session's", kId, schema.record(kOther, 1700000000)},
      {"under another secret", kId, RedisSchema("p:", std::string(64, 'b')).record(kId, 1700000000)},
      {"under another prefix", kId, RedisSchema("q:", kSecret).record(kId, 1700000000)},
      {"its end changed", kId, later},
      {"another version", kId, "v2" + made.substr(2)},
      {"a sign before the end", kId, "v1 +" + made.substr(3)},
      {"no tag", kId, "v1 1700000000"},
      {"empty", kId, ""},
      {"a space more", kId, made + " "},
  };
  for (const auto& c : refused) EXPECT_FALSE(schema.record_end(c.id, c.text)) << c.what;
}

}  // namespace
