// SPDX-License-Identifier: BSD-2-Clause-Patent
// Firmware back-end of the hardware access interface: one instruction per access, with
// fixed register operands (address in rdx, value in rax/eax/ax/al, port in dx, MSR index in
// ecx).
//
// Every access instruction is preceded by a long NOP whose displacement spells "_HAL"
// (0F 1F 80 5F 48 41 4C). It costs nothing on the processor; it lets the simulator that runs
// this image find each access site and, at load, put a call into its bus in place of the NOP
// and the instruction (the two together are 8 to 10 bytes, room for a 5-byte call and a NOP
// filler), so an image runs at the speed of the host build. scripts/check-image.sh checks that
// every hardware instruction of the image carries the mark.
#include "Hal/Hal.h"

#define FW_HAL_SITE "nopl 0x4C41485F(%%rax)\n\t"

namespace Hal {

UINT8 MmioRead8(UINT64 Address) {
  UINT8 V;
  __asm__ volatile(FW_HAL_SITE "movb (%%rdx), %%al" : "=a"(V) : "d"(Address) : "memory");
  return V;
}
UINT16 MmioRead16(UINT64 Address) {
  UINT16 V;
  __asm__ volatile(FW_HAL_SITE "movw (%%rdx), %%ax" : "=a"(V) : "d"(Address) : "memory");
  return V;
}
UINT32 MmioRead32(UINT64 Address) {
  UINT32 V;
  __asm__ volatile(FW_HAL_SITE "movl (%%rdx), %%eax" : "=a"(V) : "d"(Address) : "memory");
  return V;
}
UINT64 MmioRead64(UINT64 Address) {
  UINT64 V;
  __asm__ volatile(FW_HAL_SITE "movq (%%rdx), %%rax" : "=a"(V) : "d"(Address) : "memory");
  return V;
}
void MmioWrite8(UINT64 Address, UINT8 Value) {
  __asm__ volatile(FW_HAL_SITE "movb %%al, (%%rdx)" : : "d"(Address), "a"(Value) : "memory");
}
void MmioWrite16(UINT64 Address, UINT16 Value) {
  __asm__ volatile(FW_HAL_SITE "movw %%ax, (%%rdx)" : : "d"(Address), "a"(Value) : "memory");
}
void MmioWrite32(UINT64 Address, UINT32 Value) {
  __asm__ volatile(FW_HAL_SITE "movl %%eax, (%%rdx)" : : "d"(Address), "a"(Value) : "memory");
}
void MmioWrite64(UINT64 Address, UINT64 Value) {
  __asm__ volatile(FW_HAL_SITE "movq %%rax, (%%rdx)" : : "d"(Address), "a"(Value) : "memory");
}

UINT8 IoRead8(UINT16 Port) {
  UINT8 V;
  __asm__ volatile(FW_HAL_SITE "inb %%dx, %%al" : "=a"(V) : "d"(Port) : "memory");
  return V;
}
UINT16 IoRead16(UINT16 Port) {
  UINT16 V;
  __asm__ volatile(FW_HAL_SITE "inw %%dx, %%ax" : "=a"(V) : "d"(Port) : "memory");
  return V;
}
UINT32 IoRead32(UINT16 Port) {
  UINT32 V;
  __asm__ volatile(FW_HAL_SITE "inl %%dx, %%eax" : "=a"(V) : "d"(Port) : "memory");
  return V;
}
void IoWrite8(UINT16 Port, UINT8 Value) {
  __asm__ volatile(FW_HAL_SITE "outb %%al, %%dx" : : "d"(Port), "a"(Value) : "memory");
}
void IoWrite16(UINT16 Port, UINT16 Value) {
  __asm__ volatile(FW_HAL_SITE "outw %%ax, %%dx" : : "d"(Port), "a"(Value) : "memory");
}
void IoWrite32(UINT16 Port, UINT32 Value) {
  __asm__ volatile(FW_HAL_SITE "outl %%eax, %%dx" : : "d"(Port), "a"(Value) : "memory");
}

UINT64 MmioPollIndexed32(UINT64 IndexAddress, UINT32 Index, UINT64 DataAddress, UINT32 Mask, UINT32 WhileA,
                         UINT32 WhileB, UINT64 MaxPolls, UINT32* Last) {
  UINT64 Polls = 0;
  UINT32 V;
  do {
    MmioWrite32(IndexAddress, Index);
    V = MmioRead32(DataAddress);
    ++Polls;
  } while (Polls < MaxPolls && ((V & Mask) == WhileA || (V & Mask) == WhileB));
  *Last = V;
  return Polls;
}
UINT64 IoPollWhile32(UINT16 Port, UINT32 Value, UINT64 MaxReads, UINT32* Last) {
  UINT64 Reads = 0;
  UINT32 V;
  do {
    V = IoRead32(Port);
    ++Reads;
  } while (Reads < MaxReads && V == Value);
  *Last = V;
  return Reads;
}

UINT64 ReadMsr(UINT32 Index) {
  UINT32 Lo, Hi;
  __asm__ volatile(FW_HAL_SITE "rdmsr" : "=a"(Lo), "=d"(Hi) : "c"(Index) : "memory");
  return (static_cast<UINT64>(Hi) << 32) | Lo;
}
void WriteMsr(UINT32 Index, UINT64 Value) {
  __asm__ volatile(FW_HAL_SITE "wrmsr"
                   :
                   : "c"(Index), "a"(static_cast<UINT32>(Value)),
                     "d"(static_cast<UINT32>(Value >> 32))
                   : "memory");
}

CpuidRegisters Cpuid(UINT32 Leaf, UINT32 SubLeaf) {
  CpuidRegisters R;
  __asm__ volatile(FW_HAL_SITE
                   "cpuid"
                   : "=a"(R.Eax), "=b"(R.Ebx), "=c"(R.Ecx), "=d"(R.Edx)
                   : "a"(Leaf), "c"(SubLeaf));
  return R;
}
UINT16 CpuidSi(UINT32 Eax, UINT32 Ebx, UINT16 Si) {
  UINT64 Rsi = Si;
  UINT32 A = Eax, B = Ebx, C, D;
  __asm__ volatile(
      "pushfq\n\t" FW_HAL_SITE
      "cpuid\n\t"
      "popfq"
      : "+a"(A), "+b"(B), "=c"(C), "=d"(D), "+S"(Rsi)
      :
      : "memory");
  return static_cast<UINT16>(Rsi);
}

UINT64 ReadTsc() {
  UINT32 Lo, Hi;
  __asm__ volatile(FW_HAL_SITE "rdtsc" : "=a"(Lo), "=d"(Hi));
  return (static_cast<UINT64>(Hi) << 32) | Lo;
}
void CpuPause() { __asm__ volatile(FW_HAL_SITE "pause" : :); }
UINT64 ReadDr3() {
  UINT64 V;
  __asm__ volatile(FW_HAL_SITE "mov %%dr3, %%rax" : "=a"(V));
  return V;
}
void WriteDr3(UINT64 Value) { __asm__ volatile(FW_HAL_SITE "mov %%rax, %%dr3" : : "a"(Value)); }

}  // namespace Hal
