// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Simulator/Firmware/S3Report.h"

#include <cstdio>

#include "Library/ByteAccess.h"
#include "Simulator/Common/HexText.h"
#include "Simulator/Firmware/S3Table.h"

namespace Sim {

namespace {
// Reads one 64-bit PCD from the platform's table. A token that was never set reads as 0, and the
// report treats 0 at token 539 as "not created".
uint64_t Token(const Platform& P, UINTN T) {
  auto It = P.Pcd64.find(T);
  return It == P.Pcd64.end() ? 0 : It->second;
}
}  // namespace

std::vector<std::string> DescribeS3State(Platform& P, SmmEnvironment* Smm,
                                         const S3SaveStateRecorder* Recorder,
                                         const SmmCommunicationReceiver* Receiver) {
  std::vector<std::string> Lines;
  // The report's reads below are made inside an instrument scope, the same scope SmramPool takes
  // for its own bookkeeping writes.
  SmramGuard::InstrumentScope Reading;
  const uint64_t Private = Token(P, 539);
  Lines.push_back("PCD 539 PcdS3LibPrivateData " + Hex(Private) + ", 540 PcdS3LibTable " + Hex(Token(P, 540)) +
                  ", 541 PcdS3LibTableSize " + Hex(Token(P, 541)) + ", 542 PcdS3LibCommBuffer " +
                  Hex(Token(P, 542)));
  if (Private == 0) {
    Lines.push_back("QelS3LibPrivateData not created");
  } else if (!IsReadableBlock(P, Smm, Private, 16)) {
    Lines.push_back("QelS3LibPrivateData not readable");
  } else {
    const uint8_t* D = reinterpret_cast<const uint8_t*>(Private);
    const uint64_t Table = ReadLe64(D + 8);
    Lines.push_back("QelS3LibPrivateData: BootScriptLocked " + std::to_string(D[0]) + ", TableClosed " +
                    std::to_string(D[1]) + ", Table " + Hex(Table));
    // An open table is still the library's: show what it holds now.
    if (D[1] == 0 && Table != 0 && IsReadableBlock(P, Smm, Table, 48)) {
      const uint64_t Size = ReadLe64(reinterpret_cast<const uint8_t*>(Table) + 32);
      // The first test keeps Size + 4 from wrapping. Without it, a Size of 0xFFFFFFFFFFFFFFFE
      // would become 2 and pass the block check.
      if (Size <= ~0ull - 4 && IsReadableBlock(P, Smm, Table, Size + 4)) {
        const uint8_t* T = reinterpret_cast<const uint8_t*>(Table);
        for (const std::string& L : DescribeS3Table(std::vector<uint8_t>(T, T + Size + 4))) {
          Lines.push_back("open table: " + L);
        }
      } else {
        Lines.push_back("open table: sizes outside its block");
      }
    }
  }
  if (Recorder != nullptr) {
    for (const std::string& L : Recorder->Describe()) Lines.push_back(L);
  }
  if (Receiver != nullptr) {
    for (const std::string& L : Receiver->Describe()) Lines.push_back(L);
  }
  return Lines;
}

}  // namespace Sim
