// SPDX-License-Identifier: BSD-2-Clause-Patent
// fwpack's refusals: every input that would make a firmware file or volume firmware cannot use
// is refused with a message naming the fault and exit status 2; an output that cannot be
// written is status 1; --version prints the release version.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "HandBytes.h"
#include "Library/ByteAccess.h"
#include "Simulator/Common/Sha256.h"
#include "Simulator/Images/FirmwareVolume.h"
// The tool's code is compiled into this suite directly (tools are not libraries).
#include "Tools/fwpack/Fwpack.cpp"
#include "Tools/fwpack/DriverChecks.cpp"

namespace {

namespace fs = std::filesystem;
using FvTesting::Bytes;

// Exit status and captured standard output and error of one fwpack run made inside this test
// process.
struct ToolRun {
  int Status;
  std::string Out;
  std::string Err;
};

// Runs the tool's code with string streams in place of the process streams, so every case can
// compare exact text; the argument list starts with the command word ("ffs", "fv" or "--version").
ToolRun RunTool(const std::vector<std::string>& Arguments) {
  std::ostringstream Out, Err;
  const int Status = Fwpack::RunFwpack(Arguments, Out, Err);
  return {Status, Out.str(), Err.str()};
}

// Reads the whole file; a path that cannot be opened yields an empty vector rather than an error,
// which the size assertions in the tests catch.
Bytes ReadBytes(const fs::path& P) {
  std::ifstream F(P, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(F), {});
}
void WriteBytes(const fs::path& P, const Bytes& B) {
  std::ofstream F(P, std::ios::binary);
  F.write(reinterpret_cast<const char*>(B.data()), static_cast<std::streamsize>(B.size()));
}

// Each process gets its own folder under the test temp dir, so test processes running at once
// never share outputs; the folder and all it holds go in TearDown.
class FwpackTool : public ::testing::Test {
 protected:
  fs::path Dir;
  // TearDown still runs after a skip, and then Dir is empty, which is why TearDown checks it
  // before removing anything.
  void SetUp() override {
    if (!FW_FILES_BUILT) GTEST_SKIP() << "this build makes no firmware images (FW_IMAGES off)";
    Dir = fs::path(::testing::TempDir()) / ("fwpack-" + std::to_string(getpid()));
    fs::create_directories(Dir);
  }
  void TearDown() override {
    if (!Dir.empty()) fs::remove_all(Dir);
  }
  static fs::path Built(const std::string& Name) { return fs::path(FW_IMAGE_DIR) / Name; }
  // A file of the test's own, holding Bytes.
  std::string Make(const std::string& Name, const Bytes& B) {
    // Writes the bytes into the test's folder and returns the path as a string, ready to pass as a
    // tool argument.
    WriteBytes(Dir / Name, B);
    return (Dir / Name).string();
  }
  // Only builds a path in the test's folder; nothing is created, so a test can check afterwards
  // whether the tool wrote it.
  std::string Out(const std::string& Name) { return (Dir / Name).string(); }
};

// Every case must end with status 2, its message somewhere in stderr, nothing on stdout, and
// neither a.ffs nor a.fv left behind.
TEST_F(FwpackTool, RefusesBadInputWithTheFaultNamedAndStatus2) {
  const Bytes Orvelle = ReadBytes(Built("OrvelleDxe.efi"));
  const Bytes Quarl = ReadBytes(Built("QuarlSmm.efi"));
  const Bytes OrvelleFfs = ReadBytes(Built("OrvelleDxe.ffs"));
  // Keeps the header offsets computed below inside the image.
  ASSERT_GT(Orvelle.size(), 4096u);
  // The image with its debug directory entry (data directory 6) cleared: a sound PE that names
  // no symbol file.
  Bytes NoDebug = Orvelle;
  // e_lfanew at 0x3C, plus 4 bytes of PE signature and 20 of COFF header, reaches the optional
  // header; data directories begin 112 bytes into it (PE32+ layout), 8 bytes each. With e_lfanew
  // 0x80: 0x80 + 24 + 112 + 48 = 0x138.
  const size_t Directory = ReadLe32(NoDebug.data() + 0x3C) + 24 + 112 + 6 * 8;
  // Zeroes both the RVA and the size, so the image has no debug directory and so names no .pdb.
  for (size_t I = 0; I < 8; ++I) NoDebug[Directory + I] = 0;
  // A file cut short, and one with bytes after its end.
  const Bytes CutFfs(OrvelleFfs.begin(), OrvelleFfs.begin() + 100);
  Bytes LongFfs = OrvelleFfs;
  // Eight 0xFF bytes appended, which the expected message counts as "8 bytes after the file".
  LongFfs.insert(LongFfs.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});

