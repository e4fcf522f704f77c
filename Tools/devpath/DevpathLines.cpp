// devpath: reading texts, converting them with the device path text parser on a simulated
// boot-services pool, and printing the binary paths.
#include "Tools/devpath/DevpathLines.h"

#include <cstdio>
#include <istream>
#include <ostream>
#include <sstream>

#include "DevicePathText/DevicePathBuffers.h"
#include "DevicePathText/DevicePathText.h"
#include "Simulator/Platform.h"

namespace Devpath {

namespace {

const char* const HelpText =
    "usage: devpath [TEXT...]\n"
    "       devpath --help\n"
    "\n"
    "Converts UEFI device path texts (for example \"PciRoot(0x0)/Pci(0x8,0x1)\") to binary\n"
    "device paths with the firmware's own device path text parser.\n"
    "\n"
    "Each TEXT argument is converted in turn. With no TEXT, texts are read from standard\n"
    "input, one per line (a carriage return ending a line is dropped).\n"
    "\n"
    "For each text one line is printed: the bytes of the binary device path as upper-case\n"
    "two-digit hexadecimal numbers separated by single spaces, or \"none\" when the text\n"
    "converts to nothing (for example the empty text).\n"
    "\n"
    "Texts are UTF-8 and are converted to UCS-2. A text that is not valid UTF-8, or that\n"
    "holds a character outside UCS-2 (above U+FFFF, or an encoded surrogate) or a NUL\n"
    "character, prints \"error\" on its line and a message naming the line or argument on\n"
    "standard error; the other texts are still converted.\n"
    "\n"
    "An argument starting with '-' is an option; put \"--\" before texts that start with '-'.\n"
    "\n"
    "Exit status: 0 when every text was converted, 1 when some text could not be read,\n"
    "2 for a usage error.\n";

std::string HexBytes(const unsigned char* Bytes, size_t Count) {
  static const char Digits[] = "0123456789ABCDEF";
  std::string Out;
  Out.reserve(Count * 3);
  for (size_t I = 0; I < Count; ++I) {
    if (I != 0) Out += ' ';
    Out += Digits[Bytes[I] >> 4];
    Out += Digits[Bytes[I] & 15];
  }
  return Out;
}

std::string CodePointName(uint32_t Value) {
  char Buffer[16];
  std::snprintf(Buffer, sizeof Buffer, "U+%04X", Value);
  return Buffer;
}

// Converts one text and checks that the parser gave every pool block back.
class Converter {
 public:
  Converter() { DevicePathText::SetBootServices(Platform_.BootServices()); }
  ~Converter() { DevicePathText::SetBootServices(nullptr); }

  // False when blocks were left in the pool after the result was freed.
  bool Convert(const std::u16string& Text, std::string& Line) {
    EFI_DEVICE_PATH_PROTOCOL* Path = DevicePathText::ParseDevicePathText(Text.c_str());
    if (Path == nullptr) {
      Line = "none";
    } else {
      size_t Size = DevicePathText::DevicePathByteSize(Path);
      Line = HexBytes(reinterpret_cast<const unsigned char*>(Path), Size);
      DevicePathText::FreeBuffer(Path);
    }
    Platform_.ServiceCalls.clear();
    return Platform_.pool.LiveBlocks() == 0;
  }

