// SPDX-License-Identifier: BSD-2-Clause-Patent
// SMRAM closed and locked: after the lock, reads and writes of SMRAM by code outside SMM are
// recorded as hazards with the virtual time, address, width, direction and routine, and still
// take effect; nothing is recorded before the lock, inside SMM (SMI dispatch, sleep entry, the
// SMM communication handler), inside an instrument scope, or when the platform never locks.
// Faults that are not the guard's reach the handler installed before it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>

#include <cstring>
#include <string>

#include "Library/ByteAccess.h"
#include "Protocol/SmmReadyToLock.h"
#include "Simulator/Common/HexText.h"
#include "Simulator/Firmware/S3Communication.h"
#include "Simulator/Firmware/SmmEnvironment.h"
#include "Simulator/Images/SmramGuard.h"

namespace SmramLockAccess {

// Accesses with known instruction forms, each in a routine of its own so the hazard names it.
__attribute__((noinline)) uint32_t ReadDword(const void* P) {
  uint32_t V;
  asm volatile("movl (%1), %0" : "=r"(V) : "r"(P) : "memory");
  return V;
}
__attribute__((noinline)) void WriteWord(void* P, uint16_t V) {
  asm volatile("movw %1, (%0)" : : "r"(P), "r"(V) : "memory");
}
__attribute__((noinline)) uint64_t ReadQword(const void* P) {
  uint64_t V;
  asm volatile("movq (%1), %0" : "=r"(V) : "r"(P) : "memory");
  return V;
}
__attribute__((noinline)) uint32_t ReadByteZeroExtended(const void* P) {
  uint32_t V;
  asm volatile("movzbl (%1), %0" : "=r"(V) : "r"(P) : "memory");
  return V;
}
__attribute__((noinline)) void WriteByte(void* P, uint8_t V) {
  asm volatile("movb %1, (%0)" : : "r"(P), "q"(V) : "memory");
}
__attribute__((noinline)) void AddToQword(void* P, uint64_t V) {
  asm volatile("addq %1, (%0)" : : "r"(P), "r"(V) : "memory", "cc");
}
__attribute__((noinline)) bool CompareDword(const void* P, uint32_t V) {
  bool Equal;
  asm volatile("cmpl %2, (%1)\n\tsete %0" : "=q"(Equal) : "r"(P), "r"(V) : "memory", "cc");
  return Equal;
}
// 16 bytes from Source to Destination through an SSE register (movdqu load and store).
__attribute__((noinline)) void CopyOctword(void* Destination, const void* Source) {
  asm volatile("movdqu (%1), %%xmm0\n\tmovdqu %%xmm0, (%0)" : : "r"(Destination), "r"(Source) : "memory", "xmm0");
}
// One byte by a string move: RSI the source, RDI the destination.
__attribute__((noinline)) void MoveStringByte(void* Destination, const void* Source) {
  asm volatile("movsb" : "+D"(Destination), "+S"(Source) : : "memory");
}
// lddqu: a 16-byte load the guard does not decode.
__attribute__((noinline)) void LoadUndecoded(const void* P, void* Out) {
  asm volatile("lddqu (%1), %%xmm1\n\tmovdqu %%xmm1, (%0)" : : "r"(Out), "r"(P) : "memory", "xmm1");
}

}  // namespace SmramLockAccess

namespace {

namespace A = SmramLockAccess;

class SmramLockTest : public ::testing::Test {
 protected:
  Sim::Platform P;
  Sim::SmmEnvironment Smm{P};
  uint8_t* Block = nullptr;  // 64 bytes of SMRAM, 0x00..0x3F

