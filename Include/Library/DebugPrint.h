// SPDX-License-Identifier: BSD-2-Clause-Patent
// DebugPrint for driver code: a 64-bit category mask, a format and its arguments. The images
// emit nothing; in the host build the message goes to the simulator, which records it.
#pragma once

#include "Uefi/UefiBaseType.h"

#ifdef FW_HOST_BUILD
// Host build: DebugPrint hands its category, format and arguments to the simulator.
void HostDebugPrint(UINT64 Category, const char* Format, const UINT64* Args, UINTN Count);
#endif

template <typename... Args>
inline VOID DebugPrint(UINT64 Category, const char* Format, Args... Arguments) {
#ifdef FW_HOST_BUILD
  const UINT64 Values[] = {0, static_cast<UINT64>(Arguments)...};
  HostDebugPrint(Category, Format, Values + 1, sizeof...(Args));
#else
  (void)Category;
  (void)Format;
  ((void)Arguments, ...);
#endif
}
