// Shared fixture of the chipset tests: a fresh driver and a fresh simulated platform with the
// Quarl board (bridge, chipset, power-management ports) for every test, plus readers of the
// chipset's window log and the trace.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "QuarlSmm/QuarlSmm.h"
#include "Simulator/Hardware/Bus.h"
#include "Simulator/Hardware/OrvelleHub.h"
#include "Simulator/Firmware/Platform.h"
#include "Simulator/Firmware/QuarlBoard.h"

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

class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Quarl::ResetModuleState();
    Platform = std::make_unique<Sim::Platform>();
    Board = std::make_unique<Sim::QuarlBoard>(*Platform, WithPmTimer());
    Host = std::make_unique<Sim::OrvelleHub>(Platform->bus);  // the host bridge's index/data pair
    Halts = std::make_unique<HaltWatcher>(Platform->bus);
    Quarl::mPciExpressBase = kEcam;
    LoadRecord();
  }
  void TearDown() override {
    Halts.reset();
    Host.reset();
    Board.reset();
    Platform.reset();
    Quarl::ResetModuleState();
  }
  virtual bool WithPmTimer() const { return true; }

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