  struct Case {
    const char* What;
    std::vector<std::string> Arguments;
    const char* Message;  // part of what stderr must say
  };
  // Paths of the build's own outputs, which each case uses as sound inputs or mixes in the wrong
  // role.
  const std::string OrvelleEfi = Built("OrvelleDxe.efi").string(), QuarlEfi = Built("QuarlSmm.efi").string();
  const std::string OrvelleFfsPath = Built("OrvelleDxe.ffs").string(), QuarlFfsPath = Built("QuarlSmm.ffs").string();
  const Case Cases[] = {
      {"the DXE image packed as QuarlSmm", {"ffs", "QuarlSmm", OrvelleEfi, Out("a.ffs")},
       "the image is OrvelleDxe, not QuarlSmm (its debug directory names OrvelleDxe.pdb)"},
      {"the SMM image packed as OrvelleDxe", {"ffs", "OrvelleDxe", QuarlEfi, Out("a.ffs")},
       "the image is QuarlSmm, not OrvelleDxe (its debug directory names QuarlSmm.pdb)"},
      {"an image naming no symbol file", {"ffs", "OrvelleDxe", Make("nodebug.efi", NoDebug), Out("a.ffs")},
       "not the OrvelleDxe image: its debug directory names no symbol file, not OrvelleDxe.pdb"},
      {"a PE cut to 1000 bytes", {"ffs", "OrvelleDxe", Make("cut.efi", Bytes(Orvelle.begin(), Orvelle.begin() + 1000)), Out("a.ffs")},
       "cut.efi"},
      {"not a PE at all", {"ffs", "OrvelleDxe", Make("text.efi", {'h', 'e', 'l', 'l', 'o'}), Out("a.ffs")}, "text.efi"},
      {"an unknown driver", {"ffs", "OrvelleSmm", OrvelleEfi, Out("a.ffs")}, "unknown driver OrvelleSmm"},
      {"a missing image", {"ffs", "OrvelleDxe", Out("absent.efi"), Out("a.ffs")}, "cannot read"},
      {"a volume with no file", {"fv", Out("a.fv")}, "no file for the volume"},
      {"two files of one name", {"fv", Out("a.fv"), OrvelleFfsPath, QuarlFfsPath, OrvelleFfsPath},
       "are both file D09C3721-2B77-45EE-9AF5-0B76DB885BFB"},
      {"an image where a file belongs", {"fv", Out("a.fv"), OrvelleEfi}, "is not an FFS file: it is a PE image"},
      {"a volume where a file belongs", {"fv", Out("a.fv"), Built("OrvelleQuarl.fv").string()},
       "is not an FFS file: it is a firmware volume"},
      {"an empty file", {"fv", Out("a.fv"), Make("empty.ffs", {})}, "is not an FFS file: it is an empty file"},
      {"a file cut short", {"fv", Out("a.fv"), Make("cut.ffs", CutFfs)}, "cut.ffs is not an FFS file: "},
      {"bytes after a file", {"fv", Out("a.fv"), Make("long.ffs", LongFfs)}, "8 bytes after the file"},
      {"no command", {}, "usage: fwpack"},
      {"ffs without its output", {"ffs", "OrvelleDxe", OrvelleEfi}, "usage: fwpack"},
  };
  // Every case names a.ffs or a.fv as its output, so checking both after each run shows that a
  // refusal leaves no partial file.
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    const ToolRun R = RunTool(C.Arguments);
    EXPECT_EQ(R.Status, 2);
    EXPECT_NE(R.Err.find(C.Message), std::string::npos) << R.Err;
    EXPECT_EQ(R.Out, "");
    EXPECT_FALSE(fs::exists(Dir / "a.ffs"));
    EXPECT_FALSE(fs::exists(Dir / "a.fv"));
  }
}

