// SPDX-License-Identifier: BSD-2-Clause-Patent
// Finding the drivers' variables for the report (see DriverVariables.h).
#include "Tools/fwsim/Report/DriverVariables.h"

#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

#include "Library/ByteAccess.h"
#include "OrvelleDxe/OrvelleDxe.h"
#include "QuarlSmm/HobList.h"
#include "QuarlSmm/QuarlSmm.h"
#include "QuarlSmm/S3SaveTable/S3SaveTable.h"
#include "Simulator/Common/Sha256.h"

namespace Fwsim {

// Finds the drivers' variables the report reads, either as this program's own globals or inside
// loaded driver images. ReadLinkMap turns an image's link map into the image's SHA-256, each
// public symbol's offset from the preferred load base and the names of code-section routines.
// MapIsOfImage compares that hash with the image file's, and ImageVariables adds each variable's
// offset, from LinkMap::Find, to the image's load address. HostVariables, which follows, fills the
// same record for the host build by pointing each field at the drivers' globals linked into this
// program.
DriverVariables HostVariables() {
  DriverVariables V;
  V.HubConfig = &Orvelle::HubConfig;
  V.ChipsetConfig = Quarl::mChipsetConfig;
  V.MmioCfgBase = &Quarl::mMmioCfgBase;
  V.SmramRanges = &Quarl::mSmramRanges;
  V.SmramRangeCount = &Quarl::mSmramRangeCount;
  V.PciExpressBase = &Quarl::mPciExpressBase;
  V.HeapListHead = &Quarl::mHeapListHead;
  V.OwnHeapListHead = &Quarl::mHeapListProtocol.Head;
  return V;
}

// Mangled names begin "?Name@Space@@" and continue with type letters, so the first key at or after
// that prefix is the variable if any key has it. For Space "Quarl" and Name "mMmioCfgBase" the
// prefix is "?mMmioCfgBase@Quarl@@".
bool LinkMap::Find(const std::string& Space, const std::string& Name, uint64_t* Offset) const {
  const std::string Prefix = "?" + Name + "@" + Space + "@@";
  auto It = Symbols.lower_bound(Prefix);
  if (It == Symbols.end() || It->first.compare(0, Prefix.size(), Prefix) != 0) return false;
  *Offset = It->second;
  return true;
}

// Splits the scopes between the leading "?" and the first "@@" and joins them in reverse order:
// "?Name@Space@@..." gives the parts "Name" and "Space" and the name "Space::Name". A name not
// starting with a single "?", or one with no "@@", comes back unchanged. A scope starting "?A0x"
// prints as "(anonymous namespace)".
std::string RoutineName(std::string_view Mangled) {
  if (Mangled.size() < 2 || Mangled[0] != '?' || Mangled[1] == '?') return std::string(Mangled);
  const size_t End = Mangled.find("@@");
  if (End == std::string_view::npos) return std::string(Mangled);
  std::vector<std::string_view> Parts;
  for (size_t At = 1; At <= End;) {
    const size_t Next = Mangled.find('@', At);
    Parts.push_back(Mangled.substr(At, Next - At));
    At = Next + 1;
  }
  std::string Name;
  for (auto It = Parts.rbegin(); It != Parts.rend(); ++It) {
    if (!Name.empty()) Name += "::";
    Name += It->rfind("?A0x", 0) == 0 ? "(anonymous namespace)" : std::string(*It);
  }
  return Name;
}

bool ReadLinkMap(const std::string& Path, LinkMap* Map) {
  // Read whole and split by hand: a map has hundreds of lines, read at every image run.
  std::ifstream In(Path, std::ios::binary);
  if (!In) return false;
  std::ostringstream Whole;
  Whole << In.rdbuf();
  const std::string Text = Whole.str();
  LinkMap M;
  uint64_t Base = 0;
  bool HaveHash = false, HaveBase = false;
  // A symbol becomes a routine only if its section's CODE line came earlier in the file.
  std::set<std::string, std::less<>> CodeSections;  // "0001"
  auto IsSpace = [](char C) { return C == ' ' || C == '\t' || C == '\r'; };
  size_t At = 0;
  while (At < Text.size()) {
    size_t End = Text.find('\n', At);
    if (End == std::string::npos) End = Text.size();
    // The first five words of the line.
    std::string_view W[5];
    size_t N = 0;
    for (size_t I = At; I < End && N < 5;) {
      while (I < End && IsSpace(Text[I])) ++I;
      const size_t From = I;
      while (I < End && !IsSpace(Text[I])) ++I;
      if (I > From) W[N++] = std::string_view(Text).substr(From, I - From);
    }
    At = End + 1;
    const std::string_view A = W[0], B = W[1], C = W[2], D = W[3];
    if (A == "Image" && B == "SHA-256" && C == "is" && D.size() == 64 &&
        D.find_first_not_of("0123456789abcdef") == std::string_view::npos) {
      M.ImageSha256 = std::string(D);
      HaveHash = true;
    } else if (A == "Preferred" && B == "load" && D == "is") {
      // The base is the fifth word, read as hex. Symbol lines are taken only after it is known,
      // since each offset is the symbol's address minus the base.
      Base = std::stoull(std::string(W[4]), nullptr, 16);
      HaveBase = true;
    } else if (A.size() == 13 && A[4] == ':' && B.size() > 1 && B.back() == 'H' && D == "CODE") {
      // " 0001:00000000 00003a58H .text                   CODE"
      CodeSections.insert(std::string(A.substr(0, 4)));
    } else if (HaveBase && A.size() == 13 && A[4] == ':' && !B.empty() && !C.empty() &&
               C.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos) {
      // " 0003:000001b0       ?HubConfig@Orvelle@@3PEAEEA 00000001400071b0     <object>"
      const uint64_t Address = std::stoull(std::string(C), nullptr, 16);
      // Addresses below the preferred base are not offsets into the image and are skipped. For
      // routines, try_emplace keeps the first symbol listed at an offset.
      if (Address >= Base) {
        M.Symbols[std::string(B)] = Address - Base;
        if (CodeSections.count(A.substr(0, 4)) != 0) M.Routines.try_emplace(Address - Base, RoutineName(B));
      }
    }
  }
  // Without both the hash and the base the map is rejected and *Map keeps what it held.
  if (!HaveHash || !HaveBase) return false;
  *Map = std::move(M);
  return true;
}

bool MapIsOfImage(const LinkMap& Map, const std::vector<uint8_t>& File) {
  return !File.empty() && Map.ImageSha256 == Sim::Sha256Hex(File);
}

void ImageVariables(DriverVariables* V, const LinkMap* Orvelle, uint8_t* OrvelleBase, const LinkMap* Quarl,
                    uint8_t* QuarlBase) {
  // A symbol's place in the loaded image, or null.
  auto At = [](const LinkMap* Map, uint8_t* Base, const char* Space, const char* Name) -> uint8_t* {
    uint64_t Offset = 0;
    // A null map, an unloaded image or an unlisted symbol all give null, which the report prints
    // as not visible.
    if (Map == nullptr || Base == nullptr || !Map->Find(Space, Name, &Offset)) return nullptr;
    return Base + Offset;
  };
  V->HubConfig = reinterpret_cast<uint8_t* const*>(At(Orvelle, OrvelleBase, "Orvelle", "HubConfig"));
  V->ChipsetConfig = At(Quarl, QuarlBase, "Quarl", "mChipsetConfig");
  V->MmioCfgBase = reinterpret_cast<const uint64_t*>(At(Quarl, QuarlBase, "Quarl", "mMmioCfgBase"));
  V->SmramRanges = reinterpret_cast<EFI_SMRAM_DESCRIPTOR* const*>(At(Quarl, QuarlBase, "Quarl", "mSmramRanges"));
  V->SmramRangeCount = reinterpret_cast<const uint64_t*>(At(Quarl, QuarlBase, "Quarl", "mSmramRangeCount"));
  V->PciExpressBase = reinterpret_cast<const uint64_t*>(At(Quarl, QuarlBase, "Quarl", "mPciExpressBase"));
  V->HeapListHead = reinterpret_cast<HEAP_LIST_ENTRY* const*>(At(Quarl, QuarlBase, "Quarl", "mHeapListHead"));
  const uint8_t* Own = At(Quarl, QuarlBase, "Quarl", "mHeapListProtocol");
  // The own head is a member of the protocol record, so its address is taken inside the record
  // found at the symbol rather than looked up by name.
  V->OwnHeapListHead = Own != nullptr ? &reinterpret_cast<const HeapListProtocol*>(Own)->Head : nullptr;
}

}  // namespace Fwsim
