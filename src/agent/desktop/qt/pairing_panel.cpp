#include "agent/desktop/qt/pairing_panel.h"

#include <QFont>
#include <QFontDatabase>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>

namespace tarn::agent {

namespace {

constexpr int kScale = 10;
constexpr int kQuietZone = 4;

// x, y, width, height with y measured from the bottom, as the panel was drawn.
void place(QWidget* w, int height, int x, int y, int width, int h) { w->setGeometry(x, height - y - h, width, h); }

QLabel* label(QWidget* parent, const QString& text, bool wrap, bool secondary) {
  auto* l = new QLabel(text, parent);
  l->setWordWrap(wrap);
  l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  if (secondary) {
    // The secondary label colour: the text colour, partly see-through.
    QPalette p = l->palette();
    QColor c = p.color(QPalette::WindowText);
    c.setAlphaF(0.6);
    p.setColor(QPalette::WindowText, c);
    l->setPalette(p);
  }
  return l;
}

}  // namespace

QImage qrImage(const QRCode& code) {
  int side = (code.width + 2 * kQuietZone) * kScale;
  QImage image(side, side, QImage::Format_Grayscale8);
  image.fill(Qt::white);
  QPainter painter(&image);
  for (int y = 0; y < code.width; ++y) {
    for (int x = 0; x < code.width; ++x) {
      if (code.dark(x, y)) {
        painter.fillRect((x + kQuietZone) * kScale, (y + kQuietZone) * kScale, kScale, kScale, Qt::black);
      }
    }
  }
  return image;
}

QWidget* buildPairingPanel(const PairingPanelModel& model, std::function<void()> onButton) {
  const int h = model.height;
  auto* panel = new QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  panel->setAttribute(Qt::WA_DeleteOnClose);
  panel->setWindowTitle(QString::fromStdString(model.windowTitle));
  panel->setFixedSize(model.width, h);
  panel->move(0, 0);

  auto* heading = label(panel, QString::fromStdString(model.heading), false, false);
  QFont headingFont = heading->font();
  headingFont.setPixelSize(22);
  headingFont.setWeight(QFont::DemiBold);
  heading->setFont(headingFont);
  heading->setObjectName("heading");
  place(heading, h, 24, model.onboarding ? 540 : 470, 360, 28);

  auto* subtitle = label(panel, QString::fromStdString(model.subtitle), true, true);
  subtitle->setObjectName("subtitle");
  place(subtitle, h, 24, model.onboarding ? 492 : 420, 372, 42);

  if (model.onboarding) {
    auto* button = new QPushButton(QString::fromStdString(model.buttonTitle), panel);
    button->setObjectName("getApp");
    place(button, h, 24, 440, 140, 32);
    QObject::connect(button, &QPushButton::clicked, panel, [onButton] {
      if (onButton) onButton();
    });
    auto* steps = label(panel, QString::fromStdString(model.steps), true, true);
    steps->setObjectName("steps");
    place(steps, h, 24, 365, 372, 56);
  }

  // Onboarding: 164, not the 145 the panel was drawn with, where the details box below
  // would cover the code's last rows and no camera could read it.
  const int codeY = model.onboarding ? 164 : 180;
  if (model.code) {
    auto* image = new QLabel(panel);
    image->setObjectName("code");
    image->setPixmap(QPixmap::fromImage(qrImage(*model.code)).scaled(200, 200, Qt::KeepAspectRatio,
                                                                        Qt::SmoothTransformation));
    place(image, h, 110, codeY, 200, 200);
  } else {
    auto* unavailable = new QLabel(QString::fromStdString(model.unavailableText), panel);
    unavailable->setObjectName("codeUnavailable");
    unavailable->setAlignment(Qt::AlignCenter);
    QFont f = unavailable->font();
    f.setPixelSize(24);
    f.setWeight(QFont::Medium);
    unavailable->setFont(f);
    place(unavailable, h, 110, codeY + 75, 200, 30);
  }

  auto* details = new QPlainTextEdit(QString::fromStdString(model.details), panel);
  details->setObjectName("details");
  details->setReadOnly(true);
  details->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPixelSize(12);
  details->setFont(mono);
  place(details, h, 24, 24, 372, 140);
  return panel;
}

}  // namespace tarn::agent
