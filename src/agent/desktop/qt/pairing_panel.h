#pragma once
// The pairing panel: the code the phone scans and the same details as text. Laid out at the
// sizes of the macOS panel it stands for; Qt measures from the top left, so each part's
// top is the content height minus its bottom edge there.
#include <QImage>
#include <QWidget>

#include <functional>

#include "agent/desktop/desktop_view.h"

namespace tarn::agent {

// The code scaled 10 times, with the usual quiet zone, as a black-on-white image.
QImage qrImage(const QRCode& code);

// A top-level window with a title bar and close button. `onButton` runs for the onboarding
// panel's button.
QWidget* buildPairingPanel(const PairingPanelModel& model, std::function<void()> onButton);

}  // namespace tarn::agent
