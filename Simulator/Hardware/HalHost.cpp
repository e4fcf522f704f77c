// SPDX-License-Identifier: BSD-2-Clause-Patent
// Host back-end of the hardware access interface: every call becomes one access on the
// simulated platform's bus. A memory write also leaves who made it in gWriterFrames while it
// is on the bus, when someone wants to know.
#include <pthread.h>

#include <cstdint>

#include "Hal/Hal.h"
#include "Simulator/Hardware/Bus.h"
#include "Simulator/Hardware/WriterFrames.h"

namespace Sim {

WriterFrames gWriterFrames{};
bool gWriterFramesWanted = false;

}  // namespace Sim

namespace {

// The top of this thread's stack: a frame pointer at or past it is no frame of ours.
uintptr_t StackTop() {
  static thread_local uintptr_t Top = [] {
    pthread_attr_t A;
    void* Low = nullptr;
    size_t Size = 0;
    if (pthread_getattr_np(pthread_self(), &A) != 0) return uintptr_t{0};
    pthread_attr_getstack(&A, &Low, &Size);
    pthread_attr_destroy(&A);
    return reinterpret_cast<uintptr_t>(Low) + Size;
  }();
  return Top;
}

// Holds the frames of the caller of the function whose frame is Frame (a Hal write) for the
// write's time on the bus. Each frame holds the caller's frame pointer and the return address
// above it; the walk stops at a frame pointer that does not lead up the stack.
class WriterScope {
 public:
  explicit WriterScope(void* Frame) {
    if (!Sim::gWriterFramesWanted) return;
    Sim::WriterFrames& W = Sim::gWriterFrames;
    const uintptr_t Top = StackTop();
    auto* Fp = static_cast<void**>(Frame);
    unsigned N = 0;
    while (N < Sim::WriterFrames::kDepth) {
      W.Pc[N++] = Fp[1];
      auto* Next = static_cast<void**>(Fp[0]);
      const uintptr_t At = reinterpret_cast<uintptr_t>(Next);
      if (Next <= Fp || (At & 7) != 0 || At + 2 * sizeof(void*) > Top) break;
      Fp = Next;
    }
    W.Count = N;
  }
  ~WriterScope() { Sim::gWriterFrames.Count = 0; }
  WriterScope(const WriterScope&) = delete;
  WriterScope& operator=(const WriterScope&) = delete;
};

}  // namespace

namespace Hal {

UINT8 MmioRead8(UINT64 A) { return static_cast<UINT8>(Sim::Bus::Current().MemRead(A, 8)); }
UINT16 MmioRead16(UINT64 A) { return static_cast<UINT16>(Sim::Bus::Current().MemRead(A, 16)); }
UINT32 MmioRead32(UINT64 A) { return static_cast<UINT32>(Sim::Bus::Current().MemRead(A, 32)); }
UINT64 MmioRead64(UINT64 A) { return Sim::Bus::Current().MemRead(A, 64); }
void MmioWrite8(UINT64 A, UINT8 V) {
  WriterScope W(__builtin_frame_address(0));
  Sim::Bus::Current().MemWrite(A, 8, V);
}
void MmioWrite16(UINT64 A, UINT16 V) {
  WriterScope W(__builtin_frame_address(0));
  Sim::Bus::Current().MemWrite(A, 16, V);
}
void MmioWrite32(UINT64 A, UINT32 V) {
  WriterScope W(__builtin_frame_address(0));
  Sim::Bus::Current().MemWrite(A, 32, V);
}
void MmioWrite64(UINT64 A, UINT64 V) {
  WriterScope W(__builtin_frame_address(0));
  Sim::Bus::Current().MemWrite(A, 64, V);
}

UINT8 IoRead8(UINT16 P) { return static_cast<UINT8>(Sim::Bus::Current().IoRead(P, 8)); }
UINT16 IoRead16(UINT16 P) { return static_cast<UINT16>(Sim::Bus::Current().IoRead(P, 16)); }
UINT32 IoRead32(UINT16 P) { return static_cast<UINT32>(Sim::Bus::Current().IoRead(P, 32)); }
void IoWrite8(UINT16 P, UINT8 V) { Sim::Bus::Current().IoWrite(P, 8, V); }
void IoWrite16(UINT16 P, UINT16 V) { Sim::Bus::Current().IoWrite(P, 16, V); }
void IoWrite32(UINT16 P, UINT32 V) { Sim::Bus::Current().IoWrite(P, 32, V); }

UINT64 MmioPollIndexed32(UINT64 IndexAddress, UINT32 Index, UINT64 DataAddress, UINT32 Mask, UINT32 WhileA,
                         UINT32 WhileB, UINT64 MaxPolls, UINT32* Last) {
  return Sim::Bus::Current().PollIndexed32(IndexAddress, Index, DataAddress, Mask, WhileA, WhileB, MaxPolls, Last);
}
UINT64 IoPollWhile32(UINT16 Port, UINT32 Value, UINT64 MaxReads, UINT32* Last) {
  return Sim::Bus::Current().PollIo32(Port, Value, MaxReads, Last);
}

UINT64 ReadMsr(UINT32 I) { return Sim::Bus::Current().MsrRead(I); }
void WriteMsr(UINT32 I, UINT64 V) { Sim::Bus::Current().MsrWrite(I, V); }

CpuidRegisters Cpuid(UINT32 Leaf, UINT32 SubLeaf) { return Sim::Bus::Current().Cpuid(Leaf, SubLeaf); }
UINT16 CpuidSi(UINT32 Eax, UINT32 Ebx, UINT16 Si) { return Sim::Bus::Current().CpuidSi(Eax, Ebx, Si); }

UINT64 ReadTsc() { return Sim::Bus::Current().ReadTsc(); }
void CpuPause() { Sim::Bus::Current().Pause(); }
UINT64 ReadDr3() { return Sim::Bus::Current().ReadDr3(); }
void WriteDr3(UINT64 V) { Sim::Bus::Current().WriteDr3(V); }

}  // namespace Hal
