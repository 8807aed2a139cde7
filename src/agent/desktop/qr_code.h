#pragma once
// The pairing QR code: the matrix libqrencode makes, and the same matrix drawn with
// Unicode half blocks for a terminal (ostrel-pair on a host reached over SSH).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::agent {

// A square of modules, row by row, without the quiet zone around it.
struct QRCode {
  int width = 0;
  std::vector<std::uint8_t> modules;  // 1 dark, 0 light; width * width entries
  // Outside the square counts as light, so callers may draw the quiet zone through it.
  bool dark(int x, int y) const;
};

// The bytes in 8-bit mode at error-correction level M, the smallest version that holds
// them. Nothing when the bytes are empty or too long for a QR code.
std::optional<QRCode> encodeQRCode(std::string_view bytes);

// The code with a quiet zone of 4 modules, two module rows per text line: "▀" dark above,
// "▄" dark below, "█" both, " " neither. Dark modules are drawn in the text colour, so on
// a terminal with light text on a dark background pass `lightOnDark` to swap them (a
// scanner needs dark modules on a light ground). Every line ends with a line feed.
std::string renderQRCodeForTerminal(const QRCode& code, bool lightOnDark = false);

}  // namespace tarn::agent
