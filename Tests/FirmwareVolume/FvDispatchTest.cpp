// SPDX-License-Identifier: BSD-2-Clause-Patent
// Dispatch from a firmware volume: order by dependency expressions against the protocols
// installed so far, SMM files against both databases, refusals and waits reported; and fwsim
// --fv on the built volume, whose run is today's run plus the dispatch section.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "OrvelleDxe/OrvelleDxeDepex.h"
#include "QuarlSmm/QuarlSmmDepex.h"
#include "Simulator/Images/FirmwareVolume.h"
#include "Simulator/Images/FvDispatch.h"
#include "Tests/FirmwareVolume/HandBytes.h"
#include "Tools/fwsim/Fwsim.h"

namespace {

using namespace FvTesting;

EFI_GUID FileName(uint8_t N) { return {0x5EED0000u + N, 0x1111, 0x2222, {0, 0, 0, 0, 0, 0, 0, N}}; }
constexpr EFI_GUID kP1 = {0xAAAA0001, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
constexpr EFI_GUID kP2 = {0xAAAA0002, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};
constexpr EFI_GUID kP3 = {0xAAAA0003, 0, 0, {0, 0, 0, 0, 0, 0, 0, 3}};
constexpr EFI_GUID kBootOnly = {0xAAAA0004, 0, 0, {0, 0, 0, 0, 0, 0, 0, 4}};
constexpr EFI_GUID kSmmOnly = {0xAAAA0005, 0, 0, {0, 0, 0, 0, 0, 0, 0, 5}};

Bytes DriverFile(uint8_t N, uint8_t Type, const Bytes* Depex, bool WithPe32 = true) {
  std::vector<Fv::Section> S;
  if (Depex != nullptr) S.push_back({Type == Fv::kFileTypeSmm ? Fv::kSectionSmmDepex : Fv::kSectionDxeDepex, *Depex});
  if (WithPe32) S.push_back({Fv::kSectionPe32, {'M', 'Z', N}});
  S.push_back({Fv::kSectionUserInterface, Fv::UserInterfaceBody(u"F" + std::u16string(1, u'0' + N))});
  return Fv::BuildFfsFile(FileName(N), Type, S);
}

// Protocol databases of a small platform; starting file 2 installs P1.
struct FakePlatform {
  std::vector<EFI_GUID> Boot = {kBootOnly};
  std::vector<EFI_GUID> Smm = {kP2, kSmmOnly};
  std::vector<std::string> Started;

  static bool Has(const std::vector<EFI_GUID>& Db, const EFI_GUID& G) {
    for (const EFI_GUID& X : Db) {
      if (Fv::SameGuid(X, G)) return true;
    }
    return false;
  }
  Fv::DispatchServices Services() {
    Fv::DispatchServices S;
    S.BootProtocolInstalled = [this](const EFI_GUID& G) { return Has(Boot, G); };
    S.SmmProtocolInstalled = [this](const EFI_GUID& G) { return Has(Smm, G); };
    S.Start = [this](const Fv::FfsFile& F, bool /*Smm*/, std::string& Refusal) {
      if (F.Find(Fv::kSectionPe32)->Data != Bytes({'M', 'Z', static_cast<uint8_t>(F.Name.Data4[7])})) {
        Refusal = "wrong image";
        return false;
      }
      if (F.Name.Data4[7] == 9) {
        Refusal = "cannot load";
        return false;
      }
      const std::u16string Ui = F.UiName();
      Started.push_back(std::string(Ui.begin(), Ui.end()));
      if (F.Name.Data4[7] == 2) Boot.push_back(kP1);
      return true;
    };
    return S;
  }
};

std::vector<std::string> Names(const Fv::DispatchOutcome& O) {
  std::vector<std::string> Out;
  for (const auto& D : O.Order) Out.push_back(std::string(D.UiName.begin(), D.UiName.end()));
  return Out;
}

Bytes GuidBytes(const EFI_GUID& G) {
  Bytes B;
  Fv::PutGuid(B, G);
  return B;
}

TEST(FvDispatch, OrderFollowsTheExpressionsAndWhatEachStartInstalls) {
  const Bytes DepexP1 = Cat({PUSH, GuidBytes(kP1), END});
  const Bytes DepexTrue = Cat({TRUE_, END});
  const Bytes DepexP2AndBoot = Cat({PUSH, GuidBytes(kP2), PUSH, GuidBytes(kBootOnly), AND, END});
  const Bytes DepexP3 = Cat({PUSH, GuidBytes(kP3), PUSH, GuidBytes(kBootOnly), AND, END});
  const Bytes DepexBad = Cat({PUSH, GuidBytes(kP1), AND, END});
  const Bytes DepexSmmOnly = Cat({PUSH, GuidBytes(kSmmOnly), END});
  const Bytes V = Fv::BuildVolume({
      DriverFile(1, Fv::kFileTypeDriver, &DepexP1),           // waits for P1, which file 2 installs
      DriverFile(2, Fv::kFileTypeDriver, &DepexTrue),         // starts at once
      DriverFile(3, Fv::kFileTypeSmm, &DepexP2AndBoot),       // SMM: P2 from SMM, the other from boot time
      DriverFile(4, Fv::kFileTypeDriver, &DepexP3),           // P3 never comes
      DriverFile(5, Fv::kFileTypeDriver, &DepexBad),          // AND with one operand
      DriverFile(6, Fv::kFileTypeDriver, &DepexTrue, false),  // no image
      DriverFile(7, Fv::kFileTypeRaw, nullptr),               // not a driver: passed over
      DriverFile(8, Fv::kFileTypeDriver, nullptr),            // no expression: depends on nothing
      DriverFile(9, Fv::kFileTypeDriver, &DepexTrue),         // its start is refused
      DriverFile(10, Fv::kFileTypeDriver, &DepexSmmOnly),     // a DXE file sees no SMM protocol
  });
  FakePlatform F;
  const Fv::DispatchOutcome O = Fv::Dispatch(Fv::ParseVolume(V), F.Services());
  // First round: 2 (installs P1), 3, 8; the second round finds 1 ready.
  EXPECT_EQ(Names(O), (std::vector<std::string>{"F2", "F3", "F8", "F1"}));
  EXPECT_EQ(F.Started, Names(O));

  ASSERT_EQ(O.NotDispatched.size(), 5u);
  struct Left {
    uint8_t File;
    std::vector<EFI_GUID> WaitsFor;
    const char* Reason;
  } Expected[] = {
      {4, {kP3}, ""},
      {5, {}, "no operand"},
      {6, {}, "no PE32 section"},
      {9, {}, "cannot load"},
      {10, {kSmmOnly}, ""},
  };
  for (size_t I = 0; I < std::size(Expected); ++I) {
    const Fv::WaitingFile& W = O.NotDispatched[I];
    SCOPED_TRACE(I);
    EXPECT_TRUE(Fv::SameGuid(W.Name, FileName(Expected[I].File)));
    ASSERT_EQ(W.WaitsFor.size(), Expected[I].WaitsFor.size());
    for (size_t J = 0; J < W.WaitsFor.size(); ++J) EXPECT_TRUE(Fv::SameGuid(W.WaitsFor[J], Expected[I].WaitsFor[J]));
    if (*Expected[I].Reason == 0) {
      EXPECT_EQ(W.Reason, "");
    } else {
      EXPECT_NE(W.Reason.find(Expected[I].Reason), std::string::npos) << W.Reason;
    }
  }
}

TEST(FvDispatch, ReportLines) {
  Fv::DispatchOutcome O;
  O.Order.push_back({Orvelle::kOrvelleDxeFileName, u"OrvelleDxe", Fv::kFileTypeDriver});
  O.NotDispatched.push_back({Quarl::kQuarlSmmFileName, u"QuarlSmm", Fv::kFileTypeSmm,
                             {CHIPSET_CONFIG_PROTOCOL_GUID, kP3}, ""});
  O.NotDispatched.push_back({FileName(5), u"", Fv::kFileTypeDriver, {}, "dependency expression: no END"});
  O.NotDispatched.push_back({FileName(6), u"F6", Fv::kFileTypeDriver, {}, ""});
  std::string Text;
  Fv::PrintDispatch(O, Text);
  EXPECT_EQ(Text,
            "  1. OrvelleDxe D09C3721-2B77-45EE-9AF5-0B76DB885BFB (DXE driver)\n"
            "  not dispatched: QuarlSmm 0F1AA6DA-BB3B-4F28-801E-366D3F98A83A (SMM driver): waits for\n"
            "    ChipsetConfigProtocol DB4A79AC-5BBB-4625-A69E-FEBF9D6D1234\n"
            "    AAAA0003-0000-0000-0000-000000000003\n"
            "  not dispatched: (no name) 5EED0005-1111-2222-0000-000000000005 (DXE driver): dependency expression: no END\n"
            "  not dispatched: F6 5EED0006-1111-2222-0000-000000000006 (DXE driver): waits for\n"
            "    (nothing installable: its expression is false)\n");
  Fv::DispatchOutcome None;
  Text.clear();
  Fv::PrintDispatch(None, Text);
  EXPECT_EQ(Text, "  no file started\n");
}

// fwsim on the built volume and on volumes made from the built files.
class FwsimVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!FW_FILES_BUILT) GTEST_SKIP() << "this build makes no firmware images (FW_IMAGES off)";
  }
  static Bytes Read(const std::string& Path) {
    std::ifstream F(Path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(F), {});
  }
  static void Write(const std::string& Path, const Bytes& B) {
    std::ofstream F(Path, std::ios::binary);
    F.write(reinterpret_cast<const char*>(B.data()), static_cast<std::streamsize>(B.size()));
  }
  static std::string Slurp(const std::string& Path) {
    const Bytes B = Read(Path);
    return std::string(B.begin(), B.end());
  }
  // Runs fwsim with the arguments; returns its status, output in Out.
  static int Fwsim(std::vector<const char*> Args, std::string& Out, std::string& Err) {
    Args.insert(Args.begin(), "fwsim");
    std::ostringstream O, E;
    const int Status = Fwsim::Main(static_cast<int>(Args.size()), Args.data(), O, E);
    Out = O.str();
    Err = E.str();
    return Status;
  }
  // Per process: other test processes may run at the same time.
  static std::string TempPath(const char* Name) {
    return ::testing::TempDir() + "fvtest-" + std::to_string(getpid()) + "-" + Name;
  }
  void TearDown() override {
    for (const char* N : {"plain.trace", "fv.trace", "waiting.fv", "bad.fv", "bad-image.fv", "no-record.json"}) {
      std::remove(TempPath(N).c_str());
    }
  }

  const std::string Volume = std::string(FW_IMAGE_DIR) + "/OrvelleQuarl.fv";
  const std::string kDispatchHeading = "\n== Dispatch from the firmware volume ==\n";
};

