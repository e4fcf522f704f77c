// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Simulator/Firmware/S3Table.h"

#include <cstdio>

#include "Library/ByteAccess.h"
#include "Simulator/Common/HexText.h"

namespace Sim {

namespace {
constexpr uint32_t kSignature = 0x54335351;  // "QS3T"
constexpr uint32_t kGuard = 0x01558844;
constexpr uint64_t kHeaderSize = 48;
// Record sizes are indexed by kind 0..9. Any kind past the array gets size 0 from S3RecordSize,
// and that stops the record walk.
constexpr uint32_t kRecordSizes[] = {24, 32, 40, 24, 32, 40, 32, 40, 48, 24};

}  // namespace

uint32_t S3RecordSize(uint16_t Kind) {
  return Kind < sizeof kRecordSizes / sizeof kRecordSizes[0] ? kRecordSizes[Kind] : 0;
}

S3TableView DecodeS3Table(const std::vector<uint8_t>& Bytes) {
  S3TableView V;
  // A copy shorter than the 48-byte header leaves HeaderValid false and every field 0.
  if (Bytes.size() < kHeaderSize) {
    V.Problem = "shorter than its header";
    return V;
  }
  const uint8_t* B = Bytes.data();
  V.Signature = ReadLe32(B);
  V.Version = ReadLe32(B + 4);
  V.TableSize = ReadLe64(B + 32);
  V.NextOffset = ReadLe64(B + 40);
  if (V.Signature != kSignature) {
    V.Problem = "signature " + Hex(V.Signature, 8) + " is not QS3T";
    return V;
  }
  // TableSize must leave room for at least the 2-byte end mark after the header, and the 4-byte
  // guard word must fit inside the copy. With 100 bytes copied, TableSize may be 50 to 96. The
  // size is at least 48 here, so the subtraction cannot wrap.
  if (V.TableSize < kHeaderSize + 2 || V.TableSize > Bytes.size() - 4) {
    V.Problem = "TableSize " + Hex(V.TableSize) + " outside the table";
    return V;
  }
  // NextOffset must lie between the header's end and TableSize − 2, so the 2-byte end mark read at
  // NextOffset stays within TableSize.
  if (V.NextOffset < kHeaderSize || V.NextOffset > V.TableSize - 2) {
    V.Problem = "NextOffset " + Hex(V.NextOffset) + " outside the records";
    return V;
  }
  V.HeaderValid = true;
  // The guard read at TableSize is inside the copy, since the check above keeps TableSize at or
  // below size − 4.
  V.GuardOk = ReadLe32(B + V.TableSize) == kGuard;
  uint64_t At = kHeaderSize;
  while (At < V.NextOffset) {
    const uint16_t Kind = ReadLe16(B + At);
    const uint32_t Size = S3RecordSize(Kind);
    // An unknown kind, or a record running past NextOffset, ends the walk with a Problem. Records
    // found before it are kept and HeaderValid stays true.
    if (Size == 0 || At + Size > V.NextOffset) {
      V.Problem = "record of kind " + std::to_string(Kind) + " at " + Hex(At) + " does not fit";
      break;
    }
    V.Records.push_back({At, Kind, std::vector<uint8_t>(B + At, B + At + Size)});
    At += Size;
  }
  // The end mark is read even when the walk stopped early, since NextOffset was bounds-checked
  // above.
  V.EndMark = ReadLe16(B + V.NextOffset) == 0xFFFF;
  return V;
}

bool S3RecordAsMemWrite(const S3TableRecord& Record, S3MemWrite& Out) {
  // Only a 24-byte kind-3 record is a memory write: width code at byte 4, address at byte 8, value
  // at byte 16. A width code above 3 gives false. Code 1, for example, gives 16 bits.
  if (Record.Kind != 3 || Record.Bytes.size() != 24) return false;
  const uint32_t Code = ReadLe32(Record.Bytes.data() + 4);
  if (Code > 3) return false;
  Out.WidthBits = 8u << Code;
  Out.Address = ReadLe64(Record.Bytes.data() + 8);
  Out.Value = ReadLe64(Record.Bytes.data() + 16);
  return true;
}

std::vector<std::string> DescribeS3Table(const std::vector<uint8_t>& Bytes) {
  std::vector<std::string> Lines;
  const S3TableView V = DecodeS3Table(Bytes);
  if (!V.HeaderValid) {
    Lines.push_back("S3 save table unreadable: " + V.Problem);
    return Lines;
  }
  Lines.push_back("S3 save table QS3T version " + std::to_string(V.Version) + ", TableSize " +
                  Hex(V.TableSize) + ", NextOffset " + Hex(V.NextOffset) + ", " +
                  std::to_string(V.Records.size()) + " record(s)");
  for (const S3TableRecord& R : V.Records) {
    S3MemWrite W;
    if (S3RecordAsMemWrite(R, W)) {
      // Each value is printed with WidthBits / 4 hex digits: a 16-bit write shows 4 digits, a
      // 64-bit one 16.
      Lines.push_back("  " + Hex(R.Offset, 4) + " memory write " + std::to_string(W.WidthBits) +
                      "-bit " + Hex(W.Address, 8) + " = " + Hex(W.Value, static_cast<int>(W.WidthBits / 4)));
    } else {
      std::string L = "  " + Hex(R.Offset, 4) + " kind " + std::to_string(R.Kind) + ":";
      for (uint8_t Byte : R.Bytes) {
        char Buf[4];
        std::snprintf(Buf, sizeof Buf, " %02X", Byte);
        L += Buf;
      }
      Lines.push_back(L);
    }
  }
  // A walk that stopped still lists the records before the stop, then says why it stopped.
  if (!V.Problem.empty()) Lines.push_back("  record walk stopped: " + V.Problem);
  Lines.push_back(std::string("  end mark ") + (V.EndMark ? "0xFFFF" : "absent") + " at " +
                  Hex(V.NextOffset, 4));
  Lines.push_back(std::string("  guard ") + (V.GuardOk ? "0x01558844" : "damaged") + " at " +
                  Hex(V.TableSize, 4));
  return Lines;
}

}  // namespace Sim
