// SPDX-License-Identifier: BSD-2-Clause-Patent
// The one narrow interface through which driver code touches hardware. Each call is one
// access of exactly the stated width; the firmware back-end (Hal/X64) executes a single
// instruction per call, the host back-end (Simulator/HalHost.cpp) hands the access to the
// simulated platform's bus, which records it in the trace.
#pragma once

#include "Uefi/UefiBaseType.h"

namespace Hal {

UINT8 MmioRead8(UINT64 Address);
UINT16 MmioRead16(UINT64 Address);
UINT32 MmioRead32(UINT64 Address);
UINT64 MmioRead64(UINT64 Address);
void MmioWrite8(UINT64 Address, UINT8 Value);
void MmioWrite16(UINT64 Address, UINT16 Value);
void MmioWrite32(UINT64 Address, UINT32 Value);
void MmioWrite64(UINT64 Address, UINT64 Value);

UINT8 IoRead8(UINT16 Port);
UINT16 IoRead16(UINT16 Port);
UINT32 IoRead32(UINT16 Port);
void IoWrite8(UINT16 Port, UINT8 Value);
void IoWrite16(UINT16 Port, UINT16 Value);
void IoWrite32(UINT16 Port, UINT32 Value);

// Polls: the loops a driver waits in, as one call. Each makes exactly the accesses the loop
// written out would make, in the same order (the firmware back-end is that loop); the host
// back-end lets the simulated bus make the repeats that cannot change the answer in one step.
//
// Up to MaxPolls times (at least once): a 32-bit store of Index at IndexAddress, then a 32-bit
// read at DataAddress, until the value read, masked with Mask, equals neither WhileA nor WhileB.
// Returns the polls made; *Last holds the last value read.
UINT64 MmioPollIndexed32(UINT64 IndexAddress, UINT32 Index, UINT64 DataAddress, UINT32 Mask, UINT32 WhileA,
                         UINT32 WhileB, UINT64 MaxPolls, UINT32* Last);
// Up to MaxReads times (at least once): a 32-bit read of Port, until one reads other than Value.
// Returns the reads made; *Last holds the last value read.
UINT64 IoPollWhile32(UINT16 Port, UINT32 Value, UINT64 MaxReads, UINT32* Last);

UINT64 ReadMsr(UINT32 Index);
void WriteMsr(UINT32 Index, UINT64 Value);

struct CpuidRegisters {
  UINT32 Eax;
  UINT32 Ebx;
  UINT32 Ecx;
  UINT32 Edx;
};
// CPUID with EAX = Leaf and ECX = SubLeaf.
CpuidRegisters Cpuid(UINT32 Leaf, UINT32 SubLeaf);
// CPUID with EAX, EBX and the 16-bit SI register given; returns SI after the instruction.
// The flags register is saved before and restored after.
UINT16 CpuidSi(UINT32 Eax, UINT32 Ebx, UINT16 Si);

UINT64 ReadTsc();
void CpuPause();
UINT64 ReadDr3();
void WriteDr3(UINT64 Value);

}  // namespace Hal