TEST_F(FwpackTool, OutputThatCannotBeWrittenIsStatus1) {
  // The parent folder does not exist, so the write fails after the inputs are accepted; both
  // commands must report that with status 1, not 2.
  const std::string Nowhere = (Dir / "no-such-folder" / "x").string();
  ToolRun R = RunTool({"ffs", "OrvelleDxe", Built("OrvelleDxe.efi").string(), Nowhere});
  EXPECT_EQ(R.Status, 1);
  EXPECT_NE(R.Err.find("cannot write " + Nowhere), std::string::npos) << R.Err;
  R = RunTool({"fv", Nowhere, Built("OrvelleDxe.ffs").string()});
  EXPECT_EQ(R.Status, 1);
  EXPECT_NE(R.Err.find("cannot write " + Nowhere), std::string::npos) << R.Err;
}

// Repacking the built images must give byte-identical files and volume, so fwpack's output depends
// only on its inputs.
TEST_F(FwpackTool, PacksTheBuildsOwnFilesAgainAndNamesTheReleaseInTheVersionSection) {
  for (const char* Driver : {"OrvelleDxe", "QuarlSmm"}) {
    SCOPED_TRACE(Driver);
    const std::string Ffs = Out(std::string(Driver) + ".ffs");
    const ToolRun R = RunTool({"ffs", Driver, Built(std::string(Driver) + ".efi").string(), Ffs});
    ASSERT_EQ(R.Status, 0) << R.Err;
    EXPECT_EQ(ReadBytes(Ffs), ReadBytes(Built(std::string(Driver) + ".ffs")));
    const Bytes File = ReadBytes(Ffs);
    const Fv::FfsFile F = Fv::ParseFfsFile(File.data(), File.size());
    const Fv::Section* Version = F.Find(Fv::kSectionVersion);
    ASSERT_NE(Version, nullptr);
    // Build number (2 bytes), then the version text in UTF-16 with its NUL.
    std::u16string Text;
    // Skips the 2-byte build number, then joins little-endian byte pairs into UTF-16 units; I + 1
    // < size keeps both bytes of a unit in range, and the loop stops at the first NUL.
    for (size_t I = 2; I + 1 < Version->Data.size(); I += 2) {
      const char16_t C = static_cast<char16_t>(Version->Data[I] | (Version->Data[I + 1] << 8));
      if (C == 0) break;
      Text.push_back(C);
    }
    // String-literal concatenation turns the FW_VERSION macro into a UTF-16 literal for the
    // comparison.
    EXPECT_EQ(Text, u"" FW_VERSION);
  }
  // The two repacked files, in this order, must make exactly the built volume.
  const ToolRun R = RunTool({"fv", Out("v.fv"), Out("OrvelleDxe.ffs"), Out("QuarlSmm.ffs")});
  ASSERT_EQ(R.Status, 0) << R.Err;
  EXPECT_EQ(ReadBytes(Out("v.fv")), ReadBytes(Built("OrvelleQuarl.fv")));
}

