#include "agent/desktop/qr_code.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "agent/desktop/qr_test_support.h"

namespace tarn::agent {
namespace {

namespace fs = std::filesystem;
using testing::decodeWithZbar;
using testing::drawCells;
using testing::parseHalfBlocks;
using testing::writePGM;

class QRCodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarn-qr-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // What a real decoder reads from the matrix, drawn 8 pixels a module.
  std::string decodeMatrix(const QRCode& code) {
    std::string path = dir_ + "/matrix.pgm";
    writePGM(drawCells(code.width, code.width, [&](int x, int y) { return code.dark(x, y); }, 8, 4), path);
    return decodeWithZbar(path);
  }
  // What a real decoder reads from terminal text, each character 8 pixels wide and each
  // half 8 high. No margin is added: the text must carry its own quiet zone.
  std::string decodeTerminal(const std::string& text, bool lightOnDark) {
    auto rows = parseHalfBlocks(text, lightOnDark);
    if (!rows) return "(not half blocks)";
    int w = static_cast<int>((*rows)[0].size()), h = static_cast<int>(rows->size());
    std::string path = dir_ + "/terminal.pgm";
    writePGM(drawCells(w, h, [&](int x, int y) { return (*rows)[y][x]; }, 8, 0), path);
    return decodeWithZbar(path);
  }

  std::string dir_;
};

const std::string kPayload =
    R"({"kind":"ostrel.pairing","version":1,"name":"build-box","serverURL":"http://192.168.1.20:8080",)"
    R"("agentId":"3f1c2a4e-9b7d-4c21-8e55-0a6b7c8d9e0f","token":)"
    R"("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
    R"("certSHA256":"aa11bb22cc33dd44ee55ff6600778899aa11bb22cc33dd44ee55ff6600778899"})";

TEST_F(QRCodeTest, DecoderReadsTheBytesBack) {
  for (const std::string& text : {kPayload, std::string(R"({"kind":"ostrel.pairing","name":"a\"b"})"),
                                  std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789")}) {
    auto code = encodeQRCode(text);
    ASSERT_TRUE(code) << text;
    ASSERT_EQ(code->modules.size(), static_cast<std::size_t>(code->width) * code->width);
    EXPECT_EQ(decodeMatrix(*code), text);
  }
}

// The size of a code follows from the mode and the level: in byte mode at level M a
// version 1 code (21 modules) holds 14 bytes, version 2 (25) 26 and version 3 (29) 42.
// Level L or the alphanumeric mode would fit more into each.
TEST_F(QRCodeTest, ByteModeAtLevelM) {
  struct Case {
    std::size_t bytes;
    int width;
  };
  for (const Case& c : std::vector<Case>{{14, 21}, {15, 25}, {26, 25}, {27, 29}, {42, 29}, {43, 33}}) {
    auto code = encodeQRCode(std::string(c.bytes, 'A'));
    ASSERT_TRUE(code) << c.bytes;
    EXPECT_EQ(code->width, c.width) << c.bytes << " bytes";
  }
}

TEST_F(QRCodeTest, NothingForEmptyOrOversizedInput) {
  EXPECT_FALSE(encodeQRCode(""));
  EXPECT_FALSE(encodeQRCode(std::string(5000, 'x')));
}

TEST_F(QRCodeTest, TerminalHalfBlocksDecodeOnEitherBackground) {
  auto code = encodeQRCode(kPayload);
  ASSERT_TRUE(code);
  for (bool lightOnDark : {false, true}) {
    std::string text = renderQRCodeForTerminal(*code, lightOnDark);
    // Two module rows a line, quiet zone of 4 on every side.
    auto rows = parseHalfBlocks(text, lightOnDark);
    ASSERT_TRUE(rows) << text;
    EXPECT_EQ((*rows)[0].size(), static_cast<std::size_t>(code->width + 8));
    EXPECT_EQ(rows->size(), static_cast<std::size_t>(code->width + 8 + 1));
    EXPECT_EQ(decodeTerminal(text, lightOnDark), kPayload) << "lightOnDark=" << lightOnDark;
  }
}

}  // namespace
}  // namespace tarn::agent
