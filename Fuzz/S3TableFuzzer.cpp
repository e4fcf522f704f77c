// SPDX-License-Identifier: BSD-2-Clause-Patent
// libFuzzer target: the S3 save table library on a table another driver published.
//
// Input: byte 0 control bits, byte 1 the number of memory writes (low 5 bits), then one
// AccessWidth byte per write, then the table's bytes. The table lies in an SMRAM block of
// exactly 0x4004 bytes (what every creator of the library allocates: TableSize 0x4000 plus
// the guard word) whose start holds the input and the rest zero; the private data is a
// 16-byte SMRAM block. Both go into PCD tokens 539 and 540 as their creator left them, and
// everything else in SMRAM is poisoned, so ASan reports any access outside the two blocks and
// the blocks the SMM pool hands out later (the memory map read at ready-to-lock, the close
// message built in SMRAM), which are made addressable as they are allocated.
//   bit 0  BootScriptLocked in the private data
//   bit 1  TableClosed in the private data
//   bit 2  token 540 left 0: the joining driver creates the table itself
//   bit 3  no close message buffer (token 542 0)
//   bit 4  no SMM communication protocol
//   bit 5  the private data lies in boot-time pool, outside SMRAM
//   bit 6  the table lies in boot-time pool, outside SMRAM
//   bit 7  another writer changes a shared field while the library reads: on every shared read
//          whose number (from 0) is a multiple of table byte 8 + 1, the field picked by the
//          top three bits of byte 1 (NextOffset, TableSize, signature, guard word, or the
//          private data's Table, aimed at boot-time memory) takes the value of table bytes 16-23
// A block outside SMRAM must not be joined: nothing is read from it beyond the check, nothing
// is written to it, no record is made in any table. With a writer at work the model no longer
// holds, but every access must still stay inside the two blocks (ASan) and nothing may leak.
// The run: the constructor joins; the writes are split around the ready-to-lock notification;
// the close notification runs (as the creator's would); the writes are made again; the close
// runs again. After every step the table block must equal a model worked out from the bytes:
// a table whose signature, sizes or guard word are damaged refuses every record and is never
// closed; a sound one takes 24-byte kind-3 records while they fit with the 2-byte end mark.
// A closed table is released and then poisoned: nothing may touch it again. Only the private
// data (and the table while open) stay in SMRAM; the message buffer is the harness's.
#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "Library/ByteAccess.h"
#include "QuarlSmm/QuarlSmm.h"
#include "QuarlSmm/S3SaveTable/S3SaveTable.h"
#include "Simulator/Firmware/Platform.h"
#include "Simulator/Firmware/S3Communication.h"
#include "Simulator/Firmware/S3SaveState.h"
#include "Simulator/Firmware/SmmEnvironment.h"