  void SetUp() override {
    void* B = nullptr;
    ASSERT_EQ(Smm.smram.Allocate(EfiRuntimeServicesData, 64, &B), EFI_SUCCESS);
    Block = static_cast<uint8_t*>(B);
    for (int I = 0; I < 64; ++I) Block[I] = static_cast<uint8_t>(I);
  }
  uint64_t At(size_t Offset) const { return reinterpret_cast<uint64_t>(Block + Offset); }
  // The bytes as the instrument reads them.
  std::vector<uint8_t> Bytes(size_t Offset, size_t N) const {
    Sim::SmramGuard::InstrumentScope Reading;
    return std::vector<uint8_t>(Block + Offset, Block + Offset + N);
  }
  // Makes the virtual clock move, so the hazards' times are those of the accesses.
  void Tick() { (void)P.bus.IoRead(0x80, 8); }
};

TEST_F(SmramLockTest, ReadsAndWritesOutsideSmmAfterTheLockAreRecordedAndTakeEffect) {
  Smm.LockSmram();
  Tick();
  const uint64_t T1 = P.bus.NowNs();
  EXPECT_EQ(A::ReadDword(Block + 4), 0x07060504u);
  Tick();
  const uint64_t T2 = P.bus.NowNs();
  A::WriteWord(Block + 8, 0xBEEF);
  EXPECT_EQ(Bytes(8, 2), (std::vector<uint8_t>{0xEF, 0xBE}));

  ASSERT_EQ(P.bus.Hazards.size(), 2u);
  const Sim::Hazard& R = P.bus.Hazards[0];
  EXPECT_EQ(R.TimeNs, T1);
  EXPECT_EQ(R.Address, At(4));
  EXPECT_EQ(R.Width, 32u);
  EXPECT_FALSE(R.Write);
  EXPECT_EQ(R.Routine, "SmramLockAccess::ReadDword");
  EXPECT_EQ(R.What, "SMRAM read outside SMM after SMRAM was locked");
  const Sim::Hazard& W = P.bus.Hazards[1];
  EXPECT_EQ(W.TimeNs, T2);
  EXPECT_EQ(W.Address, At(8));
  EXPECT_EQ(W.Width, 16u);
  EXPECT_TRUE(W.Write);
  EXPECT_EQ(W.Routine, "SmramLockAccess::WriteWord");
  EXPECT_EQ(W.What, "SMRAM written outside SMM after SMRAM was locked");

  // The guard is back after each access: the same read again is a hazard again.
  EXPECT_EQ(A::ReadDword(Block + 4), 0x07060504u);
  EXPECT_EQ(P.bus.Hazards.size(), 3u);
}

// Widths and directions of the instruction forms compilers emit, on real accesses.
TEST_F(SmramLockTest, EachAccessFormGivesItsWidthAndDirection) {
  Smm.LockSmram();
  uint8_t Outside[16] = {};
  struct Expect {
    uint64_t Address;
    unsigned Width;
    bool Write;
    const char* Routine;
  };
  EXPECT_EQ(A::ReadQword(Block + 16), 0x1716151413121110ull);
  EXPECT_EQ(A::ReadByteZeroExtended(Block + 3), 3u);
  A::WriteByte(Block + 2, 0xA5);
  A::AddToQword(Block + 24, 1);
  EXPECT_TRUE(A::CompareDword(Block + 32, 0x23222120u));
  A::CopyOctword(Outside, Block + 48);      // load from SMRAM
  A::CopyOctword(Block + 32, Outside);      // store to SMRAM
  A::MoveStringByte(Outside, Block + 1);    // string move, SMRAM the source
  A::MoveStringByte(Block + 60, Outside);   // SMRAM the destination
  const std::vector<Expect> Want = {
      {At(16), 64, false, "SmramLockAccess::ReadQword"},
      {At(3), 8, false, "SmramLockAccess::ReadByteZeroExtended"},
      {At(2), 8, true, "SmramLockAccess::WriteByte"},
      {At(24), 64, true, "SmramLockAccess::AddToQword"},
      {At(32), 32, false, "SmramLockAccess::CompareDword"},
      {At(48), 128, false, "SmramLockAccess::CopyOctword"},
      {At(32), 128, true, "SmramLockAccess::CopyOctword"},
      {At(1), 8, false, "SmramLockAccess::MoveStringByte"},
      {At(60), 8, true, "SmramLockAccess::MoveStringByte"},
  };
  ASSERT_EQ(P.bus.Hazards.size(), Want.size());
  for (size_t I = 0; I < Want.size(); ++I) {
    SCOPED_TRACE(I);
    EXPECT_EQ(P.bus.Hazards[I].Address, Want[I].Address);
    EXPECT_EQ(P.bus.Hazards[I].Width, Want[I].Width);
    EXPECT_EQ(P.bus.Hazards[I].Write, Want[I].Write);
    EXPECT_EQ(P.bus.Hazards[I].Routine, Want[I].Routine);
  }
  // Every access took effect.
  EXPECT_EQ(Bytes(2, 1), std::vector<uint8_t>{0xA5});
  EXPECT_EQ(Bytes(24, 1), std::vector<uint8_t>{0x19});
  std::vector<uint8_t> Copied(16);
  for (int I = 0; I < 16; ++I) Copied[I] = static_cast<uint8_t>(48 + I);
  EXPECT_EQ(Bytes(32, 16), Copied);
  EXPECT_EQ(Bytes(60, 1), std::vector<uint8_t>{0x01});
}

// A form the guard does not decode is still recorded: width 0 (unknown), the direction from the
// fault, and the instruction's bytes in the text.
TEST_F(SmramLockTest, AnUndecodedFormIsRecordedWithWidthUnknown) {
  Smm.LockSmram();
  uint8_t Out[16] = {};
  A::LoadUndecoded(Block + 16, Out);
  EXPECT_EQ(Out[0], 16);
  EXPECT_EQ(Out[15], 31);
  ASSERT_EQ(P.bus.Hazards.size(), 1u);
  EXPECT_EQ(P.bus.Hazards[0].Width, 0u);
  EXPECT_FALSE(P.bus.Hazards[0].Write);
  EXPECT_EQ(P.bus.Hazards[0].Address, At(16));
  EXPECT_NE(P.bus.Hazards[0].What.find("width unknown: instruction bytes F2 0F F0"), std::string::npos)
      << P.bus.Hazards[0].What;
}

TEST_F(SmramLockTest, NothingIsRecordedBeforeTheLock) {
  EXPECT_EQ(A::ReadDword(Block), 0x03020100u);
  A::WriteWord(Block, 0x1234);
  EXPECT_TRUE(P.bus.Hazards.empty());
  EXPECT_FALSE(Smm.guard.Locked());
}

uint8_t* gHandlerBlock = nullptr;
EFI_STATUS EFIAPI ReadingHandler(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  A::WriteWord(gHandlerBlock + 8, static_cast<uint16_t>(A::ReadDword(gHandlerBlock + 4)));
  return EFI_SUCCESS;
}

TEST_F(SmramLockTest, CodeRunningInSmmIsNotRecorded) {
  gHandlerBlock = Block;
  Smm.LockSmram();
  PlatformSwSmiRegisterContext Sw{0xB3, 128};
  PlatformSxRegisterContext Sx{SxS3, SxEntry, 1};
  EFI_HANDLE H = nullptr;
  ASSERT_EQ(Smm.SwSmi.Register(ReadingHandler, &Sw, &H), EFI_SUCCESS);
  ASSERT_EQ(Smm.Sx.Register(ReadingHandler, &Sx, &H), EFI_SUCCESS);
  EXPECT_EQ(Smm.TriggerSwSmi(0xB3), std::vector<EFI_STATUS>{EFI_SUCCESS});
  EXPECT_EQ(Smm.EnterSleepState(SxS3), std::vector<EFI_STATUS>{EFI_SUCCESS});
  EXPECT_EQ(Bytes(8, 2), (std::vector<uint8_t>{0x04, 0x05}));
  EXPECT_TRUE(P.bus.Hazards.empty());
  // Outside SMM again, the guard is back.
  (void)A::ReadDword(Block);
  EXPECT_EQ(P.bus.Hazards.size(), 1u);
}

TEST_F(SmramLockTest, TheInstrumentAndTheSmmPoolAreNotRecorded) {
  Smm.LockSmram();
  {
    Sim::SmramGuard::InstrumentScope Reading;
    EXPECT_EQ(A::ReadDword(Block + 4), 0x07060504u);
    A::WriteWord(Block + 4, 0x0504);
  }
  // The SMM core's pool fills new blocks and scrubs freed ones.
  void* More = nullptr;
  ASSERT_EQ(Smm.smram.Allocate(EfiRuntimeServicesData, 32, &More), EFI_SUCCESS);
  EXPECT_EQ(Smm.smram.Free(More), EFI_SUCCESS);
  EXPECT_TRUE(P.bus.Hazards.empty());
}

// The lock makes the descriptors and the SMM access protocol say so.
TEST_F(SmramLockTest, TheLockIsReportedBySmmAccess) {
  EXPECT_EQ(Smm.SmmAccess2.LockState, FALSE);
  Smm.LockSmram();
  EXPECT_EQ(Smm.SmmAccess2.LockState, TRUE);
  EXPECT_EQ(Smm.SmmAccess2.OpenState, FALSE);
  EFI_SMRAM_DESCRIPTOR D[1];
  UINTN Size = sizeof D;
  ASSERT_EQ(Smm.SmmAccess2.GetCapabilities(&Smm.SmmAccess2, &Size, D), EFI_SUCCESS);
  EXPECT_EQ(D[0].RegionState, EFI_SMRAM_CLOSED | EFI_SMRAM_LOCKED | EFI_CACHEABLE);
}

uint8_t* gNotifyBlock = nullptr;
void EFIAPI ReadyToLockNotify(EFI_EVENT, VOID*) { A::WriteByte(gNotifyBlock, 0x5A); }

// At ready-to-lock the platform's own notification, registered before any other, runs first:
// the SMM core installs the SMM ready-to-lock protocol, whose notifications run in SMM while
// SMRAM is still open, then SMRAM is locked. A boot-time notification of ready-to-lock runs
// after the lock, so its SMRAM write is a hazard. "Never" leaves SMRAM open.
TEST_F(SmramLockTest, ReadyToLockLocksBeforeBootTimeNotifications) {
  gNotifyBlock = Block;
  EFI_EVENT Event = nullptr;
  ASSERT_EQ(P.CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ReadyToLockNotify, nullptr, nullptr, &Event), EFI_SUCCESS);
  void* Registration = nullptr;
  ASSERT_EQ(P.RegisterProtocolNotify(EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, Event, &Registration), EFI_SUCCESS);
  bool SmmSawLock = true;
  Smm.AddPlatformSmmNotify(EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID, this, [&] {
    A::WriteByte(Block + 1, 0xA5);
    SmmSawLock = Smm.guard.Locked();
  });

