#include "agent/desktop/login_item.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/files.h"

namespace tarn::agent {
namespace {

namespace fs = std::filesystem;

TEST(OpenAtLogin, WritesAndRemovesTheAutostartEntry) {
  fs::path dir = fs::temp_directory_path() / ("tarn-login-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  EnvironmentMap env{{"HOME", (dir / "home").string()}};
  EXPECT_EQ(autostartEntryPath(env), (dir / "home" / ".config" / "autostart" / "ostrel-agent.desktop").string());
  env["XDG_CONFIG_HOME"] = (dir / "cfg").string();
  std::string path = autostartEntryPath(env);
  EXPECT_EQ(path, (dir / "cfg" / "autostart" / "ostrel-agent.desktop").string());

  ASSERT_EQ(setOpenAtLogin(true, env, "/opt/My Apps/TarnwickMacAgent"), std::nullopt);
  auto text = readFile(path);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("Exec=\"/opt/My Apps/TarnwickMacAgent\"\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("Type=Application\n"), std::string::npos);
  // Removing twice is no error; the second time there is nothing to remove.
  EXPECT_EQ(setOpenAtLogin(false, env, ""), std::nullopt);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(setOpenAtLogin(false, env, ""), std::nullopt);

  // A folder that cannot be made: the error says why, nothing is claimed.
  fs::create_directories(dir);
  std::ofstream(dir / "file") << "x";
  env["XDG_CONFIG_HOME"] = (dir / "file").string();
  auto error = setOpenAtLogin(true, env, "/usr/bin/TarnwickMacAgent");
  ASSERT_TRUE(error);
  EXPECT_FALSE(error->empty());
  fs::remove_all(dir);
}

TEST(OpenAtLogin, ExecLineQuotesWhatTheFormatReserves) {
  struct Case {
    std::string path, exec;
  } cases[] = {
      {"/usr/bin/TarnwickMacAgent", "Exec=/usr/bin/TarnwickMacAgent\n"},
      {"/home/a b/agent", "Exec=\"/home/a b/agent\"\n"},
      {"/x/$HOME/`id`\"q\\", "Exec=\"/x/\\$HOME/\\`id\\`\\\"q\\\\\"\n"},
      {"/x/100%/agent", "Exec=\"/x/100%%/agent\"\n"},
  };
  for (const auto& c : cases) {
    std::string entry = autostartEntry(c.path);
    EXPECT_NE(entry.find(c.exec), std::string::npos) << c.path << "\n" << entry;
  }
}

}  // namespace
}  // namespace tarn::agent
