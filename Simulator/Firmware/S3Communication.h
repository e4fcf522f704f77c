// The platform's SMM communication receiver as the S3 save table library meets it at
// ready-to-boot, and the two boot events of the library's life (host only).
//
// The receiver is installed in the boot-time protocol database. Each Communicate call is
// recorded with the message bytes; a table close message (its header GUID, MessageLength 16,
// Command 1) is followed at once to the QelS3LibPrivateData it names and to the table that
// data names, both copied while Communicate runs, since the sender releases the table as soon
// as the call returns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Protocol/SmmCommunication.h"
#include "Simulator/Firmware/Platform.h"
#include "Simulator/Firmware/SmmEnvironment.h"

namespace Sim {

struct SmmCommunicateMessage {
  uint64_t CommSize = 0;        // the size handed over by reference
  std::vector<uint8_t> Bytes;   // the message (CommSize bytes, at most 4096)
  bool TableClose = false;      // an S3 table close message
  uint64_t PrivateDataAddress = 0;
  std::vector<uint8_t> PrivateData;  // 16 bytes, empty when the address is not readable
  uint64_t TableAddress = 0;
  std::vector<uint8_t> Table;  // header to guard word, empty when not readable
};

class SmmCommunicationReceiver {
 public:
  // Installed in P's boot-time protocol database. The sender's buffers are read only where
  // they lie in a live block of P's pool or of Smm's SMRAM pool (when given).
  explicit SmmCommunicationReceiver(Platform& P, SmmEnvironment* Smm = nullptr);
  ~SmmCommunicationReceiver();
  SmmCommunicationReceiver(const SmmCommunicationReceiver&) = delete;
  SmmCommunicationReceiver& operator=(const SmmCommunicationReceiver&) = delete;
  static SmmCommunicationReceiver& Current();

  EFI_SMM_COMMUNICATION_PROTOCOL Protocol{};
  EFI_STATUS Answer = EFI_SUCCESS;  // what Communicate returns
  std::vector<SmmCommunicateMessage> Messages;

  // The last table close message received, or null.
  const SmmCommunicateMessage* LastTableClose() const;
  // Report lines: the close messages and the tables they handed over.
  std::vector<std::string> Describe() const;

  // Handles one Communicate call (the protocol's thunk lands here).
  EFI_STATUS Receive(VOID* CommBuffer, UINTN* CommSize);

 private:
  Platform& P_;
  SmmEnvironment* Smm_ = nullptr;
  SmmCommunicationReceiver* Previous_ = nullptr;
};

// Installs EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL (the platform announcing the end of its DXE
// phase); its interface carries nothing.
void InstallSmmReadyToLock(Platform& P);
// Signals the ready-to-boot event group.
void SignalReadyToBoot(Platform& P);

// Whether [Address, Address + Size) lies inside one live block of P's boot-services pool or
// of Smm's SMRAM pool (when given), so a model may read it.
bool IsReadableBlock(Platform& P, SmmEnvironment* Smm, uint64_t Address, uint64_t Size);

}  // namespace Sim