  Smm.LockPoint = Sim::SmramLockPoint::ReadyToLock;
  Sim::InstallSmmReadyToLock(P);
  EXPECT_NE(Smm.FindSmmProtocol(EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID), nullptr);
  EXPECT_FALSE(SmmSawLock);
  EXPECT_TRUE(Smm.guard.Locked());
  EXPECT_EQ(Bytes(0, 2), (std::vector<uint8_t>{0x5A, 0xA5}));
  ASSERT_EQ(P.bus.Hazards.size(), 1u);  // the boot-time notification's write, after the lock
  EXPECT_EQ(P.bus.Hazards[0].Address, At(0));
  EXPECT_TRUE(P.bus.Hazards[0].Write);
  EXPECT_EQ(P.bus.Hazards[0].Width, 8u);
  Smm.RemovePlatformEntries(this);
}

TEST_F(SmramLockTest, NeverLeavesSmramOpen) {
  Smm.LockPoint = Sim::SmramLockPoint::Never;
  Sim::InstallSmmReadyToLock(P);
  EXPECT_FALSE(Smm.guard.Locked());
  EXPECT_EQ(A::ReadDword(Block), 0x03020100u);
  A::WriteWord(Block, 0x1234);
  EXPECT_TRUE(P.bus.Hazards.empty());
}