// Mutated copies of the real images and files, each of which a hardened platform refuses (or
// which is not the driver it is named): fwpack refuses every one with status 2, naming the fault.
class FwpackRefusals : public FwpackTool {
 protected:
  // Offsets in an image file.
  static size_t OptionalHeader(const Bytes& I) { return ReadLe32(I.data() + 0x3C) + 24; }
  // Data directory Index: 112 bytes past the PE32+ optional header, 8 bytes (RVA, size) each; 5 is
  // base relocations, 6 debug, 9 TLS, 0 export, 1 import.
  static size_t Directory(const Bytes& I, uint32_t Index) { return OptionalHeader(I) + 112 + 8 * Index; }
  // The section table starts after the optional header, whose size is the COFF
  // SizeOfOptionalHeader at Pe + 20. Names are compared over at most 8 NUL-padded bytes; the scan
  // is bounded by the image size rather than the section count, so it returns the first match, and
  // it reports a failure and returns 0 when nothing matches.
  static size_t SectionHeader(const Bytes& I, const std::string& Name) {
    const size_t Pe = ReadLe32(I.data() + 0x3C);
    const size_t Table = Pe + 24 + (I[Pe + 20] | (I[Pe + 21] << 8));
    for (size_t At = Table; At + 40 <= I.size(); At += 40) {
      if (std::string(reinterpret_cast<const char*>(I.data() + At), strnlen(reinterpret_cast<const char*>(I.data() + At), 8)) == Name) return At;
    }
    ADD_FAILURE() << "no section " << Name;
    return 0;
  }
  static size_t FileOffset(const Bytes& I, uint32_t Rva) {
    // Uses the tool's own RVA-to-file-offset mapping, so the mutated bytes sit where fwpack will
    // read them.
    return Fwpack::FileOffsetOf(Sim::ParsePeImage(I, "image"), Rva, 2);
  }
  // Formats numbers as the tool's messages do, so expected text can embed an RVA.
  static std::string Hex(uint64_t V) { return Sim::Hex(V); }
  // The image copied with its link map beside it, the map stamped for the copy (as the build
  // stamps its own) or left as built.
  std::string WithMap(const std::string& Name, const Bytes& Image, const std::string& Driver, bool Restamp) {
    const std::string Path = Make(Name + ".efi", Image);
    std::ifstream In(Built(Driver + ".map"));
    std::string Map((std::istreambuf_iterator<char>(In)), {});
    if (Restamp) {
      const size_t At = Map.rfind("Image SHA-256 is ");
      Map = Map.substr(0, At) + "Image SHA-256 is " + Sim::Sha256Hex(Image) + "\n";
    }
    std::ofstream(Dir / (Name + ".map")) << Map;
    return Path;
  }
  // A lone firmware file whose type byte is changed, its header checksum made right again.
  static Bytes Retyped(Bytes File, uint8_t Type) {
    // The header checksum (byte 16) is an 8-bit sum over the header, so lowering it by the rise in
    // the type byte (18) keeps the sum. Example: 0x07 to 0x0A lowers the checksum by 3.
    File[16] = static_cast<uint8_t>(File[16] - (Type - File[18]));
    File[18] = Type;
    return File;
  }
};

