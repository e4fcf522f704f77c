// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Simulator/Firmware/DebugLog.h"

#include <algorithm>
#include <cstdio>

#include "Uefi.h"

namespace Sim {

namespace {
// Top of a stack of live logs; each log keeps the one it replaced in Previous_.
DebugLog* gCurrentLog = nullptr;
}

// A new log becomes the current one until it is destroyed, so a nested log takes the driver's
// messages from the outer one.
DebugLog::DebugLog() : Previous_(gCurrentLog) { gCurrentLog = this; }
DebugLog::~DebugLog() {
  // Only the log on top hands Current back to its predecessor. A log destroyed while a newer one
  // is current leaves Current unchanged.
  if (gCurrentLog == this) gCurrentLog = Previous_;
}
DebugLog* DebugLog::Current() { return gCurrentLog; }

size_t DebugLog::Count(const std::string& Format) const {
  size_t N = 0;
  for (const DebugMessage& M : Messages) N += M.Format == Format ? 1 : 0;
  return N;
}

// Length letters and digits after '%' are skipped and each conversion takes the next argument, so
// "%08lx" with 255 gives "ff" (no padding).
std::string DebugLog::Render(const DebugMessage& M) {
  std::string Out;
  size_t Arg = 0;
  const std::string& F = M.Format;
  for (size_t I = 0; I < F.size(); ++I) {
    // A '%' as the last character is copied as it stands.
    if (F[I] != '%' || I + 1 >= F.size()) {
      Out += F[I];
      continue;
    }
    size_t J = I + 1;
    while (J < F.size() && (F[J] == 'l' || F[J] == 'h' || (F[J] >= '0' && F[J] <= '9'))) ++J;
    // A conversion cut off by the end of the format ends the text there.
    if (J >= F.size()) break;
    const char C = F[J];
    if (C == '%') {
      Out += '%';
      I = J;
      continue;
    }
    // Missing arguments print as 0, and Arg still advances past the end.
    const uint64_t V = Arg < M.Args.size() ? M.Args[Arg] : 0;
    ++Arg;
    char Buffer[32];
    switch (C) {
      case 'x': std::snprintf(Buffer, sizeof Buffer, "%llx", static_cast<unsigned long long>(V)); break;
      case 'X': std::snprintf(Buffer, sizeof Buffer, "%llX", static_cast<unsigned long long>(V)); break;
      case 'd': std::snprintf(Buffer, sizeof Buffer, "%lld", static_cast<long long>(V)); break;
      case 'p': std::snprintf(Buffer, sizeof Buffer, "0x%llx", static_cast<unsigned long long>(V)); break;
      case 's':
      case 'a': std::snprintf(Buffer, sizeof Buffer, "<text at 0x%llx>", static_cast<unsigned long long>(V)); break;
      default: std::snprintf(Buffer, sizeof Buffer, "%llu", static_cast<unsigned long long>(V)); break;
    }
    Out += Buffer;
    I = J;
  }
  return Out;
}

void DebugLog::Add(uint64_t Category, const char* Format, const uint64_t* Args, size_t Count) {
  const char* const Text = Format != nullptr ? Format : "";
  ++Total_;
  // Repeats collapse only into the entry just before; Total_ counts every call either way.
  if (CountRepeats && !Messages.empty()) {
    DebugMessage& Last = Messages.back();
    if (Last.Category == Category && Last.Format == Text && Last.Args.size() == Count &&
        std::equal(Last.Args.begin(), Last.Args.end(), Args)) {
      ++Last.Count;
      return;
    }
  }
  Messages.push_back({Category, Text, std::vector<uint64_t>(Args, Args + Count)});
}

std::vector<std::pair<const DebugMessage*, uint64_t>> DebugLog::Since(uint64_t From) const {
  std::vector<std::pair<const DebugMessage*, uint64_t>> Out;
  // Walks back from the newest entry, taking repeats until Total_ - From are covered. With A
  // (Count 3) then B (Count 2) and From 1, Left is 4: B gives 2, A gives 2, and the result is
  // (A,2),(B,2).
  uint64_t Left = From < Total_ ? Total_ - From : 0;
  for (auto It = Messages.rbegin(); It != Messages.rend() && Left != 0; ++It) {
    const uint64_t Take = It->Count < Left ? It->Count : Left;
    Out.push_back({&*It, Take});
    Left -= Take;
  }
  std::reverse(Out.begin(), Out.end());
  return Out;
}

}  // namespace Sim

// The SMM driver's DebugPrint hand-off.
void HostDebugPrint(UINT64 Category, const char* Format, const UINT64* Args, UINTN Count) {
  Sim::DebugLog* Log = Sim::DebugLog::Current();
  if (Log == nullptr) return;
  Log->Add(Category, Format, Args, Count);
}
