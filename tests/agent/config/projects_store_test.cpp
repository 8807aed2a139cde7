#include "agent/config/projects_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>
#include <vector>

namespace tarn::agent {
namespace {

namespace fs = std::filesystem;
namespace PS = AgentProjectsStore;
using Paths = std::vector<std::string>;

class ProjectsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarn-projects-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    store_ = SettingsStore::open(dir_ + "/config/settings.json");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string folder(const std::string& name) {
    std::string p = dir_ + "/" + name;
    fs::create_directories(p);
    return p;
  }
  std::string storedOnDisk() const {
    return SettingsStore::open(store_->path())->string("projects").value_or("(unset)");
  }

  std::string dir_;
  std::shared_ptr<SettingsStore> store_;
};

TEST(AgentProjectsStoreText, ParseAndNormalize) {
  EXPECT_EQ(PS::parse("App = /a/app , /b ,,, =/c, label=, = ,/d=/e"), (Paths{"/a/app", "/b", "/c", "label", "/e"}));
  EXPECT_TRUE(PS::parse("").empty());
  EXPECT_EQ(PS::normalize({" /b ", "/a", "", "/a", "\n", "/a\t"}), (Paths{"/a", "/b"}));
}

TEST(AgentProjectsStoreText, ManagedProjectPathTakesTheLastMarkerLine) {
  const std::string m = PS::kManagedProjectMarker;
  struct Case {
    std::string output;
    std::optional<std::string> expected;
  };
  for (const Case& c : std::vector<Case>{
           {"building\n" + m + "/p/one\n" + "more\n" + m + " /p/two \r\n" + "done", "/p/two"},
           {m + "/p/one\n" + m + "   \n", std::nullopt},
           {"no marker here\n", std::nullopt},
           {"  " + m + "/p/indented\n", std::nullopt},
           {"\n\n" + m + "/p/last", "/p/last"},
       }) {
    EXPECT_EQ(PS::managedProjectPath(c.output), c.expected) << c.output;
  }
}

TEST_F(ProjectsStoreTest, LoadPrunesVanishedFoldersAndMergesTheEnvironment) {
  std::string a = folder("a"), b = folder("b"), envOnly = folder("env");
  store_->set("projects", "Label = " + b + " ,, " + a + " ,," + dir_ + "/gone");
  EnvironmentMap env = {{"TARNWICK_PROJECTS", envOnly + "," + dir_ + "/missing-too"}};
  EXPECT_EQ(PS::loadConfigured(*store_, env), (Paths{a, b, envOnly}));
  // Pruned in the settings and on disk; the environment's folder is not stored.
  EXPECT_EQ(store_->string("projects"), a + "," + b);
  EXPECT_EQ(storedOnDisk(), a + "," + b);

  fs::remove_all(b);
  EXPECT_EQ(PS::loadConfigured(*store_, {}), (Paths{a}));
  EXPECT_EQ(storedOnDisk(), a);
}

TEST_F(ProjectsStoreTest, DiscoverListsDirectVisibleSubfolders) {
  std::string root = folder("root");
  folder("root/one");
  folder("root/two/nested");
  folder("root/.hidden");
  ASSERT_TRUE(std::ofstream(root + "/file").good());
  auto found = PS::discoverProjects(root);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (Paths{root + "/one", root + "/two"}));
  EXPECT_TRUE(PS::discoverProjects(root + "/file").empty());
  EXPECT_TRUE(PS::discoverProjects(dir_ + "/nowhere").empty());
  EXPECT_TRUE(PS::discoverProjects(std::nullopt).empty());
}

TEST_F(ProjectsStoreTest, AddExistingStandardisesAndRejectsNonFolders) {
  std::string a = folder("a"), envOnly = folder("env");
  ASSERT_TRUE(std::ofstream(dir_ + "/file").good());
  for (std::string bad : {dir_ + "/missing", dir_ + "/file", std::string()}) {
    auto r = PS::addExisting(bad, *store_, {});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().description(), "Project folder does not exist or is not a directory: " + r.error().path);
  }
  EXPECT_EQ(PS::addExisting(dir_ + "/missing/", *store_, {}).error().path, dir_ + "/missing");
  EXPECT_FALSE(store_->has("projects"));

  auto added = PS::addExisting(dir_ + "/env/../a/./", *store_, {{"TARNWICK_PROJECTS", envOnly}});
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, a);
  // The environment's folders are written into the settings with it.
  EXPECT_EQ(storedOnDisk(), a + "," + envOnly);
}