// The volume's images run as fwsim --images runs the built images (no debug messages: the
// images print none), access for access as the host build.
TEST_F(FwsimVolumeTest, DefaultPlatformDispatchesBothWithTodaysReport) {
  std::string Host, Images, WithFv, Err;
  const std::string HostTrace = TempPath("plain.trace"), FvTrace = TempPath("fv.trace");
  ASSERT_EQ(Fwsim({"--trace", HostTrace.c_str()}, Host, Err), 0) << Err;
  ASSERT_EQ(Fwsim({"--images", FW_IMAGE_DIR}, Images, Err), 0) << Err;
  ASSERT_EQ(Fwsim({"--fv", Volume.c_str(), "--trace", FvTrace.c_str()}, WithFv, Err), 0) << Err;

  const std::string Section = kDispatchHeading +
                              "  1. OrvelleDxe D09C3721-2B77-45EE-9AF5-0B76DB885BFB (DXE driver)\n"
                              "  2. QuarlSmm 0F1AA6DA-BB3B-4F28-801E-366D3F98A83A (combined SMM/DXE driver, SMM run)\n"
                              "  3. QuarlSmm 0F1AA6DA-BB3B-4F28-801E-366D3F98A83A (combined SMM/DXE driver, DXE run)\n";
  const size_t At = WithFv.find(Section);
  ASSERT_NE(At, std::string::npos) << WithFv;
  std::string Rest = WithFv;
  Rest.erase(At, Section.size());
  // The same report as --images from the summary on (the header names the mode).
  EXPECT_NE(WithFv.find("\nMode: volume " + Volume + "\n"), std::string::npos);
  EXPECT_NE(Images.find("\nMode: images " FW_IMAGE_DIR "\n"), std::string::npos);
  EXPECT_EQ(Rest.substr(Rest.find("\n== Summary =="), Rest.find("\nTrace: ") - Rest.find("\n== Summary ==")),
            Images.substr(Images.find("\n== Summary ==")));
  // The drivers' variables come from the images through this build's link maps.
  EXPECT_NE(WithFv.find("HubConfig (185-byte block, bytes the driver filled):\n"), std::string::npos) << WithFv;
  EXPECT_EQ(WithFv.find("not visible"), std::string::npos) << WithFv;
  EXPECT_EQ(Slurp(FvTrace), Slurp(HostTrace));
  EXPECT_FALSE(Slurp(HostTrace).empty());
}

