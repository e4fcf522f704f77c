// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Simulator/Firmware/S3Communication.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "Library/ByteAccess.h"
#include "Protocol/SmmExitBootServices.h"
#include "Protocol/SmmReadyToLock.h"
#include "Simulator/Common/HexText.h"
#include "Simulator/Firmware/S3Table.h"

namespace Sim {

namespace {
SmmCommunicationReceiver* gCurrentReceiver = nullptr;

constexpr EFI_GUID kTableCloseGuid = {
    0x5C4061F0, 0xD051, 0x4F43, {0xBC, 0x23, 0x5E, 0x5E, 0x89, 0xB3, 0xCE, 0xC0}};
constexpr uint64_t kMaxMessageBytes = 4096;
constexpr uint64_t kPrivateDataSize = 16;
constexpr uint64_t kTableHeaderSize = 48;
constexpr UINTN kPcdPrivateData = 539;

constexpr uint64_t kHeaderSize = 24;
constexpr uint64_t kCloseDataSize = 16;

EFI_STATUS EFIAPI ReceiverCommunicate(const EFI_SMM_COMMUNICATION_PROTOCOL* /*This*/, VOID* CommBuffer,
                                      UINTN* CommSize) {
  Platform::Current().NoteCall("Communicate");
  return SmmCommunicationReceiver::Current().Communicate(CommBuffer, CommSize);
}

uint8_t gReadyToLockInterface = 0;

}  // namespace

namespace {
template <typename BlockMap>
bool InsideBlock(const BlockMap& Blocks, uint64_t Address, uint64_t Size) {
  for (const auto& [Ptr, Block] : Blocks) {
    const uint64_t Start = reinterpret_cast<uint64_t>(Ptr);
    if (Address >= Start && Address - Start <= Block.Size && Size <= Block.Size - (Address - Start)) {
      return true;
    }
  }
  return false;
}
}  // namespace

bool IsReadableBlock(Platform& P, SmmEnvironment* Smm, uint64_t Address, uint64_t Size) {
  if (InsideBlock(P.pool.Blocks(), Address, Size)) return true;
  return Smm != nullptr && InsideBlock(Smm->smram.Blocks(), Address, Size);
}

SmmCommunicationReceiver::SmmCommunicationReceiver(Platform& P, SmmEnvironment* Smm)
    : P_(P), Smm_(Smm != nullptr ? Smm : SmmEnvironment::CurrentOrNull()), Previous_(gCurrentReceiver) {
  gCurrentReceiver = this;
  Protocol.Communicate = ReceiverCommunicate;
  EFI_HANDLE Handle = nullptr;
  P_.InstallProtocol(&Handle, EFI_SMM_COMMUNICATION_PROTOCOL_GUID, &Protocol);
  if (Smm_ == nullptr) return;
  Smm_->AddPlatformSmiHandler(kTableCloseGuid, this, [this](void* Data, UINTN* Size) { return ReceiveClose(Data, Size); });
  // The private data's address as published before the lock: what a close message must name.
  if (Smm_->FindSmmProtocol(EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID) != nullptr) {
    Published_ = P_.Pcd64[kPcdPrivateData];
  } else {
    Smm_->AddPlatformSmmNotify(EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID, this, [this] { Published_ = P_.Pcd64[kPcdPrivateData]; });
  }
}

SmmCommunicationReceiver::~SmmCommunicationReceiver() {
  if (P_.FindProtocol(EFI_SMM_COMMUNICATION_PROTOCOL_GUID) == &Protocol) {
    P_.UninstallProtocol(EFI_SMM_COMMUNICATION_PROTOCOL_GUID);
  }
  if (Smm_ != nullptr) Smm_->RemovePlatformEntries(this);
  if (gCurrentReceiver == this) gCurrentReceiver = Previous_;
}

SmmCommunicationReceiver& SmmCommunicationReceiver::Current() {
  if (gCurrentReceiver == nullptr) throw std::logic_error("no SMM communication receiver");
  return *gCurrentReceiver;
}

void SmmCommunicationReceiver::RemoveCloseReceiver() {
  if (Smm_ != nullptr) Smm_->RemovePlatformEntries(this);
}

bool SmmCommunicationReceiver::OutsideSmram(uint64_t Address, uint64_t Size) const {
  if (Size != 0 && Address > ~0ull - (Size - 1)) return false;
  const uint64_t Last = Size == 0 ? Address : Address + (Size - 1);
  if (Smm_ == nullptr) return true;
  for (const EFI_SMRAM_DESCRIPTOR& D : Smm_->Descriptors) {
    if (D.PhysicalSize == 0) continue;
    if (Address <= D.CpuStart + (D.PhysicalSize - 1) && D.CpuStart <= Last) return false;
  }
  return true;
}

std::string SmmCommunicationReceiver::InSmram(uint64_t Address, uint64_t Size) const {
  if (Smm_ == nullptr) return "";
  if (Size != 0 && Address > ~0ull - (Size - 1)) return "";  // wraps around: refused as no whole buffer
  const uint64_t Last = Size == 0 ? Address : Address + (Size - 1);
  bool Overlaps = false, Inside = false;
  const auto Range = [&](uint64_t Start, uint64_t Bytes) {
    if (Bytes == 0) return;
    const uint64_t End = Start + (Bytes - 1);
    Overlaps = Overlaps || (Address <= End && Start <= Last);
    Inside = Inside || (Address >= Start && Last <= End);
  };
  // What the descriptors report, and the SMRAM region itself whatever they report.
  for (const EFI_SMRAM_DESCRIPTOR& D : Smm_->Descriptors) Range(D.CpuStart, D.PhysicalSize);
  Range(Smm_->smram.Base(), Smm_->smram.RegionSize());
  if (!Overlaps) return "";
  return Inside ? "the buffer lies in SMRAM" : "the buffer lies partly in SMRAM";
}

EFI_STATUS SmmCommunicationReceiver::Communicate(VOID* CommBuffer, UINTN* CommSize) {
  if (CommBuffer == nullptr || CommSize == nullptr) return EFI_INVALID_PARAMETER;
  SmramGuard::SmmScope InSmm;  // the SMM core takes the buffer in SMM
  SmmCommunicateCall Call;
  Call.CommSize = *CommSize;
  const uint64_t Address = reinterpret_cast<uint64_t>(CommBuffer);
  const uint64_t Take = Call.CommSize < kMaxMessageBytes ? Call.CommSize : kMaxMessageBytes;
  const uint8_t* B = static_cast<const uint8_t*>(CommBuffer);
  // A buffer that lies in SMRAM, or runs into it, is refused before anything of it is read: the
  // handlers would read and write SMRAM as if it were the sender's buffer.
  if (const std::string In = InSmram(Address, Call.CommSize); !In.empty()) {
    Call.Refused = In;
    Call.Status = EFI_ACCESS_DENIED;
    Calls.push_back(std::move(Call));
    return EFI_ACCESS_DENIED;
  }
  // The SMM core hands every buffer wholly outside SMRAM to the handlers, as PI cores do: which
  // buffers SMM may use (the fixed communication buffers of the memory map at the lock) is the
  // handler's own check. Only memory the platform's map does not hold at all is refused here,
  // since there is nothing behind it to read. The report's copy of the bytes is the instrument's.
  const Pool::Block* Block = P_.pool.BlockHolding(Address, Call.CommSize);
  Call.Type = Block != nullptr ? Block->Type : EfiMaxMemoryType;
  if (IsReadableBlock(P_, Smm_, Address, Take)) {
    SmramGuard::InstrumentScope Reading;
    Call.Bytes.assign(B, B + Take);
  }
  uint64_t Length = Call.Bytes.size() >= kHeaderSize ? ReadLe64(Call.Bytes.data() + 16) : 0;
  if (Block == nullptr) {
    Call.Refused = "the buffer is not memory of the platform's memory map";
    Call.Status = EFI_ACCESS_DENIED;
    Calls.push_back(std::move(Call));
    return EFI_ACCESS_DENIED;
  }
  if (Call.Bytes.size() < kHeaderSize || !OutsideSmram(Address, Call.CommSize) || Length > Call.CommSize - kHeaderSize ||
      Smm_ == nullptr) {
    Call.Refused = "not a whole communicate header and data outside SMRAM";
    Call.Status = EFI_INVALID_PARAMETER;
    Calls.push_back(std::move(Call));
    return EFI_INVALID_PARAMETER;
  }
  if (Smm_->guard.Locked()) {
    SmmMemoryTouch Handed = DescribePoolMemory(P_, Address);
    Handed.TimeNs = P_.bus.NowNs();
    Handed.Address = Address;
    Handed.Width = 0;
    Handed.Write = false;
    Handed.HandedIn = true;
    P_.bus.SmmTouches.push_back(std::move(Handed));
  }
  EFI_GUID Guid;
  std::memcpy(&Guid, Call.Bytes.data(), sizeof Guid);
  UINTN Size = static_cast<UINTN>(Length);
  const size_t Index = Calls.size();
  Calls.push_back(std::move(Call));
  // What the core hands the handlers: a handler given this data got it from outside SMM (SMM
  // code the handlers call may deliver messages of its own meanwhile, from elsewhere).
  void* const Saved = CommunicateData_;
  CommunicateData_ = static_cast<uint8_t*>(CommBuffer) + kHeaderSize;
  const EFI_STATUS Status = Smm_->ManageSmi(Guid, static_cast<uint8_t*>(CommBuffer) + kHeaderSize, &Size);
  CommunicateData_ = Saved;
  {
    SmramGuard::InstrumentScope Core;  // the SMM core's own write-back of the length
    WriteLe64(static_cast<uint8_t*>(CommBuffer) + 16, Size);
  }
  *CommSize = static_cast<UINTN>(kHeaderSize + Size);
  Calls[Index].Status = Status;
  return Status;
}

EFI_STATUS SmmCommunicationReceiver::ReceiveClose(VOID* Data, UINTN* Size) {
  SmmCommunicateMessage M;
  if (Data == nullptr || Size == nullptr) {
    M.Refused = "no message";
  } else {
    M.CommSize = kHeaderSize + *Size;
    const uint64_t Address = reinterpret_cast<uint64_t>(Data) - kHeaderSize;
    const uint64_t Take = M.CommSize < kMaxMessageBytes ? M.CommSize : kMaxMessageBytes;
    // The message comes from SMM code (in SMRAM, where the sender built it) or through
    // Communicate (in fixed communication-buffer memory, which the SMM core checked).
    if (reinterpret_cast<uint64_t>(Data) >= kHeaderSize && IsReadableBlock(P_, Smm_, Address, Take)) {
      SmramGuard::InstrumentScope Reading;
      const uint8_t* B = reinterpret_cast<const uint8_t*>(Address);
      M.Bytes.assign(B, B + Take);
    }
    M.InSmram = Smm_ != nullptr && Smm_->smram.Contains(reinterpret_cast<const void*>(Address)) &&
                Smm_->smram.Contains(reinterpret_cast<const void*>(Address + Take - 1));
    M.ThroughCommunicate = CommunicateData_ != nullptr && Data == CommunicateData_;
    M.AfterExitBootServices = Smm_ != nullptr && Smm_->FindSmmProtocol(SMM_EXIT_BOOT_SERVICES_PROTOCOL_GUID) != nullptr;
    if (M.ThroughCommunicate || !M.InSmram) {
      // Bytes from outside SMRAM may be the OS's: the PrivateData in them proves nothing.
      M.Refused = M.ThroughCommunicate ? "the message came in through Communicate, not from SMM code"
                                       : "the message does not lie in SMRAM";
    } else if (M.AfterExitBootServices) {
      M.Refused = "the message came after exit-boot-services";
    } else if (RefuseEvery) {
      M.Refused = "the platform's receiver refuses every close message";
    } else if (M.Bytes.size() != kHeaderSize + kCloseDataSize || ReadLe32(M.Bytes.data() + 24) != 1) {
      M.Refused = "not a close message of 16 bytes with command 1";
    } else {
      M.PrivateDataAddress = ReadLe64(M.Bytes.data() + 32);
      if (Published_ == 0 || M.PrivateDataAddress != Published_) {
        M.Refused = "PrivateData " + Hex(M.PrivateDataAddress) + " is not the address published in PCD 539 before the lock";
      } else if (Smm_ == nullptr || !IsReadableBlock(P_, Smm_, M.PrivateDataAddress, kPrivateDataSize) ||
                 !Smm_->smram.Contains(reinterpret_cast<const void*>(M.PrivateDataAddress))) {
        M.Refused = "PrivateData " + Hex(M.PrivateDataAddress) + " does not lie in SMRAM";
      } else if (Acted_) {
        M.Refused = "the table was handed off already";
      }
    }
  }
  if (!M.Refused.empty()) {
    Messages.push_back(std::move(M));
    return EFI_ACCESS_DENIED;
  }
  Acted_ = true;
  M.TableClose = true;
  const uint8_t* Pd = reinterpret_cast<const uint8_t*>(M.PrivateDataAddress);
  M.PrivateData.assign(Pd, Pd + kPrivateDataSize);
  M.TableAddress = ReadLe64(Pd + 8);
  if (IsReadableBlock(P_, Smm_, M.TableAddress, kTableHeaderSize)) {
    const uint8_t* T = reinterpret_cast<const uint8_t*>(M.TableAddress);
    const uint64_t TableSize = ReadLe64(T + 32);
    if (TableSize <= ~0ull - 4 && IsReadableBlock(P_, Smm_, M.TableAddress, TableSize + 4)) {
      M.Table.assign(T, T + TableSize + 4);
    }
  }
  Messages.push_back(std::move(M));
  return EFI_SUCCESS;
}

const SmmCommunicateMessage* SmmCommunicationReceiver::LastTableClose() const {
  for (auto It = Messages.rbegin(); It != Messages.rend(); ++It) {
    if (It->TableClose) return &*It;
  }
  return nullptr;
}

std::vector<std::string> SmmCommunicationReceiver::Describe() const {
  std::vector<std::string> Lines;
  if (Messages.empty()) Lines.push_back("no S3 table close message");
  for (const SmmCommunicateMessage& M : Messages) {
    // Who delivered it and when, as the receiver saw it.
    const std::string From = std::string(M.ThroughCommunicate ? "came in through Communicate"
                                         : M.InSmram          ? "delivered by SMM code from SMRAM"
                                                              : "delivered by SMM code from outside SMRAM") +
                             (M.AfterExitBootServices ? ", after exit-boot-services" : "");
    if (!M.TableClose) {
      Lines.push_back("S3 table close message (" + std::to_string(M.CommSize) + " bytes) refused: " + M.Refused + " (" +
                      From + ")");
      continue;
    }
    Lines.push_back("S3 table close message (" + std::to_string(M.CommSize) + " bytes), private data at " +
                    Hex(M.PrivateDataAddress) + " (" + From + ")");
    if (M.PrivateData.size() == kPrivateDataSize) {
      Lines.push_back("  BootScriptLocked " + std::to_string(M.PrivateData[0]) + ", TableClosed " +
                      std::to_string(M.PrivateData[1]) + ", Table " + Hex(M.TableAddress));
    } else {
      Lines.push_back("  private data not readable");
    }
    if (M.Table.empty()) {
      Lines.push_back("  table not readable");
    } else {
      for (const std::string& L : DescribeS3Table(M.Table)) Lines.push_back("  " + L);
    }
  }
  return Lines;
}

void InstallSmmReadyToLock(Platform& P) {
  EFI_HANDLE Handle = nullptr;
  P.InstallProtocol(&Handle, EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, &gReadyToLockInterface);
}

void SignalReadyToBoot(Platform& P) { P.SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT); }

}  // namespace Sim