// A fault that is not the guard's reaches the handler installed before it.
uint8_t* gOwnPage = nullptr;
bool gOwnFault = false;
void OwnHandler(int, siginfo_t* Info, void*) {
  if (Info->si_addr == gOwnPage) {
    gOwnFault = true;
    mprotect(gOwnPage, 4096, PROT_READ | PROT_WRITE);
    return;
  }
  signal(SIGSEGV, SIG_DFL);
}

TEST_F(SmramLockTest, OtherFaultsGoToTheHandlerInstalledBefore) {
  void* Page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(Page, MAP_FAILED);
  gOwnPage = static_cast<uint8_t*>(Page);
  gOwnFault = false;
  struct sigaction Own {}, Before {};
  Own.sa_sigaction = OwnHandler;
  Own.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&Own.sa_mask);
  sigaction(SIGSEGV, &Own, &Before);
  {
    Sim::SmmEnvironment Inner(P);  // its guard installs its handlers over ours at the lock
    Inner.LockSmram();
    A::WriteByte(gOwnPage, 7);
    EXPECT_TRUE(gOwnFault);
    EXPECT_EQ(gOwnPage[0], 7);
    EXPECT_TRUE(P.bus.Hazards.empty());
  }
  struct sigaction Now {};
  sigaction(SIGSEGV, nullptr, &Now);
  EXPECT_EQ(Now.sa_sigaction, OwnHandler);  // the guard gave ours back when it went
  sigaction(SIGSEGV, &Before, nullptr);
  munmap(Page, 4096);
}

