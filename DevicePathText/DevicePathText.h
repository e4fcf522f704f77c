// SPDX-License-Identifier: BSD-2-Clause-Patent
// Device path text parser: UEFI device path text to binary device paths.
#pragma once

#include "Protocol/DevicePath.h"
#include "Uefi.h"

namespace DevicePathText {

// The pool the parser allocates from and frees to (boot-services pool). Set once by the
// driver's entry, or by a host tool, before any conversion.
VOID SetBootServices(EFI_BOOT_SERVICES* BootServices);

// Converts a NUL-terminated UCS-2 device path text; the caller owns the result (FreeBuffer).
EFI_DEVICE_PATH_PROTOCOL* ParseDevicePathText(const CHAR16* Text);

// What a conversion lost, named by the reporting conversion below.
enum ConversionProblem : UINT8 {
  ConversionNodeTooLong,        // the node text gave no node: too long for a 16-bit Length
  ConversionNodeWideCharacter,  // the node text gave no node: a character above U+00FF in a
                                // field of 8-bit characters
  ConversionNodeNotConverted,   // the node text gave no node for another reason ("Dns()")
  ConversionNodeBreaksPath,     // the node breaks the path rules: the nodes before it are lost
  ConversionUnbalanced,         // unbalanced parentheses: the text from here on is dropped
  ConversionOutOfResources,     // the pool refused an allocation while this text converted
  ConversionArgumentsUnread,    // the node did not read all of its arguments: those from
                                // Kept on are dropped
  ConversionTextAfterArguments, // the node's arguments end at the first ')': the text from
                                // Kept on is dropped (an inner parenthesis cut them short)
  ConversionUnbalancedClose,    // a ')' in the node text closes nothing, so the separators
                                // after it did not cut; the node took the text up to Kept
};

// Called once per problem, in text order, with the node text concerned (Length characters;
// for ConversionUnbalanced the rest of the text). Kept: how many of those characters the
// node took whole (Length when the problem is not a part dropped from a node).
typedef VOID (*ConversionProblemHandler)(VOID* Context, ConversionProblem Problem,
                                         const CHAR16* NodeText, UINTN Length, UINTN Kept);

struct ConversionReport {
  ConversionProblemHandler OnProblem;  // optional
  VOID* Context;
  BOOLEAN AllocationRefused;           // out: the pool refused an allocation, the result may
                                       // be incomplete or wrong and must not be relied on
};

// The same conversion, with the same result, that also says what it lost (Report optional).
EFI_DEVICE_PATH_PROTOCOL* ParseDevicePathTextWithReport(const CHAR16* Text,
                                                        ConversionReport* Report);

#ifdef FW_HOST_BUILD
// Forgets the pool, so every test starts from a fresh parser.
VOID ResetModuleState();
#endif

}  // namespace DevicePathText
