// SPDX-License-Identifier: BSD-2-Clause-Patent
// libFuzzer target: the SMM driver's HOB list walk and heap buffer collection.
//
// The input bytes are a HOB list. The framing of a HOB list is the producing phase's (the
// driver steps by HobLength up to the end HOB), so the list handed over is the input up to
// the first HOB whose length would not fit in it, followed by an end HOB; the buffer is sized
// exactly, so ASan reports any read past it. What the HOBs say (types, names, heap headers,
// BufferSize against the HOB's room, Collect) is the fuzzer's. On a fresh driver and platform
// the driver finds the list, collects the heap HOBs into SMRAM blocks, and answers lookups.
// SMRAM is nearly full (1 KiB free), so larger lists also meet failed block allocations.
// Checks: the blocks are the well-formed heap HOBs marked for collection, in HOB order, with
// their headers and payloads, less those whose allocation failed, each of which announced
// its halt (0x80211 for Kind 8, else 0x80214); every lookup answers the first block of its
// handle; the debug channel lookup agrees; SMRAM holds exactly those blocks and nothing else.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Library/ByteAccess.h"
#include "Pi/PiHob.h"
#include "Protocol/HeapList.h"
#include "QuarlSmm/HobList.h"
#include "QuarlSmm/QuarlSmm.h"
#include "Simulator/Firmware/Platform.h"
#include "Simulator/Firmware/SmmEnvironment.h"

