// SPDX-License-Identifier: BSD-2-Clause-Patent
// A number as the simulator and its tools print it: "0x", upper-case hexadecimal digits, at
// least Digits of them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace Sim {

inline std::string Hex(uint64_t V, int Digits = 0) {
  char B[24];
  std::snprintf(B, sizeof B, "0x%0*llX", Digits, static_cast<unsigned long long>(V));
  return B;
}

}  // namespace Sim
