#include "agent/desktop/qr_code.h"

#include <qrencode.h>

#include <memory>

namespace tarn::agent {
namespace {

constexpr int kQuietZone = 4;

}  // namespace

bool QRCode::dark(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= width) return false;
  return modules[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] != 0;
}

std::optional<QRCode> encodeQRCode(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > 4096) return std::nullopt;
  // Version 0: the smallest that fits. The data is taken as bytes, never as a C string,
  // so nothing in it ends the message early.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> raw(
      QRcode_encodeData(static_cast<int>(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.data()), 0,
                        QR_ECLEVEL_M),
      &QRcode_free);
  if (!raw || raw->width <= 0) return std::nullopt;
  QRCode code;
  code.width = raw->width;
  std::size_t count = static_cast<std::size_t>(raw->width) * static_cast<std::size_t>(raw->width);
  code.modules.resize(count);
  // libqrencode keeps the module's colour in the lowest bit; the rest say what the module is.
  for (std::size_t i = 0; i < count; ++i) code.modules[i] = raw->data[i] & 1;
  return code;
}

std::string renderQRCodeForTerminal(const QRCode& code, bool lightOnDark) {
  auto ink = [&](int x, int y) { return code.dark(x, y) != lightOnDark; };
  const int first = -kQuietZone;
  const int last = code.width + kQuietZone;  // one past the end
  std::string out;
  for (int y = first; y < last; y += 2) {
    for (int x = first; x < last; ++x) {
      bool top = ink(x, y);
      bool bottom = y + 1 < last && ink(x, y + 1);
      if (top && bottom) {
        out += "\u2588";
      } else if (top) {
        out += "\u2580";
      } else if (bottom) {
        out += "\u2584";
      } else {
        out += ' ';
      }
    }
    out += '\n';
  }
  return out;
}

}  // namespace tarn::agent
