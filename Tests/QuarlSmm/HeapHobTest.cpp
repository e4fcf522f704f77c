// SPDX-License-Identifier: BSD-2-Clause-Patent
// HOB list lookup, heap buffer collection into SMRAM blocks, the published or joined heap
// list, and lookups by handle.
#include <unistd.h>

#include <cstdlib>

#include "Library/ByteAccess.h"
#include "Pi/PiHob.h"
#include "QuarlSmm/HobList.h"
#include "Simulator/Firmware/HobListBuilder.h"
#include "Tests/DirtyState.h"
#include "Tests/QuarlSmm/QuarlSmmFixture.h"

namespace QuarlSmmTesting {
namespace {

std::vector<uint8_t> Text(const std::string& S) { return std::vector<uint8_t>(S.begin(), S.end()); }

struct Found {
  UINTN Result;
  uint32_t Size;
  std::vector<uint8_t> Payload;
  uint64_t Pointer;
};

Found Lookup(uint32_t Handle) {
  HeapBufferQuery Q{Handle, 0xEEEEEEEE, 0xEEEEEEEEEEEEEEEEull};  // outputs start as garbage
  Found F{Quarl::FindHeapBuffer(&Q), Q.BufferSize, {}, Q.BufferPointer};
  if (F.Result == 0 && Q.BufferPointer != 0) {
    const uint8_t* B = reinterpret_cast<const uint8_t*>(Q.BufferPointer);
    F.Payload.assign(B, B + Q.BufferSize);
  }
  return F;
}

class HeapHobTest : public QuarlSmmTest {
 protected:
  // The entry with the HOB list built so far.
  void Load() {
    Hobs.Install(P);
    InstallChipsetConfig();
    ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  }
  // Collection alone on the driver's own (empty) list, without the rest of the entry.
  void CollectOnly() {
    Hobs.Install(P);
    Quarl::mSystemTable = P.SystemTable();
    Quarl::mBootServices = P.BootServices();
    Quarl::mSmst = &Smm.Smst;
    SmramRanges = TestSupport::GuardedSmramRanges(Smm.Descriptors);
    Quarl::mSmramRanges = SmramRanges.data();
    Quarl::mSmramRangeCount = Smm.Descriptors.size();
    Quarl::mHeapListProtocol.Revision = 1;
    Quarl::mHeapListProtocol.Head = {&Quarl::mHeapListProtocol.Head, &Quarl::mHeapListProtocol.Head};
    Quarl::mHeapListHead = &Quarl::mHeapListProtocol.Head;
    Quarl::CollectHeapHobs();
  }
  Sim::HobListBuilder Hobs;
  std::vector<EFI_SMRAM_DESCRIPTOR> SmramRanges;
};

TEST_F(HeapHobTest, CollectsMarkedBuffersInHobOrderAndPublishesTheList) {
  const EFI_GUID Other = {0x12345678, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
  Hobs.AddGuidHob(Other, Text("not a heap buffer"));
  Hobs.AddHeapBuffer({.BufferHandle = 1, .Payload = Text("first")});
  Hobs.AddHeapBuffer({.BufferHandle = 2, .Payload = Text("left"), .Collect = 0});
  Hobs.AddHeapBuffer({.Signature = 0x58414548, .BufferHandle = 3, .Payload = Text("HEAX")});
  Hobs.AddHeapBuffer({.BufferHandle = 1, .Payload = Text("second"), .Kind = 3});
  Hobs.AddHeapBuffer({.BufferHandle = 5, .Payload = {}});
  Load();

  // Published: the driver's own instance, revision 1.
  auto* Published = static_cast<HeapListProtocol*>(P.FindProtocol(HEAP_LIST_PROTOCOL_GUID));
  ASSERT_EQ(Published, &Quarl::mHeapListProtocol);
  EXPECT_EQ(Published->Revision, 1u);

  const Found First = Lookup(1);  // two buffers with handle 1: the first in the HOB list
  EXPECT_EQ(First.Result, 0u);
  EXPECT_EQ(First.Payload, Text("first"));
  EXPECT_TRUE(Smm.smram.Contains(reinterpret_cast<void*>(First.Pointer)));
  for (uint32_t Handle : {2u, 3u, 4u}) {
    const Found F = Lookup(Handle);
    EXPECT_EQ(F.Result, 2u) << Handle;
    EXPECT_EQ(F.Size, 0u);
    EXPECT_EQ(F.Pointer, 0u);
  }
  // Size 0: a 32-byte block, payload just past the header copy.
  const Found Empty = Lookup(5);
  EXPECT_EQ(Empty.Result, 0u);
  EXPECT_EQ(Empty.Size, 0u);
  void* Block = reinterpret_cast<void*>(Empty.Pointer - 32);
  ASSERT_TRUE(Smm.smram.Owns(Block));
  EXPECT_EQ(Smm.smram.Blocks().at(Block).Size, 32u);

  // Three blocks linked in HOB order; each holds the header copy after its two links.
  std::vector<uint32_t> Handles;
  for (HEAP_LIST_ENTRY* E = Published->Head.ForwardLink; E != &Published->Head; E = E->ForwardLink) {
    EXPECT_EQ(E->ForwardLink->BackLink, E);
    const uint8_t* B = reinterpret_cast<const uint8_t*>(E);
    EXPECT_EQ(ReadLe32(B + 16), 0x50414548u);
    Handles.push_back(ReadLe32(B + 20));
  }
  EXPECT_EQ(Handles, (std::vector<uint32_t>{1, 1, 5}));
  EXPECT_EQ(ReadLe32(reinterpret_cast<const uint8_t*>(Published->Head.ForwardLink->ForwardLink) + 24), 6u);
}

TEST_F(HeapHobTest, NoHeapHobsLeavesAnEmptyList) {
  Load();
  EXPECT_EQ(Quarl::mHeapListProtocol.Head.ForwardLink, &Quarl::mHeapListProtocol.Head);
  EXPECT_EQ(Quarl::mHeapListProtocol.Head.BackLink, &Quarl::mHeapListProtocol.Head);
  const Found F = Lookup(0xA014);
  EXPECT_EQ(F.Result, 2u);
  EXPECT_EQ(F.Size, 0u);
  EXPECT_EQ(F.Pointer, 0u);
}

TEST_F(HeapHobTest, NoHobListCollectsNothingAndIsLookedForAgain) {
  Quarl::mSystemTable = P.SystemTable();
  EXPECT_EQ(Quarl::GetHobList(), nullptr);
  void* List = Hobs.Install(P);
  EXPECT_EQ(Quarl::GetHobList(), List);
  EXPECT_EQ(Quarl::mHobList, List);  // cached
}

// Another driver's published list with one block (handle 7, 8 payload bytes), interface and
// block in one SMRAM allocation of its own.
struct TheirList {
  explicit TheirList(Sim::SmmEnvironment& E) : Smm(E) {
    void* Mem = nullptr;
    EXPECT_EQ(Smm.smram.Allocate(EfiRuntimeServicesData, 32 + 40, &Mem), EFI_SUCCESS);
    Memory = static_cast<uint8_t*>(Mem);
    std::fill(Memory, Memory + 72, 0);
    Protocol = reinterpret_cast<HeapListProtocol*>(Memory);
    Block = Memory + 32;
    Entry = reinterpret_cast<HEAP_LIST_ENTRY*>(Block);
    WriteLe32(Block + 16, 0x50414548);
    WriteLe32(Block + 20, 7);
    WriteLe32(Block + 24, 8);
    WriteLe64(Block + 32, 0x0102030405060708ull);
    Protocol->Revision = 1;
    Protocol->Head = {Entry, Entry};
    *Entry = {&Protocol->Head, &Protocol->Head};
  }
  ~TheirList() { Smm.smram.Free(Memory); }
  TheirList(const TheirList&) = delete;
  TheirList& operator=(const TheirList&) = delete;
  void Publish(Sim::Platform& P) {
    EFI_HANDLE H = nullptr;
    ASSERT_EQ(P.InstallProtocol(&H, HEAP_LIST_PROTOCOL_GUID, Protocol), EFI_SUCCESS);
  }
  Sim::SmmEnvironment& Smm;
  uint8_t* Memory = nullptr;
  HeapListProtocol* Protocol = nullptr;
  uint8_t* Block = nullptr;
  HEAP_LIST_ENTRY* Entry = nullptr;
};

TEST_F(HeapHobTest, AnotherDriversListIsJoinedAndNotChanged) {
  TheirList Theirs(Smm);
  Theirs.Publish(P);
  Hobs.AddHeapBuffer({.BufferHandle = 1, .Payload = Text("mine")});
  Load();
  EXPECT_EQ(CallCount("InstallProtocolInterface"), 0u);
  EXPECT_EQ(Quarl::mHeapListHead, &Theirs.Protocol->Head);
  EXPECT_EQ(Lookup(1).Result, 2u);  // no HOB was read for heap buffers
  const Found F = Lookup(7);
  EXPECT_EQ(F.Result, 0u);
  EXPECT_EQ(F.Pointer, reinterpret_cast<uint64_t>(Theirs.Block + 32));
  EXPECT_EQ(F.Size, 8u);
  EXPECT_EQ(Theirs.Protocol->Head.ForwardLink, Theirs.Entry);
  EXPECT_EQ(Theirs.Protocol->Head.BackLink, Theirs.Entry);
}

TEST_F(HeapHobTest, AnotherDriversBrokenListEndsTheLookupAtANullLink) {
  TheirList Theirs(Smm);
  Theirs.Entry->ForwardLink = nullptr;  // instead of pointing back at the head
  Theirs.Publish(P);
  Load();
  EXPECT_EQ(Lookup(7).Result, 0u);  // before the break
  const Found Missing = Lookup(8);
  EXPECT_EQ(Missing.Result, 2u);
  EXPECT_EQ(Missing.Pointer, 0u);
  EXPECT_EQ(Missing.Size, 0u);
}

// A joined list is walked only inside SMRAM and never round a loop: a block linked back to
// itself, a link into boot-time memory, or a head outside SMRAM each end the lookup with
// nothing found (and nothing read outside SMRAM).
TEST_F(HeapHobTest, AnotherDriversListIsWalkedOnlyInsideSmramAndNeverRoundALoop) {
  TheirList Theirs(Smm);
  // Beyond a block in boot-time memory (handle 11) lies an SMRAM block with handle 9, which
  // only a walk through boot-time memory could find.
  void* BeyondMemory = nullptr;
  ASSERT_EQ(Smm.smram.Allocate(EfiRuntimeServicesData, 40, &BeyondMemory), EFI_SUCCESS);
  uint8_t* Beyond = static_cast<uint8_t*>(BeyondMemory);
  std::fill(Beyond, Beyond + 40, 0);
  WritePointer(Beyond, &Theirs.Protocol->Head);
  WriteLe32(Beyond + 16, 0x50414548);
  WriteLe32(Beyond + 20, 9);
  WriteLe32(Beyond + 24, 8);
  std::vector<uint64_t> Boot(8, 0);
  WritePointer(Boot.data(), Beyond);
  WriteLe32(reinterpret_cast<uint8_t*>(Boot.data()) + 16, 0x50414548);
  WriteLe32(reinterpret_cast<uint8_t*>(Boot.data()) + 20, 11);
  Theirs.Publish(P);
  Load();
  struct Case {
    const char* Name;
    HEAP_LIST_ENTRY* Next;  // the forward link of their only block
  } Cases[] = {{"loop", Theirs.Entry}, {"link outside SMRAM", reinterpret_cast<HEAP_LIST_ENTRY*>(Boot.data())}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    Theirs.Entry->ForwardLink = C.Next;
    EXPECT_EQ(Lookup(7).Result, 0u);  // before the bad link
    EXPECT_EQ(Lookup(9).Result, 2u);
  }
  // Their head itself in boot-time memory: not followed at all.
  HeapListProtocol Outside{1, {Theirs.Entry, Theirs.Entry}};
  Theirs.Entry->ForwardLink = &Outside.Head;
  Quarl::mHeapListHead = &Outside.Head;
  EXPECT_EQ(Lookup(7).Result, 2u);
  Smm.smram.Free(BeyondMemory);
}

// The walk's limit is the number of 32-byte blocks the SMRAM ranges could hold. With two
// empty-payload buffers whose blocks are the whole of two ranges, the limit is exactly 2: the
// second buffer, found at the second step, is found (the limit is reached, not passed); linked
// back round to the first, a lookup of a handle that is not there ends after the limit. The
// descriptor array is followed by one claiming the whole address space: a limit loop that read
// it too would walk the loop for ever (the child is stopped after 10 s and the test fails).
TEST_F(HeapHobTest, HeapWalkStopsExactlyAtItsLimit) {
  void* Memory = nullptr;
  ASSERT_EQ(Smm.smram.Allocate(EfiRuntimeServicesData, 64, &Memory), EFI_SUCCESS);
  uint8_t* const B1 = static_cast<uint8_t*>(Memory);
  uint8_t* const B2 = B1 + 32;
  std::fill(B1, B1 + 64, 0);
  for (uint8_t* B : {B1, B2}) WriteLe32(B + 16, 0x50414548);
  WriteLe32(B1 + 20, 1);
  WriteLe32(B2 + 20, 2);  // both with an empty payload (size 0 at +24)
  Quarl::mSystemTable = P.SystemTable();
  Quarl::mBootServices = P.BootServices();
  Quarl::mSmst = &Smm.Smst;
  SmramRanges = TestSupport::GuardedSmramRanges(
      {{reinterpret_cast<uint64_t>(B1), reinterpret_cast<uint64_t>(B1), 32, 0},
       {reinterpret_cast<uint64_t>(B2), reinterpret_cast<uint64_t>(B2), 32, 0}});
  Quarl::mSmramRanges = SmramRanges.data();
  Quarl::mSmramRangeCount = 2;
  HEAP_LIST_ENTRY* const Head = &Quarl::mHeapListProtocol.Head;
  auto* const E1 = reinterpret_cast<HEAP_LIST_ENTRY*>(B1);
  auto* const E2 = reinterpret_cast<HEAP_LIST_ENTRY*>(B2);
  *Head = {E1, E2};
  *E1 = {E2, Head};
  *E2 = {Head, E1};
  Quarl::mHeapListHead = Head;

  const Found Second = Lookup(2);
  EXPECT_EQ(Second.Result, 0u);
  EXPECT_EQ(Second.Pointer, reinterpret_cast<uint64_t>(B2 + 32));
  EXPECT_EQ(Second.Size, 0u);
  EXPECT_EQ(Lookup(1).Result, 0u);

  E2->ForwardLink = E1;  // a loop: B1, B2, B1, ...
  EXPECT_EXIT(
      {
        alarm(10);
        const Found Missing = Lookup(3);
        std::_Exit(Missing.Result == 2u && Missing.Pointer == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  const Found Missing = Lookup(3);
  EXPECT_EQ(Missing.Result, 2u);
  EXPECT_EQ(Missing.Size, 0u);
  Smm.smram.Free(Memory);
}

TEST_F(HeapHobTest, FailedBlockAllocationHaltsByKindAndGoesOn) {
  Smm.SetDebugEnvironment(true);
  Hobs.AddHeapBuffer({.BufferHandle = 1, .Payload = Text("a"), .Kind = 8});
  Hobs.AddHeapBuffer({.BufferHandle = 2, .Payload = Text("b"), .Kind = 4});
  Hobs.AddHeapBuffer({.BufferHandle = 3, .Payload = Text("c")});
  Smm.smram.FailNthAllocation(1);  // only the first block fails
  CollectOnly();
  EXPECT_EQ(Smm.ports.HaltCodes, (std::vector<uint32_t>{0x80211}));
  EXPECT_EQ(Lookup(1).Result, 2u);
  EXPECT_EQ(Lookup(2).Payload, Text("b"));
  EXPECT_EQ(Lookup(3).Payload, Text("c"));

  Smm.ports.Clear();
  Quarl::ResetModuleState();
  Sim::HobListBuilder Other;
  Other.AddHeapBuffer({.BufferHandle = 2, .Payload = Text("b"), .Kind = 4});
  Hobs = std::move(Other);
  Smm.smram.FailNthAllocation(1);
  CollectOnly();
  EXPECT_EQ(Smm.ports.HaltCodes, (std::vector<uint32_t>{0x80214}));
}

TEST_F(HeapHobTest, MalformedHobsNeitherLoopNorReadPastTheHob) {
  // A heap HOB whose BufferSize runs past the HOB is skipped; the walk goes on.
  Hobs.AddHeapBuffer({.BufferHandle = 1, .Payload = Text("abcd"), .BufferSizeOverride = 4000});
  Hobs.AddHeapBuffer({.BufferHandle = 2, .Payload = Text("kept")});
  // A HOB whose length is shorter than its header ends the walk.
  Hobs.AddRaw(EFI_HOB_TYPE_GUID_EXTENSION, 0, std::vector<uint8_t>(16, 0));
  Hobs.AddHeapBuffer({.BufferHandle = 3, .Payload = Text("unreached")});
  CollectOnly();
  EXPECT_EQ(Lookup(1).Result, 2u);
  EXPECT_EQ(Lookup(2).Payload, Text("kept"));
  EXPECT_EQ(Lookup(3).Result, 2u);
}

TEST_F(HeapHobTest, DebugChannelBufferNeedsItsSignature) {
  struct Case {
    const char* Name;
    std::vector<uint8_t> Payload;
    bool Found;
  };
  const Case Cases[] = {
      {"signature", {0xCC, 0x99, 0x10, 0xDB, 1, 2, 3, 4}, true},
      {"other word", {0xCD, 0x99, 0x10, 0xDB, 1, 2, 3, 4}, false},
      {"too short for the word", {0xCC, 0x99}, false},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    Quarl::ResetModuleState();
    Hobs = Sim::HobListBuilder();
    Hobs.AddHeapBuffer({.BufferHandle = 0xA014, .Payload = C.Payload});
    CollectOnly();
    UINT64 Address = 0;
    UINT32 Size = 0;
    EXPECT_EQ(Quarl::DebugChannelBuffer(&Address, &Size), C.Found);
    if (C.Found) {
      EXPECT_EQ(Address, Lookup(0xA014).Pointer);
      EXPECT_EQ(Size, 8u);
    }
  }
  Quarl::ResetModuleState();
  Hobs = Sim::HobListBuilder();
  CollectOnly();
  UINT64 Address = 0;
  EXPECT_FALSE(Quarl::DebugChannelBuffer(&Address, nullptr));
}

}  // namespace
}  // namespace QuarlSmmTesting
