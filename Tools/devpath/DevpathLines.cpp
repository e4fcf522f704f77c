// SPDX-License-Identifier: BSD-2-Clause-Patent
// devpath: reading texts, converting them with the device path text parser on a heap-backed
// pool, printing the binary paths and naming on standard error what each conversion dropped.
#include "Tools/devpath/DevpathLines.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <istream>
#include <ostream>
#include <sstream>

#include "DevicePathText/DevicePathBuffers.h"
#include "DevicePathText/DevicePathText.h"
#include "Tools/Common/ToolStreams.h"
#include "Tools/devpath/ArgumentCheck.h"

namespace Devpath {

namespace {

// Printed ahead of HelpText for --help, and after the reason in every usage error.
const char* const Synopsis =
    "usage: devpath [TEXT...]      (TEXT '-', or no TEXT: the lines of standard input)\n"
    "       devpath --help | --version\n";

// Handed to CLI::App only as its description; with CLI11's own help flag removed, the text reaches
// the user only through the --help branch of RunDevpath.
const char* const HelpText =
    "\n"
    "Converts UEFI device path texts (for example \"PciRoot(0x0)/Pci(0x8,0x1)\") to binary\n"
    "device paths with the firmware's own device path text parser.\n"
    "\n"
    "Each TEXT argument is converted in turn. A TEXT '-', or no TEXT at all, reads texts from\n"
    "standard input, one per line (a carriage return ending a line is dropped).\n"
    "\n"
    "For each text one line is printed: the bytes of the binary device path as upper-case\n"
    "two-digit hexadecimal numbers separated by single spaces, or \"none\" when the text\n"
    "converts to nothing (for example the empty text). These are exactly the bytes the\n"
    "firmware's parser gives, also when it drops part of the text.\n"
    "\n"
    "What the parser drops is named on standard error, one message per loss, each starting\n"
    "with the line or argument: a node text that gives no node (too long for a node's\n"
    "16-bit length, a character above U+00FF where the node holds 8-bit characters, or a\n"
    "node the parser refuses such as \"Dns()\"), a node that breaks the device path rules\n"
    "(it and the nodes before it are dropped), arguments beyond those a node reads\n"
    "(\"Pci(0x8,0x1,0x5)\"), text after the first ')' of a node, which ends its arguments\n"
    "(\"Uri(http://x/a(b)c)\" keeps \"http://x/a(b\"), a ')' that closes nothing (the\n"
    "separators after it do not cut nodes), and unbalanced parentheses (the text from there\n"
    "on is dropped).\n"
    "\n"
    "What the parser took without a word but read otherwise than the text looks is named the\n"
    "same way, and the bytes stay the parser's: a node written Name(arguments) whose name is\n"
    "not a keyword (\"PciRot(0x0)\", \"pci(1,0)\"), which becomes a file path node holding the\n"
    "whole text (plain file path text such as \\EFI\\BOOT\\BOOTX64.EFI says nothing); a number\n"
    "too large for its field (\"Pci(0x100,0)\": the node keeps the low 8 bits, 0x00); and an\n"
    "argument that is not the number, hexadecimal data, IPv4 or IPv6 address, GUID or EISA\n"
    "identifier its field reads (\"Pci(zz,1)\", \"IPv4(999.1.1.1)\", \"VenHw(123)\"): the node\n"
    "holds what the reading gives, mostly zeros. An empty argument leaves its field at its\n"
    "default and says nothing.\n"
    "\n"
    "Texts are UTF-8 and are converted to UCS-2. A text that is not valid UTF-8, or that\n"
    "holds a character outside UCS-2 (above U+FFFF, or an encoded surrogate) or a NUL\n"
    "character, prints \"error\" on its line and a message naming the line or argument on\n"
    "standard error; the other texts are still converted.\n"
    "\n"
    "An argument starting with '-' (but '-' alone) is an option; put \"--\" before texts that\n"
    "start with '-'.\n"
    "Each option is given at most once.\n"
    "\n"
    "Exit status: 0 when every text was converted whole, 1 when some text could not be read\n"
    "or lost part of itself (a message on standard error says which) or standard output\n"
    "could not be written, 2 for a usage error or standard input that cannot be read (a\n"
    "folder, a read error).\n";

// Indexed by a nibble (0 to 15), so every digit is upper case; WriteHex and QuoteNodeText share
// it.
constexpr char HexDigits[] = "0123456789ABCDEF";

// At least four hexadecimal digits, more when needed: 0xD800 gives "U+D800", 0x1F600 gives
// "U+1F600"; 16 bytes hold "U+" and eight digits.
std::string CodePointName(uint32_t Value) {
  char Buffer[16];
  std::snprintf(Buffer, sizeof Buffer, "U+%04X", Value);
  return Buffer;
}

// The place (from 1) of the first ')' of a node text that closes nothing; 0 when none.
size_t StrayClosePosition(const CHAR16* Text, size_t Length) {
  // Signed so that the first ')' with no open '(' before it takes Depth below zero; in "a)b(c)"
  // that is the ')' at place 2, and a later '(' cannot undo it.
  long Depth = 0;
  for (size_t I = 0; I < Length; ++I) {
    if (Text[I] == u'(') ++Depth;
    if (Text[I] == u')' && --Depth < 0) return I + 1;
  }
  return 0;
}

// Kept is how many characters of the node text the node kept; clamping it to Length keeps Text +
// Kept and Length - Kept in range, and Dropped is then the empty quote.
std::string ProblemMessage(DevicePathText::ConversionProblem Problem, const CHAR16* Text,
                           size_t Length, size_t Kept) {
  const std::string Node = QuoteNodeText(Text, Length);
  if (Kept > Length) Kept = Length;
  const std::string Dropped = QuoteNodeText(Text + Kept, Length - Kept);
  switch (Problem) {
    // The quoted unread part runs from Kept up to the next ')' or the end of the text, so text
    // after that ')' is left to its own message.
    case DevicePathText::ConversionArgumentsUnread: {
      // The unread arguments run to the ')' that ends the node's arguments.
      size_t End = Kept;
      while (End < Length && Text[End] != u')') ++End;
      return "node " + Node + " does not read its arguments from " +
             QuoteNodeText(Text + Kept, End - Kept) + ": they are dropped";
    }
    case DevicePathText::ConversionTextAfterArguments:
      return "node " + Node + " ends its arguments at its first \")\": " + Dropped +
             " after it is dropped";
    // StrayClosePosition finds the ')' again in the node text; the second half is added only when
    // the node kept less than its whole text.
    case DevicePathText::ConversionUnbalancedClose: {
      std::string Message = "unbalanced parentheses: the \")\" at character " +
                            std::to_string(StrayClosePosition(Text, Length)) + " of " + Node +
                            " closes nothing, so the separators after it did not cut the text into nodes";
      if (Kept < Length) {
        Message += "; the node takes " + QuoteNodeText(Text, Kept) + " and drops " + Dropped;
      }
      return Message;
    }
    // The three problems above use Kept; every other problem falls through to the second switch,
    // which quotes the whole node.
    default:
      break;
  }
  switch (Problem) {
    case DevicePathText::ConversionNodeTooLong:
      return "node " + Node + " gives no node: too long for a device path node";
    case DevicePathText::ConversionNodeWideCharacter:
      return "node " + Node +
             " gives no node: a character above U+00FF where the node holds 8-bit characters";
    // RefusalReason names the cause for keywords that have one; otherwise the message ends at
    // "gives no node".
    case DevicePathText::ConversionNodeNotConverted: {
      const std::string Reason = RefusalReason(std::u16string_view(Text, Length));
      return "node " + Node + " gives no node" + (Reason.empty() ? "" : ": " + Reason);
    }
    case DevicePathText::ConversionNodeBreaksPath:
      return "node " + Node + " breaks the device path rules: it and the nodes before it are dropped";
    case DevicePathText::ConversionUnbalanced:
      return "unbalanced parentheses from " + Node + ": the text from there on is dropped";
    // Any problem value not named above gets the out-of-memory message as well.
    case DevicePathText::ConversionOutOfResources:
    default:
      return "node " + Node + ": out of memory, the path is incomplete";
  }
}

// The parser's report callback: Context is the Problems vector that Convert puts in its
// ConversionReport, and each report adds one message.
VOID CollectProblem(VOID* Context, DevicePathText::ConversionProblem Problem,
                    const CHAR16* NodeText, UINTN Length, UINTN Kept) {
  static_cast<std::vector<std::string>*>(Context)->push_back(
      ProblemMessage(Problem, NodeText, Length, Kept));
}

// The parser's pool for the tool: plain heap blocks, with a count of those not yet freed.
size_t LiveToolBlocks = 0;

// A zero Size still asks for one byte, so a success never hands back a null block; only successful
// allocations raise LiveToolBlocks.
EFI_STATUS EFIAPI ToolAllocatePool(EFI_MEMORY_TYPE, UINTN Size, VOID** Buffer) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  *Buffer = std::malloc(Size == 0 ? 1 : Size);
  if (*Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  ++LiveToolBlocks;
  return EFI_SUCCESS;
}

// A null Buffer is refused before the count changes, so the count moves only for blocks actually
// freed.
EFI_STATUS EFIAPI ToolFreePool(VOID* Buffer) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::free(Buffer);
  --LiveToolBlocks;
  return EFI_SUCCESS;
}

// Converts one text at a time and checks that the parser gave every pool block back.
class Converter {
 public:
  // Only AllocatePool and FreePool are filled in; every other boot service stays null from the
  // zeroed table, and the parser reaches these through the table's address.
  Converter() {
    BootServices_.AllocatePool = ToolAllocatePool;
    BootServices_.FreePool = ToolFreePool;
    DevicePathText::SetBootServices(&BootServices_);
  }
  // Clears the parser's table pointer, which would otherwise point into this destroyed object.
  ~Converter() { DevicePathText::SetBootServices(nullptr); }