TEST_F(FwpackRefusals, HardenedPlatformFaultsAndMistakenIdentityAreRefused) {
  const Bytes Orvelle = ReadBytes(Built("OrvelleDxe.efi"));
  const Bytes Quarl = ReadBytes(Built("QuarlSmm.efi"));
  ASSERT_GT(Orvelle.size(), 4096u);
  // Optional header offset, shared by the ImageBase, alignment and DllCharacteristics edits below.
  const size_t Opt = OptionalHeader(Orvelle);

  Bytes WritableText = Orvelle;
  // Byte 39 of a section header is the top byte of Characteristics (offset 36), so 0x80 here sets
  // 0x80000000 and 0x20 below sets 0x20000000.
  WritableText[SectionHeader(WritableText, ".text") + 39] |= 0x80;  // IMAGE_SCN_MEM_WRITE
  Bytes ExecutableData = Quarl;
  ExecutableData[SectionHeader(ExecutableData, ".data") + 39] |= 0x20;  // IMAGE_SCN_MEM_EXECUTE
  Bytes NoNx = Orvelle;
  // DllCharacteristics sits at optional header offset 70; bit 0 of its second byte is 0x100.
  NoNx[Opt + 70 + 1] &= static_cast<uint8_t>(~0x01);  // DllCharacteristics bit 0x100
  Bytes NoRelocations = Orvelle;
  for (size_t I = 0; I < 8; ++I) NoRelocations[Directory(NoRelocations, 5) + I] = 0;
  // The first relocation of the first block turned into padding: its field keeps an image
  // address nothing moves.
  Bytes Uncovered = Quarl;
  // A relocation block holds the page RVA at 0 and the block size at 4, with 16-bit entries from
  // offset 8: type in the top 4 bits, page offset in the low 12. Entry 0xA010 on page 0x3000 gives
  // the field at RVA 0x3010.
  const uint32_t RelocRva = ReadLe32(Uncovered.data() + Directory(Uncovered, 5));
  const size_t Block = FileOffset(Uncovered, RelocRva);
  const uint32_t PageRva = ReadLe32(Uncovered.data() + Block);
  const uint16_t Entry = static_cast<uint16_t>(Uncovered[Block + 8] | (Uncovered[Block + 9] << 8));
  ASSERT_EQ(Entry >> 12, 10) << "DIR64";
  const uint32_t FieldRva = PageRva + (Entry & 0xFFF);
  // A zero entry is type 0, padding, so the address field at FieldRva is left without a
  // relocation.
  Uncovered[Block + 8] = 0;
  Uncovered[Block + 9] = 0;
  // The same relocation moved one byte on: it changes bytes that are no address.
  Bytes Misplaced = Quarl;
  // Entry + 1 keeps type 10 and moves the offset one byte, so the message names FieldRva + 1.
  Misplaced[Block + 8] = static_cast<uint8_t>(Entry + 1);
  Misplaced[Block + 9] = static_cast<uint8_t>((Entry + 1) >> 8);
  Bytes LowBase = Orvelle;
  // ImageBase is the 8-byte little-endian field at optional header offset 24; this writes
  // 0x10000000.
  for (size_t I = 0; I < 8; ++I) LowBase[Opt + 24 + I] = static_cast<uint8_t>(uint64_t{0x10000000} >> (8 * I));
  // A TLS, export or import directory pointing into .rdata.
  const uint32_t Rdata = ReadLe32(Orvelle.data() + SectionHeader(Orvelle, ".rdata") + 12);
  // Points the chosen directory at the start of .rdata with size 40, making it present though its
  // contents are not real.
  auto WithDirectory = [&](uint32_t Index) {
    Bytes I = Orvelle;
    WriteLe32(I.data() + Directory(I, Index), Rdata);
    WriteLe32(I.data() + Directory(I, Index) + 4, 40);
    return I;
  };
  Bytes SmallAlignment = Orvelle;
  // SectionAlignment is at optional header offset 32.
  WriteLe32(SmallAlignment.data() + Opt + 32, 0x200);
  // The DXE image with the symbol file name of the SMM driver ("QuarlSmm.pdb" over
  // "OrvelleDxe.pdb").
  Bytes Renamed = Orvelle;
  const std::string Pdb = "OrvelleDxe.pdb";
  const auto At = std::search(Renamed.begin(), Renamed.end(), Pdb.begin(), Pdb.end());
  ASSERT_NE(At, Renamed.end());
  // "QuarlSmm.pdb" plus two NULs is exactly the 14 bytes of "OrvelleDxe.pdb", so no other byte of
  // the image moves.
  const char NewName[] = "QuarlSmm.pdb\0\0";
  std::copy(NewName, NewName + Pdb.size(), At);

  struct Case {
    const char* What;
    std::string Driver;
    std::string Image;
    std::string Message;
  };
  // The three renamed images differ only in their map: one stamped for the copy is caught by the
  // symbol at the entry point, one as built fails the hash, and the SMM driver's map stamped for
  // the copy names another symbol at the entry point.
  const Case Cases[] = {
      {"a writable .text", "OrvelleDxe", WithMap("wx", WritableText, "OrvelleDxe", true),
       "section .text is both writable and executable"},
      {"an executable .data", "QuarlSmm", WithMap("xd", ExecutableData, "QuarlSmm", true),
       "section .data is both writable and executable"},
      {"NX_COMPAT clear", "OrvelleDxe", WithMap("nx", NoNx, "OrvelleDxe", true), "NX_COMPAT (0x100) is clear"},
      {"no relocation directory", "OrvelleDxe", WithMap("noreloc", NoRelocations, "OrvelleDxe", true),
       "it has no base relocation directory"},
      {"an address no relocation covers", "QuarlSmm", WithMap("uncovered", Uncovered, "QuarlSmm", true),
       "the 8 bytes at RVA " + Hex(FieldRva) + " (section "},
      {"a relocation of no address", "QuarlSmm", WithMap("misplaced", Misplaced, "QuarlSmm", true),
       "the relocation at RVA " + Hex(FieldRva + 1) + " changes "},
      {"a preferred base below 4 GiB", "OrvelleDxe", WithMap("low", LowBase, "OrvelleDxe", true),
       "its preferred base 0x10000000 lies below 4 GiB"},
      {"a TLS directory", "OrvelleDxe", WithMap("tls", WithDirectory(9), "OrvelleDxe", true), "it has a TLS directory"},
      {"an export directory", "OrvelleDxe", WithMap("export", WithDirectory(0), "OrvelleDxe", true),
       "it has an export directory"},
      {"an import directory", "OrvelleDxe", WithMap("import", WithDirectory(1), "OrvelleDxe", true),
       "has an import directory"},
      {"sections aligned to 512 bytes", "OrvelleDxe", WithMap("align", SmallAlignment, "OrvelleDxe", true),
       "section alignment 0x200 is not the page size 0x1000"},
      {"the DXE image renamed QuarlSmm.pdb, its own map re-stamped", "QuarlSmm",
       WithMap("renamed", Renamed, "OrvelleDxe", true),
       "the image is OrvelleDxe, not QuarlSmm (its link map names OrvelleDxe at its entry point)"},
      {"the DXE image renamed QuarlSmm.pdb, its map as built", "QuarlSmm", WithMap("renamed2", Renamed, "OrvelleDxe", false),
       "renamed2.map is not the link map of this image"},
      {"the DXE image renamed QuarlSmm.pdb, with the SMM driver's map stamped for it", "QuarlSmm",
       WithMap("renamed3", Renamed, "QuarlSmm", true), "at its entry point, not QuarlSmm"},
      {"the DXE image with no map", "OrvelleDxe", Make("alone.efi", Orvelle), "no link map of the image at "},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    const ToolRun R = RunTool({"ffs", C.Driver, C.Image, Out("a.ffs")});
    EXPECT_EQ(R.Status, 2);
    EXPECT_NE(R.Err.find(C.Message), std::string::npos) << R.Err;
    EXPECT_FALSE(fs::exists(Dir / "a.ffs"));
  }
}