// The decoder on encodings as the processor manual gives them.
// A hardened platform's SMM page tables: after the lock, SMM code touching pool memory of a type
// that is not a fixed communication-buffer type is the violation "SMM access outside fixed
// communication buffers" (and the access takes effect); touching runtime-services data, ACPI NVS
// or reserved memory is seen (Bus::SmmTouches) and no violation. Before the lock, outside SMM and
// in an instrument scope nothing is seen.
TEST_F(SmramLockTest, SmmAccessesOutsideFixedCommunicationBuffersAreViolations) {
  const EFI_MEMORY_TYPE Types[] = {EfiBootServicesData, EfiConventionalMemory, EfiLoaderData,
                                   EfiRuntimeServicesData, EfiACPIMemoryNVS, EfiReservedMemoryType};
  std::vector<uint8_t*> Blocks;
  for (const EFI_MEMORY_TYPE T : Types) {
    void* B = nullptr;
    ASSERT_EQ(P.pool.Allocate(T, 16, &B), EFI_SUCCESS);
    std::memset(B, 0x11, 16);
    Blocks.push_back(static_cast<uint8_t*>(B));
  }
  {
    Sim::SmramGuard::SmmScope InSmm;  // before the lock: nothing is watched
    for (uint8_t* B : Blocks) EXPECT_EQ(A::ReadDword(B), 0x11111111u);
  }
  EXPECT_TRUE(P.bus.SmmTouches.empty());
  Smm.LockSmram();
  for (uint8_t* B : Blocks) EXPECT_EQ(A::ReadDword(B), 0x11111111u);  // outside SMM
  EXPECT_TRUE(P.bus.SmmTouches.empty());
  {
    Sim::SmramGuard::SmmScope InSmm;
    for (size_t I = 0; I < Blocks.size(); ++I) {
      SCOPED_TRACE(Sim::MemoryTypeName(Types[I]));
      A::WriteWord(Blocks[I] + 2, 0xBEEF);
      ASSERT_EQ(P.bus.SmmTouches.size(), I + 1);
      const Sim::SmmMemoryTouch& T = P.bus.SmmTouches.back();
      EXPECT_EQ(T.Address, reinterpret_cast<uint64_t>(Blocks[I] + 2));
      EXPECT_EQ(T.Width, 16u);
      EXPECT_TRUE(T.Write);
      EXPECT_EQ(T.Block, reinterpret_cast<uint64_t>(Blocks[I]));
      EXPECT_EQ(T.Memory, Sim::MemoryTypeName(Types[I]));
      EXPECT_EQ(T.Fixed, I >= 3);
      EXPECT_TRUE(T.BeforeOs);  // allocated before the lock, when only firmware ran
    }
    Sim::SmramGuard::InstrumentScope Reading;
    EXPECT_EQ(A::ReadDword(Blocks[0]), 0xBEEF1111u);
  }
  EXPECT_EQ(P.bus.SmmTouches.size(), Blocks.size());
  const std::vector<Sim::Violation> V = P.bus.TakeViolations();
  ASSERT_EQ(V.size(), 3u);
  for (size_t I = 0; I < V.size(); ++I) {
    EXPECT_EQ(V[I].Model, "SMM page tables");
    EXPECT_EQ(V[I].What, "SMM access outside fixed communication buffers: write of 16 bits at " +
                             Sim::Hex(reinterpret_cast<uint64_t>(Blocks[I] + 2)) + " (" + Sim::MemoryTypeName(Types[I]) +
                             ") by SmramLockAccess::WriteWord");
  }
  for (uint8_t* B : Blocks) {
    EXPECT_EQ(ReadLe16(B + 2), 0xBEEF);  // each write took effect
    P.pool.Free(B);
  }
}