  // Writes the line for Text to Out; Problems receives a message for each loss. False when
  // blocks were left in the pool after the result was freed.
  bool Convert(const std::u16string& Text, std::ostream& Out, std::vector<std::string>& Problems) {
    // A snapshot of the count, so the check at the end sees only blocks this conversion left
    // behind.
    const size_t LiveBefore = LiveToolBlocks;
    DevicePathText::ConversionReport Report = {CollectProblem, &Problems, FALSE};
    EFI_DEVICE_PATH_PROTOCOL* Path = DevicePathText::ParseDevicePathTextWithReport(Text.c_str(), &Report);
    // What the parser took without a word but read otherwise than the text looks.
    ForEachNodeText(Text, [&Problems](std::u16string_view Node) { CheckNodeText(Node, Problems); });
    if (Path == nullptr) {
      Out << "none\n";
    } else {
      // The result is freed before the count is compared, so the path's own block is back in the
      // pool by then and is not taken for a leak.
      WriteHex(reinterpret_cast<const unsigned char*>(Path), DevicePathText::DevicePathByteSize(Path), Out);
      DevicePathText::FreeBuffer(Path);
    }
    return LiveToolBlocks == LiveBefore;
  }

 private:
  // The bytes as hexadecimal pairs separated by spaces and a newline, written in pieces so
  // a long path never needs its whole text in memory.
  static void WriteHex(const unsigned char* Bytes, size_t Count, std::ostream& Out) {
    // 3 characters per byte and 4096 bytes per piece: the size is a multiple of 3, so Used reaches
    // sizeof Piece exactly after each 4096th byte and the piece is written and restarted.
    char Piece[3 * 4096];
    size_t Used = 0;
    for (size_t I = 0; I < Count; ++I) {
      Piece[Used++] = HexDigits[Bytes[I] >> 4];
      Piece[Used++] = HexDigits[Bytes[I] & 15];
      // The last byte gets the newline instead of a space, so a line never ends in a space.
      Piece[Used++] = I + 1 == Count ? '\n' : ' ';
      if (Used == sizeof Piece) {
        Out.write(Piece, static_cast<std::streamsize>(Used));
        Used = 0;
      }
    }
    // With no bytes the line is just the newline; when Count is a multiple of 4096 the final write
    // is empty.
    if (Count == 0) Piece[Used++] = '\n';
    Out.write(Piece, static_cast<std::streamsize>(Used));
  }

