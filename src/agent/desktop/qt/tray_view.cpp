#include "agent/desktop/qt/tray_view.h"

#include <QAbstractItemView>
#include <QDesktopServices>
#include <QFileDialog>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <boost/asio/post.hpp>

#include "agent/desktop/qt/pairing_panel.h"

namespace tarn::agent {

namespace {

QIcon menuBarIcon() {
  QIcon icon(":/ostrel-menubar-44.png");
  if (!icon.pixmap(22, 22).isNull()) return icon;
  // Without the image the title stands in for it.
  QPixmap text(66, 22);
  text.fill(Qt::transparent);
  QPainter p(&text);
  p.drawText(text.rect(), Qt::AlignCenter, "Ostrel");
  return QIcon(text);
}

}  // namespace

template <class F>
void QtDesktopView::toQt(F f) {
  QMetaObject::invokeMethod(context_.get(), std::move(f), Qt::QueuedConnection);
}

template <class F>
void QtDesktopView::toAgent(F f) {
  boost::asio::post(agentExecutor_, std::move(f));
}

void QtDesktopView::act(void (AgentStatusController::*action)()) {
  toAgent([weak = controller_, action] {
    if (auto c = weak.lock()) ((*c).*action)();
  });
}

QtDesktopView::QtDesktopView(boost::asio::any_io_executor agentExecutor, bool useTray)
    : agentExecutor_(std::move(agentExecutor)), context_(std::make_unique<QObject>()), menu_(std::make_unique<QMenu>()) {
  menu_->setToolTipsVisible(true);
  MenuModel initial = AgentStatusController::initialMenu();
  for (std::size_t i = 0; i < kMenuRowCount; ++i) {
    const MenuItemState& row = initial.rows[i];
    if (row.separator) {
      actions_[i] = menu_->addSeparator();
      continue;
    }
    if (static_cast<MenuRow>(i) == MenuRow::projectsList) {
      projectsMenu_ = menu_->addMenu(QString::fromStdString(row.title));
      projectsMenu_->setToolTipsVisible(true);
      actions_[i] = projectsMenu_->menuAction();
      continue;
    }
    QAction* a = menu_->addAction(QString::fromStdString(row.title));
    if (row.key) a->setShortcut(QKeySequence(QString("Ctrl+") + QChar(row.key).toUpper()));
    a->setCheckable(row.checkable);
    actions_[i] = a;
  }
  auto on = [this](MenuRow row, void (AgentStatusController::*action)()) {
    QObject::connect(actions_[static_cast<std::size_t>(row)], &QAction::triggered, context_.get(),
                     [this, action] { act(action); });
  };
  on(MenuRow::addProjectFolders, &AgentStatusController::chooseProjectFolder);
  on(MenuRow::setNewProjectFolder, &AgentStatusController::chooseCreateProjectRoot);
  on(MenuRow::clearProjects, &AgentStatusController::clearProjectFolderOverride);
  on(MenuRow::clearCreateProjectRoot, &AgentStatusController::clearCreateProjectRoot);
  on(MenuRow::showPairingCode, &AgentStatusController::showPairingCode);
  on(MenuRow::refreshConnection, &AgentStatusController::refreshConnection);
  on(MenuRow::launchAtLogin, &AgentStatusController::toggleLaunchAtLogin);
  on(MenuRow::alwaysReady, &AgentStatusController::toggleAlwaysReady);
  on(MenuRow::start, &AgentStatusController::startAgent);
  on(MenuRow::stop, &AgentStatusController::stopAgent);
  QObject::connect(actions_[static_cast<std::size_t>(MenuRow::quit)], &QAction::triggered, context_.get(), [this] {
    toAgent([weak = controller_] {
      if (auto c = weak.lock()) c->forceQuitApp("QAction(Quit)");
    });
  });
  QObject::connect(menu_.get(), &QMenu::aboutToShow, context_.get(), [this] { act(&AgentStatusController::menuWillOpen); });
  applyMenu(initial);

  if (useTray) {
    tray_ = std::make_unique<QSystemTrayIcon>(menuBarIcon());
    tray_->setToolTip("Ostrel");
    tray_->setContextMenu(menu_.get());
    // A left click opens the menu too, as a status item's does.
    QObject::connect(tray_.get(), &QSystemTrayIcon::activated, context_.get(),
                     [this](QSystemTrayIcon::ActivationReason reason) {
                       if (reason == QSystemTrayIcon::Trigger) menu_->popup(QCursor::pos());
                     });
  } else {
    window_ = std::make_unique<QWidget>();
    window_->setWindowTitle("Ostrel");
    auto* layout = new QVBoxLayout(window_.get());
    auto* note = new QLabel("No system tray was found. The Ostrel menu is here instead.", window_.get());
    note->setWordWrap(true);
    auto* button = new QToolButton(window_.get());
    button->setText("Ostrel");
    button->setIcon(menuBarIcon());
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setPopupMode(QToolButton::InstantPopup);
    button->setMenu(menu_.get());
    layout->addWidget(note);
    layout->addWidget(button);
    window_->resize(280, 100);
  }
}

QtDesktopView::~QtDesktopView() {
  if (pairingPanel_) delete pairingPanel_.data();
  tray_.reset();
  window_.reset();
}

void QtDesktopView::show() {
  if (tray_) tray_->show();
  if (window_) window_->show();
}

void QtDesktopView::applyMenu(const MenuModel& model) {
  for (std::size_t i = 0; i < kMenuRowCount; ++i) {
    const MenuItemState& row = model.rows[i];
    QAction* a = actions_[i];
    if (row.separator || !a) continue;
    a->setText(QString::fromStdString(row.title));
    a->setToolTip(QString::fromStdString(row.tooltip));
    a->setEnabled(row.enabled);
    if (row.checkable) a->setChecked(row.checked);
  }
  projectsMenu_->clear();
  for (const auto& entry : model.projects) {
    QAction* a = projectsMenu_->addAction(QString::fromStdString(entry.title));
    a->setToolTip(QString::fromStdString(entry.tooltip));
    a->setEnabled(entry.enabled);
    if (!entry.path.empty()) {
      QObject::connect(a, &QAction::triggered, context_.get(), [this, path = entry.path] {
        toAgent([weak = controller_, path] {
          if (auto c = weak.lock()) c->removeProjectFolder(path);
        });
      });
    }
  }
}

void QtDesktopView::showMenu(const MenuModel& model) {
  toQt([this, model] { applyMenu(model); });
}

void QtDesktopView::runAlert(AlertRequest alert, std::function<void(std::size_t)> answer) {
  toQt([this, alert = std::move(alert), answer = std::move(answer)] {
    QMessageBox box(alert.style == AlertRequest::Style::warning ? QMessageBox::Warning : QMessageBox::Information,
                    "Ostrel", QString::fromStdString(alert.message));
    box.setInformativeText(QString::fromStdString(alert.informativeText));
    std::vector<QAbstractButton*> buttons;
    for (std::size_t i = 0; i < alert.buttons.size(); ++i) {
      auto role = i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole;
      QPushButton* b = box.addButton(QString::fromStdString(alert.buttons[i]), role);
      if (i == 0) box.setDefaultButton(b);
      buttons.push_back(b);
    }
    box.exec();
    std::size_t chosen = buttons.size();
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      if (box.clickedButton() == buttons[i]) chosen = i;
    }
    // Closing the alert without a button counts as its last one (Cancel, or the only OK).
    if (chosen == buttons.size() && !buttons.empty()) chosen = buttons.size() - 1;
    toAgent([answer, chosen] { answer(chosen); });
  });
}

