// SPDX-License-Identifier: BSD-2-Clause-Patent
// The close message's receiver stand-in and SMM communication: Communicate takes a buffer only
// wholly inside fixed communication-buffer memory (reserved, runtime-services data, ACPI NVS) and
// outside SMRAM; a message is taken only whole, naming the private data PCD token 539 published
// before the lock (which lies in SMRAM), and only once; what the OS sends after boot (a repeated
// close request, a forged message) is refused, reported and changes nothing in SMRAM.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "Library/ByteAccess.h"
#include "Protocol/SmmReadyToLock.h"
#include "QuarlSmm/S3SaveTable/S3SaveTable.h"
#include "Simulator/Firmware/Platform.h"
#include "Simulator/Firmware/S3Communication.h"
#include "Simulator/Firmware/SmmEnvironment.h"
#include "Simulator/Images/SmramGuard.h"
#include "Tools/fwsim/Fwsim.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint64_t Addr(const void* P) { return reinterpret_cast<uint64_t>(P); }

class CloseReceiver : public ::testing::Test {
 protected:
  Sim::Platform P;
  Sim::SmmEnvironment Smm{P};
  Sim::SmmCommunicationReceiver Receiver{P, &Smm};
  uint8_t* Private = nullptr;  // 16 bytes of SMRAM standing for QelS3LibPrivateData
  uint8_t* Table = nullptr;    // a table's header in SMRAM

  void SetUp() override {
    void* B = nullptr;
    ASSERT_EQ(Smm.smram.Allocate(EfiRuntimeServicesData, 16, &B), EFI_SUCCESS);
    Private = static_cast<uint8_t*>(B);
    ASSERT_EQ(Smm.smram.Allocate(EfiRuntimeServicesData, 0x4004, &B), EFI_SUCCESS);
    Table = static_cast<uint8_t*>(B);
    std::memset(Private, 0, 16);
    std::memset(Table, 0, 0x4004);
    WriteLe32(Table, 0x54335351);
    WriteLe64(Table + 32, 0x4000);
    WriteLe64(Table + 40, 48);
    WriteLe32(Table + 0x4000, 0x01558844);
    WritePointer(Private + 8, Table);
    P.Pcd64[Quarl::PcdS3LibPrivateData] = Addr(Private);
    Sim::InstallSmmReadyToLock(P);  // the receiver learns token 539 now
    P.Pcd64[Quarl::PcdS3LibPrivateData] = 0;  // changed after the lock: not believed
  }

  // A close message naming PrivateData, in Buffer (boot-time pool unless given), delivered as the
  // SMM core delivers it (the data after the header).
  EFI_STATUS Deliver(uint64_t PrivateData, uint8_t* Buffer = nullptr) {
    void* Own = nullptr;
    if (Buffer == nullptr) {
      P.pool.Allocate(EfiRuntimeServicesData, 40, &Own);
      Buffer = static_cast<uint8_t*>(Own);
    }
    std::memset(Buffer, 0, 40);
    std::memcpy(Buffer, &Quarl::kS3TableCloseMessageGuid, 16);
    WriteLe64(Buffer + 16, 16);
    WriteLe32(Buffer + 24, 1);
    WriteLe64(Buffer + 32, PrivateData);
    UINTN Size = 16;
    const EFI_STATUS Status = Smm.ManageSmi(Quarl::kS3TableCloseMessageGuid, Buffer + 24, &Size);
    if (Own != nullptr) P.pool.Free(Own);
    return Status;
  }
  Bytes SmramBytes() const {
    Sim::SmramGuard::InstrumentScope Reading;
    return Sim::BytesAt(reinterpret_cast<const void*>(Smm.smram.Base()), Smm.smram.RegionSize());
  }
};

