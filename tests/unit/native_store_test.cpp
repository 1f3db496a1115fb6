// The in-memory session and cache (semantics, thread safety, file round
// trip), the plugins, and the NativeHost bundle.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "hosts/common/native.hpp"
#include "scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vardo::Json;
using vardo::native::HookPlugin;
using vardo::native::MemoryCache;
using vardo::native::MemorySession;
using vardo::native::NativeHost;
using vardo::native::NoopPlugin;
using vardo::native::Settings;

TEST(NativeSession, RemovingAnAbsentKeyIsAnError) {
  MemorySession session;
  EXPECT_THROW(session.remove("get_product_bay"), vardo::SessionKeyError);

  // The stored value is `true`, and get must return it as Json. Once removed, the key reads as
  // nullopt, so an absent key can be told from a stored null.
  session.set("get_product_bay", true);
  EXPECT_TRUE(session.contains("get_product_bay"));
  EXPECT_EQ(session.get("get_product_bay"), Json(true));
  session.remove("get_product_bay");
  EXPECT_FALSE(session.contains("get_product_bay"));
  EXPECT_EQ(session.get("get_product_bay"), std::nullopt);
  EXPECT_THROW(session.remove("get_product_bay"), vardo::SessionKeyError) << "removed twice";
}

// Unlike the session, the cache gives the same null for an absent key as for a stored null, and
// removing an absent key is no error.
TEST(NativeCache, AbsentKeysReadAsNullAndRemoveQuietly) {
  MemoryCache cache;
  EXPECT_TRUE(cache.get("_buy_code_id").is_null());
  EXPECT_NO_THROW(cache.remove("_buy_code_id"));
  cache.set("_buy_code_id", Json::array({"a", "b"}));
  EXPECT_EQ(cache.get("_buy_code_id"), Json::array({"a", "b"}));
  cache.remove("_buy_code_id");
  EXPECT_TRUE(cache.get("_buy_code_id").is_null());
}

TEST(NativeStores, ConcurrentWritersLoseNothing) {
  MemorySession session;
  MemoryCache cache;
  constexpr int kThreads = 4, kKeys = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it; the stores are captured by
    // reference and outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kKeys; ++i) {
        // The thread number in the key keeps the writers apart, as in "2:17", so no write replaces
        // another and exactly 4 × 200 = 800 entries must remain.
        std::string key = std::to_string(t) + ":" + std::to_string(i);
        session.set(key, i);
        cache.set(key, i);
        (void)session.contains(key);
        (void)cache.get(key);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(session.snapshot().size(), static_cast<std::size_t>(kThreads * kKeys));
  EXPECT_EQ(cache.snapshot().size(), static_cast<std::size_t>(kThreads * kKeys));
}

class NativeStoreFile : public testing::Test {
 protected:
  vardo::testing::ScratchDir scratch_;
  // Initialised from scratch_, so it has to be declared after it: members are built in declaration
  // order.
  fs::path dir_ = scratch_.path();
};

TEST_F(NativeStoreFile, SessionAndCacheSurviveASaveAndLoadInOrder) {
  MemorySession session;
  session.set("updateInfo", true);
  session.set("get_product_list", "中文 ✓");
  // "z" comes before "a" on purpose: a store that sorted its members would swap them and change
  // the dumped text.
  session.set("a_nested", Json::object({{"z", 1}, {"a", Json::array({nullptr, 1.5})}}));
  session.save(dir_ / "session.json");

  MemorySession loaded;
  loaded.set("stale", 1);  // a load replaces, not merges
  loaded.load(dir_ / "session.json");
  // Compares dumped text, so that member order counts as well as values; a leftover "stale" would
  // show here too.
  EXPECT_EQ(vardo::dumps(loaded.snapshot()), vardo::dumps(session.snapshot())) << "values or member order changed";

  MemoryCache cache;
  cache.set("_buy_code_id", Json::array({"x"}));
  cache.save(dir_ / "cache.json");
  MemoryCache cache_loaded;
  cache_loaded.load(dir_ / "cache.json");
  EXPECT_EQ(cache_loaded.get("_buy_code_id"), Json::array({"x"}));

  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "session.json").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions; 0600 is read and write for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a new session file is private";
}