// The list stays usable in memory when the file cannot be written, and the log says so.
TEST_F(ProjectsStoreTest, AnAdditionThatCannotBeWrittenIsLogged) {
  std::string a = folder("a");
  std::vector<std::string> logged;
  auto store = SettingsStore::open(dir_ + "/blocker/settings.json",
                                   [&](std::string_view line) { logged.emplace_back(line); });
  ASSERT_TRUE(std::ofstream(dir_ + "/blocker").good());  // a file where the settings folder would be
  auto added = PS::addExisting(a, *store, {});
  ASSERT_TRUE(added);
  EXPECT_EQ(store->string("projects"), a);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("settings not saved (project folders): " + dir_ + "/blocker/settings.json: "))
      << logged[0];
}

TEST_F(ProjectsStoreTest, ConcurrentAdditionsAreAllKept) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 8;
  Paths expected;
  for (int i = 0; i < kThreads * kPerThread; ++i) expected.push_back(folder("p" + std::to_string(100 + i)));
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kPerThread; ++i) EXPECT_TRUE(PS::addExisting(expected[t * kPerThread + i], *store_, {}));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(PS::loadConfigured(*store_, {}), expected);
}

TEST_F(ProjectsStoreTest, ManagedProjectIsRegisteredOnce) {
  std::string a = folder("a");
  store_->set("projects", a);
  std::vector<std::string> diag;
  auto record = [&](std::string_view line) { diag.emplace_back(line); };
  const std::string m = PS::kManagedProjectMarker;

  PS::registerManagedProjectIfPresent("log\n" + m + a + "\n", *store_, {}, record);
  PS::registerManagedProjectIfPresent(m + "  \n", *store_, {}, record);
  EXPECT_TRUE(diag.empty());
  EXPECT_EQ(store_->string("projects"), a);

  // Not checked for existence here; pruned by a later load.
  std::string created = dir_ + "/new";
  PS::registerManagedProjectIfPresent(m + dir_ + "/old\n" + m + dir_ + "/x/../new\n", *store_, {}, record);
  EXPECT_EQ(diag, std::vector<std::string>{"registerManagedProjectIfPresent added project=" + created});
  EXPECT_EQ(storedOnDisk(), a + "," + created);
  EXPECT_EQ(PS::loadConfigured(*store_, {}), (Paths{a}));
}

TEST_F(ProjectsStoreTest, CreateProjectRootFollowsRemoteModeAndTrims) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> fromEnv;
    bool remote;
    std::optional<std::string> expected;
  };
  for (const Case& c : std::vector<Case>{{"/stored", " /env \n", true, "/env"},
                                         {"/stored", " /env \n", false, "/stored"},
                                         {"/stored", "  ", true, "/stored"},
                                         {std::nullopt, " /env ", false, "/env"},
                                         {" ", "/env", false, std::nullopt},
                                         {std::nullopt, std::nullopt, true, std::nullopt}}) {
    store_->remove("createProjectRoot");
    if (c.stored) store_->set("createProjectRoot", *c.stored);
    EnvironmentMap env;
    if (c.fromEnv) env["TARNWICK_CREATE_PROJECT_ROOT"] = *c.fromEnv;
    if (c.remote) env["TARNWICK_USE_REMOTE_COORDINATOR"] = "yes";
    EXPECT_EQ(CreateProjectRootStore::load(*store_, env), c.expected)
        << c.stored.value_or("-") << " " << c.fromEnv.value_or("-") << " " << c.remote;
  }

  CreateProjectRootStore::save(" /chosen \n", *store_);
  EXPECT_EQ(SettingsStore::open(store_->path())->string("createProjectRoot"), "/chosen");
  CreateProjectRootStore::save(" ", *store_);
  EXPECT_FALSE(SettingsStore::open(store_->path())->has("createProjectRoot"));
}

}  // namespace
}  // namespace tarn::agent
