#include "Simulator/Firmware/S3Communication.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "Library/ByteAccess.h"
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

EFI_STATUS EFIAPI ReceiverCommunicate(const EFI_SMM_COMMUNICATION_PROTOCOL* This, VOID* CommBuffer,
                                      UINTN* CommSize) {
  Platform::Current().NoteCall("Communicate");
  return SmmCommunicationReceiver::Current().Receive(CommBuffer, CommSize);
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
    : P_(P), Smm_(Smm), Previous_(gCurrentReceiver) {
  gCurrentReceiver = this;
  Protocol.Communicate = ReceiverCommunicate;
  EFI_HANDLE Handle = nullptr;
  P_.InstallProtocol(&Handle, EFI_SMM_COMMUNICATION_PROTOCOL_GUID, &Protocol);
}

SmmCommunicationReceiver::~SmmCommunicationReceiver() {
  if (P_.FindProtocol(EFI_SMM_COMMUNICATION_PROTOCOL_GUID) == &Protocol) {
    P_.UninstallProtocol(EFI_SMM_COMMUNICATION_PROTOCOL_GUID);
  }
  if (gCurrentReceiver == this) gCurrentReceiver = Previous_;
}

SmmCommunicationReceiver& SmmCommunicationReceiver::Current() {
  if (gCurrentReceiver == nullptr) throw std::logic_error("no SMM communication receiver");
  return *gCurrentReceiver;
}

EFI_STATUS SmmCommunicationReceiver::Receive(VOID* CommBuffer, UINTN* CommSize) {
  if (CommBuffer == nullptr || CommSize == nullptr) return EFI_INVALID_PARAMETER;
  SmramGuard::SmmScope InSmm;  // the message is handled in SMM
  SmmCommunicateMessage M;
  M.CommSize = *CommSize;
  const uint64_t Address = reinterpret_cast<uint64_t>(CommBuffer);
  const uint64_t Take = M.CommSize < kMaxMessageBytes ? M.CommSize : kMaxMessageBytes;
  const uint8_t* B = static_cast<const uint8_t*>(CommBuffer);
  // The message is read only where the sender's buffer really is.
  if (IsReadableBlock(P_, Smm_, Address, Take)) M.Bytes.assign(B, B + Take);
  if (M.Bytes.size() >= 40 && std::memcmp(M.Bytes.data(), &kTableCloseGuid, 16) == 0 &&
      ReadLe64(M.Bytes.data() + 16) == 16 && ReadLe32(M.Bytes.data() + 24) == 1) {
    M.TableClose = true;
    M.PrivateDataAddress = ReadLe64(M.Bytes.data() + 32);
    if (IsReadableBlock(P_, Smm_, M.PrivateDataAddress, kPrivateDataSize)) {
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
    }
  }
  Messages.push_back(std::move(M));
  return Answer;
}

const SmmCommunicateMessage* SmmCommunicationReceiver::LastTableClose() const {
  for (auto It = Messages.rbegin(); It != Messages.rend(); ++It) {
    if (It->TableClose) return &*It;
  }
  return nullptr;
}

std::vector<std::string> SmmCommunicationReceiver::Describe() const {
  std::vector<std::string> Lines;
  if (Messages.empty()) Lines.push_back("no SMM communication message");
  for (const SmmCommunicateMessage& M : Messages) {
    if (!M.TableClose) {
      Lines.push_back("SMM communication message of " + std::to_string(M.CommSize) + " bytes");
      continue;
    }
    Lines.push_back("S3 table close message (" + std::to_string(M.CommSize) + " bytes), private data at " +
                    Hex(M.PrivateDataAddress));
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
  // Its notifications have run: the platform closes and locks SMRAM now when it locks there.
  SmmEnvironment* Smm = SmmEnvironment::CurrentOrNull();
  if (Smm != nullptr && Smm->LockPoint == SmramLockPoint::ReadyToLock) Smm->LockSmram();
}

void SignalReadyToBoot(Platform& P) { P.SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT); }

}  // namespace Sim
