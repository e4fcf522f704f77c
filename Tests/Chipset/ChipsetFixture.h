// SPDX-License-Identifier: BSD-2-Clause-Patent
// Shared fixture of the chipset tests: a fresh driver and a fresh simulated platform with the
// Quarl board (bridge, chipset, power-management ports) for every test, plus readers of the
// chipset's window log and the trace. Nothing starts from zero: every chipset register the
// driver updates holds a seed (all ones unless a test reseeds), and every byte of the
// configuration record the driver does not read holds 0xFF.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "QuarlSmm/QuarlSmm.h"
#include "QuarlSmm/S3SaveTable/S3SaveTable.h"
#include "Simulator/Hardware/Bus.h"
#include "Simulator/Hardware/OrvelleHub.h"
#include "Simulator/Firmware/Platform.h"
#include "Simulator/Firmware/QuarlBoard.h"
#include "Tests/DirtyState.h"

namespace ChipsetTest {

constexpr uint64_t kEcam = 0xE0000000;

// Ends a run the way a POST-code display shows it: when ErrorHalt starts its endless display
// (the first rotated value after the code) the device throws MachineHalted with the code.
// With a debug environment ErrorHalt returns instead; MaxHalts ends a loop of returning halts.
class HaltWatcher : public Sim::Device {
 public:
  explicit HaltWatcher(Sim::Bus& B, size_t MaxHalts = 1000) : Bus_(B), MaxHalts_(MaxHalts) { Bus_.Attach(this); }
  ~HaltWatcher() override { Bus_.Detach(this); }
  bool IoWrite(uint16_t Port, unsigned Width, uint64_t Value) override {
    if (Port == 0xE0 && Width == 16 && Value == 0xDEAD) {
      AfterDead_ = true;
      return false;
    }
    if (Port == 0x80 && Width == 32) {
      if (AfterDead_) {
        AfterDead_ = false;
        Codes.push_back(static_cast<uint32_t>(Value));
        InHalt_ = true;
        if (Codes.size() >= MaxHalts_) throw Sim::MachineHalted{static_cast<uint32_t>(Value)};
        return false;
      }
      const uint32_t FirstRotation = ((Codes.empty() ? 0 : Codes.back()) & 0xFFu) << 24 | 0xDEu;
      if (InHalt_ && Value == FirstRotation) throw Sim::MachineHalted{Codes.back()};
      InHalt_ = false;
    }
    return false;
  }
  std::vector<uint32_t> Codes;