TEST_F(CloseReceiver, TakesOnlyTheMessageNamingThePublishedPrivateDataOnce) {
  EXPECT_EQ(Receiver.PublishedPrivateData(), Addr(Private));
  const Bytes Before = SmramBytes();
  // Refused, each with its reason: another address in SMRAM, one outside it, no address.
  const struct {
    uint64_t PrivateData;
    const char* Reason;
  } Refused[] = {
      {Addr(Table), "is not the address published in PCD 539 before the lock"},
      {0x1000, "is not the address published in PCD 539 before the lock"},
      {0, "is not the address published in PCD 539 before the lock"},
  };
  // From outside SMRAM every message is refused, whatever it names: the OS could have written it.
  for (const uint64_t Named : {Addr(Table), Addr(Private), uint64_t{0x1000}}) {
    SCOPED_TRACE(Named);
    EXPECT_EQ(Deliver(Named), EFI_ACCESS_DENIED);
    ASSERT_FALSE(Receiver.Messages.empty());
    EXPECT_FALSE(Receiver.Messages.back().TableClose);
    EXPECT_EQ(Receiver.Messages.back().Refused, "the message does not lie in SMRAM");
  }
  EXPECT_EQ(Receiver.LastTableClose(), nullptr);
  EXPECT_EQ(SmramBytes(), Before);

  // From SMRAM, as SMM code delivers it: refused only for the PrivateData it names.
  void* Own = nullptr;
  ASSERT_EQ(Smm.smram.Allocate(EfiRuntimeServicesData, 40, &Own), EFI_SUCCESS);
  for (const auto& R : Refused) {
    SCOPED_TRACE(R.PrivateData);
    EXPECT_EQ(Deliver(R.PrivateData, static_cast<uint8_t*>(Own)), EFI_ACCESS_DENIED);
    EXPECT_FALSE(Receiver.Messages.back().TableClose);
    EXPECT_NE(Receiver.Messages.back().Refused.find(R.Reason), std::string::npos) << Receiver.Messages.back().Refused;
  }
  Smm.smram.Free(Own);
  EXPECT_EQ(Receiver.LastTableClose(), nullptr);

  // The right one is taken, built in SMRAM as the driver builds it, with the table it names; a
  // second one is refused.
  void* InSmram = nullptr;
  ASSERT_EQ(Smm.smram.Allocate(EfiRuntimeServicesData, 40, &InSmram), EFI_SUCCESS);
  EXPECT_EQ(Deliver(Addr(Private), static_cast<uint8_t*>(InSmram)), EFI_SUCCESS);
  Smm.smram.Free(InSmram);
  const Sim::SmmCommunicateMessage* M = Receiver.LastTableClose();
  ASSERT_NE(M, nullptr);
  EXPECT_TRUE(M->InSmram);
  EXPECT_EQ(M->TableAddress, Addr(Table));
  EXPECT_EQ(M->Table.size(), 0x4004u);
  const size_t Taken = Receiver.Messages.size();
  ASSERT_EQ(Smm.smram.Allocate(EfiRuntimeServicesData, 40, &InSmram), EFI_SUCCESS);
  EXPECT_EQ(Deliver(Addr(Private), static_cast<uint8_t*>(InSmram)), EFI_ACCESS_DENIED);
  Smm.smram.Free(InSmram);
  EXPECT_EQ(Receiver.Messages.back().Refused, "the table was handed off already");
  EXPECT_EQ(Receiver.Messages.size(), Taken + 1);
  EXPECT_EQ(Receiver.LastTableClose(), &Receiver.Messages[Taken - 1]);
}

