// SPDX-License-Identifier: BSD-2-Clause-Patent
// Fuzz target of the device path text parser: ParseDevicePathText over arbitrary UCS-2 text.
//
// Input: pairs of bytes are the text's characters (little-endian), and a NUL is added after
// them. An input of odd size uses its last byte N (when not 0) to make the pool refuse its
// N-th allocation of the conversion, so refused allocations are explored as well.
//
// Each input is converted twice, with new pool blocks filled with different bytes, and both
// results must be the same (no result byte comes from memory the parser did not write).
// For every conversion: the result is absent or a well-formed path that fills its pool block
// exactly (or, after a refused allocation, lies within its block), every node has a Length
// of at least 4 and the walk by Length ends exactly on the end-of-path node at the end of the
// path, the input text is left unchanged, and once the result is freed the pool holds no
// block. A third conversion with a report must give the same result and say whether an
// allocation was refused. Any breach aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <vector>

#include "DevicePathText/DevicePathBuffers.h"
#include "DevicePathText/DevicePathText.h"
#include "Simulator/Firmware/Platform.h"

namespace {

Sim::Platform& FuzzPlatform() {
  static Sim::Platform* Platform = [] {
    auto* P = new Sim::Platform();
    DevicePathText::SetBootServices(P->BootServices());
    return P;
  }();
  return *Platform;
}

[[noreturn]] void Fail(const char* What) {
  std::fprintf(stderr, "device path fuzz check failed: %s\n", What);
  std::abort();
}

// ExactBlock: the path must fill its block exactly (a refused allocation may leave the
// path in a larger block).
void CheckPath(Sim::Platform& Platform, const EFI_DEVICE_PATH_PROTOCOL* Path, bool ExactBlock) {
  if (!DevicePathText::DevicePathIsWellFormed(Path)) Fail("result is not well formed");
  auto Block = Platform.pool.Blocks().find(const_cast<EFI_DEVICE_PATH_PROTOCOL*>(Path));
  if (Block == Platform.pool.Blocks().end()) Fail("result is not a pool block");
  const size_t PathSize = DevicePathText::DevicePathByteSize(Path);
  if (PathSize > Block->second.Size) Fail("path runs past its block");
  if (ExactBlock && PathSize != Block->second.Size) Fail("path size differs from its block");

  const uint8_t* Bytes = reinterpret_cast<const uint8_t*>(Path);
  size_t Offset = 0;
  for (;;) {
    if (Offset + 4 > PathSize) Fail("node header past the path");
    const uint8_t Type = Bytes[Offset];
    const uint8_t SubType = Bytes[Offset + 1];
    const size_t Length = ReadLe16(Bytes + Offset + 2);
    if (Length < 4) Fail("node Length below 4");
    if (Offset + Length > PathSize) Fail("node runs past the path");
    if (Type == 0x7F && SubType == 0xFF) {
      if (Length != 4 || Offset + 4 != PathSize) Fail("end node is not the last 4 bytes");
      return;
    }
    if (Type == 0x7F && SubType != 0x01) Fail("unknown end node subtype");
    if (Type == 0x7F && Length != 4) Fail("end-of-instance node is not 4 bytes");
    if (Type == 4 && SubType == 4 &&
        (Bytes[Offset + Length - 1] != 0 || Bytes[Offset + Length - 2] != 0)) {
      Fail("file path node without its closing NUL");
    }
    Offset += Length;
  }
}

// One conversion with new pool blocks filled with Fill: checks the result and returns its
// bytes (nothing for an absent result), with every block back in the pool.
// With Reported, the reporting conversion is used: it must say that an allocation was refused
// exactly when one was.
VOID NoteProblem(VOID* Context, DevicePathText::ConversionProblem, const CHAR16* NodeText,
                 UINTN Length, UINTN Kept) {
  if (Length != 0 && NodeText == nullptr) Fail("problem names no node text");
  if (Kept > Length) Fail("problem keeps more of the node text than it has");
  ++*static_cast<size_t*>(Context);
}

std::optional<std::vector<uint8_t>> ConvertOnce(Sim::Platform& Platform, const CHAR16* Text,
                                                size_t RefuseAllocation, uint8_t Fill,
                                                bool Reported = false) {
  Platform.pool.FillByte = Fill;
  if (RefuseAllocation != 0) Platform.pool.FailNthAllocation(RefuseAllocation);
  const uint64_t Before = Platform.pool.AllocationCount();
  EFI_DEVICE_PATH_PROTOCOL* Path;
  if (Reported) {
    size_t Problems = 0;
    DevicePathText::ConversionReport Report = {NoteProblem, &Problems, FALSE};
    Path = DevicePathText::ParseDevicePathTextWithReport(Text, &Report);
    const bool Refused = RefuseAllocation != 0 && Platform.pool.AllocationCount() - Before >= RefuseAllocation;
    if ((Report.AllocationRefused != 0) != Refused) Fail("report disagrees with the pool about a refusal");
  } else {
    Path = DevicePathText::ParseDevicePathText(Text);
  }
  Platform.pool.StopFailing();
  std::optional<std::vector<uint8_t>> Result;
  if (Path != nullptr) {
    CheckPath(Platform, Path, RefuseAllocation == 0);
    const uint8_t* Bytes = reinterpret_cast<const uint8_t*>(Path);
    Result.emplace(Bytes, Bytes + DevicePathText::DevicePathByteSize(Path));
    DevicePathText::FreeBuffer(Path);
  }
  if (Platform.pool.LiveBlocks() != 0) Fail("pool blocks left after the conversion");
  if (Platform.pool.BadFrees() != 0) Fail("a block was freed that the pool did not hand out");
  Platform.ServiceCalls.clear();  // the call log would otherwise grow without end
  return Result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  Sim::Platform& Platform = FuzzPlatform();
  const size_t Characters = Size / 2;
  std::vector<CHAR16> Text(Characters + 1);
  for (size_t I = 0; I < Characters; ++I) {
    Text[I] = static_cast<CHAR16>(Data[2 * I] | (Data[2 * I + 1] << 8));
  }
  Text[Characters] = 0;
  const std::vector<CHAR16> Original = Text;
  const size_t RefuseAllocation = Size % 2 == 1 ? Data[Size - 1] : 0;

  // Twice, with pool blocks that start out differently: a byte of the result that no
  // conversion step wrote would make the two results differ.
  auto First = ConvertOnce(Platform, Text.data(), RefuseAllocation, 0xAF);
  auto Second = ConvertOnce(Platform, Text.data(), RefuseAllocation, 0x5A);
  if (Text != Original) Fail("input text was changed");
  if (First != Second) Fail("result depends on the initial contents of pool blocks");
  auto Reported = ConvertOnce(Platform, Text.data(), RefuseAllocation, 0xAF, true);
  if (Reported != First) Fail("the reporting conversion gives a different result");
  return 0;
}