 private:
  Sim::Bus& Bus_;
  size_t MaxHalts_;
  bool AfterDead_ = false;
  bool InHalt_ = false;
};

struct Access {
  std::string Op;  // "R" or "W"
  unsigned Width;
  uint64_t Address;
  uint64_t Value;
  bool operator==(const Access& O) const {
    return Op == O.Op && Width == O.Width && Address == O.Address && Value == O.Value;
  }
};
inline std::ostream& operator<<(std::ostream& Out, const Access& A) {
  char Buffer[80];
  std::snprintf(Buffer, sizeof Buffer, "%s %u 0x%llX 0x%llX", A.Op.c_str(), A.Width,
                static_cast<unsigned long long>(A.Address), static_cast<unsigned long long>(A.Value));
  return Out << Buffer;
}

// Memory accesses of the trace from record From on.
inline std::vector<Access> MemoryAccesses(const Sim::Bus& B, size_t From = 0) {
  std::vector<Access> Out;
  const auto& T = B.Trace();
  for (size_t I = From; I < T.size(); ++I) {
    if (T[I].Kind == Sim::AccessKind::MemRead) Out.push_back({"R", T[I].Width, T[I].Address, T[I].Value});
    if (T[I].Kind == Sim::AccessKind::MemWrite) Out.push_back({"W", T[I].Width, T[I].Address, T[I].Value});
  }
  return Out;
}

// Values put on port 0x80 with 32-bit writes (test points and halt codes), in order.
inline std::vector<uint32_t> PostCodes(const Sim::Bus& B) {
  std::vector<uint32_t> Out;
  for (const auto& R : B.Trace()) {
    if (R.Kind == Sim::AccessKind::IoWrite && R.Address == 0x80 && R.Width == 32) {
      Out.push_back(static_cast<uint32_t>(R.Value));
    }
  }
  return Out;
}

// Seeds of the chipset registers: all ones, and a second pattern with set and clear bits in
// every field (its low nibble 0xA keeps bit 3 of a port's control field set).
constexpr uint32_t kRegisterSeeds[] = {0xFFFFFFFF, 0x5A5A5A5A};

// Every chipset register the XHCI programming reads before it writes (updates, and the plain
// writes, which read first too), by register address: both controllers' copies, their mode
// registers, and the registers outside the controllers. The SMU mailbox is not among them:
// its registers are written without a read, and its Response has a protocol of its own.
inline std::vector<uint32_t> UpdatedRegisters() {
  std::vector<uint32_t> Out;
  for (uint32_t I = 0; I < 2; ++I) {
    const uint32_t Base = 0x03100000 + I * 0x100000;
    for (uint32_t Offset : {0x0000u, 0x0008u, 0x1000u, 0x100Cu, 0x1020u, 0x1024u, 0x1504u, 0x1508u, 0x150Cu,
                            0x1510u, 0x1800u, 0x1810u, 0x1814u, 0x10F4u, 0x10F8u, 0x10FCu}) {
      Out.push_back(Base + Offset);
    }
    for (uint32_t P = 0; P < 8; ++P) {
      // Port event, its all-ones neighbour, port status (its state is the port's own) and
      // port control; the lane registers.
      for (uint32_t Offset : {0x1110u, 0x1130u, 0x1128u, 0x112Cu}) Out.push_back(Base + Offset + P * 0x80);
      for (uint32_t Offset : {0x1888u, 0x188Cu}) Out.push_back(Base + Offset + P * 0x20);
    }
    const uint32_t ModeRegsA = 0x10835000 + I * 0x1000, ModeRegsB = 0x10848000 + I * 0x8000;
    for (uint32_t Register : {ModeRegsA, ModeRegsA + 0x0C, ModeRegsA + 0x34, ModeRegsB + 0x4C, ModeRegsB + 0xA0}) {
      Out.push_back(Register);
    }
    Out.push_back(0x13E10E80 + 4 * I);
  }
  for (uint32_t N = 0; N < 8; ++N) Out.push_back(0x13B39404 + (N >> 1) * 0x100000 + (N & 1) * 0x400);
  for (uint32_t Register : {0x1084304Cu, 0x1084104Cu, 0x16D80018u, 0x16F80018u, 0x13E0004Cu, 0x02D013ECu,
                            0x02D01D04u, 0x02D01D08u, 0x02D01D14u, 0x02D01D28u, 0x02D02514u, 0x02D02518u,
                            0x02D02524u}) {
    Out.push_back(Register);
  }
  return Out;
}

// Bytes of the configuration record the driver reads: the global fields, the two controller
// blocks' fields (PortAEnable to PortB only in controller 0's block) and the bridge fields.
// Every other byte of the 883 is not read.
inline bool RecordByteIsRead(uint32_t Offset) {
  struct Span {
    uint32_t Start, Size;
  };
  static const Span Global[] = {{0x5E, 4}, {0x79, 3}, {0x22C, 1}, {0x22E, 4}};
  // Within a block: Enable to Mode1Value, Mode25Value and Mode, PortKeepMask to
  // RunCommandSequence, Option25 to Option27, DisableWhenNoDevice.
  static const Span Block[] = {{0x00, 7}, {0x0B, 8}, {0x13, 0x10}, {0x25, 3}, {0x30, 1}};
  static const Span Block0Only = {0x28, 4};  // PortAEnable, PortBEnable, PortA, PortB
  auto In = [](uint32_t At, const Span& S) { return At >= S.Start && At - S.Start < S.Size; };
  for (const Span& S : Global) {
    if (In(Offset, S)) return true;
  }
  for (uint32_t I = 0; I < 2; ++I) {
    const uint32_t BlockStart = 0x7C + 67 * I;
    if (Offset < BlockStart || Offset >= BlockStart + 67) continue;
    for (const Span& S : Block) {
      if (In(Offset - BlockStart, S)) return true;
    }
    return I == 0 && In(Offset - BlockStart, Block0Only);
  }
  return false;
}

// Fills every byte of a record that the driver does not read with Fill(offset).
template <typename FillFn>
void FillUnreadRecordBytes(uint8_t* Record, size_t Size, FillFn Fill) {
  for (uint32_t Offset = 0; Offset < Size; ++Offset) {
    if (!RecordByteIsRead(Offset)) Record[Offset] = Fill(Offset);
  }
}

// What the window operations leave in a register that held V: set bits M, clear bits M,
// field F <- Value (Value already shifted into F).
constexpr uint32_t SetBits(uint32_t V, uint32_t M) { return V | M; }
constexpr uint32_t ClearBits(uint32_t V, uint32_t M) { return V & ~M; }
constexpr uint32_t SetField(uint32_t V, uint32_t F, uint32_t Value) { return (V & ~F) | Value; }

constexpr uint32_t kMsrMmioCfgBase = 0xC0010058;

class Fixture : public ::testing::Test {
 protected:
  void SetUp() override { Build(); }
  void TearDown() override { TearDownPlatform(); }
  virtual bool WithPmTimer() const { return true; }