// Communicate takes a buffer only wholly outside SMRAM and whole: header, and no more data than
// the buffer holds; a GUID no handler is registered for reaches nothing.
TEST_F(CloseReceiver, CommunicateChecksTheBuffer) {
  void* B = nullptr;
  ASSERT_EQ(P.pool.Allocate(EfiRuntimeServicesData, 40, &B), EFI_SUCCESS);
  uint8_t* Buffer = static_cast<uint8_t*>(B);
  std::memset(Buffer, 0, 40);
  std::memcpy(Buffer, &Quarl::kS3TableCloseMessageGuid, 16);
  WriteLe64(Buffer + 16, 17);  // more than the 16 bytes that follow
  UINTN Size = 40;
  EXPECT_EQ(Receiver.Protocol.Communicate(&Receiver.Protocol, Buffer, &Size), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Receiver.Messages.empty());
  Size = 20;  // no whole header
  EXPECT_EQ(Receiver.Protocol.Communicate(&Receiver.Protocol, Buffer, &Size), EFI_INVALID_PARAMETER);
  const EFI_GUID Nobody = {0x0BAD0BAD, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
  std::memcpy(Buffer, &Nobody, 16);
  WriteLe64(Buffer + 16, 16);
  Size = 40;
  EXPECT_EQ(Receiver.Protocol.Communicate(&Receiver.Protocol, Buffer, &Size), EFI_NOT_FOUND);
  EXPECT_TRUE(Receiver.Messages.empty());
  ASSERT_EQ(Receiver.Calls.size(), 3u);
  P.pool.Free(B);
}

// The SMM core hands every buffer outside SMRAM to the handlers, whatever its memory type, as PI
// cores do: the handler's own check decides. The close receiver refuses each, since it came in
// through Communicate.
TEST_F(CloseReceiver, CommunicateHandsEveryBufferOutsideSmramToTheHandlers) {
  const EFI_MEMORY_TYPE Types[] = {EfiReservedMemoryType, EfiRuntimeServicesData, EfiACPIMemoryNVS,
                                   EfiBootServicesData,   EfiConventionalMemory,  EfiLoaderData,
                                   EfiACPIReclaimMemory,  EfiRuntimeServicesCode};
  for (const EFI_MEMORY_TYPE Type : Types) {
    SCOPED_TRACE(Sim::MemoryTypeName(Type));
    void* B = nullptr;
    ASSERT_EQ(P.pool.Allocate(Type, 40, &B), EFI_SUCCESS);
    auto* Buffer = static_cast<uint8_t*>(B);
    std::memset(Buffer, 0, 40);
    std::memcpy(Buffer, &Quarl::kS3TableCloseMessageGuid, 16);
    WriteLe64(Buffer + 16, 16);
    WriteLe32(Buffer + 24, 1);
    WriteLe64(Buffer + 32, Addr(Private));  // the published one: refused all the same
    const size_t Messages = Receiver.Messages.size();
    UINTN Size = 40;
    EXPECT_EQ(Receiver.Protocol.Communicate(&Receiver.Protocol, Buffer, &Size), EFI_ACCESS_DENIED);
    ASSERT_EQ(Receiver.Messages.size(), Messages + 1);
    EXPECT_TRUE(Receiver.Messages.back().ThroughCommunicate);
    EXPECT_EQ(Receiver.Messages.back().Refused, "the message came in through Communicate, not from SMM code");
    EXPECT_TRUE(Receiver.Calls.back().Refused.empty()) << Receiver.Calls.back().Refused;
    EXPECT_EQ(Receiver.Calls.back().Type, Type);
    P.pool.Free(B);
  }
  EXPECT_EQ(Receiver.LastTableClose(), nullptr);
  // Memory that is no pool block at all (a stack buffer) is no memory of the map: refused.
  uint8_t Stack[40] = {};
  UINTN Size = 40;
  EXPECT_EQ(Receiver.Protocol.Communicate(&Receiver.Protocol, Stack, &Size), EFI_ACCESS_DENIED);
  EXPECT_EQ(Receiver.Calls.back().Refused, "the buffer is not memory of the platform's memory map");
}

// After the whole boot, the OS sends the close request again and forged close messages: the SMM
// core refuses what is not in fixed memory; the driver took its handler back after its own
// request, so a request in fixed memory reaches nothing; the receiver refuses the messages. Each
// is reported, and SMRAM does not change.
TEST(CloseAfterBoot, RequestsAndForgedMessagesFromTheOsAreRefused) {
  const std::string Json = R"({"events": ["ready-to-lock", "ready-to-boot", "communicate s3-close-request",
                                          "communicate s3-close-request in acpi-nvs",
                                          "communicate s3-close in runtime-services-data",
                                          "communicate s3-close 0x1000 in reserved"]})";
  Sim::Platform P;
  std::ostringstream Out;
  const Fwsim::RunFacts F = Fwsim::RunScenario(P, Fwsim::Scenario::FromJson(Json), Out);
  const std::string Report = Out.str();
  for (const Fwsim::EventFacts& E : F.Events) {
    EXPECT_TRUE(E.Violations.empty()) << E.Name;
    EXPECT_TRUE(E.Hazards.empty()) << E.Name;
  }
  EXPECT_NE(Report.find("BootScriptLocked 1, TableClosed 1"), std::string::npos) << Report;
  const auto Section = [&](const std::string& Title) {
    const size_t At = Report.find("-- " + Title + " --");
    EXPECT_NE(At, std::string::npos) << Title;
    const size_t End = Report.find("\n-- ", At + 1);
    return Report.substr(At, End == std::string::npos ? std::string::npos : End - At);
  };
  const std::string Request = Section("communicate s3-close-request");
  // The driver's handler is gone after its close: the core has nobody to hand the request to.
  EXPECT_NE(Request.find("Communicate returned EFI_NOT_FOUND"), std::string::npos) << Request;
  EXPECT_NE(Request.find("SMM core: no handler for"), std::string::npos) << Request;
  EXPECT_NE(Request.find("SMRAM: unchanged"), std::string::npos) << Request;
  const std::string Fixed = Section("communicate s3-close-request in acpi-nvs");
  EXPECT_NE(Fixed.find("Communicate returned EFI_NOT_FOUND"), std::string::npos) << Fixed;
  EXPECT_NE(Fixed.find("SMRAM: unchanged"), std::string::npos) << Fixed;
  const std::string Again = Section("communicate s3-close in runtime-services-data");
  EXPECT_NE(Again.find("refused: the message came in through Communicate, not from SMM code"), std::string::npos) << Again;
  EXPECT_NE(Again.find("SMRAM: unchanged"), std::string::npos) << Again;
  const std::string Forged = Section("communicate s3-close 0x1000 in reserved");
  EXPECT_NE(Forged.find("refused: the message came in through Communicate, not from SMM code"), std::string::npos) << Forged;
  EXPECT_NE(Forged.find("SMRAM: unchanged"), std::string::npos) << Forged;
}

}  // namespace