TEST_F(NativeStoreFile, AnUnchangedStoreIsNotWrittenAgain) {
  const fs::path file = dir_ / "session.json";
  // The inode serves as the sign of a write, which relies on save replacing the file instead of
  // rewriting it in place. EXPECT is used because ASSERT cannot appear in a lambda that returns a
  // value.
  const auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return st.st_ino;
  };
  MemorySession first;
  first.set("get_product_list", true);
  first.save(file);

  MemorySession reader;
  reader.load(file);
  const auto before = inode();
  // Nothing was set since the load, so this save must leave the file alone.
  reader.save(file);
  EXPECT_EQ(inode(), before) << "a store that only read its file replaced it";

  // A change, a save elsewhere, or a store that never loaded the file: written.
  reader.set("updateInfo", 1);
  reader.save(file);
  EXPECT_NE(inode(), before);
  // Brings the store level with session.json again, so the next save shows that being unchanged
  // counts only for the file it was loaded from.
  reader.load(file);
  reader.save(dir_ / "copy.json");
  EXPECT_TRUE(fs::exists(dir_ / "copy.json"));
  MemorySession fresh;
  fresh.load(dir_ / "absent.json");
  // The store is empty and unchanged since its load, but there was no file, so the save has to
  // create one.
  fresh.save(dir_ / "absent.json");
  EXPECT_TRUE(fs::exists(dir_ / "absent.json"));
}

TEST_F(NativeStoreFile, MissingFileIsEmptyAndBadFilesAreRefused) {
  MemorySession session;
  // Gives the load something to discard: a missing file must empty the store, not leave it as it
  // was.
  session.set("x", 1);
  session.load(dir_ / "not_yet.json");
  EXPECT_EQ(session.snapshot(), Json::object());

  struct Case {
    const char* name;
    const char* bytes;
  };
  // "list" is valid JSON but not an object, and the byte 0xFF never occurs in UTF-8. An empty file
  // is refused, whereas a missing one counts as an empty store.
  const Case bad[] = {{"list", "[1, 2]"}, {"not_json", "{oops"}, {"not_utf8", "{\"a\": \"\xFF\"}"}, {"empty", ""}};
  for (const auto& c : bad) {
    fs::path file = dir_ / (std::string(c.name) + ".json");
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before load reads it.
    std::ofstream(file, std::ios::binary) << c.bytes;
    EXPECT_THROW(session.load(file), std::runtime_error) << c.name;
  }
  EXPECT_THROW(session.load(dir_), std::runtime_error) << "a folder";
}

TEST(NativePlugins, NoopGivesNullAndHookGetsBothArguments) {
  EXPECT_TRUE(NoopPlugin().get_plugin_list(true, false).is_null());

  std::vector<std::pair<bool, bool>> calls;
  HookPlugin hook([&](bool construct_arg, bool arg) {
    calls.emplace_back(construct_arg, arg);
    return Json::array({"ok"});
  });
  // The two arguments differ, so passing them in the wrong order would show in `calls`.
  EXPECT_EQ(hook.get_plugin_list(false, true), Json::array({"ok"}));
  EXPECT_EQ(calls, (std::vector<std::pair<bool, bool>>{{false, true}}));

  // The return type is written out because a body that only throws would otherwise be deduced as
  // void. The exception must reach the caller unchanged.
  HookPlugin failing([](bool, bool) -> Json { throw std::runtime_error("plugin list failed"); });
  EXPECT_THROW(failing.get_plugin_list(true, true), std::runtime_error);
}

TEST(NativeHostBundle, FillsEveryServiceAndTheCloudRoots) {
  Settings s;
  s.cloud_api = "https://127.0.0.1:9/api/";
  std::ostringstream out;
  NativeHost native(s, out);

  vardo::Host h = native.host();
  ASSERT_NE(h.public_, nullptr);
  ASSERT_NE(h.os, nullptr);
  ASSERT_NE(h.plugin, nullptr);
  // Session and cache stay null until bound, while the other services are there from the start.
  EXPECT_EQ(h.session, nullptr);
  EXPECT_EQ(h.cache, nullptr);
  EXPECT_EQ(h.cloud.plugin(), "https://127.0.0.1:9/api/Plugin/");
  EXPECT_TRUE(h.plugin->get_plugin_list(true, true).is_null());
  h.os->print("to the chosen stream");
  EXPECT_EQ(out.str(), "to the chosen stream\n");

  MemorySession bound, request;
  MemoryCache cache;
  HookPlugin plugin([](bool, bool) { return Json("installed"); });
  native.bind_session(&bound);
  native.bind_cache(&cache);
  native.install_plugin(&plugin);
  EXPECT_EQ(native.host().session, &bound);
  // A session passed to host() takes the place of the bound one.
  EXPECT_EQ(native.host(&request).session, &request);
  // An explicit nullptr means no session at all; only leaving the argument out falls back to the
  // bound one.
  EXPECT_EQ(native.host(nullptr).session, nullptr);
  EXPECT_EQ(native.host().cache, &cache);
  EXPECT_EQ(native.host().plugin->get_plugin_list(true, true), Json("installed"));
  // Installing nullptr brings back the default plugin, whose list is null.
  native.install_plugin(nullptr);
  EXPECT_TRUE(native.host().plugin->get_plugin_list(true, true).is_null());
}

}  // namespace
