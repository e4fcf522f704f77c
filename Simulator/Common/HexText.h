// SPDX-License-Identifier: BSD-2-Clause-Patent
// A number as the simulator and its tools print it: "0x", upper-case hexadecimal digits, at
// least Digits of them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace Sim {

inline std::string Hex(uint64_t V, int Digits = 0) {
  char B[24];
  std::snprintf(B, sizeof B, "0x%0*llX", Digits, static_cast<unsigned long long>(V));
  return B;
}

// A number as the tools read one: "0x" and hexadecimal digits (either case), or decimal
// digits. Empty when the text is not one; then TooLarge (when given) says whether it was only
// past 64 bits.
inline std::optional<uint64_t> ReadNumber(const std::string& T, bool* TooLarge = nullptr) {
  if (TooLarge != nullptr) *TooLarge = false;
  const bool IsHex = T.size() > 2 && T[0] == '0' && (T[1] == 'x' || T[1] == 'X');
  const size_t Start = IsHex ? 2 : 0;
  const uint64_t Base = IsHex ? 16 : 10;
  if (T.size() == Start) return std::nullopt;
  uint64_t Value = 0;
  for (size_t I = Start; I < T.size(); ++I) {
    const char Ch = T[I];
    int Digit = -1;
    if (Ch >= '0' && Ch <= '9') Digit = Ch - '0';
    if (IsHex && Ch >= 'a' && Ch <= 'f') Digit = Ch - 'a' + 10;
    if (IsHex && Ch >= 'A' && Ch <= 'F') Digit = Ch - 'A' + 10;
    if (Digit < 0) return std::nullopt;
    if (Value > (~0ull - static_cast<uint64_t>(Digit)) / Base) {
      if (TooLarge != nullptr) *TooLarge = true;
      return std::nullopt;
    }
    Value = Value * Base + static_cast<uint64_t>(Digit);
  }
  return Value;
}

}  // namespace Sim