TEST_F(FwsimVolumeTest, TheVolumesImagesAreTheOnesThatRun) {
  // --fv runs the images in the volume, so no other images may be named beside it.
  std::string Out, Err;
  EXPECT_EQ(Fwsim({"--fv", Volume.c_str(), "--images", FW_IMAGE_DIR}, Out, Err), 2);
  EXPECT_EQ(Out, "");
  EXPECT_EQ(Err.substr(0, Err.find('\n') + 1),
            "fwsim: --fv runs the images of the volume's files; --images cannot name others\n");
}

TEST_F(FwsimVolumeTest, TheImageIsTheOneInTheFilesPe32Section) {
  // The built QuarlSmm file with its PE32 section's signature spoilt: the loader refuses the
  // volume's bytes before anything runs, naming the file's section.
  const Bytes Shipped = Read(std::string(FW_IMAGE_DIR) + "/QuarlSmm.ffs");
  const Fv::FfsFile Q = Fv::ParseFfsFile(Shipped.data(), Shipped.size());
  std::vector<Fv::Section> Sections = Q.Sections;
  for (Fv::Section& S : Sections) {
    if (S.Type == Fv::kSectionPe32) S.Data[0] = 'X';
  }
  const Bytes V = Fv::BuildVolume({Read(std::string(FW_IMAGE_DIR) + "/OrvelleDxe.ffs"),
                                   Fv::BuildFfsFile(Q.Name, Q.Type, Sections)});
  const std::string Path = TempPath("bad-image.fv");
  Write(Path, V);
  std::string Out, Err;
  EXPECT_EQ(Fwsim({"--fv", Path.c_str()}, Out, Err), 2);
  EXPECT_EQ(Out, "");
  EXPECT_EQ(Err, "fwsim: QuarlSmm.ffs's PE32 section: not a PE image (no MZ signature)\n");
}

