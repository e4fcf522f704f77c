// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Simulator/Firmware/S3SaveState.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace Sim {

namespace {
// This is the recorder the protocol thunks reach. Each constructor makes itself current and keeps
// the one before in Previous_, so the newest live recorder answers every Write.
S3SaveStateRecorder* gCurrentRecorder = nullptr;
constexpr uint64_t kMaxCount = 4096;  // a larger count is refused rather than read

// Write of either interface. Its arguments after the opcode, for a memory write: width,
// address, count, buffer.
template <typename Interface, bool BootTime>
EFI_STATUS EFIAPI RecorderWrite(const Interface*, UINTN OpCode, ...) {
  // Both interfaces share this one thunk, and BootTime tags each entry with the interface that
  // made it. A call with another opcode is counted in Calls but reads no further argument, since
  // its argument list differs.
  S3SaveStateRecorder& R = S3SaveStateRecorder::Current();
  if (OpCode != EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE) {
    ++R.Calls;
    return EFI_UNSUPPORTED;
  }
  // The variable arguments are read with the Microsoft va_list because EFIAPI functions use that
  // calling convention. They are taken in the order width, address, count, buffer.
  __builtin_ms_va_list Args;
  __builtin_ms_va_start(Args, OpCode);
  const uint32_t Width = __builtin_va_arg(Args, uint32_t);
  const uint64_t Address = __builtin_va_arg(Args, uint64_t);
  const uint64_t Count = __builtin_va_arg(Args, UINTN);
  const void* Buffer = __builtin_va_arg(Args, void*);
  __builtin_ms_va_end(Args);
  return R.MemWrite(OpCode, Width, Address, Count, Buffer, BootTime);
}

// Insert, Label and Compare of both interfaces refuse without counting, so Calls counts Write
// calls only.
EFI_STATUS EFIAPI RecorderInsert(const EFI_S3_SMM_SAVE_STATE_PROTOCOL*, BOOLEAN, VOID**, UINTN, ...) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI RecorderLabel(const EFI_S3_SMM_SAVE_STATE_PROTOCOL*, BOOLEAN, BOOLEAN, VOID**, const CHAR8*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI RecorderCompare(const EFI_S3_SMM_SAVE_STATE_PROTOCOL*, VOID*, VOID*, UINTN*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI RecorderBootTimeInsert(const EFI_S3_SAVE_STATE_PROTOCOL*, BOOLEAN, VOID**, UINTN, ...) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI RecorderBootTimeLabel(const EFI_S3_SAVE_STATE_PROTOCOL*, BOOLEAN, BOOLEAN, VOID**, const CHAR8*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI RecorderBootTimeCompare(const EFI_S3_SAVE_STATE_PROTOCOL*, VOID*, VOID*, UINTN*) {
  return EFI_UNSUPPORTED;
}
}  // namespace

// Both function tables are filled here, before either interface is installed anywhere.
S3SaveStateRecorder::S3SaveStateRecorder() : Previous_(gCurrentRecorder) {
  gCurrentRecorder = this;
  Protocol.Write = RecorderWrite<EFI_S3_SMM_SAVE_STATE_PROTOCOL, false>;
  Protocol.Insert = RecorderInsert;
  Protocol.Label = RecorderLabel;
  Protocol.Compare = RecorderCompare;
  BootTimeProtocol.Write = RecorderWrite<EFI_S3_SAVE_STATE_PROTOCOL, true>;
  BootTimeProtocol.Insert = RecorderBootTimeInsert;
  BootTimeProtocol.Label = RecorderBootTimeLabel;
  BootTimeProtocol.Compare = RecorderBootTimeCompare;
}

S3SaveStateRecorder::S3SaveStateRecorder(SmmEnvironment& Smm) : S3SaveStateRecorder() { InstallSmm(Smm); }

void S3SaveStateRecorder::InstallSmm(SmmEnvironment& Smm) {
  Smm_ = &Smm;
  Smm.InstallSmmProtocol(EFI_S3_SMM_SAVE_STATE_PROTOCOL_GUID, &Protocol);
}

void S3SaveStateRecorder::InstallBootTime(Platform& P) {
  Platform_ = &P;
  EFI_HANDLE Handle = nullptr;
  P.InstallProtocol(&Handle, EFI_S3_SAVE_STATE_PROTOCOL_GUID, &BootTimeProtocol);
}

S3SaveStateRecorder::~S3SaveStateRecorder() {
  // Each interface is removed only while the database's first entry under its GUID is this
  // recorder's, so an interface installed by another recorder is left alone.
  if (Platform_ != nullptr && Platform_->FindProtocol(EFI_S3_SAVE_STATE_PROTOCOL_GUID) == &BootTimeProtocol) {
    Platform_->UninstallProtocol(EFI_S3_SAVE_STATE_PROTOCOL_GUID);
  }
  if (Smm_ != nullptr && Smm_->FindSmmProtocol(EFI_S3_SMM_SAVE_STATE_PROTOCOL_GUID) == &Protocol) {
    Smm_->UninstallSmmProtocol(EFI_S3_SMM_SAVE_STATE_PROTOCOL_GUID);
  }
  // Only the current recorder hands back to Previous_. A recorder destroyed while another is
  // current leaves the current pointer unchanged.
  if (gCurrentRecorder == this) gCurrentRecorder = Previous_;
}

S3SaveStateRecorder& S3SaveStateRecorder::Current() {
  // A thunk reached with no live recorder throws logic_error instead of dereferencing null.
  if (gCurrentRecorder == nullptr) throw std::logic_error("no S3 save-state recorder");
  return *gCurrentRecorder;
}

EFI_STATUS S3SaveStateRecorder::MemWrite(uint64_t OpCode, uint32_t WidthCode, uint64_t Address,
                                         uint64_t Count, const void* Buffer, bool BootTime) {
  ++Calls;
  // Answer is checked before the arguments. A forced status is returned even for arguments that
  // would be invalid, and no entry is recorded.
  if (Answer != EFI_SUCCESS) return Answer;
  // Width codes above 3 (64 bits) are refused, so each value below takes at most 8 bytes. A Count
  // of 0 or above kMaxCount is refused before the buffer is touched.
  if (WidthCode > EfiBootScriptWidthUint64 || Count == 0 || Count > kMaxCount || Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  BootScriptEntry E;
  E.OpCode = OpCode;
  E.WidthCode = WidthCode;
  E.Address = Address;
  E.Count = Count;
  E.BootTime = BootTime;
  // Values are assembled little-endian, 1 << WidthCode bytes each. For example, width code 1,
  // Count 2 and buffer bytes 34 12 78 56 give 0x1234 and 0x5678.
  const size_t Bytes = size_t{1} << WidthCode;
  const uint8_t* B = static_cast<const uint8_t*>(Buffer);
  for (uint64_t I = 0; I < Count; ++I) {
    uint64_t V = 0;
    for (size_t K = 0; K < Bytes; ++K) V |= static_cast<uint64_t>(B[I * Bytes + K]) << (8 * K);
    E.Values.push_back(V);
  }
  Entries.push_back(std::move(E));
  return EFI_SUCCESS;
}

// Entries of the other interface are skipped. When none is left, the single line "boot script: no
// entry" is returned.
std::vector<std::string> S3SaveStateRecorder::Describe(bool BootTime) const {
  std::vector<std::string> Lines;
  for (const BootScriptEntry& E : Entries) {
    if (E.BootTime != BootTime) continue;
    char Buf[96];
    // 8u << WidthCode gives the bits per value (code 2 gives 32), and 2u << WidthCode below gives
    // the hex digits printed per value (code 2 gives 8).
    std::snprintf(Buf, sizeof Buf, "boot script memory write %u-bit 0x%08llX =", 8u << E.WidthCode,
                  static_cast<unsigned long long>(E.Address));
    std::string L = Buf;
    for (uint64_t V : E.Values) {
      std::snprintf(Buf, sizeof Buf, " 0x%0*llX", static_cast<int>(2u << E.WidthCode),
                    static_cast<unsigned long long>(V));
      L += Buf;
    }
    Lines.push_back(L);
  }
  if (Lines.empty()) Lines.push_back("boot script: no entry");
  return Lines;
}

}  // namespace Sim