namespace {

#define FUZZ_CHECK(Cond)                                                                   \
  do {                                                                                     \
    if (!(Cond)) {                                                                         \
      std::fprintf(stderr, "S3TableFuzzer: check failed: %s (line %d)\n", #Cond, __LINE__); \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)

constexpr size_t kBlockSize = 0x4004;

uint64_t Addr(const void* P) { return reinterpret_cast<uint64_t>(P); }

// Whether the library must accept records into Table: signature, sizes inside the block and
// room for the end mark, guard word at TableSize.
bool SoundTable(const std::vector<uint8_t>& T) {
  if (ReadLe32(T.data()) != 0x54335351) return false;
  const uint64_t TableSize = ReadLe64(T.data() + 32);
  const uint64_t NextOffset = ReadLe64(T.data() + 40);
  if (TableSize < 50 || TableSize > 0x4000) return false;
  if (NextOffset < 48 || NextOffset > TableSize - 2) return false;
  return ReadLe32(T.data() + TableSize) == 0x01558844;
}

struct Model {
  std::vector<uint8_t> Table;  // the block's bytes as they must be
  bool Locked = false;
  bool Closed = false;
};

// One QelS3SaveMemWrite of Width at Address with the value's bytes at Value, on the model;
// returns the status the library must answer (nullopt: the boot script's, not examined).
std::optional<uint8_t> ModelWrite(Model& M, uint8_t Width, uint64_t Address, const uint8_t* Value) {
  if (!M.Locked) return std::nullopt;
  if (M.Closed) return 0;
  if (!SoundTable(M.Table)) return 7;
  uint64_t Data = 0;
  const unsigned Bytes = Width == 1 ? 1 : Width == 2 ? 2 : Width == 3 ? 4 : Width == 4 ? 8 : 0;
  for (unsigned I = 0; I < Bytes; ++I) Data |= static_cast<uint64_t>(Value[I]) << (8 * I);
  const uint64_t WidthCode = Width >= 1 && Width <= 4 ? Width - 1u : 0;
  const uint64_t TableSize = ReadLe64(M.Table.data() + 32);
  const uint64_t NextOffset = ReadLe64(M.Table.data() + 40);
  if (NextOffset + 24 + 2 > TableSize) return 7;
  uint8_t* R = M.Table.data() + NextOffset;
  std::memset(R, 0, 24);
  WriteLe16(R, 3);
  WriteLe32(R + 4, static_cast<uint32_t>(WidthCode));
  WriteLe64(R + 8, Address);
  WriteLe64(R + 16, Data);
  WriteLe64(M.Table.data() + 40, NextOffset + 24);
  return 0;
}

// The writer of bit 7.
struct SharedWriter {
  uint8_t* PrivateData = nullptr;
  uint8_t* Table = nullptr;
  uint8_t* Elsewhere = nullptr;  // boot-time memory a repointed Table names
  unsigned Field = 0;
  uint64_t Every = 1;
  uint64_t Value = 0;
  uint64_t Reads = 0;
  bool Fired = false;
};
SharedWriter gWriter;

VOID WriterHook(const UINT8* /*Field*/, UINTN /*Bytes*/) {
  SharedWriter& W = gWriter;
  if (W.Reads++ % W.Every != 0) return;
  if (W.Table == nullptr && W.Field % 5 != 4) return;  // the table was released
  W.Fired = true;
  switch (W.Field % 5) {
    case 0: WriteLe64(W.Table + 40, W.Value); break;
    case 1: WriteLe64(W.Table + 32, W.Value); break;
    case 2: WriteLe32(W.Table, static_cast<uint32_t>(W.Value)); break;
    case 3: WriteLe32(W.Table + 0x4000, static_cast<uint32_t>(W.Value)); break;
    default: WritePointer(W.PrivateData + 8, W.Elsewhere + (W.Value & 0xFF)); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 2) return 0;
  const uint8_t Control = Data[0];
  const size_t Writes = Data[1] & 0x1F;
  if (Size < 2 + Writes) return 0;
  const uint8_t* Widths = Data + 2;
  const uint8_t* Image = Data + 2 + Writes;
  const size_t ImageSize = std::min(Size - 2 - Writes, kBlockSize);

  Quarl::ResetModuleState();
  Sim::Platform P;
  Sim::SmmEnvironment Smm{P};
  Sim::S3SaveStateRecorder Recorder{Smm};
  std::optional<Sim::SmmCommunicationReceiver> Receiver;
  if ((Control & 0x10) == 0) Receiver.emplace(P, &Smm);
  P.bus.Msrs[0xC0010058] = 0xE0000001ull;
  Smm.SetDebugEnvironment(true);  // a halt reports and returns

  VOID* CommBuffer = nullptr;
  if ((Control & 0x08) == 0) {
    FUZZ_CHECK(P.pool.Allocate(EfiRuntimeServicesData, 40, &CommBuffer) == EFI_SUCCESS);
    P.Pcd64[Quarl::PcdS3LibCommBuffer] = Addr(CommBuffer);
  }

  // The shared state another driver created, in SMRAM unless bits 5 and 6 put it elsewhere.
  const bool PrivateOutside = (Control & 0x20) != 0;
  const bool TableOutside = (Control & 0x40) != 0 && (Control & 0x04) == 0;
  VOID* PrivateData = nullptr;
  VOID* Published = nullptr;
  FUZZ_CHECK((PrivateOutside ? P.pool.Allocate(EfiBootServicesData, 16, &PrivateData)
                             : Smm.smram.Allocate(EfiRuntimeServicesData, 16, &PrivateData)) == EFI_SUCCESS);
  FUZZ_CHECK((TableOutside ? P.pool.Allocate(EfiBootServicesData, kBlockSize, &Published)
                           : Smm.smram.Allocate(EfiRuntimeServicesData, kBlockSize, &Published)) == EFI_SUCCESS);
  auto* Pd = static_cast<uint8_t*>(PrivateData);
  std::memset(Pd, 0, 16);
  Pd[0] = Control & 1;
  Pd[1] = (Control >> 1) & 1;
  std::memset(Published, 0, kBlockSize);
  std::memcpy(Published, Image, ImageSize);
  P.Pcd64[Quarl::PcdS3LibPrivateData] = Addr(Pd);
  if ((Control & 0x04) == 0) {
    WritePointer(Pd + 8, Published);
    P.Pcd64[Quarl::PcdS3LibTable] = Addr(Published);
  } else {
    Smm.smram.Free(Published);  // no table yet: the joining driver makes one
    Published = nullptr;
  }
  // The module state the driver's set-up leaves before it calls the library's constructor.
  auto LoadDriverState = [&] {
    Quarl::mSystemTable = P.SystemTable();
    Quarl::mBootServices = P.BootServices();
    Quarl::mSmst = &Smm.Smst;
    Quarl::mSmramRanges = Smm.Descriptors.data();
    Quarl::mSmramRangeCount = Smm.Descriptors.size();
    Quarl::mS3SmmSaveState = &Recorder.Protocol;
  };
  if (PrivateOutside || TableOutside) {
    // Not joined: the blocks keep their bytes through the whole life, and nothing is recorded.
    const std::vector<uint8_t> PdBefore(Pd, Pd + 16);
    std::vector<uint8_t> TableBefore;
    if (Published != nullptr) TableBefore.assign(static_cast<uint8_t*>(Published), static_cast<uint8_t*>(Published) + kBlockSize);
    LoadDriverState();
    const size_t BlocksBefore = Smm.smram.LiveBlocks();
    Quarl::QelS3SaveLibConstructor();
    FUZZ_CHECK(Quarl::mQelS3LibPrivateData == nullptr);
    Sim::InstallSmmReadyToLock(P);
    Quarl::QelS3SaveBootScriptLockNotify(nullptr, nullptr, nullptr);
    Quarl::CaptureFixedCommRegions();  // the driver's own ready-to-lock notification
    for (size_t I = 0; I < Writes; ++I) {
      uint8_t ValueBytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
      Quarl::QelS3SaveMemWrite(Widths[I], 0xE0000000ull + I * 4, ValueBytes);
    }
    Quarl::QelS3SaveCloseTable();
    FUZZ_CHECK(std::memcmp(Pd, PdBefore.data(), 16) == 0);
    if (Published != nullptr) FUZZ_CHECK(std::memcmp(Published, TableBefore.data(), kBlockSize) == 0);
    FUZZ_CHECK(Smm.smram.LiveBlocks() == BlocksBefore);
    if (PrivateOutside) P.pool.Free(Pd); else Smm.smram.Free(Pd);
    if (Published != nullptr) {
      if (TableOutside) P.pool.Free(Published); else Smm.smram.Free(Published);
    }
    if (CommBuffer != nullptr) P.pool.Free(CommBuffer);
    Quarl::ResetModuleState();
    return 0;
  }

  // The driver's set-up before the library's constructor, then the constructor.
  LoadDriverState();
  const size_t BlocksBefore = Smm.smram.LiveBlocks();
  FUZZ_CHECK(Quarl::QelS3SaveLibConstructor() == EFI_SUCCESS);
  FUZZ_CHECK(Quarl::mQelS3LibPrivateData == Pd);
  auto* Table = static_cast<uint8_t*>(ReadPointer(Pd + 8));
  FUZZ_CHECK(Table != nullptr);
  if (Published != nullptr) {
    FUZZ_CHECK(Table == Published);  // joined: nothing allocated
    FUZZ_CHECK(Smm.smram.LiveBlocks() == BlocksBefore);
  } else {
    FUZZ_CHECK(Smm.smram.LiveBlocks() == BlocksBefore + 1);
    FUZZ_CHECK(Smm.smram.Blocks().at(Table).Size == kBlockSize);
  }

  // Everything in SMRAM but the two blocks is out of bounds from here on.
  const auto Base = reinterpret_cast<uint8_t*>(Smm.smram.Base());
  __asan_poison_memory_region(Base, Smm.smram.RegionSize());
  __asan_unpoison_memory_region(Pd, 16);
  __asan_unpoison_memory_region(Table, kBlockSize);

  // Bit 7: another writer at work from here on; the model is then not checked.
  std::vector<uint8_t> Elsewhere(0x200, 0);
  const bool Writer = (Control & 0x80) != 0;
  if (Writer) {
    gWriter = SharedWriter{Pd, Table, Elsewhere.data(), static_cast<unsigned>(Data[1] >> 5),
                           static_cast<uint64_t>(Table[8]) + 1, ReadLe64(Table + 16), 0, false};
    Quarl::gQelS3SharedReadHook = WriterHook;
  }

  Model M;
  M.Table.assign(Table, Table + kBlockSize);
  M.Locked = Pd[0] != 0;
  M.Closed = Pd[1] != 0;
  bool Released = false;

  const auto WriteAll = [&](size_t From, size_t To) {
    for (size_t I = From; I < To; ++I) {
      const uint64_t Value = 0x8877665544332211ull ^ (I * 0x0101010101010101ull);
      uint8_t ValueBytes[8];
      WriteLe64(ValueBytes, Value);
      const uint64_t Address = 0xE0000000ull + I * 4;
      const std::optional<uint8_t> Want = ModelWrite(M, Widths[I], Address, ValueBytes);
      const UINT8 Got = Quarl::QelS3SaveMemWrite(Widths[I], Address, ValueBytes);
      if (Writer) continue;
      if (Want) FUZZ_CHECK(Got == *Want);
      if (!Released) FUZZ_CHECK(std::memcmp(Table, M.Table.data(), kBlockSize) == 0);
    }
  };
  const auto Close = [&] {
    if (Writer) {
      Quarl::QelS3SaveCloseTable();
      if (!Released && !Smm.smram.Owns(Table)) {
        Released = true;
        gWriter.Table = nullptr;
        __asan_poison_memory_region(Table, kBlockSize);
      }
      return;
    }
    const bool WillClose = !M.Closed && SoundTable(M.Table);
    if (WillClose) WriteLe16(M.Table.data() + ReadLe64(M.Table.data() + 40), 0xFFFF);
    const bool Sent = WillClose && CommBuffer != nullptr && Receiver.has_value();
    Quarl::QelS3SaveCloseTable();
    FUZZ_CHECK(Pd[1] == ((M.Closed || Sent) ? 1 : 0));
    if (Sent) {
      M.Closed = true;
      Released = true;
      FUZZ_CHECK(!Smm.smram.Owns(Table));
      const Sim::SmmCommunicateMessage* Msg = Receiver->LastTableClose();
      FUZZ_CHECK(Msg != nullptr && Msg->PrivateDataAddress == Addr(Pd));
      // What the receiver saw is the model's table, end mark included.
      FUZZ_CHECK(Msg->TableAddress == Addr(Table));
      const uint64_t TableSize = ReadLe64(M.Table.data() + 32);
      FUZZ_CHECK(Msg->Table.size() >= TableSize + 4);
      FUZZ_CHECK(std::memcmp(Msg->Table.data(), M.Table.data(), TableSize + 4) == 0);
      // Released: from now on the block is off limits.
      __asan_poison_memory_region(Table, kBlockSize);
    } else if (!Released) {
      FUZZ_CHECK(Smm.smram.Owns(Table));
      FUZZ_CHECK(std::memcmp(Table, M.Table.data(), kBlockSize) == 0);
    }
  };

  WriteAll(0, Writes / 2);
  Sim::InstallSmmReadyToLock(P);
  Quarl::QelS3SaveBootScriptLockNotify(nullptr, nullptr, nullptr);
  Quarl::CaptureFixedCommRegions();  // the driver's own ready-to-lock notification: token 542's buffer is kept
  M.Locked = true;
  FUZZ_CHECK(Pd[0] == 1);
  WriteAll(Writes / 2, Writes);
  Close();
  WriteAll(0, Writes);
  Close();

  Quarl::gQelS3SharedReadHook = nullptr;
  // Nothing left behind: the private data, and the table unless it was handed off.
  FUZZ_CHECK(Smm.smram.BadFrees() == 0);
  FUZZ_CHECK(Smm.smram.LiveBlocks() == (Released ? 1u : 2u));
  __asan_unpoison_memory_region(Base, Smm.smram.RegionSize());
  Smm.smram.Free(Pd);
  if (!Released) Smm.smram.Free(Table);
  if (CommBuffer != nullptr) P.pool.Free(CommBuffer);
  Quarl::ResetModuleState();
  return 0;
}