namespace {

#define FUZZ_CHECK(Cond)                                                      \
  do {                                                                        \
    if (!(Cond)) {                                                            \
      std::fprintf(stderr, "HobListFuzzer: check failed: %s (line %d)\n", #Cond, __LINE__); \
      std::abort();                                                           \
    }                                                                         \
  } while (0)

struct ExpectedBlock {
  std::vector<uint8_t> Header;   // 16 bytes
  std::vector<uint8_t> Payload;  // BufferSize bytes
};

// The HOB list the driver gets: the whole HOBs of the input, then an end HOB.
std::vector<uint8_t> FrameHobList(const uint8_t* Data, size_t Size) {
  size_t At = 0;
  while (Size - At >= kHobGenericHeaderSize) {
    const uint16_t Type = ReadLe16(Data + At + kHobTypeOffset);
    const uint16_t Length = ReadLe16(Data + At + kHobLengthOffset);
    if (Type == EFI_HOB_TYPE_END_OF_HOB_LIST) break;
    // A HOB shorter than its header is kept: the driver must stop at it by itself.
    if (Length < kHobGenericHeaderSize) {
      At += kHobGenericHeaderSize;
      break;
    }
    if (Length > Size - At) break;
    At += Length;
  }
  std::vector<uint8_t> List(Data, Data + At);
  const uint8_t End[8] = {0xFF, 0xFF, 8, 0, 0, 0, 0, 0};
  List.insert(List.end(), End, End + sizeof End);
  return List;
}

// The heap buffers a correct walk collects, in HOB order, worked out from the bytes alone.
std::vector<ExpectedBlock> ExpectedBlocks(const std::vector<uint8_t>& List) {
  std::vector<ExpectedBlock> Out;
  size_t At = 0;
  for (;;) {
    const uint8_t* Hob = List.data() + At;
    const uint16_t Type = ReadLe16(Hob + kHobTypeOffset);
    const uint16_t Length = ReadLe16(Hob + kHobLengthOffset);
    if (Type == EFI_HOB_TYPE_END_OF_HOB_LIST || Length < kHobGenericHeaderSize) break;
    if (Type == EFI_HOB_TYPE_GUID_EXTENSION && Length >= 40 &&
        std::memcmp(Hob + 8, &HEAP_HOB_GUID, 16) == 0) {
      const uint8_t* Header = Hob + 24;
      const uint32_t BufferSize = ReadLe32(Header + 8);
      if (ReadLe32(Header) == 0x50414548 && Header[13] == 1 && BufferSize <= Length - 40u) {
        Out.push_back({std::vector<uint8_t>(Header, Header + 16),
                       std::vector<uint8_t>(Header + 16, Header + 16 + BufferSize)});
      }
    }
    At += Length;
  }
  return Out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  // An exact-size copy: ASan's redzone sits right after the end HOB.
  const std::vector<uint8_t> Framed = FrameHobList(Data, Size);
  uint8_t* List = static_cast<uint8_t*>(std::malloc(Framed.size()));
  std::memcpy(List, Framed.data(), Framed.size());
  const std::vector<ExpectedBlock> Expected = ExpectedBlocks(Framed);

  {
    Quarl::ResetModuleState();
    Sim::Platform P;
    Sim::SmmEnvironment Smm{P, 4096};
    VOID* Filler = nullptr;  // leaves 1 KiB of SMRAM free
    FUZZ_CHECK(Smm.smram.Allocate(EfiRuntimeServicesData, 3072, &Filler) == EFI_SUCCESS);
    Smm.SetDebugEnvironment(true);  // a failed block allocation reports its halt and returns
    P.AddConfigurationTable(EFI_HOB_LIST_GUID, List);

    // The driver's set-up as far as collection: services, SMRAM ranges, its own empty heap list.
    Quarl::mSystemTable = P.SystemTable();
    Quarl::mBootServices = P.BootServices();
    Quarl::mSmst = &Smm.Smst;
    Quarl::mSmramRanges = Smm.Descriptors.data();
    Quarl::mSmramRangeCount = Smm.Descriptors.size();
    Quarl::mHeapListProtocol.Revision = HEAP_LIST_PROTOCOL_REVISION;
    Quarl::mHeapListProtocol.Head = {&Quarl::mHeapListProtocol.Head, &Quarl::mHeapListProtocol.Head};
    Quarl::mHeapListHead = &Quarl::mHeapListProtocol.Head;

    FUZZ_CHECK(Quarl::GetHobList() == List);
    const size_t LiveBefore = Smm.smram.LiveBlocks();
    Quarl::CollectHeapHobs();
    FUZZ_CHECK(Quarl::GetHobList() == List);  // cached

    // The list: the expected blocks in order, each an SMRAM block of BufferSize + 32 bytes,
    // except those whose allocation failed and halted.
    const auto Blocks = Smm.smram.Blocks();
    FUZZ_CHECK(Smm.smram.BadFrees() == 0);
    std::vector<ExpectedBlock> Collected;
    std::vector<uint32_t> Halts;
    HEAP_LIST_ENTRY* Head = Quarl::mHeapListHead;
    HEAP_LIST_ENTRY* E = Head->ForwardLink;
    for (const ExpectedBlock& X : Expected) {
      const auto* Block = reinterpret_cast<const uint8_t*>(E);
      if (E == Head || std::memcmp(Block + kHeapBlockHeader, X.Header.data(), 16) != 0) {
        Halts.push_back(X.Header[12] == 8 ? 0x80211u : 0x80214u);
        continue;
      }
      FUZZ_CHECK(E->ForwardLink->BackLink == E);
      const auto It = Blocks.find(const_cast<uint8_t*>(Block));
      FUZZ_CHECK(It != Blocks.end());
      FUZZ_CHECK(It->second.Size == X.Payload.size() + kHeapBlockPayload);
      FUZZ_CHECK(X.Payload.empty() ||
                 std::memcmp(Block + kHeapBlockPayload, X.Payload.data(), X.Payload.size()) == 0);
      Collected.push_back(X);
      E = E->ForwardLink;
    }
    FUZZ_CHECK(E == Head);
    FUZZ_CHECK(Head->BackLink->ForwardLink == Head);
    FUZZ_CHECK(Smm.smram.LiveBlocks() == LiveBefore + Collected.size());
    FUZZ_CHECK(Smm.ports.HaltCodes == Halts);

    // Lookups: every collected handle, a handle collected nowhere, and the debug channel's.
    std::vector<uint32_t> Handles = {Quarl::kDebugChannelBufferHandle, 0xFFFFFFFFu};
    for (const ExpectedBlock& X : Expected) Handles.push_back(ReadLe32(X.Header.data() + 4));
    for (uint32_t Handle : Handles) {
      const ExpectedBlock* First = nullptr;
      for (const ExpectedBlock& X : Collected) {
        if (ReadLe32(X.Header.data() + 4) == Handle) {
          First = &X;
          break;
        }
      }
      HeapBufferQuery Q{Handle, 0xEEEEEEEE, 0xEEEEEEEEEEEEEEEEull};
      const UINTN Result = Quarl::FindHeapBuffer(&Q);
      if (First == nullptr) {
        FUZZ_CHECK(Result == Quarl::kHeapBufferNotFound);
        FUZZ_CHECK(Q.BufferSize == 0 && Q.BufferPointer == 0);
        continue;
      }
      FUZZ_CHECK(Result == Quarl::kHeapBufferFound);
      FUZZ_CHECK(Q.BufferSize == First->Payload.size());
      const auto* Payload = reinterpret_cast<const uint8_t*>(Q.BufferPointer);
      FUZZ_CHECK(Smm.smram.Contains(Payload - kHeapBlockPayload));
      FUZZ_CHECK(First->Payload.empty() ||
                 std::memcmp(Payload, First->Payload.data(), First->Payload.size()) == 0);
    }

    const ExpectedBlock* Channel = nullptr;
    for (const ExpectedBlock& X : Collected) {
      if (ReadLe32(X.Header.data() + 4) == Quarl::kDebugChannelBufferHandle) {
        Channel = &X;
        break;
      }
    }
    const bool ChannelExpected = Channel != nullptr && Channel->Payload.size() >= 4 &&
                                 ReadLe32(Channel->Payload.data()) == Quarl::kDebugChannelSignature;
    UINT64 Address = 0;
    UINT32 ChannelSize = 0;
    FUZZ_CHECK(Quarl::DebugChannelBuffer(&Address, &ChannelSize) == (ChannelExpected ? TRUE : FALSE));
    if (ChannelExpected) FUZZ_CHECK(ChannelSize == Channel->Payload.size() && Address != 0);

    // The HOB list itself is read, never written.
    FUZZ_CHECK(std::memcmp(List, Framed.data(), Framed.size()) == 0);
    Quarl::ResetModuleState();
  }
  std::free(List);
  return 0;
}