TEST_F(FwsimVolumeTest, APlatformWithoutTheChipsetRecordLeavesQuarlSmmWaitingForIt) {
  // The scenario leaves out the chipset configuration protocol, which QuarlSmm's SMM expression
  // requires: OrvelleDxe and QuarlSmm's boot-time run start, its SMM run never does, and the file
  // names what that run waits for.
  const std::string Path = TempPath("no-record.json");
  {
    std::ofstream F(Path);
    F << R"({"chipset": {"record": {"installed": false}}, "events": ["ready-to-lock", "smi 0xB3"]})";
  }
  std::string Out, Err;
  ASSERT_EQ(Fwsim({"--fv", Volume.c_str(), "--scenario", Path.c_str()}, Out, Err), 0) << Err;
  EXPECT_NE(Out.find(kDispatchHeading +
                     "  1. OrvelleDxe D09C3721-2B77-45EE-9AF5-0B76DB885BFB (DXE driver)\n"
                     "  2. QuarlSmm 0F1AA6DA-BB3B-4F28-801E-366D3F98A83A (combined SMM/DXE driver, DXE run)\n"
                     "  not dispatched: QuarlSmm 0F1AA6DA-BB3B-4F28-801E-366D3F98A83A (combined SMM/DXE driver, SMM run): "
                     "waits for\n"
                     "    ChipsetConfigProtocol DB4A79AC-5BBB-4625-A69E-FEBF9D6D1234\n"),
            std::string::npos)
      << Out;
  EXPECT_NE(Out.find("\n== OrvelleDxe ==\n"), std::string::npos);
  EXPECT_EQ(Out.find("\n== QuarlSmm ==\n"), std::string::npos) << "QuarlSmm's entry ran";
  // Never started is not a failed entry: the later events say which.
  EXPECT_NE(Out.find("-- ready-to-lock --\nQuarlSmm was never started: the event reaches no code of it\n"),
            std::string::npos)
      << Out;
  EXPECT_NE(Out.find("QuarlSmm was never started: no handler, no SMI delivered.\n"), std::string::npos) << Out;
  EXPECT_EQ(Out.find("did not succeed"), std::string::npos) << Out;
}