TEST(SmramGuardDecode, WidthsAndDirectionsOfTheCommonForms) {
  struct Case {
    std::vector<uint8_t> Code;
    unsigned Width;
    int Write;
  };
  const std::vector<Case> Cases = {
      {{0x8B, 0x07}, 32, 0},                    // mov (%rdi), %eax
      {{0x48, 0x8B, 0x07}, 64, 0},              // mov (%rdi), %rax
      {{0x66, 0x8B, 0x07}, 16, 0},              // mov (%rdi), %ax
      {{0x8A, 0x07}, 8, 0},                     // mov (%rdi), %al
      {{0x88, 0x07}, 8, 1},                     // mov %al, (%rdi)
      {{0x66, 0x89, 0x07}, 16, 1},              // mov %ax, (%rdi)
      {{0x48, 0x89, 0x47, 0x08}, 64, 1},        // mov %rax, 8(%rdi)
      {{0xC6, 0x07, 0x01}, 8, 1},               // movb $1, (%rdi)
      {{0x66, 0xC7, 0x07, 0xFF, 0xFF}, 16, 1},  // movw $0xFFFF, (%rdi)
      {{0x0F, 0xB6, 0x07}, 8, 0},               // movzbl (%rdi), %eax
      {{0x48, 0x0F, 0xBF, 0x07}, 16, 0},        // movswq (%rdi), %rax
      {{0x48, 0x63, 0x07}, 32, 0},              // movslq (%rdi), %rax
      {{0x01, 0x07}, 32, 1},                    // add %eax, (%rdi)
      {{0x03, 0x07}, 32, 0},                    // add (%rdi), %eax
      {{0x39, 0x07}, 32, 0},                    // cmp %eax, (%rdi)
      {{0x80, 0x3F, 0x00}, 8, 0},               // cmpb $0, (%rdi)
      {{0x83, 0x07, 0x01}, 32, 1},              // addl $1, (%rdi)
      {{0xF0, 0x48, 0x0F, 0xB1, 0x0F}, 64, 1},  // lock cmpxchg %rcx, (%rdi)
      {{0xF3, 0x0F, 0x6F, 0x07}, 128, 0},       // movdqu (%rdi), %xmm0
      {{0x66, 0x0F, 0x7F, 0x07}, 128, 1},       // movdqa %xmm0, (%rdi)
      {{0x0F, 0x11, 0x07}, 128, 1},             // movups %xmm0, (%rdi)
      {{0xF2, 0x0F, 0x10, 0x07}, 64, 0},        // movsd (%rdi), %xmm0
      {{0xF3, 0x0F, 0x7E, 0x07}, 64, 0},        // movq (%rdi), %xmm0
      {{0xC5, 0xFA, 0x6F, 0x07}, 128, 0},       // vmovdqu (%rdi), %xmm0
      {{0xC5, 0xFE, 0x7F, 0x07}, 256, 1},       // vmovdqu %ymm0, (%rdi)
      {{0xF3, 0xAA}, 8, 1},                     // rep stosb
      {{0xF3, 0x48, 0xAB}, 64, 1},              // rep stosq
      {{0xAD}, 32, 0},                          // lodsl
      {{0xFF, 0x17}, 64, 0},                    // call *(%rdi)
      {{0xDB, 0x2F}, 0, -1},                    // fldt (%rdi): not decoded
  };
  for (const Case& C : Cases) {
    std::vector<uint8_t> Code = C.Code;
    Code.resize(16, 0x90);
    const Sim::SmramGuard::AccessForm F = Sim::SmramGuard::DecodeAccess(Code.data(), 0x1000, 0x2000, 0x3000);
    SCOPED_TRACE(testing::PrintToString(C.Code));
    EXPECT_EQ(F.Width, C.Width);
    EXPECT_EQ(F.Write, C.Write);
  }
  // movs: the direction is where the fault lies.
  const uint8_t Movsq[16] = {0x48, 0xA5};
  EXPECT_EQ(Sim::SmramGuard::DecodeAccess(Movsq, 0x2000, 0x2000, 0x3000).Write, 0);
  EXPECT_EQ(Sim::SmramGuard::DecodeAccess(Movsq, 0x3004, 0x2000, 0x3000).Write, 1);
  EXPECT_EQ(Sim::SmramGuard::DecodeAccess(Movsq, 0x3004, 0x2000, 0x3000).Width, 64u);
  EXPECT_EQ(Sim::SmramGuard::DecodeAccess(Movsq, 0x5000, 0x2000, 0x3000).Write, -1);  // the fault decides
}

}  // namespace
