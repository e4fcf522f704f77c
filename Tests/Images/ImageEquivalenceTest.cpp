// SPDX-License-Identifier: BSD-2-Clause-Patent
// The images run under the simulator do what the host build does, access for access: for the
// built-in default scenario, a few scenarios that stop the machine, and every file of
// Examples/ (the one whose waits give up after millions of polls included), the trace, the firmware service calls, the PCD tokens, the status codes and the
// pool accounting after every step of the run are equal, and so are the hazards (time, address,
// width, direction) but for the routine, which the host build names by function and the image
// by offset. The traces are compared as they are made, without keeping them (the longest has
// tens of millions of accesses): each run folds every access and marker into a digest, closed
// every kBlock lines; where two runs' digests part, both runs are made again keeping the lines
// of that block, and the first line that differs is shown. The host run keeps the same SMRAM block the SMM image takes, and gives it back
// when the entry fails as the image run does, so both runs see the same SMRAM layout.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "Simulator/Images/ImageLoader.h"
#include "Simulator/Firmware/SmmEnvironment.h"
#include "Tests/Images/ImageFiles.h"
#include "Tools/fwsim/Fwsim.h"
#include "Tools/fwsim/Run/ImageDrivers.h"

namespace {

struct Case {
  std::string Name;
  std::string Json;  // empty: the built-in default
};

void PrintTo(const Case& C, std::ostream* Out) { *Out << C.Name; }

std::vector<Case> Cases() {
  std::vector<Case> Out = {
      {"Default", ""},
      // The SMU asserts at the first sleep entry: the halt display runs, then the machine stops.
      {"SmuAssertHalts", R"({"chipset": {"board": {"smu": {"answer": "assert"}}}})"},
      // A shared block made by another driver and no close message buffer; every event twice.
      {"JoinedBlockAllEvents",
       R"({"quarl": {"pcd": {"539": "block", "542": 0}},
           "events": ["smi 0xB3", "smi 0xB4", "ready-to-lock", "smi 0xB3", "sleep S3", "ready-to-boot",
                      "sleep S4", "sleep S5"]})"},
  };
  const std::filesystem::path Examples = std::filesystem::path(FW_SOURCE_DIR) / "Examples";
  std::error_code Ec;
  for (const auto& E : std::filesystem::directory_iterator(Examples, Ec)) {
    if (E.path().extension() != ".json") continue;
    std::ifstream In(E.path());
    std::string Name = "Example_" + E.path().stem().string();
    for (char& C : Name) {
      if (!std::isalnum(static_cast<unsigned char>(C))) C = '_';
    }
    Out.push_back({Name, std::string(std::istreambuf_iterator<char>(In), {})});
  }
  return Out;
}

// Trace lines folded into a digest per block of kBlock lines; the lines of one block kept
// when asked.
constexpr uint64_t kBlock = 1 << 16;

class TraceDigest : public Sim::BusListener {
 public:
  explicit TraceDigest(uint64_t KeepBlock) : KeepBlock_(KeepBlock) {}
  void OnAccess(const Sim::TraceRecord& R) override {
    Fold(R.TimeNs);
    Fold(static_cast<uint64_t>(R.Kind) | (uint64_t{R.Width} << 8) | (uint64_t{R.InSi} << 16) | (uint64_t{R.InEbx} << 32));
    Fold(R.Address);
    Fold(R.Value);
    if (Lines_ / kBlock == KeepBlock_) Kept.push_back(Sim::Bus::FormatRecord(R, {}));
    Line();
  }
  void OnMark(uint64_t TimeNs, const std::string& Text) override {
    Fold(TimeNs);
    for (char C : Text) Fold(static_cast<unsigned char>(C) | 0x100);
    if (Lines_ / kBlock == KeepBlock_) Kept.push_back("# " + Text);
    Line();
  }
  void Finish() {
    if (Lines_ % kBlock != 0) Blocks.push_back(Hash_);
  }
  uint64_t Lines() const { return Lines_; }
  std::vector<uint64_t> Blocks;     // the digest at the end of each block
  std::vector<std::string> Kept;    // the lines of the block asked for
 private:
  void Fold(uint64_t V) {
    // 64-bit multiply-xorshift mixing: a change in any bit of any field changes the digest.
    Hash_ ^= V + 0x9E3779B97F4A7C15ull + (Hash_ << 6) + (Hash_ >> 2);
    Hash_ *= 0xBF58476D1CE4E5B9ull;
    Hash_ ^= Hash_ >> 31;
  }
  void Line() {
    if (++Lines_ % kBlock == 0) Blocks.push_back(Hash_);
  }
  uint64_t KeepBlock_;
  uint64_t Lines_ = 0;
  uint64_t Hash_ = 0;
};