  // Zeroed, then filled by the constructor; the parser keeps its address, so it lives as long as
  // the Converter.
  EFI_BOOT_SERVICES BootServices_ = {};
};

}  // namespace

// A node text as it appears in a message: UTF-8 in double quotes, control characters, quotes
// and backslashes escaped, cut after its first 60 characters on long texts (with the length).
std::string QuoteNodeText(const CHAR16* Text, size_t Length) {
  // Counted in UCS-2 characters: a 100-character node shows its first 60, then "...", the closing
  // quote and " (100 characters)".
  constexpr size_t Shown = 60;
  std::string Out = "\"";
  for (size_t I = 0; I < Length && I < Shown; ++I) {
    const uint32_t C = Text[I];
    if (C == '"' || C == '\\') {
      Out += '\\';
      Out += static_cast<char>(C);
    } else if (C < 0x20 || C == 0x7F) {
      Out += "\\x";
      Out += HexDigits[C >> 4];
      Out += HexDigits[C & 15];
    } else if (C < 0x80) {
      Out += static_cast<char>(C);
    } else if (C < 0x800) {
      Out += static_cast<char>(0xC0 | (C >> 6));
      Out += static_cast<char>(0x80 | (C & 0x3F));
    } else {
      Out += static_cast<char>(0xE0 | (C >> 12));
      Out += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
      Out += static_cast<char>(0x80 | (C & 0x3F));
    }
  }
  if (Length > Shown) Out += "...";
  Out += '"';
  if (Length > Shown) Out += " (" + std::to_string(Length) + " characters)";
  return Out;
}