 private:
  Sim::Platform Platform_;
};

}  // namespace

bool Utf8ToUcs2(std::string_view Utf8, std::u16string& Text, std::string& Problem) {
  Text.clear();
  Text.reserve(Utf8.size());
  size_t I = 0;
  const size_t N = Utf8.size();
  while (I < N) {
    unsigned char Lead = static_cast<unsigned char>(Utf8[I]);
    uint32_t Value;
    size_t Extra;
    uint32_t Smallest;
    if (Lead < 0x80) {
      Value = Lead;
      Extra = 0;
      Smallest = 0;
    } else if (Lead >= 0xC2 && Lead <= 0xDF) {
      Value = Lead & 0x1F;
      Extra = 1;
      Smallest = 0x80;
    } else if (Lead >= 0xE0 && Lead <= 0xEF) {
      Value = Lead & 0x0F;
      Extra = 2;
      Smallest = 0x800;
    } else if (Lead >= 0xF0 && Lead <= 0xF4) {
      Value = Lead & 0x07;
      Extra = 3;
      Smallest = 0x10000;
    } else {
      Problem = "not valid UTF-8 (byte " + std::to_string(I + 1) + ")";
      return false;
    }
    if (N - I <= Extra) {
      Problem = "not valid UTF-8 (sequence cut short at byte " + std::to_string(I + 1) + ")";
      return false;
    }
    for (size_t K = 1; K <= Extra; ++K) {
      unsigned char Next = static_cast<unsigned char>(Utf8[I + K]);
      if ((Next & 0xC0) != 0x80) {
        Problem = "not valid UTF-8 (byte " + std::to_string(I + K + 1) + ")";
        return false;
      }
      Value = (Value << 6) | (Next & 0x3F);
    }
    if (Value < Smallest || Value > 0x10FFFF) {
      Problem = "not valid UTF-8 (overlong or out-of-range sequence at byte " + std::to_string(I + 1) + ")";
      return false;
    }
    if (Value >= 0xD800 && Value <= 0xDFFF) {
      Problem = "encoded surrogate " + CodePointName(Value) + " is not a UCS-2 character";
      return false;
    }
    if (Value > 0xFFFF) {
      Problem = "character " + CodePointName(Value) + " is outside UCS-2";
      return false;
    }
    if (Value == 0) {
      Problem = "NUL character inside the text";
      return false;
    }
    Text += static_cast<char16_t>(Value);
    I += Extra + 1;
  }
  return true;
}

std::string ConvertText(const std::u16string& Text) {
  Converter C;
  std::string Line;
  C.Convert(Text, Line);
  return Line;
}

int RunDevpath(const std::vector<std::string>& Arguments, std::istream& In, std::ostream& Out,
               std::ostream& Err) {
  size_t First = 0;
  while (First < Arguments.size()) {
    const std::string& A = Arguments[First];
    if (A == "--") {
      ++First;
      break;
    }
    if (A == "--help" || A == "-h") {
      Out << HelpText;
      return 0;
    }
    if (A.size() > 1 && A[0] == '-') {
      Err << "devpath: unknown option '" << A << "' (see devpath --help)\n";
      return 2;
    }
    break;
  }

  Converter Conv;
  int Status = 0;
  std::string Output;
  std::u16string Text;
  std::string Problem;
  std::string Line;
  auto ConvertOne = [&](std::string_view Utf8, const std::string& Where) {
    if (!Utf8ToUcs2(Utf8, Text, Problem)) {
      Output += "error\n";
      Err << "devpath: " << Where << ": " << Problem << "\n";
      Status = 1;
    } else {
      if (!Conv.Convert(Text, Line)) {
        Err << "devpath: " << Where << ": conversion left memory in the pool\n";
        Status = 1;
      }
      Output += Line;
      Output += '\n';
    }
    if (Output.size() >= (1u << 20)) {
      Out.write(Output.data(), static_cast<std::streamsize>(Output.size()));
      Output.clear();
    }
  };

  if (First < Arguments.size()) {
    for (size_t I = First; I < Arguments.size(); ++I) {
      ConvertOne(Arguments[I], "argument " + std::to_string(I - First + 1));
    }
  } else {
    std::ostringstream Whole;
    Whole << In.rdbuf();
    const std::string Input = Whole.str();
    size_t Start = 0;
    size_t LineNumber = 0;
    while (Start < Input.size()) {
      size_t End = Input.find('\n', Start);
      if (End == std::string::npos) End = Input.size();
      std::string_view View(Input.data() + Start, End - Start);
      if (!View.empty() && View.back() == '\r') View.remove_suffix(1);
      ConvertOne(View, "line " + std::to_string(++LineNumber));
      Start = End + 1;
    }
  }
  Out.write(Output.data(), static_cast<std::streamsize>(Output.size()));
  Out.flush();
  return Status;
}

}  // namespace Devpath
