// SPDX-License-Identifier: BSD-2-Clause-Patent
// Pool blocks, node creation, measuring, copying, joining and appending.
#include "ParserTestSupport.h"

namespace {

using namespace ParserTest;
using namespace DevicePathText;

// Fixture for the pool-backed path helpers; the inputs live in host vectors, while every result
// comes from the fixture's pool.
class DevicePathBuffers : public ParserFixture {
 protected:
  // A path held in a plain host buffer (inputs are never pool blocks of their own).
  static const EFI_DEVICE_PATH_PROTOCOL* AsPath(const Bytes& B) {
    // The bytes are read as a path: type, subtype, then a two-byte little-endian Length, node
    // after node.
    return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(B.data());
  }
};

TEST_F(DevicePathBuffers, NewDeviceNodeIsZeroFilledWithItsHeader) {
  // A Length below the 4-byte header gives no node.
  EXPECT_EQ(NewDeviceNode(1, 1, 3), nullptr);
  EXPECT_EQ(Show(TakeNode(NewDeviceNode(1, 1, 4))), "01 01 04 00");
  EXPECT_EQ(Show(TakeNode(NewDeviceNode(0x7F, 0x01, 4))), "7F 01 04 00");
  // A Length of 9 gives the 4 header bytes plus 5 zero bytes.
  EXPECT_EQ(Show(TakeNode(NewDeviceNode(3, 0x20, 9))), "03 20 09 00 00 00 00 00 00");
  // 0x1FFFF does not fit the 16-bit Length field, so no node is made; 0xFFFF, the largest that
  // fits, is made below.
  EXPECT_EQ(Show(TakeNode(NewDeviceNodeOfSize(2, 3, 0x1FFFF))), "none");
  auto Big = TakeNode(NewDeviceNodeOfSize(2, 3, 0xFFFF));
  ASSERT_TRUE(Big);
  EXPECT_EQ(Big->size(), 0xFFFFu);
  // Refusing the very next allocation makes node creation return null.
  Platform.pool.FailNthAllocation(1);
  EXPECT_EQ(NewDeviceNode(1, 1, 6), nullptr);
}

TEST_F(DevicePathBuffers, SizeAndWellFormedness) {
  struct Case {
    const char* Path;
    size_t Size;
  };
  // Each size counts every node up to and including the first end-of-path node, e.g. a 6-byte Pci
  // node plus the 4-byte end node gives 10. A size of 0 marks a path that is not well formed.
  const Case Cases[] = {
      {"01 01 06 00 01 08 7F FF 04 00", 10},
      {"7F FF 04 00", 4},
      {"7F FF 05 00 00", 0},                          // end node longer than 4
      {"01 01 03 00 7F FF 04 00", 0},                 // node shorter than 4
      {"01 01 06 00 01 08 7F 01 04 00 7F FF 04 00", 14},  // end of instance counts
      {"04 04 08 00 41 00 00 00 7F FF 04 00", 12},     // file path ending in a NUL
      {"04 04 08 00 41 00 42 00 7F FF 04 00", 0},      // file path without its NUL
      {"04 04 04 00 7F FF 04 00", 0},                  // file path of header only: no NUL
      {"04 03 04 00 7F FF 04 00", 8},                  // other media subtypes need no NUL
      {"7F 01 04 00 7F FF 04 00 01 01", 8},            // stops at the first end node
  };
  for (const Case& C : Cases) {
    Bytes B = Hex(C.Path);
    EXPECT_EQ(DevicePathByteSize(AsPath(B)), C.Size) << C.Path;
    // Well-formedness is checked as exactly "the size is nonzero", so both functions must reject
    // the same inputs.
    EXPECT_EQ(DevicePathIsWellFormed(AsPath(B)), C.Size != 0) << C.Path;
  }
  EXPECT_EQ(DevicePathByteSize(nullptr), 0u);
  EXPECT_FALSE(DevicePathIsWellFormed(nullptr));
}

TEST_F(DevicePathBuffers, CopyJoinAndAppend) {
  Bytes PciA = Hex("01 01 06 00 01 08 7F FF 04 00");
  Bytes PciB = Hex("01 01 06 00 03 00 7F FF 04 00");
  EXPECT_EQ(Show(TakePath(CopyDevicePath(AsPath(PciA)))), ToHex(PciA));
  EXPECT_EQ(CopyDevicePath(nullptr), nullptr);
  // A source that is not well formed gives no copy.
  EXPECT_EQ(CopyDevicePath(AsPath(Hex("7F FF 05 00 00"))), nullptr);

  EXPECT_EQ(Show(TakePath(JoinDevicePaths(AsPath(PciA), AsPath(PciB)))),
            "01 01 06 00 01 08 01 01 06 00 03 00 7F FF 04 00");
  // A null side counts as an empty path; only the end node of the first path is dropped when the
  // second follows.
  EXPECT_EQ(Show(TakePath(JoinDevicePaths(nullptr, AsPath(PciB)))), ToHex(PciB));
  EXPECT_EQ(Show(TakePath(JoinDevicePaths(AsPath(PciA), nullptr))), ToHex(PciA));
  EXPECT_EQ(Show(TakePath(JoinDevicePaths(nullptr, nullptr))), "7F FF 04 00");
  // The second path holds a node of Length 2, so the join gives nothing.
  EXPECT_EQ(JoinDevicePaths(AsPath(PciA), AsPath(Hex("01 01 02 00 7F FF 04 00"))), nullptr);
  // End-of-instance nodes of the first path stay.
  Bytes TwoInstances = Hex("01 01 06 00 01 08 7F 01 04 00 7F FF 04 00");
  EXPECT_EQ(Show(TakePath(JoinDevicePaths(AsPath(TwoInstances), AsPath(PciB)))),
            "01 01 06 00 01 08 7F 01 04 00 01 01 06 00 03 00 7F FF 04 00");

  Bytes Node = Hex("01 01 06 00 03 00");
  // With neither path nor node, the result is a lone end-of-path node.
  EXPECT_EQ(Show(TakePath(AppendNodeToPath(nullptr, nullptr))), "7F FF 04 00");
  EXPECT_EQ(Show(TakePath(AppendNodeToPath(nullptr, AsPath(Node)))), "01 01 06 00 03 00 7F FF 04 00");
  EXPECT_EQ(Show(TakePath(AppendNodeToPath(AsPath(PciA), AsPath(Node)))),
            "01 01 06 00 01 08 01 01 06 00 03 00 7F FF 04 00");
  EXPECT_EQ(Show(TakePath(AppendNodeToPath(AsPath(PciA), nullptr))), ToHex(PciA));
  // A node shorter than its 4-byte header is refused.
  EXPECT_EQ(AppendNodeToPath(AsPath(PciA), AsPath(Hex("01 01 03 00"))), nullptr);
  // A file path node without its closing NUL breaks the path.
  EXPECT_EQ(AppendNodeToPath(AsPath(PciA), AsPath(Hex("04 04 06 00 01 02"))), nullptr);
  // An end-of-path node appended adds nothing.
  EXPECT_EQ(Show(TakePath(AppendNodeToPath(AsPath(PciA), AsPath(EndOfPath)))), ToHex(PciA));
}

TEST_F(DevicePathBuffers, PoolRefusalGivesNothingAndLeaksNothing) {
  Bytes PciA = Hex("01 01 06 00 01 08 7F FF 04 00");
  Bytes Node = Hex("01 01 06 00 03 00");
  // Append is expected to allocate at least twice; refusing either of the first two allocations
  // must give null.
  for (uint64_t N = 1; N <= 2; ++N) {
    Platform.pool.FailNthAllocation(N);
    EXPECT_EQ(AppendNodeToPath(AsPath(PciA), AsPath(Node)), nullptr) << N;
  }
  Platform.pool.FailNthAllocation(1);
  EXPECT_EQ(JoinDevicePaths(AsPath(PciA), AsPath(PciA)), nullptr);
  Platform.pool.FailNthAllocation(1);
  EXPECT_EQ(CopyDevicePath(AsPath(PciA)), nullptr);
  Platform.pool.FailNthAllocation(1);
  EXPECT_EQ(AllocateCopy(4, PciA.data()), nullptr);
  // FreeBuffer must accept null without effect.
  FreeBuffer(nullptr);
}

TEST_F(DevicePathBuffers, GrowBufferZeroFillsAndFreesTheOldBlockOnlyOnSuccess) {
  auto* Old = static_cast<UINT8*>(AllocateCopy(3, "\x01\x02\x03"));
  ASSERT_NE(Old, nullptr);
  Platform.pool.FailNthAllocation(1);
  // A refused grow returns null and leaves the old block owned and unchanged.
  EXPECT_EQ(GrowBuffer(3, 8, Old), nullptr);
  ASSERT_TRUE(Platform.pool.Owns(Old));
  EXPECT_EQ(Old[2], 3);

  // On success the old block is freed and the 5 added bytes are zero.
  auto* Grown = static_cast<UINT8*>(GrowBuffer(3, 8, Old));
  ASSERT_NE(Grown, nullptr);
  EXPECT_FALSE(Platform.pool.Owns(Old));
  EXPECT_EQ(ToHex(Bytes(Grown, Grown + 8)), "01 02 03 00 00 00 00 00");
  // Shrinking from 8 to 2 keeps only the leading bytes.
  auto* Shrunk = static_cast<UINT8*>(GrowBuffer(8, 2, Grown));
  ASSERT_NE(Shrunk, nullptr);
  EXPECT_EQ(ToHex(Bytes(Shrunk, Shrunk + 2)), "01 02");
  // Only the shrunk block is live beyond the fixture's starting blocks.
  EXPECT_EQ(Platform.pool.LiveBlocks(), BlocksAtStart + 1);
  FreeBuffer(Shrunk);
}

TEST_F(DevicePathBuffers, BlocksComeFromTheBootServicesDataPool) {
  VOID* Block = AllocateBuffer(5);
  ASSERT_NE(Block, nullptr);
  // Each block is recorded with the EfiBootServicesData pool type and the exact size requested.
  EXPECT_EQ(Platform.pool.Blocks().at(Block).Type, EfiBootServicesData);
  EXPECT_EQ(Platform.pool.Blocks().at(Block).Size, 5u);
  FreeBuffer(Block);
}

}  // namespace
