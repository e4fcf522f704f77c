// SPDX-License-Identifier: BSD-2-Clause-Patent
// Setup option translation: copies the user's hub options from the "Setup" variable into
// HubConfig through the list of translators.
#include "Guid/SetupVariable.h"
#include "Library/BaseMemory.h"
#include "OrvelleDxe/OrvelleDxe.h"

namespace Orvelle {

VOID HubSetupTranslator(EFI_RUNTIME_SERVICES* RuntimeServices, UINT8* Config,
                        const UINT8* SetupData) {
  if (!HubNameMatches(GetHubName(), kOrvelleHubName) || SetupData == nullptr) return;
  Config[kHubConfigNoSetupDataOffset] = 0;
  CopyBytes(Config + kHubConfigFirstPortsOffset, SetupData + kSetupPortsOffset, kHubConfigPortCount);
  Config[kHubConfigOptionByteOffset] = SetupData[kSetupOptionByteOffset];
}

VOID CommonSetupTranslator(EFI_RUNTIME_SERVICES* RuntimeServices, UINT8* Config,
                           const UINT8* SetupData) {
  if (SetupData == nullptr) return;
  Config[kHubConfigNoSetupDataOffset] = 0;
  CopyBytes(Config + kHubConfigOptionsOffset, SetupData + kSetupOptionsOffset,
            kHubConfigOptionsSize);
}

constinit const SetupTranslator SetupTranslators[] = {HubSetupTranslator, CommonSetupTranslator,
                                                      nullptr};

VOID TranslateSetup() {
  // Without a HubConfig block there is nothing to fill.
  if (HubConfig == nullptr) return;
  // Bytes past the end of a shorter variable keep this fill, so they never read as a disabled port.
  UINT8 Buffer[kSetupVariableSize];
  SetBytes(Buffer, kSetupMissingByte, sizeof Buffer);
  UINTN Size = sizeof Buffer;
  EFI_GUID Guid = SETUP_VARIABLE_GUID;
  EFI_STATUS Status = mRuntimeServices->GetVariable(const_cast<CHAR16*>(kSetupVariableName), &Guid,
                                                    nullptr, &Size, Buffer);
  HubConfig[kHubConfigNoSetupDataOffset] = 1;
  const UINT8* SetupData = EfiError(Status) ? nullptr : Buffer;
  for (UINTN I = 0; SetupTranslators[I] != nullptr; ++I) {
    SetupTranslators[I](mRuntimeServices, HubConfig, SetupData);
  }
}

}  // namespace Orvelle