TEST_F(FwpackRefusals, FilesWhoseTypeOrNamesDoNotMatchTheirSectionsAreRefused) {
  const Bytes OrvelleFfs = ReadBytes(Built("OrvelleDxe.ffs"));
  const Bytes QuarlFfs = ReadBytes(Built("QuarlSmm.ffs"));
  const Bytes Orvelle = ReadBytes(Built("OrvelleDxe.efi"));
  Bytes WritableText = Orvelle;
  WritableText[SectionHeader(WritableText, ".text") + 39] |= 0x80;
  const EFI_GUID Foreign = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
  // Expressions over the first protocol each driver requires, enough to give a file a well-formed
  // dependency section of the right kind.
  const Bytes SmmDepex = Fv::EncodeDepexAllOf({Quarl::kQuarlSmmDepex[0]});
  const Bytes DxeDepex = Fv::EncodeDepexAllOf({Orvelle::kOrvelleDxeDepex[0]});
  auto File = [](const EFI_GUID& Name, uint8_t Type, std::vector<Fv::Section> Sections) {
    return Fv::BuildFfsFile(Name, Type, Sections);
  };
  const Fv::Section Ui{Fv::kSectionUserInterface, Fv::UserInterfaceBody(u"OrvelleDxe")};
  const Fv::Section Pe{Fv::kSectionPe32, Orvelle};
  struct Case {
    const char* What;
    Bytes File;
    std::string Message;
  };
  // Each file breaks exactly one agreement between its type, file name, user interface name and
  // sections.
  const Case Cases[] = {
      {"OrvelleDxe.ffs retyped combined SMM/DXE", Retyped(OrvelleFfs, 0x0C),
       "type 0x0C (combined SMM/DXE) but no SMM dependency section"},
      {"QuarlSmm.ffs retyped DRIVER", Retyped(QuarlFfs, 0x07), "type 0x07 (DRIVER) but an SMM dependency section"},
      {"OrvelleDxe.ffs retyped SMM", Retyped(OrvelleFfs, 0x0A), "type 0x0A (SMM) but a DXE dependency section"},
      {"a driver with two images", File(Orvelle::kOrvelleDxeFileName, 0x07, {Pe, Pe, Ui}),
       "type 0x07 (DRIVER) but 2 PE32 sections, not one"},
      {"the DXE image as an SMM driver of its own name",
       File(Orvelle::kOrvelleDxeFileName, 0x0A, {{Fv::kSectionSmmDepex, SmmDepex}, Pe, Ui}),
       "file OrvelleDxe is of type 0x0A (SMM), not 0x07 (DRIVER)"},
      {"the DXE image under the SMM driver's file name",
       File(Quarl::kQuarlSmmFileName, 0x0C, {{Fv::kSectionSmmDepex, SmmDepex}, Pe, {Fv::kSectionUserInterface, Fv::UserInterfaceBody(u"QuarlSmm")}}),
       "it claims to be OrvelleDxe but its file name is not D09C3721-2B77-45EE-9AF5-0B76DB885BFB"},
      {"the DXE file with the SMM driver's user interface name",
       File(Orvelle::kOrvelleDxeFileName, 0x07, {{Fv::kSectionDxeDepex, DxeDepex}, Pe, {Fv::kSectionUserInterface, Fv::UserInterfaceBody(u"QuarlSmm")}}),
       "file OrvelleDxe but its user interface name is \"QuarlSmm\", not \"OrvelleDxe\""},
      {"the DXE image in a file of another name", File(Foreign, 0x07, {{Fv::kSectionDxeDepex, DxeDepex}, Pe}),
       "it claims to be OrvelleDxe but its file name is not D09C3721"},
      {"the DXE file with no user interface name", File(Orvelle::kOrvelleDxeFileName, 0x07, {{Fv::kSectionDxeDepex, DxeDepex}, Pe}),
       "file OrvelleDxe but its user interface name is \"\", not \"OrvelleDxe\""},
      {"a writable .text inside a file",
       File(Orvelle::kOrvelleDxeFileName, 0x07, {{Fv::kSectionDxeDepex, DxeDepex}, {Fv::kSectionPe32, WritableText}, Ui}),
       "its PE32 image: section .text is both writable and executable"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    // Each case overwrites f.ffs and packs it alone into a volume, so the fault comes from the
    // per-file checks.
    const ToolRun R = RunTool({"fv", Out("a.fv"), Make("f.ffs", C.File)});
    EXPECT_EQ(R.Status, 2);
    EXPECT_NE(R.Err.find(C.Message), std::string::npos) << R.Err;
    EXPECT_FALSE(fs::exists(Dir / "a.fv"));
  }
  // The build's own files pass every check.
  for (const Bytes& F : {OrvelleFfs, QuarlFfs}) {
    // FileFault returns an empty string when a parsed file has no fault.
    EXPECT_EQ(Fwpack::FileFault(Fv::ParseFfsFile(F.data(), F.size())), "");
  }
}

// A plain test, not a fixture, so it runs even when no firmware images are built.
TEST(FwpackVersion, VersionAgreesWithTheChangelogAndTheReadme) {
  const ToolRun R = RunTool({"--version"});
  EXPECT_EQ(R.Status, 0);
  EXPECT_EQ(R.Out, std::string("fwpack ") + FW_VERSION + "\n");
  // The newest changelog entry is this version; the README names it.
  std::ifstream Changelog(std::string(FW_SOURCE_DIR) + "/CHANGELOG.md");
  std::string Line, Newest;
  // Takes the first "## " heading, the newest changelog entry; it must begin with "## <version> ",
  // whose trailing space keeps version 1.2 from matching a heading for 1.20.
  while (std::getline(Changelog, Line)) {
    if (Line.rfind("## ", 0) == 0) {
      Newest = Line;
      break;
    }
  }
  EXPECT_EQ(Newest.rfind(std::string("## ") + FW_VERSION + " ", 0), 0u) << Newest;
  std::ifstream Readme(std::string(FW_SOURCE_DIR) + "/README.md");
  const std::string Text((std::istreambuf_iterator<char>(Readme)), {});
  EXPECT_NE(Text.find(std::string("version ") + FW_VERSION), std::string::npos);
  std::ifstream License(std::string(FW_SOURCE_DIR) + "/LICENSE");
  std::string First;
  std::getline(License, First);
  EXPECT_EQ(First.rfind("Copyright", 0), 0u) << First;
}

}  // namespace
