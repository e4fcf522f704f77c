// SPDX-License-Identifier: BSD-2-Clause-Patent
// The images this build made, and small helpers to patch copies of them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Simulator/Images/ImageLoader.h"

namespace ImageFiles {

#ifdef FW_TEST_IMAGE_DIR
inline const char* Dir() { return FW_TEST_IMAGE_DIR; }
#else
// Read builds its path from Dir, so a test calls SKIP_WITHOUT_IMAGES before reading any image.
inline const char* Dir() { return nullptr; }
#endif

// GTEST_SKIP returns only from the function it is written in, so the macro belongs in the test
// body or SetUp.
#define SKIP_WITHOUT_IMAGES()                                                                 \
  do {                                                                                        \
    if (ImageFiles::Dir() == nullptr) GTEST_SKIP() << "this build makes no images (FW_IMAGES is off)"; \
  } while (0)

inline std::vector<uint8_t> Read(const std::string& Name) { return Sim::ReadImageFile(std::string(Dir()) + "/" + Name); }

// Copies four bytes in host byte order without alignment; At + 4 must not pass F.size().
inline uint32_t Get32(const std::vector<uint8_t>& F, size_t At) {
  uint32_t V;
  std::memcpy(&V, F.data() + At, 4);
  return V;
}
inline void Put16(std::vector<uint8_t>& F, size_t At, uint16_t V) { std::memcpy(F.data() + At, &V, 2); }
inline void Put32(std::vector<uint8_t>& F, size_t At, uint32_t V) { std::memcpy(F.data() + At, &V, 4); }

// Offsets of the headers of a PE32+ file.
inline size_t PeHeader(const std::vector<uint8_t>& F) { return Get32(F, 0x3C); }
// The 4-byte PE signature plus the 20-byte COFF header puts the optional header 24 bytes past the
// offset at 0x3C.
inline size_t OptionalHeader(const std::vector<uint8_t>& F) { return PeHeader(F) + 24; }
// PE32+ data directories start 112 bytes into the optional header, 8 bytes each.
inline size_t DataDirectory(const std::vector<uint8_t>& F, unsigned I) { return OptionalHeader(F) + 112 + 8 * I; }
inline size_t SectionHeader(const std::vector<uint8_t>& F, const std::string& Name) {
  // The section count sits at COFF offset 2 and the optional header's size at offset 16; 40-byte
  // section headers follow that header.
  const size_t Count = F[PeHeader(F) + 6] | (F[PeHeader(F) + 7] << 8);
  const size_t Optional = F[PeHeader(F) + 20] | (F[PeHeader(F) + 21] << 8);
  for (size_t I = 0; I < Count; ++I) {
    const size_t At = OptionalHeader(F) + Optional + 40 * I;
    if (std::strncmp(reinterpret_cast<const char*>(F.data() + At), Name.c_str(), 8) == 0) return At;
  }
  // The returned 0 is still used as an offset by callers.
  ADD_FAILURE() << "no section " << Name;
  return 0;
}
// File offset of an RVA inside a section's raw data.
inline size_t FileOffset(const std::vector<uint8_t>& F, const std::string& Section, uint32_t Rva) {
  const size_t S = SectionHeader(F, Section);
  // PointerToRawData plus the RVA's distance from VirtualAddress: .text at RVA 0x1000, stored at
  // 0x400, puts RVA 0x1234 at 0x634.
  return Get32(F, S + 20) + (Rva - Get32(F, S + 12));
}

}  // namespace ImageFiles