void QtDesktopView::chooseFolders(FolderPanelRequest request, std::function<void(std::vector<std::string>)> answer) {
  toQt([this, request = std::move(request), answer = std::move(answer)] {
    QFileDialog dialog(nullptr, QString::fromStdString(request.message));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    if (!request.canCreateFolders) dialog.setOption(QFileDialog::ReadOnly);
    dialog.setLabelText(QFileDialog::Accept, QString::fromStdString(request.prompt));
    if (!request.startIn.empty()) dialog.setDirectory(QString::fromStdString(request.startIn));
    if (request.multiple) {
      for (auto* view : dialog.findChildren<QAbstractItemView*>()) {
        view->setSelectionMode(QAbstractItemView::ExtendedSelection);
      }
    }
    std::vector<std::string> chosen;
    if (dialog.exec() == QDialog::Accepted) {
      for (const QString& path : dialog.selectedFiles()) chosen.push_back(path.toStdString());
      if (!request.multiple && chosen.size() > 1) chosen.resize(1);
    }
    toAgent([answer, chosen = std::move(chosen)] { answer(chosen); });
  });
}

void QtDesktopView::showPairingPanel(PairingPanelModel model) {
  toQt([this, model = std::move(model)] {
    if (pairingPanel_) pairingPanel_->close();
    pairingPanel_ = buildPairingPanel(model, [this] { act(&AgentStatusController::openIPhoneApp); });
    pairingPanel_->show();
    pairingPanel_->raise();
    pairingPanel_->activateWindow();
  });
}

void QtDesktopView::closePairingPanel() {
  toQt([this] {
    if (pairingPanel_) pairingPanel_->close();
  });
}

void QtDesktopView::openURL(std::string url) {
  toQt([url = std::move(url)] { QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); });
}

}  // namespace tarn::agent
