// The Qt view under the offscreen platform: the real menu's rows and the pairing panel,
// whose code a real decoder (zbarimg) must read back as the payload, byte for byte.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <filesystem>

#include "agent/desktop/pairing.h"
#include "agent/desktop/qr_code.h"
#include "agent/desktop/qt/pairing_panel.h"
#include "agent/desktop/qt/tray_view.h"
#include "agent/desktop/status_controller.h"
#include "desktop_qt/zbar.h"

namespace tarn::agent {
namespace {

namespace fs = std::filesystem;

// Runs queued calls the view made to the Qt thread.
void drainQt() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

TEST(QtTrayView, MenuShowsTheControllerRowsTitlesKeysAndSubmenu) {
  boost::asio::io_context io;
  QtDesktopView view(io.get_executor(), false);
  QList<QAction*> actions = view.menu()->actions();
  ASSERT_EQ(static_cast<std::size_t>(actions.size()), kMenuRowCount);
  MenuModel initial = AgentStatusController::initialMenu();
  for (std::size_t i = 0; i < kMenuRowCount; ++i) {
    const auto& row = initial.rows[i];
    EXPECT_EQ(actions[i]->isSeparator(), row.separator) << i;
    if (row.separator) continue;
    EXPECT_EQ(actions[i]->text().toStdString(), row.title) << i;
    EXPECT_EQ(actions[i]->isEnabled(), row.enabled) << i;
    if (row.key) {
      EXPECT_EQ(actions[i]->shortcut(), QKeySequence(QString("Ctrl+") + QChar(row.key).toUpper())) << i;
    }
  }
  EXPECT_EQ(actions[static_cast<std::size_t>(MenuRow::quit)]->shortcut(), QKeySequence("Ctrl+Q"));
  EXPECT_TRUE(actions[static_cast<std::size_t>(MenuRow::launchAtLogin)]->isCheckable());

  // A model from the controller's thread arrives through the Qt queue.
  MenuModel m = initial;
  m[MenuRow::projects].title = "Projects: 2";
  m[MenuRow::projects].tooltip = "/p/alpha\n/p/beta";
  m[MenuRow::alwaysReady].title = "Updating Always Ready...";
  m[MenuRow::alwaysReady].enabled = false;
  m[MenuRow::launchAtLogin].checked = true;
  m.projects = {{"alpha", "/p/alpha", "/p/alpha", true}, {"beta", "/p/beta", "/p/beta", true}};
  view.showMenu(m);
  EXPECT_EQ(actions[3]->text(), "Projects: Not set");  // not before the Qt loop runs
  drainQt();
  EXPECT_EQ(actions[3]->text(), "Projects: 2");
  EXPECT_EQ(actions[3]->toolTip(), "/p/alpha\n/p/beta");
  EXPECT_EQ(actions[static_cast<std::size_t>(MenuRow::alwaysReady)]->text(), "Updating Always Ready...");
  EXPECT_FALSE(actions[static_cast<std::size_t>(MenuRow::alwaysReady)]->isEnabled());
  EXPECT_TRUE(actions[static_cast<std::size_t>(MenuRow::launchAtLogin)]->isChecked());
  QList<QAction*> sub = view.projectsMenu()->actions();
  ASSERT_EQ(sub.size(), 2);
  EXPECT_EQ(sub[0]->text(), "alpha");
  EXPECT_EQ(sub[1]->toolTip(), "/p/beta");
}

PairingPayload samplePayload() {
  PairingPayload p;
  p.name = "devbox";
  p.serverURL = "http://192.168.1.20:8081";
  p.agentId = "devbox-agent";
  p.token = "3f9a1c0e7b2d4a6f8e1c3b5d7f9a0c2e4b6d8f0a1c3e5b7d9f1a3c5e7b9d0f2a";
  return p;
}

TEST(QtPairingPanel, TextsLayoutAndACodeThatDecodesToThePayload) {
  if (!zbarAvailable()) GTEST_SKIP() << "zbarimg is not installed";
  PairingPayload payload = samplePayload();
  std::string json = encodePairingPayload(payload);
  PairingPanelModel model;
  model.onboarding = true;
  model.windowTitle = "Ostrel Pairing";
  model.heading = "Set up Ostrel on iPhone";
  model.subtitle = "Install Ostrel on your iPhone, then scan this code from the app. Keep both devices on the same Wi-Fi.";
  model.buttonTitle = "Get iPhone app";
  model.steps = "1. Open Ostrel on iPhone.";
  model.code = encodeQRCode(json);
  model.details = "Server URL: " + payload.serverURL + "\nAgent ID: devbox-agent\nToken: 3f9a1c...";
  model.height = 590;
  ASSERT_TRUE(model.code);
  bool pressed = false;
  std::unique_ptr<QWidget> panel(buildPairingPanel(model, [&] { pressed = true; }));
  panel->setAttribute(Qt::WA_DeleteOnClose, false);
  EXPECT_EQ(panel->windowTitle(), "Ostrel Pairing");
  EXPECT_EQ(panel->size(), QSize(420, 590));
  auto* heading = panel->findChild<QLabel*>("heading");
  ASSERT_NE(heading, nullptr);
  EXPECT_EQ(heading->text(), "Set up Ostrel on iPhone");
  EXPECT_EQ(heading->geometry(), QRect(24, 590 - 540 - 28, 360, 28));
  auto* code = panel->findChild<QLabel*>("code");
  ASSERT_NE(code, nullptr);
  auto* details = panel->findChild<QPlainTextEdit*>("details");
  ASSERT_NE(details, nullptr);
  EXPECT_EQ(code->geometry(), QRect(110, 590 - 164 - 200, 200, 200));
  // Nothing covers the code: the details box ends where it begins.
  EXPECT_FALSE(code->geometry().intersects(details->geometry()));
  EXPECT_TRUE(details->isReadOnly());
  EXPECT_EQ(details->toPlainText().toStdString(), model.details);
  auto* button = panel->findChild<QPushButton*>("getApp");
  ASSERT_NE(button, nullptr);
  button->click();
  EXPECT_TRUE(pressed);

  // The panel as drawn, read by an independent decoder.
  fs::path png = fs::temp_directory_path() / ("tarn-panel-" + std::to_string(::getpid()) + ".png");
  ASSERT_TRUE(panel->grab().save(QString::fromStdString(png.string())));
  EXPECT_EQ(zbarDecode(png.string()), json);
  if (!HasFailure()) fs::remove(png);
}

TEST(QtPairingPanel, WithoutACodeTheTextSaysSo) {
  PairingPanelModel model;
  model.heading = "Pair Ostrel";
  model.unavailableText = "QR unavailable";
  model.details = "Server URL: http://127.0.0.1:8080";
  std::unique_ptr<QWidget> panel(buildPairingPanel(model, {}));
  panel->setAttribute(Qt::WA_DeleteOnClose, false);
  auto* unavailable = panel->findChild<QLabel*>("codeUnavailable");
  ASSERT_NE(unavailable, nullptr);
  EXPECT_EQ(unavailable->text(), "QR unavailable");
  EXPECT_EQ(unavailable->geometry(), QRect(110, 520 - (180 + 75) - 30, 200, 30));
  EXPECT_EQ(panel->findChild<QLabel*>("code"), nullptr);
  EXPECT_EQ(panel->findChild<QPushButton*>("getApp"), nullptr);
}

}  // namespace
}  // namespace tarn::agent

int main(int argc, char** argv) {
  // No display needed; the Xvfb tests start their own programs with DISPLAY set.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