// Text is cleared first and, on failure, holds only the characters before the bad sequence;
// Problem is set only on failure. No UTF-8 sequence gives more than one UCS-2 unit, so the reserve
// always suffices.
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
    // Byte positions in messages count from 1, so the first continuation byte is I + 2.
    for (size_t K = 1; K <= Extra; ++K) {
      unsigned char Next = static_cast<unsigned char>(Utf8[I + K]);
      if ((Next & 0xC0) != 0x80) {
        Problem = "not valid UTF-8 (byte " + std::to_string(I + K + 1) + ")";
        return false;
      }
      Value = (Value << 6) | (Next & 0x3F);
    }
    // Catches overlong forms (E0 80 80 gives 0, below 0x800) and values past Unicode (F4 90 80 80
    // gives 0x110000).
    if (Value < Smallest || Value > 0x10FFFF) {
      Problem = "not valid UTF-8 (overlong or out-of-range sequence at byte " + std::to_string(I + 1) + ")";
      return false;
    }
    // ED A0 80 decodes to 0xD800 and is refused here.
    if (Value >= 0xD800 && Value <= 0xDFFF) {
      Problem = "encoded surrogate " + CodePointName(Value) + " is not a UCS-2 character";
      return false;
    }
    if (Value > 0xFFFF) {
      Problem = "character " + CodePointName(Value) + " is outside UCS-2";
      return false;
    }
    // A NUL would end the CHAR16 string the parser reads through c_str(), cutting the text short
    // without a word.
    if (Value == 0) {
      Problem = "NUL character inside the text";
      return false;
    }
    Text += static_cast<char16_t>(Value);
    I += Extra + 1;
  }
  return true;
}

// Converts one UCS-2 text on a Converter of its own and gives its output line; messages and the
// pool check are thrown away.
std::string ConvertText(const std::u16string& Text) {
  Converter C;
  std::ostringstream Line;
  std::vector<std::string> Problems;
  C.Convert(Text, Line, Problems);
  std::string Result = Line.str();
  // Convert always ends its line with a newline ("none\n" or the hexadecimal bytes), so there is
  // always one to drop.
  Result.pop_back();  // the newline
  return Result;
}

namespace {

// Every usage error exits with status 2.
int UsageError(std::ostream& Err, const std::string& Reason) {
  Err << "devpath: " << Reason << "\n" << Synopsis << "(devpath --help says more)\n";
  return 2;
}

}  // namespace

