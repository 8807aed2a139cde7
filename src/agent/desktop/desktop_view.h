#pragma once
// What the status controller shows and asks, and nothing about how: the tray menu as a
// model of rows, alerts and folder panels as requests answered through a callback, the
// pairing panel as its texts and code. The Qt view draws these; tests record them.
//
// The controller calls a view on the agent's event-loop thread. A view that draws on
// another thread copies what it is given and hands answers back to the loop itself.
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/desktop/qr_code.h"

namespace tarn::agent {

// The menu's rows, top to bottom.
enum class MenuRow : std::size_t {
  status,
  details,
  network,
  projects,
  keepAwake,
  projectsList,
  createProjectRoot,
  separator1,
  addProjectFolders,
  setNewProjectFolder,
  clearProjects,
  clearCreateProjectRoot,
  separator2,
  showPairingCode,
  refreshConnection,
  launchAtLogin,
  separator3,
  alwaysReady,
  separator4,
  start,
  stop,
  separator5,
  quit,
};
inline constexpr std::size_t kMenuRowCount = static_cast<std::size_t>(MenuRow::quit) + 1;

struct MenuItemState {
  std::string title;       // empty for a separator
  std::string tooltip;
  bool separator = false;
  bool enabled = false;    // rows without an action are shown disabled
  bool checkable = false;
  bool checked = false;
  char key = 0;            // used with Ctrl; 0: none
};

// One entry of the "Configured Projects" submenu.
struct ProjectMenuEntry {
  std::string title;
  std::string tooltip;
  std::string path;        // empty for the disabled placeholder
  bool enabled = true;
};

struct MenuModel {
  std::array<MenuItemState, kMenuRowCount> rows;
  std::vector<ProjectMenuEntry> projects;

  MenuItemState& operator[](MenuRow row) { return rows[static_cast<std::size_t>(row)]; }
  const MenuItemState& operator[](MenuRow row) const { return rows[static_cast<std::size_t>(row)]; }
};

struct AlertRequest {
  enum class Style { informational, warning };
  Style style = Style::informational;
  std::string message;
  std::string informativeText;
  std::vector<std::string> buttons;  // the first is the default
};

struct FolderPanelRequest {
  bool multiple = false;
  bool canCreateFolders = false;
  std::string prompt;
  std::string message;
  std::string startIn;  // empty: the panel's own choice
};

struct PairingPanelModel {
  bool onboarding = false;
  std::string windowTitle;
  std::string heading;
  std::string subtitle;
  std::string buttonTitle;  // onboarding only
  std::string steps;        // onboarding only
  std::optional<QRCode> code;
  std::string unavailableText;  // shown in place of the code when there is none
  std::string details;
  // Content size; positions of the parts are the view's, from the same layout.
  int width = 420;
  int height = 520;
};

class DesktopView {
 public:
  virtual ~DesktopView() = default;
  // The whole menu after a change; the view applies it.
  virtual void showMenu(const MenuModel& menu) = 0;
  // The index of the chosen button.
  virtual void runAlert(AlertRequest alert, std::function<void(std::size_t)> answer) = 0;
  // The chosen folders; none when cancelled.
  virtual void chooseFolders(FolderPanelRequest panel, std::function<void(std::vector<std::string>)> answer) = 0;
  // Replaces a panel already shown.
  virtual void showPairingPanel(PairingPanelModel panel) = 0;
  virtual void closePairingPanel() = 0;
  virtual void openURL(std::string url) = 0;
};

}  // namespace tarn::agent
