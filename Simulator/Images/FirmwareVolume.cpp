// SPDX-License-Identifier: BSD-2-Clause-Patent
// Firmware file system builders and readers.
#include "Simulator/Images/FirmwareVolume.h"

#include <algorithm>
#include <cstdio>

#include "Library/ByteAccess.h"
#include "Simulator/Common/HexText.h"

namespace Fv {

using Sim::Hex;

namespace {

// Rounds V up to a multiple of A, which must be nonzero: AlignUp(13, 8) = 16 and AlignUp(16, 8) =
// 16.
size_t AlignUp(size_t V, size_t A) { return (V + A - 1) / A * A; }

// Stores the low 24 bits little-endian; bits above 23 are lost.
void Put24(uint8_t* P, uint32_t V) {
  P[0] = static_cast<uint8_t>(V);
  P[1] = static_cast<uint8_t>(V >> 8);
  P[2] = static_cast<uint8_t>(V >> 16);
}
// P[2] is widened before the 16-bit shift, so the third byte lands in bits 23:16.
uint32_t Get24(const uint8_t* P) { return P[0] | (P[1] << 8) | (static_cast<uint32_t>(P[2]) << 16); }

// Byte sum modulo 256, as used by the file header and data checksums.
uint8_t Sum8(const uint8_t* P, size_t N) {
  uint8_t S = 0;
  for (size_t I = 0; I < N; ++I) S = static_cast<uint8_t>(S + P[I]);
  return S;
}

// Sums little-endian 16-bit words modulo 65536. A trailing odd byte is not counted.
uint16_t Sum16(const uint8_t* P, size_t N) {
  uint16_t S = 0;
  for (size_t I = 0; I + 1 < N; I += 2) S = static_cast<uint16_t>(S + ReadLe16(P + I));
  return S;
}

// Writes each UTF-16 code unit low byte first, then a zero code unit. Empty text gives just the
// two zero bytes.
void PutUcs2(std::vector<uint8_t>& Out, const std::u16string& Text) {
  for (char16_t C : Text) {
    Out.push_back(static_cast<uint8_t>(C));
    Out.push_back(static_cast<uint8_t>(C >> 8));
  }
  Out.push_back(0);
  Out.push_back(0);
}

// File offsets in the volume header.
constexpr size_t kFvFileSystemGuid = 16;
constexpr size_t kFvLength = 32;
constexpr size_t kFvSignatureAt = 40;
constexpr size_t kFvAttributesAt = 44;
constexpr size_t kFvHeaderLength = 48;
// The 16-bit checksum lives inside the header it covers, so it is written last and read back as
// part of the sum.
constexpr size_t kFvChecksum = 50;
constexpr size_t kFvExtHeaderOffset = 52;
constexpr size_t kFvRevision = 55;
constexpr uint8_t kFvRevision2 = 2;

// File header offsets.
constexpr size_t kFfsHeaderChecksum = 16;
constexpr size_t kFfsFileChecksum = 17;
constexpr size_t kFfsType = 18;
constexpr size_t kFfsAttributes = 19;
constexpr size_t kFfsSize = 20;
constexpr size_t kFfsState = 23;
constexpr size_t kFfsHeader2Size = 32;  // with the 64-bit extended size of a large file

// The state a valid file has: header and data both marked valid.
constexpr uint8_t kFileStateValid = kFileHeaderConstruction | kFileHeaderValid | kFileDataValid;

// Walks the sections from the 4-byte-aligned end of the file header up to Size. Each section's
// 24-bit size includes its own header, and its type is byte 3. For example, a 24-byte header and a
// 14-byte section put the next section at AlignUp(38, 4) = 40.
std::vector<Section> ParseSections(const uint8_t* File, size_t HeaderSize, size_t Size, size_t FileOffset) {
  std::vector<Section> Out;
  size_t At = AlignUp(HeaderSize, 4);
  while (At < Size) {
    if (Size - At < kSectionHeaderSize) {
      throw FormatError("file at " + Hex(FileOffset) + ": section header at " + Hex(At) + " cut short");
    }
    size_t SectionSize = Get24(File + At);
    size_t Header = kSectionHeaderSize;
    if (SectionSize == kMaxSize24) {  // a large section: 32-bit size after the type
      if (Size - At < 8) throw FormatError("file at " + Hex(FileOffset) + ": section header at " + Hex(At) + " cut short");
      SectionSize = ReadLe32(File + At + 4);
      Header = 8;
    }
    // Rejecting a size smaller than the header also rejects size 0, which would otherwise leave At
    // unchanged and loop for ever.
    if (SectionSize < Header || SectionSize > Size - At) {
      throw FormatError("file at " + Hex(FileOffset) + ": section at " + Hex(At) + " has size " + Hex(SectionSize) +
                        ", outside the file");
    }
    Section S;
    S.Type = File[At + 3];
    S.Data.assign(File + At + Header, File + At + SectionSize);
    Out.push_back(std::move(S));
    // An aligned position past Size simply ends the loop.
    At = AlignUp(At + SectionSize, 4);
  }
  return Out;
}

}  // namespace

// Data1 to Data3 go little-endian and Data4's bytes go as they are, 16 bytes in all; GetGuid reads
// the same layout back.
void PutGuid(std::vector<uint8_t>& Out, const EFI_GUID& G) {
  uint8_t B[16];
  WriteLe32(B, G.Data1);
  WriteLe16(B + 4, G.Data2);
  WriteLe16(B + 6, G.Data3);
  for (int I = 0; I < 8; ++I) B[8 + I] = G.Data4[I];
  Out.insert(Out.end(), B, B + 16);
}

EFI_GUID GetGuid(const uint8_t* B) {
  EFI_GUID G{};
  G.Data1 = ReadLe32(B);
  G.Data2 = ReadLe16(B + 4);
  G.Data3 = ReadLe16(B + 6);
  for (int I = 0; I < 8; ++I) G.Data4[I] = B[8 + I];
  return G;
}

// Uppercase hex in the 8-4-4-4-12 form: 36 characters and a NUL fit in 40 bytes.
std::string GuidText(const EFI_GUID& G) {
  char B[40];
  std::snprintf(B, sizeof B, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1, G.Data2, G.Data3,
                G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  return B;
}

bool SameGuid(const EFI_GUID& A, const EFI_GUID& B) { return GuidEqual(&A, &B); }

// Builds postfix code: three GUIDs give PUSH G1 PUSH G2 AND PUSH G3 AND END. One GUID gives PUSH G
// END, and none gives TRUE END.
std::vector<uint8_t> EncodeDepexAllOf(const std::vector<EFI_GUID>& Guids) {
  std::vector<uint8_t> Out;
  if (Guids.empty()) Out.push_back(kDepexTrue);
  for (size_t I = 0; I < Guids.size(); ++I) {
    Out.push_back(kDepexPush);
    PutGuid(Out, Guids[I]);
    if (I != 0) Out.push_back(kDepexAnd);
  }
  Out.push_back(kDepexEnd);
  return Out;
}

// Evaluates a postfix boolean stack machine. Missing lists each absent GUID once, in the order
// first met, even when an OR makes it irrelevant to Holds.
DepexEvaluation EvaluateDepex(const std::vector<uint8_t>& E, const std::function<bool(const EFI_GUID&)>& Installed) {
  DepexEvaluation Result;
  std::vector<bool> Stack;
  auto Pop = [&](size_t At) {
    if (Stack.empty()) throw FormatError("dependency expression: operator at byte " + std::to_string(At) + " has no operand");
    const bool V = Stack.back();
    Stack.pop_back();
    return V;
  };
  for (size_t At = 0; At < E.size();) {
    const uint8_t Op = E[At];
    switch (Op) {
      case kDepexPush: {
        // PUSH takes 17 bytes: the opcode and a 16-byte GUID.
        if (E.size() - At < 17) throw FormatError("dependency expression: PUSH at byte " + std::to_string(At) + " cut short");
        const EFI_GUID G = GetGuid(&E[At + 1]);
        const bool Present = Installed(G);
        if (!Present) {
          bool Known = false;
          for (const EFI_GUID& M : Result.Missing) Known = Known || SameGuid(M, G);
          if (!Known) Result.Missing.push_back(G);
        }
        Stack.push_back(Present);
        At += 17;
        // continue skips the ++At below, because At has already advanced past the GUID.
        continue;
      }
      case kDepexAnd:
      case kDepexOr: {
        const bool B = Pop(At);
        const bool A = Pop(At);
        Stack.push_back(Op == kDepexAnd ? (A && B) : (A || B));
        break;
      }
      case kDepexNot:
        Stack.push_back(!Pop(At));
        break;
      case kDepexTrue:
        Stack.push_back(true);
        break;
      case kDepexFalse:
        Stack.push_back(false);
        break;
      case kDepexEnd:
        // END must be the last byte and leave exactly one value on the stack, which becomes Holds.
        if (At + 1 != E.size()) throw FormatError("dependency expression: bytes after END");
        if (Stack.size() != 1) {
          throw FormatError("dependency expression: END leaves " + std::to_string(Stack.size()) + " values, not one");
        }
        Result.Holds = Stack.back();
        return Result;
      case kDepexBefore:
      case kDepexAfter:
      case kDepexSor:
        // BEFORE, AFTER and SOR order files rather than yield a truth value, so they are refused
        // instead of evaluated.
        throw FormatError("dependency expression: ordering opcode " + Hex(Op) + " is not scheduled by this dispatcher");
      default:
        throw FormatError("dependency expression: unknown opcode " + Hex(Op) + " at byte " + std::to_string(At));
    }
    ++At;
  }
  // Reached when the bytes run out without END, including for an empty expression.
  throw FormatError("dependency expression: no END");
}

std::vector<uint8_t> UserInterfaceBody(const std::u16string& Name) {
  std::vector<uint8_t> Out;
  PutUcs2(Out, Name);
  return Out;
}

// Two-byte little-endian build number, then the terminated UCS-2 version string.
std::vector<uint8_t> VersionBody(uint16_t BuildNumber, const std::u16string& Version) {
  std::vector<uint8_t> Out{static_cast<uint8_t>(BuildNumber), static_cast<uint8_t>(BuildNumber >> 8)};
  PutUcs2(Out, Version);
  return Out;
}

// Stops at the first zero code unit; a body without one is read to its end, and an odd last byte
// is ignored.
std::u16string UserInterfaceName(const std::vector<uint8_t>& Body) {
  std::u16string Out;
  for (size_t I = 0; I + 1 < Body.size(); I += 2) {
    const char16_t C = static_cast<char16_t>(ReadLe16(&Body[I]));
    if (C == 0) break;
    Out.push_back(C);
  }
  return Out;
}

// Builds a file with the small 24-bit-size header: the GUID, then zeros up to kFfsHeaderSize, then
// each section 4-byte aligned. The checksum and state bytes stay zero until the end.
std::vector<uint8_t> BuildFfsFile(const EFI_GUID& Name, uint8_t Type, const std::vector<Section>& Sections) {
  std::vector<uint8_t> File;
  PutGuid(File, Name);
  File.resize(kFfsHeaderSize, 0);
  for (const Section& S : Sections) {
    File.resize(AlignUp(File.size(), 4), 0);  // sections start 4-byte aligned; the gap is zero
    const size_t SectionSize = kSectionHeaderSize + S.Data.size();
    // A section size equal to kMaxSize24 would mark a large section to ParseSections, so sizes
    // from that value up are refused.
    if (SectionSize >= kMaxSize24) throw FormatError("section of type " + Hex(S.Type) + " too large for a 24-bit size");
    uint8_t Header[4];
    Put24(Header, static_cast<uint32_t>(SectionSize));
    Header[3] = S.Type;
    File.insert(File.end(), Header, Header + 4);
    File.insert(File.end(), S.Data.begin(), S.Data.end());
  }
  if (File.size() > kMaxSize24) throw FormatError("file " + GuidText(Name) + " too large for a 24-bit size");
  File[kFfsType] = Type;
  File[kFfsAttributes] = kFfsAttribChecksum;
  Put24(&File[kFfsSize], static_cast<uint32_t>(File.size()));
  // Header checksum with the file checksum and the state counted as zero, then the data's.
  File[kFfsHeaderChecksum] = static_cast<uint8_t>(0x100 - Sum8(File.data(), kFfsHeaderSize));
  // Makes the data bytes plus this byte sum to zero: a data sum of 0x37 gives 0xC9, and a sum of 0
  // gives 0 through the uint8_t cast.
  File[kFfsFileChecksum] = static_cast<uint8_t>(0x100 - Sum8(File.data() + kFfsHeaderSize, File.size() - kFfsHeaderSize));
  // Flash is erased to 0xFF and each state bit is set by clearing it.
  File[kFfsState] = static_cast<uint8_t>(~kFileStateValid);
  return File;
}

// Sizes the volume first: End is the end of the last file at 8-byte alignment, rounded up to whole
// blocks. Everything past the header starts as 0xFF, so gaps and free space read as erased.
std::vector<uint8_t> BuildVolume(const std::vector<std::vector<uint8_t>>& Files) {
  // The header is the fixed part plus one block map entry (count, length) and its zero end entry.
  constexpr size_t kHeaderLength = kFvHeaderFixedSize + 16;  // one block map entry and its end
  size_t End = kHeaderLength;
  for (const auto& F : Files) End = AlignUp(End, 8) + F.size();
  const size_t Length = AlignUp(End, kFvBlockSize);
  std::vector<uint8_t> V(Length, 0xFF);
  // The header starts zeroed, so reserved bytes, the checksum field and the end entry count as
  // zero.
  std::fill(V.begin(), V.begin() + kHeaderLength, 0);
  std::vector<uint8_t> FsGuid;
  PutGuid(FsGuid, kFirmwareFileSystem2Guid);
  std::copy(FsGuid.begin(), FsGuid.end(), V.begin() + kFvFileSystemGuid);
  WriteLe64(&V[kFvLength], Length);
  WriteLe32(&V[kFvSignatureAt], kFvSignature);
  WriteLe32(&V[kFvAttributesAt], kFvAttributes);
  WriteLe16(&V[kFvHeaderLength], kHeaderLength);
  V[kFvRevision] = kFvRevision2;
  // One block map entry covers the whole volume exactly, because Length is a multiple of
  // kFvBlockSize.
  WriteLe32(&V[kFvHeaderFixedSize], static_cast<uint32_t>(Length / kFvBlockSize));
  WriteLe32(&V[kFvHeaderFixedSize + 4], kFvBlockSize);
  // This comes after every other header field is written, so the header's 16-bit words sum to
  // zero.
  WriteLe16(&V[kFvChecksum], static_cast<uint16_t>(0x10000 - Sum16(V.data(), kHeaderLength)));
  size_t At = kHeaderLength;
  // Places the files at the same 8-byte-aligned offsets the sizing loop above assumed.
  for (const auto& F : Files) {
    At = AlignUp(At, 8);
    std::copy(F.begin(), F.end(), V.begin() + At);
    At += F.size();
  }
  return V;
}

// Returns the first section of type T, or nullptr when there is none. The pointer points into
// Sections and lasts as long as they are unchanged.
const Section* FfsFile::Find(uint8_t T) const {
  for (const Section& S : Sections) {
    if (S.Type == T) return &S;
  }
  return nullptr;
}

// Gives an empty string when the file has no user interface section.
std::u16string FfsFile::UiName() const {
  const Section* S = Find(kSectionUserInterface);
  return S == nullptr ? std::u16string() : UserInterfaceName(S->Data);
}

// Size is the number of bytes available from Data, not the file's size. The file's own size comes
// from the header and must fit within Size.
FfsFile ParseFfsFile(const uint8_t* Data, size_t Size, bool ErasePolarity, size_t Offset) {
  const std::string Where = "file at " + Hex(Offset);
  if (Size < kFfsHeaderSize) throw FormatError(Where + ": header cut short");
  FfsFile F;
  F.Name = GetGuid(Data);
  F.Type = Data[kFfsType];
  F.Attributes = Data[kFfsAttributes];
  F.Offset = Offset;
  size_t HeaderSize = kFfsHeaderSize;
  size_t FileSize = Get24(Data + kFfsSize);
  // A large file's 64-bit size follows the standard header, and its header grows to
  // kFfsHeader2Size.
  if ((F.Attributes & kFfsAttribLargeFile) != 0) {
    if (Size < kFfsHeader2Size) throw FormatError(Where + ": large file header cut short");
    const uint64_t Extended = ReadLe64(Data + kFfsHeaderSize);
    if (Extended > Size) throw FormatError(Where + ": size " + Hex(Extended) + " beyond the " + Hex(Size) + " bytes that hold it");
    FileSize = static_cast<size_t>(Extended);
    HeaderSize = kFfsHeader2Size;
  }
  if (FileSize < HeaderSize || FileSize > Size) {
    throw FormatError(Where + ": size " + Hex(FileSize) + " does not fit the " + Hex(Size) + " bytes that hold it");
  }
  F.Size = FileSize;
  // The header sums to zero with the file checksum and the state counted as zero.
  const uint8_t HeaderSum = static_cast<uint8_t>(Sum8(Data, HeaderSize) - Data[kFfsFileChecksum] - Data[kFfsState]);
  if (HeaderSum != 0) throw FormatError(Where + ": header checksum wrong");
  // With erase polarity set, state bits are set by clearing them, so the byte is inverted first.
  // For example, BuildFfsFile's ~kFileStateValid inverts back to kFileStateValid.
  const uint8_t State = ErasePolarity ? static_cast<uint8_t>(~Data[kFfsState]) : Data[kFfsState];
  // The file must have both header-valid and data-valid bits and neither the deleted nor the
  // header-invalid bit.
  if ((State & (kFileHeaderValid | kFileDataValid)) != (kFileHeaderValid | kFileDataValid) ||
      (State & (kFileDeleted | kFileHeaderInvalid)) != 0) {
    throw FormatError(Where + ": state " + Hex(Data[kFfsState]) + " is not that of a valid file");
  }
  // With the checksum attribute, the data bytes plus the checksum byte must sum to zero; without
  // it, the byte must hold kFfsFixedChecksum.
  if ((F.Attributes & kFfsAttribChecksum) != 0) {
    const uint8_t DataSum = static_cast<uint8_t>(Sum8(Data + HeaderSize, FileSize - HeaderSize) + Data[kFfsFileChecksum]);
    if (DataSum != 0) throw FormatError(Where + ": data checksum wrong");
  } else if (Data[kFfsFileChecksum] != kFfsFixedChecksum) {
    throw FormatError(Where + ": data checksum " + Hex(Data[kFfsFileChecksum]) + " where 0xAA stands without one");
  }
  // Raw and pad files are not split into sections.
  if (F.Type != kFileTypeRaw && F.Type != kFileTypePad) {
    F.Sections = ParseSections(Data, HeaderSize, FileSize, Offset);
  }
  return F;
}

Volume ParseVolume(const std::vector<uint8_t>& B) {
  if (B.size() < kFvHeaderFixedSize) throw FormatError("volume: header cut short");
  if (ReadLe32(&B[kFvSignatureAt]) != kFvSignature) throw FormatError("volume: no _FVH signature");
  Volume V;
  V.FileSystem = GetGuid(&B[kFvFileSystemGuid]);
  const bool Ffs3 = SameGuid(V.FileSystem, kFirmwareFileSystem3Guid);
  if (!SameGuid(V.FileSystem, kFirmwareFileSystem2Guid) && !Ffs3) {
    throw FormatError("volume: file system " + GuidText(V.FileSystem) + " is not a firmware file system");
  }
  V.Length = ReadLe64(&B[kFvLength]);
  if (V.Length != B.size()) {
    throw FormatError("volume: length " + Hex(V.Length) + " but the file holds " + Hex(B.size()) + " bytes");
  }
  V.Attributes = ReadLe32(&B[kFvAttributesAt]);
  V.HeaderLength = ReadLe16(&B[kFvHeaderLength]);
  // The header must hold the fixed part and at least one 8-byte map entry, fit in the buffer and
  // have an even length, because Sum16 drops an odd byte.
  if (V.HeaderLength < kFvHeaderFixedSize + 8 || V.HeaderLength > B.size() || V.HeaderLength % 2 != 0) {
    throw FormatError("volume: header length " + Hex(V.HeaderLength) + " impossible");
  }
  if (Sum16(B.data(), V.HeaderLength) != 0) throw FormatError("volume: header checksum wrong");
  if (B[kFvRevision] != kFvRevision2) throw FormatError("volume: revision " + std::to_string(B[kFvRevision]) + ", not 2");
  // The block map: entries up to a zero entry, within the header, covering the volume.
  uint64_t Covered = 0;
  bool Ended = false;
  // Entries are read only within HeaderLength. For example, 0x10 blocks of 0x1000 bytes cover
  // 0x10000 bytes, which must equal Length exactly.
  for (size_t At = kFvHeaderFixedSize; At + 8 <= V.HeaderLength; At += 8) {
    const uint64_t Blocks = ReadLe32(&B[At]);
    const uint64_t BlockLength = ReadLe32(&B[At + 4]);
    if (Blocks == 0 && BlockLength == 0) {
      Ended = true;
      break;
    }
    Covered += Blocks * BlockLength;
  }
  if (!Ended) throw FormatError("volume: block map has no end entry");
  if (Covered != V.Length) throw FormatError("volume: block map covers " + Hex(Covered) + " of " + Hex(V.Length) + " bytes");

  const bool Polarity = (V.Attributes & kFvbErasePolarity) != 0;
  // This is the value of erased flash: 0xFF when the erase polarity attribute is set, 0x00
  // otherwise.
  const uint8_t Erased = Polarity ? 0xFF : 0x00;
  size_t At = V.HeaderLength;
  const uint16_t ExtHeader = ReadLe16(&B[kFvExtHeaderOffset]);
  if (ExtHeader != 0) {
    // The extended header must lie past the standard header and hold at least its 16-byte GUID and
    // 32-bit size. Files then start after its ExtSize bytes.
    if (ExtHeader < V.HeaderLength || ExtHeader > B.size() || B.size() - ExtHeader < 20) {
      throw FormatError("volume: extended header at " + Hex(ExtHeader) + " outside the volume");
    }
    const uint32_t ExtSize = ReadLe32(&B[ExtHeader + 16]);
    if (ExtSize < 20 || ExtSize > B.size() - ExtHeader) throw FormatError("volume: extended header size impossible");
    At = ExtHeader + ExtSize;
  }
  // Each file starts 8-byte aligned after the previous one's end.
  for (At = AlignUp(At, 8); At < B.size(); At = AlignUp(At, 8)) {
    const size_t Left = B.size() - At;
    bool Free = true;
    // A header's worth of erased bytes (or all that is left, if less) marks the start of free
    // space.
    for (size_t I = 0; I < std::min(Left, kFfsHeaderSize) && Free; ++I) Free = B[At + I] == Erased;
    if (Free) {
      // Free space runs to the end of the volume, all of it erased.
      for (size_t I = At; I < B.size(); ++I) {
        if (B[I] != Erased) throw FormatError("volume: data at " + Hex(I) + " inside free space");
      }
      break;
    }
    if (Left < kFfsHeaderSize) throw FormatError("volume: file header at " + Hex(At) + " cut short");
    const uint8_t RawState = Polarity ? static_cast<uint8_t>(~B[At + kFfsState]) : B[At + kFfsState];
    // A large file's 64-bit size is clamped to what is left. A truncated large header falls back
    // to the 24-bit size, which the check below then judges.
    const size_t Size = ((B[At + kFfsAttributes] & kFfsAttribLargeFile) != 0 && Left >= kFfsHeader2Size)
                            ? static_cast<size_t>(std::min<uint64_t>(ReadLe64(&B[At + kFfsHeaderSize]), Left))
                            : Get24(&B[At + kFfsSize]);
    // A deleted file, or one whose writing never completed, is passed over by its size.
    if ((RawState & (kFileDeleted | kFileHeaderInvalid)) != 0 || (RawState & kFileDataValid) == 0) {
      // A size below the header size, which includes 0, would stall or step backwards, so it is
      // refused before skipping.
      if (Size < kFfsHeaderSize || Size > Left) throw FormatError("volume: file at " + Hex(At) + " has an impossible size");
      At += Size;
      continue;
    }
    // Large files are accepted only in a file system 3 volume.
    if ((B[At + kFfsAttributes] & kFfsAttribLargeFile) != 0 && !Ffs3) {
      throw FormatError("volume: large file at " + Hex(At) + " in a file system 2 volume");
    }
    // The file gets every remaining byte as room; its own header size decides how far At advances.
    FfsFile F = ParseFfsFile(&B[At], Left, Polarity, At);
    At += F.Size;
    V.Files.push_back(std::move(F));
  }
  return V;
}

}  // namespace Fv