int RunDevpath(const std::vector<std::string>& Arguments, std::istream& In, std::ostream& Out,
               std::ostream& Err) {
  // The options go through CLI11; the texts are taken as given (CLI11 would read a text such as
  // "[x]" as a list), so they come back among the arguments it leaves.
  CLI::App App(HelpText, "devpath");
  // With no arguments this removes CLI11's built-in help flag, so -h and --help count as a plain
  // flag below.
  App.set_help_flag();
  // Unknown arguments stay in remaining() instead of failing the parse; they are sorted into texts
  // and unknown options below.
  App.allow_extras();
  // TakeAll keeps every occurrence in count(), which lets a repeated flag be refused below.
  CLI::Option* Help = App.add_flag("-h,--help")->description("print this help and exit")->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  CLI::Option* Version = App.add_flag("--version")->description("print devpath's version and exit")->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  // CLI11's vector form of parse takes the arguments last first.
  std::vector<std::string> Reversed(Arguments.rbegin(), Arguments.rend());
  try {
    App.parse(Reversed);
  } catch (const CLI::ParseError& E) {
    return UsageError(Err, E.what());
  }
  for (CLI::Option* O : {Help, Version}) {
    // get_lnames() holds the long names without dashes, so the message reads "--help" or
    // "--version".
    if (O->count() > 1) {
      return UsageError(Err, "--" + O->get_lnames().front() + " is given " + std::to_string(O->count()) + " times; give it once");
    }
  }
  // Texts: everything left, with an argument that starts with '-' before "--" an unknown option.
  std::vector<std::string> Texts;
  // Only the first "--" ends options and is dropped; a later "--" is a text, and "-" alone is
  // never an option.
  bool OptionsEnded = false;
  for (const std::string& A : App.remaining()) {
    if (!OptionsEnded && A == "--") {
      OptionsEnded = true;
    } else if (!OptionsEnded && A.size() > 1 && A[0] == '-') {
      return UsageError(Err, "unknown option '" + A + "'");
    } else {
      Texts.push_back(A);
    }
  }
  // With --help or --version no text is converted; given both, the help comes first, then the
  // version.
  if (Help->count() != 0 || Version->count() != 0) {
    if (Help->count() != 0) Out << Synopsis << HelpText;
    if (Version->count() != 0) Out << "devpath " << FW_VERSION << "\n";
    if (Out.flush()) return 0;
    Err << "devpath: writing standard output failed\n";
    return 1;
  }

  // One Converter serves every text, and Text, Problem and Problems are reused from one call to
  // the next.
  Converter Conv;
  int Status = 0;
  std::u16string Text;
  std::string Problem;
  std::vector<std::string> Problems;
  // Where names the text in messages: "argument N" by its place among the texts, or "line N" of
  // standard input.
  auto ConvertOne = [&](std::string_view Utf8, const std::string& Where) {
    if (!Utf8ToUcs2(Utf8, Text, Problem)) {
      Out << "error\n";
      Err << "devpath: " << Where << ": " << Problem << "\n";
      Status = 1;
      return;
    }
    Problems.clear();
    // A leak counts as a loss: it gets its own message and sets status 1.
    if (!Conv.Convert(Text, Out, Problems)) {
      Problems.push_back("conversion left memory in the pool");
    }
    for (const std::string& P : Problems) Err << "devpath: " << Where << ": " << P << "\n";
    if (!Problems.empty()) Status = 1;
  };

  // "-" stands for the lines of standard input, in its place among the texts; no text at all
  // reads standard input alone.
  if (std::count(Texts.begin(), Texts.end(), "-") > 1) {
    // Standard input can be read only once.
    return UsageError(Err, "'-' (standard input) is given more than once");
  }
  if (Texts.empty()) Texts.push_back("-");
  for (size_t I = 0; I < Texts.size(); ++I) {
    if (Texts[I] != "-") {
      // The number is the place in Texts (from 1), after options and the first "--" are taken out,
      // not the place on the command line.
      ConvertOne(Texts[I], "argument " + std::to_string(I + 1));
      continue;
    }
    // One line in memory at a time.
    std::string Line;
    size_t LineNumber = 0;
    // A last line without a newline is still converted, and an empty line is converted too.
    while (std::getline(In, Line)) {
      std::string_view View(Line);
      // Only one carriage return right before the end of the line is dropped.
      if (!View.empty() && View.back() == '\r') View.remove_suffix(1);
      ConvertOne(View, "line " + std::to_string(++LineNumber));
    }
    // bad() marks a read error; the end of input, which sets only eofbit and failbit, just ends
    // the loop.
    if (In.bad()) {
      // The reader's error text is added only when standard input comes through a DescriptorReader
      // that has one.
      const auto* Reader = dynamic_cast<const ToolStreams::DescriptorReader*>(In.rdbuf());
      Err << "devpath: cannot read standard input";
      if (Reader != nullptr && !Reader->Error().empty()) Err << ": " << Reader->Error();
      Err << (LineNumber == 0 ? "\n" : " (after line " + std::to_string(LineNumber) + ")\n");
      // Lines already converted are written out before the usage status returns.
      Out.flush();
      return 2;
    }
  }
  // A failed write returns 1 even when every text converted whole.
  if (!Out.flush()) {
    Err << "devpath: writing standard output failed\n";
    return 1;
  }
  return Status;
}

}  // namespace Devpath