TEST_F(FwsimVolumeTest, AFileWhoseProtocolNeverComesWaitsAndIsNamed) {
  // The built QuarlSmm file again, its expression also asking for P3, which nothing installs.
  const Bytes Shipped = Read(std::string(FW_IMAGE_DIR) + "/QuarlSmm.ffs");
  const Fv::FfsFile Q = Fv::ParseFfsFile(Shipped.data(), Shipped.size());
  std::vector<Fv::Section> Sections = Q.Sections;
  for (Fv::Section& S : Sections) {
    if (S.Type == Fv::kSectionSmmDepex) {
      S.Data = Cat({Bytes(S.Data.begin(), S.Data.end() - 1), PUSH, GuidBytes(kP3), AND, END});
    }
  }
  const Bytes Orvelle = Read(std::string(FW_IMAGE_DIR) + "/OrvelleDxe.ffs");
  const Bytes V = Fv::BuildVolume({Fv::BuildFfsFile(Q.Name, Q.Type, Sections), Orvelle});
  const std::string Path = TempPath("waiting.fv");
  Write(Path, V);
  std::string Out, Err;
  ASSERT_EQ(Fwsim({"--fv", Path.c_str()}, Out, Err), 0) << Err;
  EXPECT_NE(Out.find(kDispatchHeading +
                     "  1. QuarlSmm 0F1AA6DA-BB3B-4F28-801E-366D3F98A83A (combined SMM/DXE driver, DXE run)\n"
                     "  2. OrvelleDxe D09C3721-2B77-45EE-9AF5-0B76DB885BFB (DXE driver)\n"
                     "  not dispatched: QuarlSmm 0F1AA6DA-BB3B-4F28-801E-366D3F98A83A (combined SMM/DXE driver, SMM run): "
                     "waits for\n"
                     "    AAAA0003-0000-0000-0000-000000000003\n"),
            std::string::npos)
      << Out;
  EXPECT_NE(Out.find("\n== OrvelleDxe ==\n"), std::string::npos);
  EXPECT_EQ(Out.find("\n== QuarlSmm ==\n"), std::string::npos) << "QuarlSmm's entry ran";
}

TEST_F(FwsimVolumeTest, BadVolumesAreRefusedBeforeAnythingRuns) {
  const std::string Path = TempPath("bad.fv");
  Bytes V = Read(Volume);
  ASSERT_GT(V.size(), 0x100u);
  V[0x48 + 0x40] ^= 1;  // inside the first file's data
  Write(Path, V);
  std::string Out, Err;
  EXPECT_EQ(Fwsim({"--fv", Path.c_str()}, Out, Err), 2);
  EXPECT_EQ(Out, "");
  EXPECT_EQ(Err, "fwsim: " + Path + ": file at 0x48: data checksum wrong\n");
  EXPECT_EQ(Fwsim({"--fv", "/nonexistent/x.fv"}, Out, Err), 2);
  EXPECT_EQ(Err, std::string("fwsim: cannot read the volume /nonexistent/x.fv: ") + std::strerror(ENOENT) + "\n");
  // A folder is refused with its reason, never read as an empty volume or an abort.
  const std::string Folder = std::filesystem::path(Path).parent_path().string();
  EXPECT_EQ(Fwsim({"--fv", Folder.c_str()}, Out, Err), 2);
  EXPECT_EQ(Err, "fwsim: cannot read the volume " + Folder + ": it is a folder\n");
}

}  // namespace