// What a run shows of the drivers from outside.
struct Observed {
  uint64_t TraceLines = 0;
  std::vector<uint64_t> TraceBlocks;
  std::vector<std::string> KeptLines;  // of the block asked for
  std::vector<std::string> ServiceCalls;
  std::vector<std::string> Accounting;  // one line per step that ran driver code
  std::map<UINTN, std::string> Pcd64;  // a boot-time pool address as its allocation number
  std::vector<std::string> StatusCodes;
  std::vector<std::string> Hazards;  // without the routine
  std::string Report;
};

std::string Accounting(const Sim::Platform& P, const Sim::SmramPool* Smram) {
  // Boot-time pool blocks by allocation number (host addresses differ between runs); SMRAM
  // blocks by offset in SMRAM.
  std::ostringstream Out;
  Out << "pool:";
  std::map<uint64_t, std::string> BySerial;
  for (const auto& [Block, Info] : P.pool.Blocks()) {
    BySerial[Info.Serial] = " #" + std::to_string(Info.Serial) + "/" + std::to_string(Info.Size) + "/" + std::to_string(Info.Type);
  }
  for (const auto& [Serial, Text] : BySerial) Out << Text;
  if (Smram != nullptr) {
    Out << " smram:";
    for (const auto& [Block, Info] : Smram->Blocks()) {
      Out << " +" << (reinterpret_cast<uint64_t>(Block) - Smram->Base()) << "/" << Info.Size << "/" << Info.Type;
    }
  }
  return Out.str();
}

