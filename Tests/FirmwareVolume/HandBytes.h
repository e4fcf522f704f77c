// SPDX-License-Identifier: BSD-2-Clause-Patent
// GUIDs and dependency expressions in their byte forms, written out by hand: a GUID's first
// three fields little-endian, its last eight bytes as written.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "Uefi.h"

// Where the build put the firmware files, when it makes them.
#ifndef FW_FILES_BUILT
#define FW_FILES_BUILT 0
#endif
#ifndef FW_IMAGE_DIR
#define FW_IMAGE_DIR ""
#endif

namespace FvTesting {

using Bytes = std::vector<uint8_t>;

inline Bytes Cat(std::initializer_list<Bytes> Parts) {
  Bytes Out;
  for (const Bytes& P : Parts) Out.insert(Out.end(), P.begin(), P.end());
  return Out;
}
inline const Bytes PUSH = {0x02}, AND = {0x03}, OR = {0x04}, NOT = {0x05}, TRUE_ = {0x06}, FALSE_ = {0x07},
                   END = {0x08};

constexpr EFI_GUID kA = {0x01020304, 0x0506, 0x0708, {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}};
inline const Bytes kABytes = {0x04, 0x03, 0x02, 0x01, 0x06, 0x05, 0x08, 0x07,
                              0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};
constexpr EFI_GUID kB = {0xA1B2C3D4, 0xE5F6, 0x1122, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA}};
inline const Bytes kBBytes = {0xD4, 0xC3, 0xB2, 0xA1, 0xF6, 0xE5, 0x22, 0x11,
                              0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA};
constexpr EFI_GUID kC = {0xFFFFFFFF, 0x0000, 0xFFFF, {0, 0, 0, 0, 0, 0, 0, 1}};
inline const Bytes kCBytes = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 1};

// 11B34006-D85B-4D0A-A290-D5A571310EF7
inline const Bytes kPcdBytes = {0x06, 0x40, 0xB3, 0x11, 0x5B, 0xD8, 0x0A, 0x4D,
                                0xA2, 0x90, 0xD5, 0xA5, 0x71, 0x31, 0x0E, 0xF7};
// F4CCBFB7-F6E0-47FD-9DD4-10A8F150C191
inline const Bytes kSmmBase2Bytes = {0xB7, 0xBF, 0xCC, 0xF4, 0xE0, 0xF6, 0xFD, 0x47,
                                     0x9D, 0xD4, 0x10, 0xA8, 0xF1, 0x50, 0xC1, 0x91};
// C2702B74-800C-4131-8746-8FB5B89CE4AC
inline const Bytes kSmmAccess2Bytes = {0x74, 0x2B, 0x70, 0xC2, 0x0C, 0x80, 0x31, 0x41,
                                       0x87, 0x46, 0x8F, 0xB5, 0xB8, 0x9C, 0xE4, 0xAC};
// DB4A79AC-5BBB-4625-A69E-FEBF9D6D1234
inline const Bytes kChipsetConfigBytes = {0xAC, 0x79, 0x4A, 0xDB, 0xBB, 0x5B, 0x25, 0x46,
                                          0xA6, 0x9E, 0xFE, 0xBF, 0x9D, 0x6D, 0x12, 0x34};
// 881B4AB6-17B0-4BDF-88E2-D429DA425FFD
inline const Bytes kSwDispatchBytes = {0xB6, 0x4A, 0x1B, 0x88, 0xB0, 0x17, 0xDF, 0x4B,
                                       0x88, 0xE2, 0xD4, 0x29, 0xDA, 0x42, 0x5F, 0xFD};
// 87E2A6CF-91FB-4581-90A9-6F505DDC1CB2
inline const Bytes kSxDispatchBytes = {0xCF, 0xA6, 0xE2, 0x87, 0xFB, 0x91, 0x81, 0x45,
                                       0x90, 0xA9, 0x6F, 0x50, 0x5D, 0xDC, 0x1C, 0xB2};

// 1E5668E2-8481-11D4-BCF1-0080C73C8881
inline const Bytes kVariableArchBytes = {0xE2, 0x68, 0x56, 0x1E, 0x81, 0x84, 0xD4, 0x11,
                                         0xBC, 0xF1, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81};
// 26BACCB1-6F42-11D4-BCE7-0080C73C8881
inline const Bytes kCpuArchBytes = {0xB1, 0xCC, 0xBA, 0x26, 0x42, 0x6F, 0xD4, 0x11,
                                    0xBC, 0xE7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81};
// D2B2B828-0826-48A7-B3DF-983C006024F0
inline const Bytes kStatusCodeBytes = {0x28, 0xB8, 0xB2, 0xD2, 0x26, 0x08, 0xA7, 0x48,
                                       0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0};

// OrvelleDxe: PCD, variable architectural, CPU architectural and status code protocols, all
// required (4 x 17 + 3 + 1 = 72 bytes).
inline const Bytes kOrvelleDxeDepexBytes =
    Cat({PUSH, kPcdBytes, PUSH, kVariableArchBytes, AND, PUSH, kCpuArchBytes, AND, PUSH, kStatusCodeBytes, AND, END});
// QuarlSmm: SMM base 2, SMM access 2, PCD, ChipsetConfigProtocol, software-SMI dispatch, sleep
// dispatch, all required (6 x 17 + 5 + 1 = 108 bytes).
inline const Bytes kQuarlSmmDepexBytes =
    Cat({PUSH, kSmmBase2Bytes, PUSH, kSmmAccess2Bytes, AND, PUSH, kPcdBytes, AND, PUSH, kChipsetConfigBytes, AND,
         PUSH, kSwDispatchBytes, AND, PUSH, kSxDispatchBytes, AND, END});

// The boot-time run of the combined QuarlSmm file waits for SMM base 2 alone.
inline const Bytes kQuarlSmmDxeDepexBytes = Cat({PUSH, kSmmBase2Bytes, END});

}  // namespace FvTesting
