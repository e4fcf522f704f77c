// SPDX-License-Identifier: BSD-2-Clause-Patent
// SMM communication as the S3 save table library meets it, and the two boot events of the
// library's life (host only).
//
// SmmCommunicationReceiver stands for two parts of the platform:
//  - the SMM communication protocol in the boot-time database: Communicate takes a buffer
//    holding an EFI_SMM_COMMUNICATE_HEADER, enters SMM and hands the data after the header to
//    the SMM core's SMI handlers for the header's GUID (SmiManage). Like a PI SMM core it
//    refuses (EFI_ACCESS_DENIED) unread only a buffer inside SMRAM or running into it; which
//    buffers outside SMRAM SMM may use is each handler's own check. (A buffer that is no memory
//    of the platform's map at all is refused too: there is nothing behind it.)
//  - the receiver of the S3 table close message, an SMI handler for the message's GUID. It is
//    strict, as the receiver of a table that will be replayed at resume must be: it takes a
//    message only when SMM code delivered it from SMRAM (never one that came in through
//    Communicate, whose bytes the OS wrote), only before exit-boot-services, only when its
//    PrivateData is the address PCD token 539 held when ready-to-lock came and lies in SMRAM,
//    and only once a boot. An accepted message is followed at once to the QelS3LibPrivateData
//    it names and to the table that data names, both copied while the receiver runs, since the
//    sender releases the table as soon as the handler returns. A refused one changes nothing
//    and is reported. Every message that reached it is kept with who delivered it and when:
//    what the campaign's hand-off oracle judges from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Protocol/SmmCommunication.h"
#include "Simulator/Firmware/Platform.h"
#include "Simulator/Firmware/SmmEnvironment.h"

namespace Sim {

struct SmmCommunicateMessage {
  uint64_t CommSize = 0;        // the whole message's size: header and data
  std::vector<uint8_t> Bytes;   // the message (CommSize bytes, at most 4096)
  bool TableClose = false;      // an S3 table close message the receiver accepted
  std::string Refused;          // why the receiver refused it (empty: accepted)
  bool InSmram = false;         // the message lay in SMRAM
  bool ThroughCommunicate = false;  // it came in through Communicate (from outside SMM); else SMM code delivered it
  bool AfterExitBootServices = false;  // it came after the SMM core's exit-boot-services notice
  uint64_t PrivateDataAddress = 0;
  std::vector<uint8_t> PrivateData;  // 16 bytes, empty when the address is not readable
  uint64_t TableAddress = 0;
  std::vector<uint8_t> Table;  // header to guard word, empty when not readable
};

// One Communicate call.
struct SmmCommunicateCall {
  uint64_t CommSize = 0;       // the size handed over by reference
  std::vector<uint8_t> Bytes;  // the buffer (CommSize bytes, at most 4096) when readable
  EFI_STATUS Status = EFI_SUCCESS;
  EFI_MEMORY_TYPE Type = EfiMaxMemoryType;  // the memory type of the buffer (none: not pool memory)
  std::string Refused;  // why the SMM core refused the buffer (empty: taken)
};

class SmmCommunicationReceiver {
 public:
  // Installed in P's boot-time protocol database, with the receiver's handler in Smm's SMM core
  // (Smm null: the current SMM environment). The sender's buffers are read only where they lie
  // in a live block of P's pool or of the SMRAM pool.
  explicit SmmCommunicationReceiver(Platform& P, SmmEnvironment* Smm = nullptr);
  ~SmmCommunicationReceiver();
  SmmCommunicationReceiver(const SmmCommunicationReceiver&) = delete;
  SmmCommunicationReceiver& operator=(const SmmCommunicationReceiver&) = delete;
  static SmmCommunicationReceiver& Current();

  EFI_SMM_COMMUNICATION_PROTOCOL Protocol{};
  std::vector<SmmCommunicateCall> Calls;         // every Communicate call
  std::vector<SmmCommunicateMessage> Messages;   // every message that reached the receiver

  // The platform without a receiver of the close message: its handler is taken away.
  void RemoveCloseReceiver();
  // A receiver that refuses every close message (it cannot keep the table, say): the sender
  // must leave the table open.
  bool RefuseEvery = false;
  // Whether a close message was accepted this boot (the table was taken).
  bool TableTaken() const { return Acted_; }
  // PCD token 539 as the receiver learnt it at ready-to-lock (0: not yet).
  uint64_t PublishedPrivateData() const { return Published_; }

  // The last table close message accepted, or null.
  const SmmCommunicateMessage* LastTableClose() const;
  // Report lines: the close messages, the tables they handed over, the refusals.
  std::vector<std::string> Describe() const;

  // Handles one Communicate call (the protocol's thunk lands here).
  EFI_STATUS Communicate(VOID* CommBuffer, UINTN* CommSize);
  // The receiver's handler: Data is what follows the message's header, Size its length.
  EFI_STATUS ReceiveClose(VOID* Data, UINTN* Size);

 private:
  bool OutsideSmram(uint64_t Address, uint64_t Size) const;
  // Why a buffer of Size bytes at Address is refused as SMRAM's ("the buffer lies in SMRAM",
  // "the buffer lies partly in SMRAM"), or empty when it lies wholly outside SMRAM.
  std::string InSmram(uint64_t Address, uint64_t Size) const;
  Platform& P_;
  SmmEnvironment* Smm_ = nullptr;
  uint64_t Published_ = 0;
  bool Acted_ = false;
  void* CommunicateData_ = nullptr;  // the data Communicate is handing to the handlers, if any
  SmmCommunicationReceiver* Previous_ = nullptr;
};

// Installs EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL (the platform announcing the end of its DXE
// phase); its interface carries nothing. The platform's own notification runs first (the SMM
// ready-to-lock protocol, then the lock of SMRAM where the platform locks it).
void InstallSmmReadyToLock(Platform& P);
// Signals the ready-to-boot event group.
void SignalReadyToBoot(Platform& P);

// Whether [Address, Address + Size) lies inside one live block of P's boot-services pool or
// of Smm's SMRAM pool (when given), so a model may read it.
bool IsReadableBlock(Platform& P, SmmEnvironment* Smm, uint64_t Address, uint64_t Size);

}  // namespace Sim
