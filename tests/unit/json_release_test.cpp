// The fast free of values: every shape, at every depth and around the depth
// where it hands over to the library's way, leaves a null value that can be
// used again, without exhausting the stack; the holder frees once, and texts
// go back to the thread's pool.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "codec/json.hpp"
#include "json_samples.hpp"

namespace vardo {
namespace {

using testing::sample_catalogue;

// `levels` arrays and objects nested in one another (`objects`: objects only;
// otherwise arrays only, or the two alternating with a text and a number
// beside every level), with a small catalogue at the bottom.
enum class Nesting { Arrays, Objects, Alternating };

Json nested(int levels, Nesting nesting) {
  Json root = nesting == Nesting::Objects ? Json::object() : Json::array();
  Json* at = &root;
  for (int level = 1; level < levels; ++level) {
    const bool object = nesting == Nesting::Objects || (nesting == Nesting::Alternating && level % 2 == 1);
    Json inner = object ? Json::object() : Json::array();
    if (at->is_array()) {
      if (nesting == Nesting::Alternating) at->push_back("a sibling text longer than a short string");
      at->push_back(std::move(inner));
      at = &at->back();
    } else {
      if (nesting == Nesting::Alternating) (*at)["n"] = level;
      at = &((*at)["k"] = std::move(inner));
    }
  }
  if (at->is_array()) {
    at->push_back(sample_catalogue(3));
  } else {
    (*at)["catalogue"] = sample_catalogue(3);
  }
  return root;
}

TEST(JsonRelease, EveryShapeIsLeftNullAndUsableWithoutExhaustingTheStack) {
  struct Shape {
    const char* name;
    std::function<Json()> make;
  };
  const std::vector<Shape> shapes = {
      {"null", [] { return Json(); }},
      {"a number", [] { return Json(12); }},
      {"a long text", [] { return Json(std::string(200, 't')); }},
      {"an empty list", [] { return Json::array(); }},
      {"an empty object", [] { return Json::object(); }},
      {"a wide catalogue", [] { return sample_catalogue(2000); }},
      // Around the depth where the recursion leaves the rest to the library.
      {"lists 255 deep", [] { return nested(255, Nesting::Arrays); }},
      {"lists 256 deep", [] { return nested(256, Nesting::Arrays); }},
      {"lists 257 deep", [] { return nested(257, Nesting::Arrays); }},
      {"objects 258 deep", [] { return nested(258, Nesting::Objects); }},
      // Far beyond any stack, made in code where no decoder bounds the depth.
      {"lists 300,000 deep", [] { return nested(300000, Nesting::Arrays); }},
      {"objects 300,000 deep", [] { return nested(300000, Nesting::Objects); }},
      {"both alternating 300,000 deep, siblings at every level", [] { return nested(300000, Nesting::Alternating); }},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    Json value = shape.make();
    release(value);
    EXPECT_TRUE(value.is_null());
    EXPECT_FALSE(truthy(value));
    value["again"] = sample_catalogue(2);
    EXPECT_EQ(value["again"].size(), 2u);
    release(value);
    EXPECT_TRUE(value.is_null());
  }
}

TEST(JsonRelease, TheHolderReleasesOnceWhatItHolds) {
  const Json catalogue = sample_catalogue(50);
  Json given = catalogue;
  {
    Released held(std::move(given));
    EXPECT_TRUE(given.is_null());  // NOLINT(bugprone-use-after-move): a moved-from value is null
    EXPECT_EQ(*held, catalogue);
    Released moved(std::move(held));  // the first is left null: nothing is freed twice
    EXPECT_TRUE(held->is_null());     // NOLINT(bugprone-use-after-move): what the move leaves is asked
    EXPECT_EQ(moved->size(), 50u);
  }
  // Values copied from it are untouched.
  EXPECT_EQ(catalogue.size(), 50u);
  EXPECT_EQ(catalogue.back()["tags"][4], std::string(40, 'c'));
}

TEST(JsonRelease, TextsGoBackToTheThreadsPool) {
  if (!json_pool::kPooled) GTEST_SKIP() << "values use the C library's allocator in this build";
  std::thread([] {
    // Long texts as list items and as object members, at several depths.
    const std::string text = dumps(Json::array({sample_catalogue(40), nested(300, Nesting::Alternating)}));
    Json value = loads(text);  // this thread now keeps texts
    const std::size_t before = json_pool::kept_text_bytes();
    release(value);
    // 40 titles and 40 tags, and 150 siblings, each of more than 40 bytes.
    EXPECT_GE(json_pool::kept_text_bytes(), before + std::size_t{230} * 40);
    EXPECT_EQ(dumps(loads(text)), text);
  }).join();
}

}  // namespace
}  // namespace vardo
