// SPDX-License-Identifier: BSD-2-Clause-Patent
// Reading S3 save tables and boot script entries for reports and tests: what a receiver of
// the table close message sees, decoded from the bytes alone (host only).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Sim {

struct S3TableRecord {
  uint64_t Offset = 0;  // from the start of the table
  uint16_t Kind = 0;
  std::vector<uint8_t> Bytes;  // the whole record
};

// A table decoded from a copy of its bytes (header to guard word included).
struct S3TableView {
  bool HeaderValid = false;  // signature, version and sizes readable and consistent
  std::string Problem;       // why not, or why the record walk stopped
  uint32_t Signature = 0;
  uint32_t Version = 0;
  uint64_t TableSize = 0;
  uint64_t NextOffset = 0;
  std::vector<S3TableRecord> Records;  // from byte 48 up to NextOffset
  bool EndMark = false;                // 0xFFFF at NextOffset
  bool GuardOk = false;                // 0x01558844 at TableSize
};

// Size in bytes of a record of Kind, 0 for a kind the table does not know.
uint32_t S3RecordSize(uint16_t Kind);
S3TableView DecodeS3Table(const std::vector<uint8_t>& Bytes);
// One line per fact: header, each record, end mark and guard.
std::vector<std::string> DescribeS3Table(const std::vector<uint8_t>& Bytes);
// A kind-3 record's fields: width in bits, address, value.
struct S3MemWrite {
  unsigned WidthBits = 0;
  uint64_t Address = 0;
  uint64_t Value = 0;
};
bool S3RecordAsMemWrite(const S3TableRecord& Record, S3MemWrite& Out);

}  // namespace Sim