  // A fresh driver state and platform: registers seeded with all ones, the board's record
  // with its unread bytes 0xFF, copied into the driver as the entry does.
  void Build() {
    Quarl::ResetModuleState();
    Platform = std::make_unique<Sim::Platform>();
    Board = std::make_unique<Sim::QuarlBoard>(*Platform, WithPmTimer());
    Host = std::make_unique<Sim::OrvelleHub>(Platform->bus);  // the host bridge's index/data pair
    Halts = std::make_unique<HaltWatcher>(Platform->bus);
    Quarl::mPciExpressBase = kEcam;
    // The window where the set-up found it, as the handlers check at every SMI.
    Quarl::mMmioCfgBase = kEcam;
    Platform->bus.Msrs[kMsrMmioCfgBase] = kEcam | 1;
    Seed(kRegisterSeeds[0]);
    FillUnreadRecordBytes(Board->Config.Record.data(), Board->Config.Record.size(), [](uint32_t) { return 0xFF; });
    LoadRecord();
  }
  void TearDownPlatform() {
    Halts.reset();
    Host.reset();
    Board.reset();
    Platform.reset();
    Quarl::ResetModuleState();
  }
  // Puts Value into every register of UpdatedRegisters (the board's port states stay).
  void Seed(uint32_t Value) {
    SeedValue = Value;
    for (uint32_t Register : UpdatedRegisters()) Board->Chipset.Set(Register, Value);
  }
  uint32_t SeedValue = 0;
  // A fresh platform and driver state whose updated registers hold Value.
  void Rebuild(uint32_t Value) {
    TearDownPlatform();
    Build();
    Seed(Value);
  }

  // Copies the board's record into the driver's copy, as the entry does.
  void LoadRecord() {
    std::copy(Board->Config.Record.begin(), Board->Config.Record.end(), Quarl::mChipsetConfig);
  }
  Sim::Bus& B() { return Platform->bus; }
  Sim::QuarlChipset& Chip() { return Board->Chipset; }
  uint8_t Bus() { return Board->Chipset.ChipsetBus(); }

  // Values written through the window to one chipset register (byte writes give the byte).
  std::vector<uint32_t> Writes(uint32_t Register) const {
    std::vector<uint32_t> Out;
    for (const auto& A : Board->Chipset.Accesses) {
      if (A.Write && A.Register == Register) Out.push_back(A.Value);
    }
    return Out;
  }
  size_t Reads(uint32_t Register) const {
    return static_cast<size_t>(std::count_if(Board->Chipset.Accesses.begin(), Board->Chipset.Accesses.end(),
                                             [&](const auto& A) { return !A.Write && A.Register == Register; }));
  }
  // Window accesses (read or write) to any register in [Low, High).
  size_t AccessesIn(uint32_t Low, uint32_t High) const {
    return static_cast<size_t>(std::count_if(Board->Chipset.Accesses.begin(), Board->Chipset.Accesses.end(),
                                             [&](const auto& A) { return A.Register >= Low && A.Register < High; }));
  }
  // Index of the first window access to Register (reads and writes), or SIZE_MAX.
  size_t FirstAccess(uint32_t Register, bool Write) const {
    const auto& L = Board->Chipset.Accesses;
    for (size_t I = 0; I < L.size(); ++I) {
      if (L[I].Register == Register && L[I].Write == Write) return I;
    }
    return SIZE_MAX;
  }
  uint8_t* ControllerBlock(unsigned Controller) { return Quarl::mChipsetConfig + 0x7C + 67 * Controller; }
  void SetControllerByte(unsigned Controller, uint32_t Field, uint8_t Value) { ControllerBlock(Controller)[Field] = Value; }
  void SetControllerLe32(unsigned Controller, uint32_t Field, uint32_t Value) {
    for (unsigned I = 0; I < 4; ++I) ControllerBlock(Controller)[Field + I] = static_cast<uint8_t>(Value >> (8 * I));
  }

  std::unique_ptr<Sim::Platform> Platform;
  std::unique_ptr<Sim::QuarlBoard> Board;
  std::unique_ptr<Sim::OrvelleHub> Host;
  std::unique_ptr<HaltWatcher> Halts;
};

class FixtureWithoutTimer : public Fixture {
 protected:
  bool WithPmTimer() const override { return false; }
};

}  // namespace ChipsetTest
