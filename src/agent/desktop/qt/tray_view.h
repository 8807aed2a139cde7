#pragma once
// The tray menu, alerts, folder panels and pairing panel drawn with Qt Widgets.
//
// Threads: the Qt event loop owns the main thread and every widget here; the controller
// runs on the agent's event loop on a thread of its own. DesktopView calls arrive on the
// agent's thread: each copies what it needs and is queued to the Qt thread. Menu actions and
// dialog answers go back the other way, posted to the agent's executor. No lock is held
// across the seam.
#include <QAction>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>

#include <boost/asio/any_io_executor.hpp>

#include <array>
#include <memory>

#include "agent/desktop/desktop_view.h"
#include "agent/desktop/status_controller.h"

namespace tarn::agent {

class QtDesktopView : public DesktopView {
 public:
  // Build on the Qt thread. `useTray`: false shows the menu in a small window instead.
  QtDesktopView(boost::asio::any_io_executor agentExecutor, bool useTray);
  ~QtDesktopView() override;

  // The controller the menu's actions go to; set once, before the menu is shown.
  void setController(std::weak_ptr<AgentStatusController> controller) { controller_ = std::move(controller); }
  // Shows the tray icon (or the window); Qt thread.
  void show();

  // DesktopView: called on the agent's thread.
  void showMenu(const MenuModel& menu) override;
  void runAlert(AlertRequest alert, std::function<void(std::size_t)> answer) override;
  void chooseFolders(FolderPanelRequest panel, std::function<void(std::vector<std::string>)> answer) override;
  void showPairingPanel(PairingPanelModel panel) override;
  void closePairingPanel() override;
  void openURL(std::string url) override;

  // Qt thread: what tests and screenshots look at.
  QMenu* menu() { return menu_.get(); }
  QMenu* projectsMenu() { return projectsMenu_; }
  QWidget* pairingPanel() { return pairingPanel_; }
  QWidget* fallbackWindow() { return window_.get(); }
  bool usesTray() const { return tray_ != nullptr; }
  // Qt thread: applies a menu model at once.
  void applyMenu(const MenuModel& menu);

 private:
  template <class F>
  void toQt(F f);
  template <class F>
  void toAgent(F f);
  void act(void (AgentStatusController::*action)());

  boost::asio::any_io_executor agentExecutor_;
  std::weak_ptr<AgentStatusController> controller_;
  // Receives the queued calls; lives on the Qt thread.
  std::unique_ptr<QObject> context_;
  std::unique_ptr<QMenu> menu_;
  QMenu* projectsMenu_ = nullptr;
  std::array<QAction*, kMenuRowCount> actions_{};
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::unique_ptr<QWidget> window_;
  QPointer<QWidget> pairingPanel_;
};

}  // namespace tarn::agent