Observed RunDrivers(const Fwsim::Scenario& S, bool Images, uint64_t KeepBlock = ~0ull) {
  Sim::Platform P;
  P.bus.TraceEnabled = false;
  TraceDigest Digest(KeepBlock);
  P.bus.AddListener(&Digest);
  std::unique_ptr<Fwsim::ImageDrivers> Drivers;
  Fwsim::DriverStart Start = Fwsim::HostDrivers();
  if (Images) {
    Drivers = std::make_unique<Fwsim::ImageDrivers>(P, ImageFiles::Dir());
    Start = Drivers->Start();
  } else {
    // The SMRAM the SMM image would take, taken the same way.
    const std::vector<uint8_t> File = ImageFiles::Read("QuarlSmm.efi");
    const size_t Footprint = Sim::LoadedImage::PlaceSizeFor(File, "QuarlSmm.efi") + 4096;
    auto Entry = Start.Quarl;
    Start.Quarl = [Entry, Footprint](EFI_HANDLE H, EFI_SYSTEM_TABLE* T, Sim::SmramPool& Smram) -> EFI_STATUS {
      VOID* Block = nullptr;
      if (Smram.Allocate(EfiRuntimeServicesCode, Footprint, &Block) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
      const EFI_STATUS Status = Entry(H, T, Smram);
      if (EfiError(Status)) Smram.Free(Block);  // the failed image's block goes back, as the image run gives it
      return Status;
    };
  }
  Observed O;
  const Sim::SmramPool* Smram = nullptr;
  auto Quarl = Start.Quarl;
  Start.Quarl = [&, Quarl](EFI_HANDLE H, EFI_SYSTEM_TABLE* T, Sim::SmramPool& Pool) {
    Smram = &Pool;
    return Quarl(H, T, Pool);
  };
  auto Enter = Start.Enter;
  Start.Enter = [&, Enter](const std::function<void()>& Step) {
    struct After {
      std::function<void()> Fn;
      ~After() { Fn(); }
    } Snapshot{[&] { O.Accounting.push_back(Accounting(P, Smram)); }};
    Enter(Step);
  };
  std::ostringstream Report;
  Fwsim::RunScenario(P, S, Report, nullptr, &Start);
  P.bus.RemoveListener(&Digest);
  Digest.Finish();
  O.TraceLines = Digest.Lines();
  O.TraceBlocks = std::move(Digest.Blocks);
  O.KeptLines = std::move(Digest.Kept);
  O.ServiceCalls = P.ServiceCalls;
  for (const auto& [Token, Value] : P.Pcd64) {
    auto Block = P.pool.Blocks().find(reinterpret_cast<void*>(Value));
    O.Pcd64[Token] = Block != P.pool.Blocks().end() ? "pool #" + std::to_string(Block->second.Serial) : std::to_string(Value);
  }
  for (const Sim::StatusCodeReport& R : P.StatusCodes) {
    O.StatusCodes.push_back(std::to_string(R.Type) + "/" + std::to_string(R.Value) + "/" + std::to_string(R.Instance));
  }
  for (const Sim::Hazard& H : P.bus.Hazards) {
    O.Hazards.push_back(std::to_string(H.TimeNs) + " " + std::to_string(H.Address) + " " + std::to_string(H.Width) +
                        (H.Write ? " write " : " read ") + H.What);
  }
  O.Report = Report.str();
  return O;
}

class ImageEquivalence : public testing::TestWithParam<Case> {};

TEST_P(ImageEquivalence, ImagesDoWhatTheHostBuildDoes) {
  SKIP_WITHOUT_IMAGES();
  const Fwsim::Scenario S = GetParam().Json.empty() ? Fwsim::Scenario::Default() : Fwsim::Scenario::FromJson(GetParam().Json);
  const Observed Host = RunDrivers(S, false);
  const Observed Image = RunDrivers(S, true);
  ASSERT_GT(Host.TraceLines, 0u);
  if (Host.TraceBlocks != Image.TraceBlocks) {
    // The first block where they part, made again with its lines kept.
    size_t Block = 0;
    while (Block < Host.TraceBlocks.size() && Block < Image.TraceBlocks.size() &&
           Host.TraceBlocks[Block] == Image.TraceBlocks[Block]) {
      ++Block;
    }
    const Observed HostLines = RunDrivers(S, false, Block), ImageLines = RunDrivers(S, true, Block);
    for (size_t I = 0; I < std::max(HostLines.KeptLines.size(), ImageLines.KeptLines.size()); ++I) {
      const std::string H = I < HostLines.KeptLines.size() ? HostLines.KeptLines[I] : "(no line)";
      const std::string M = I < ImageLines.KeptLines.size() ? ImageLines.KeptLines[I] : "(no line)";
      ASSERT_EQ(H, M) << "trace line " << Block * kBlock + I + 1;
    }
    FAIL() << "the traces differ in block " << Block << " (" << Host.TraceLines << " and " << Image.TraceLines
           << " lines)";
  }
  EXPECT_EQ(Host.TraceLines, Image.TraceLines);
  EXPECT_EQ(Host.ServiceCalls, Image.ServiceCalls);
  EXPECT_EQ(Host.Accounting, Image.Accounting);
  EXPECT_EQ(Host.Pcd64, Image.Pcd64);
  EXPECT_EQ(Host.StatusCodes, Image.StatusCodes);
  EXPECT_EQ(Host.Hazards, Image.Hazards);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ImageEquivalence, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& I) { return I.param.Name; });

}  // namespace
