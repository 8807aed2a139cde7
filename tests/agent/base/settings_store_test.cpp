#include "agent/base/settings_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/json.h"

namespace tarn::agent {
namespace {

namespace fs = std::filesystem;

class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarn-settings-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/ostrel/settings.json";
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
  std::string path_;
};

TEST_F(SettingsStoreTest, RoundTripsStringsAndIntegersThroughTheFile) {
  auto store = SettingsStore::open(path_);
  EXPECT_FALSE(store->string("token"));
  store->set("token", "abc");
  store->setInteger("serverPort", 8081);
  store->set("gone", "x");
  store->remove("gone");
  ASSERT_TRUE(store->synchronize());
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  auto again = SettingsStore::open(path_);
  EXPECT_EQ(again->string("token"), "abc");
  EXPECT_EQ(again->integer("serverPort"), 8081);
  // A key holds one kind: an integer is not read as a string.
  EXPECT_FALSE(again->string("serverPort"));
  EXPECT_FALSE(again->has("gone"));
}

TEST_F(SettingsStoreTest, UnparsableFileIsLeftUntouchedAndSaysWhy) {
  ASSERT_TRUE(makeDirs(parentDir(path_)));
  const std::string broken = "{\"token\": \"abc\",";
  ASSERT_TRUE(writeFileAtomic(path_, broken));
  std::vector<std::string> lines;
  auto store = SettingsStore::open(path_, [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(path_), std::string::npos);
  EXPECT_FALSE(store->writable());
  store->set("token", "new");
  EXPECT_EQ(store->string("token"), "new");
  EXPECT_FALSE(store->synchronize());
  EXPECT_EQ(readFile(path_).value_or(""), broken);
}

TEST_F(SettingsStoreTest, ConcurrentWritersLeaveOneCompleteFile) {
  auto store = SettingsStore::open(path_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        store->setInteger("k" + std::to_string(t), i);
        EXPECT_TRUE(store->synchronize());
      }
    });
  }
  for (auto& th : threads) th.join();
  auto parsed = parseJSON(readFile(path_).value_or(""));
  ASSERT_TRUE(parsed);
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(parsed->as_object().at("k" + std::to_string(t)).as_int64(), 49);
  }
}

TEST(SettingsStorePath, FollowsXDGConfigHome) {
  auto env = [](std::map<std::string, std::string> m) {
    return [m](std::string_view k) -> std::optional<std::string> {
      auto it = m.find(std::string(k));
      if (it == m.end()) return std::nullopt;
      return it->second;
    };
  };
  EXPECT_EQ(SettingsStore::defaultPath(env({{"HOME", "/h"}})), "/h/.config/ostrel/settings.json");
  EXPECT_EQ(SettingsStore::defaultPath(env({{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/x"}})), "/x/ostrel/settings.json");
  EXPECT_EQ(SettingsStore::defaultPath(env({{"HOME", "/h"}, {"XDG_CONFIG_HOME", "rel"}})),
            "/h/.config/ostrel/settings.json");
}

}  // namespace
}  // namespace tarn::agent
