// SPDX-License-Identifier: BSD-2-Clause-Patent
// Shared helpers of the device path text parser tests: a fresh simulated pool per test and
// byte strings written as hexadecimal text.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "DevicePathText/DevicePathBuffers.h"
#include "DevicePathText/DevicePathText.h"
#include "Simulator/Firmware/Platform.h"

namespace ParserTest {

using Bytes = std::vector<uint8_t>;

// "01 0A ff" -> {0x01, 0x0A, 0xFF}; blanks and commas separate the bytes.
inline Bytes Hex(const std::string& Text) {
  Bytes Out;
  std::string Digits;
  for (char C : Text) {
    if (C == ' ' || C == ',') continue;
    Digits += C;
    if (Digits.size() == 2) {
      Out.push_back(static_cast<uint8_t>(std::stoul(Digits, nullptr, 16)));
      Digits.clear();
    }
  }
  return Out;
}

inline std::string ToHex(const Bytes& B) {
  std::string S;
  static const char* Digits = "0123456789ABCDEF";
  for (size_t I = 0; I < B.size(); ++I) {
    if (I) S += ' ';
    S += Digits[B[I] >> 4];
    S += Digits[B[I] & 15];
  }
  return S;
}

inline Bytes Concat(std::initializer_list<Bytes> Parts) {
  Bytes Out;
  for (const Bytes& P : Parts) Out.insert(Out.end(), P.begin(), P.end());
  return Out;
}

const Bytes EndOfPath = {0x7F, 0xFF, 0x04, 0x00};
const Bytes EndOfInstance = {0x7F, 0x01, 0x04, 0x00};

// A media file path node holding Text: type 4, subtype 4, Length 4 + 2 * (n + 1), the
// characters little-endian and a closing NUL character.
inline Bytes FileNode(const std::u16string& Text) {
  size_t Length = 4 + 2 * (Text.size() + 1);
  Bytes B = {0x04, 0x04, static_cast<uint8_t>(Length), static_cast<uint8_t>(Length >> 8)};
  for (char16_t C : Text) {
    B.push_back(static_cast<uint8_t>(C));
    B.push_back(static_cast<uint8_t>(C >> 8));
  }
  B.push_back(0);
  B.push_back(0);
  return B;
}

// Fresh platform and parser per test; every block must be back in the pool at the end.
class ParserFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    DevicePathText::ResetModuleState();
    DevicePathText::SetBootServices(Platform.BootServices());
    BlocksAtStart = Platform.pool.LiveBlocks();
  }
  void TearDown() override {
    EXPECT_EQ(Platform.pool.LiveBlocks(), BlocksAtStart) << "blocks left in the pool";
    EXPECT_EQ(Platform.pool.BadFrees(), 0u);
    DevicePathText::ResetModuleState();
  }

 public:
  // Bytes of a path block (its DevicePathByteSize), checked to fill its pool block exactly,
  // then freed; nothing for an absent path.
  std::optional<Bytes> TakePath(EFI_DEVICE_PATH_PROTOCOL* Path) {
    if (Path == nullptr) return std::nullopt;
    size_t Size = DevicePathText::DevicePathByteSize(Path);
    EXPECT_NE(Size, 0u) << "path is not well formed";
    auto It = Platform.pool.Blocks().find(Path);
    EXPECT_TRUE(It != Platform.pool.Blocks().end()) << "result is not a pool block";
    if (It != Platform.pool.Blocks().end()) {
      if (ExactBlocks) EXPECT_EQ(It->second.Size, Size);
      EXPECT_GE(It->second.Size, Size);
      EXPECT_EQ(It->second.Type, EfiBootServicesData);
    }
    Bytes B(reinterpret_cast<uint8_t*>(Path), reinterpret_cast<uint8_t*>(Path) + Size);
    DevicePathText::FreeBuffer(Path);
    return B;
  }

  std::optional<Bytes> Convert(const std::u16string& Text) {
    return TakePath(DevicePathText::ParseDevicePathText(Text.c_str()));
  }

  // The node's bytes (by its Length), freed afterwards.
  std::optional<Bytes> TakeNode(EFI_DEVICE_PATH_PROTOCOL* Node) {
    if (Node == nullptr) return std::nullopt;
    size_t Length = DevicePathText::NodeLength(Node);
    auto It = Platform.pool.Blocks().find(Node);
    EXPECT_TRUE(It != Platform.pool.Blocks().end());
    if (It != Platform.pool.Blocks().end()) EXPECT_EQ(It->second.Size, Length);
    Bytes B(reinterpret_cast<uint8_t*>(Node), reinterpret_cast<uint8_t*>(Node) + Length);
    DevicePathText::FreeBuffer(Node);
    return B;
  }

  Sim::Platform Platform;
  size_t BlocksAtStart = 0;
  // A path fills its block exactly, unless the pool refused the exact-size block at the end.
  bool ExactBlocks = true;
};

inline std::string Show(const std::optional<Bytes>& B) { return B ? ToHex(*B) : "none"; }

}  // namespace ParserTest
