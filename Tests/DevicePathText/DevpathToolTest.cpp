// SPDX-License-Identifier: BSD-2-Clause-Patent
// The devpath tool: argument and line handling, UTF-8 reading, output and exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <stdexcept>

// The tool's conversion code is compiled into this suite directly (tools are not libraries).
#include "Tools/devpath/ArgumentCheck.cpp"
#include "Tools/devpath/DevpathLines.cpp"

namespace {

struct ToolRun {
  int Status;
  std::string Out;
  std::string Err;
};

ToolRun RunTool(const std::vector<std::string>& Arguments, const std::string& Input = "") {
  std::istringstream In(Input);
  std::ostringstream Out, Err;
  int Status = Devpath::RunDevpath(Arguments, In, Out, Err);
  return {Status, Out.str(), Err.str()};
}

const char* const HubPath =
    "02 01 0C 00 D0 41 03 0A 00 00 00 00 01 01 06 00 01 08 01 01 06 00 03 00 7F FF 04 00";

TEST(DevpathTool, ConvertsEachArgument) {
  ToolRun R = RunTool({"PciRoot(0x0)/Pci(0x8,0x1)/Pci(0x0,0x3)", "", "/", "Pci(0x8,0x1),"});
  EXPECT_EQ(R.Status, 0);
  EXPECT_EQ(R.Out, std::string(HubPath) +
                       "\nnone\n7F FF 04 00\n01 01 06 00 01 08 7F 01 04 00 7F FF 04 00\n");
  EXPECT_EQ(R.Err, "");
}

TEST(DevpathTool, ReadsLinesFromInputWhenGivenNoText) {
  ToolRun R = RunTool({}, "PciRoot(0x0)/Pci(0x8,0x1)/Pci(0x0,0x3)\r\n\na\r\r\n/");
  EXPECT_EQ(R.Status, 0);
  // Only one final carriage return is dropped; the other stays in the file path text.
  EXPECT_EQ(R.Out, std::string(HubPath) + "\nnone\n" +
                       "04 04 0A 00 61 00 0D 00 00 00 7F FF 04 00\n7F FF 04 00\n");
  EXPECT_EQ(RunTool({}, "").Out, "");
  EXPECT_EQ(RunTool({}, "Pci(1,2)\n").Out, "01 01 06 00 02 01 7F FF 04 00\n");
}

TEST(DevpathTool, BadTextsPrintErrorAndTheRestStillConverts) {
  struct Case {
    std::string Text;
    const char* Message;  // part of the stderr message
  };
  const Case Cases[] = {
      {"a\xFF" "b", "not valid UTF-8"},
      {"\xC0\x80", "not valid UTF-8"},         // overlong NUL
      {"\xE2\x82", "not valid UTF-8"},         // cut short
      {"\xE2\x28\xA1", "not valid UTF-8"},     // bad continuation
      {"\xED\xA0\x80", "surrogate U+D800"},    // encoded surrogate
      {"\xF0\x9F\x98\x80", "U+1F600 is outside UCS-2"},
      {std::string("a\0b", 3), "NUL character"},
  };
  for (const Case& C : Cases) {
    ToolRun R = RunTool({}, "Pci(1,2)\n" + C.Text + "\n/\n");
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Out, "01 01 06 00 02 01 7F FF 04 00\nerror\n7F FF 04 00\n");
    EXPECT_NE(R.Err.find("line 2: "), std::string::npos) << R.Err;
    EXPECT_NE(R.Err.find(C.Message), std::string::npos) << R.Err;
  }
  ToolRun Args = RunTool({"/", "\xF0\x9F\x98\x80"});
  EXPECT_EQ(Args.Status, 1);
  EXPECT_EQ(Args.Out, "7F FF 04 00\nerror\n");
  EXPECT_NE(Args.Err.find("argument 2: "), std::string::npos);
}

TEST(DevpathTool, Utf8BecomesUcs2) {
  // U+00E9 and U+20AC as the characters of a file path node.
  ToolRun R = RunTool({"\xC3\xA9\xE2\x82\xAC"});
  EXPECT_EQ(R.Status, 0);
  EXPECT_EQ(R.Out, "04 04 0A 00 E9 00 AC 20 00 00 7F FF 04 00\n");
  std::u16string Text;
  std::string Problem;
  EXPECT_TRUE(Devpath::Utf8ToUcs2("\xEF\xBF\xBF", Text, Problem));
  EXPECT_EQ(Text, u"\uFFFF");
}

TEST(DevpathTool, OptionsAndUsageErrors) {
  ToolRun Help = RunTool({"--help"});
  EXPECT_EQ(Help.Status, 0);
  EXPECT_NE(Help.Out.find("usage: devpath"), std::string::npos);
  EXPECT_NE(Help.Out.find("\"none\""), std::string::npos);
  EXPECT_NE(Help.Out.find("\"error\""), std::string::npos);
  EXPECT_NE(Help.Out.find("standard error"), std::string::npos);
  EXPECT_NE(Help.Out.find("lost part of itself"), std::string::npos);

  ToolRun Bad = RunTool({"--bogus", "Pci(1,2)"});
  EXPECT_EQ(Bad.Status, 2);
  EXPECT_EQ(Bad.Out, "");
  EXPECT_NE(Bad.Err.find("--bogus"), std::string::npos);

  ToolRun Dashed = RunTool({"--", "-x"});
  EXPECT_EQ(Dashed.Status, 0);
  EXPECT_EQ(Dashed.Out, "04 04 0A 00 2D 00 78 00 00 00 7F FF 04 00\n");
}

// What the parser drops is named on standard error, per line, and makes the status 1; the
// bytes on standard output stay exactly the parser's.
TEST(DevpathTool, DroppedTextIsNamedAndTheStatusIsOne) {
  const std::string Long(40000, 'A');
  struct Case {
    std::string Line;
    std::string Out;
    std::string Err;  // whole standard error; empty: no warning and status 0
  };
  const Case Cases[] = {
      {"PciRoot(0x0)/" + Long, "02 01 0C 00 D0 41 03 0A 00 00 00 00 7F FF 04 00\n",
       "devpath: line 1: node \"" + std::string(60, 'A') +
           "...\" (40000 characters) gives no node: too long for a device path node\n"},
      {"PciRoot(0x0", "7F FF 04 00\n",
       "devpath: line 1: unbalanced parentheses from \"PciRoot(0x0\": the text from there on is dropped\n"},
      {"Pci(1,2)/Uri(\xC4\x80)", "01 01 06 00 02 01 7F FF 04 00\n",
       "devpath: line 1: node \"Uri(\xC4\x80)\" gives no node: a character above U+00FF where the node "
       "holds 8-bit characters\n"},
      {"Uri(\xC3\xBF)", "03 18 05 00 FF 7F FF 04 00\n", ""},
      {"Dns()", "7F FF 04 00\n", "devpath: line 1: node \"Dns()\" gives no node: a DNS node needs at least one server address\n"},
      {"PciRoot(0x0)/MediaPath(4,0102)/Pci(1,0)", "01 01 06 00 00 01 7F FF 04 00\n",
       "devpath: line 1: node \"MediaPath(4,0102)\" breaks the device path rules: it and the nodes "
       "before it are dropped\n"},
      {"a\tb\"\\(", "7F FF 04 00\n",
       "devpath: line 1: unbalanced parentheses from \"a\\x09b\\\"\\\\(\": the text from there on is dropped\n"},
      {"/,", "7F FF 04 00\n", ""},  // empty node texts drop nothing
      {"a//b/", "04 04 08 00 61 00 00 00 04 04 08 00 62 00 00 00 7F FF 04 00\n", ""},
  };
  for (const Case& C : Cases) {
    ToolRun R = RunTool({}, C.Line + "\n");
    EXPECT_EQ(R.Out, C.Out) << C.Line.substr(0, 50);
    EXPECT_EQ(R.Err, C.Err) << C.Line.substr(0, 50);
    EXPECT_EQ(R.Status, C.Err.empty() ? 0 : 1) << C.Line.substr(0, 50);
  }

  // Several lines: each warning names its line; lines without loss say nothing.
  ToolRun R = RunTool({}, "Pci(1,2)\nDns(),Pci(3,4\nPci(5,6)\n");
  EXPECT_EQ(R.Status, 1);
  EXPECT_EQ(R.Out, "01 01 06 00 02 01 7F FF 04 00\n7F 01 04 00 7F FF 04 00\n01 01 06 00 06 05 7F FF 04 00\n");
  EXPECT_EQ(R.Err,
            "devpath: line 2: node \"Dns()\" gives no node: a DNS node needs at least one server address\n"
            "devpath: line 2: unbalanced parentheses from \"Pci(3,4\": the text from there on is dropped\n");
  ToolRun Args = RunTool({"Pci(1,2)", "PciRoot(0x0"});
  EXPECT_EQ(Args.Status, 1);
  EXPECT_EQ(Args.Out, "01 01 06 00 02 01 7F FF 04 00\n7F FF 04 00\n");
  EXPECT_EQ(Args.Err,
            "devpath: argument 2: unbalanced parentheses from \"PciRoot(0x0\": the text from there on is dropped\n");
}

TEST(DevpathTool, LongLineConvertsWhole) {
  std::string Line;
  for (int I = 0; I < 80000; ++I) Line += "Pci(0x1,0x2)/";  // 1,040,000 characters
  ToolRun R = RunTool({}, Line + "\n");
  EXPECT_EQ(R.Status, 0);
  // 80,000 six-byte nodes and the end node, three output characters per byte.
  EXPECT_EQ(R.Out.size(), (80000u * 6 + 4) * 3);
  EXPECT_EQ(R.Out.substr(0, 18), "01 01 06 00 02 01 ");
  EXPECT_EQ(R.Out.substr(R.Out.size() - 12), "7F FF 04 00\n");
}

}  // namespace

namespace {

// A stream buffer that takes nothing, as a full disk or a closed pipe.
class RefusingBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

// A stream buffer whose reads fail after Good, as an I/O error part way through a file.
class FailingReader : public std::streambuf {
 public:
  explicit FailingReader(std::string Good) : Good_(std::move(Good)) { setg(Good_.data(), Good_.data(), Good_.data() + Good_.size()); }

 protected:
  int_type underflow() override { throw std::runtime_error("read failed"); }

 private:
  std::string Good_;
};

}  // namespace

// A node text its node did not take whole, and a ')' that closes nothing, are named on
// standard error and make the status 1; the bytes stay the parser's.
TEST(DevpathTool, TextANodeDidNotTakeIsNamed) {
  struct Case {
    std::string Text;
    std::string Out;
    std::string Err;
  };
  const Case Cases[] = {
      // The URI node holds "http://x/a(b" (12 characters): its arguments end at the first ')'.
      {"Uri(http://x/a(b)c)", "03 18 10 00 68 74 74 70 3A 2F 2F 78 2F 61 28 62 7F FF 04 00\n",
       "devpath: argument 1: node \"Uri(http://x/a(b)c)\" ends its arguments at its first \")\": \"c)\" after "
       "it is dropped\n"},
      {"Pci(0x8,0x1)trailing", "01 01 06 00 01 08 7F FF 04 00\n",
       "devpath: argument 1: node \"Pci(0x8,0x1)trailing\" ends its arguments at its first \")\": \"trailing\" "
       "after it is dropped\n"},
      // Pci reads two arguments; a third is dropped. Empty extra arguments lose nothing.
      {"Pci(0x8,0x1,0x5)", "01 01 06 00 01 08 7F FF 04 00\n",
       "devpath: argument 1: node \"Pci(0x8,0x1,0x5)\" does not read its arguments from \"0x5\": they are dropped\n"},
      {"Pci(0x8,0x1,)", "01 01 06 00 01 08 7F FF 04 00\n", ""},
      // The second ')' closes nothing, so the '/' after it does not cut: the first node text is
      // "PciRoot(0x0))/Pci(0x8", cut at the ',' (an end-of-instance node), and "0x1)" is left
      // unbalanced.
      {"PciRoot(0x0))/Pci(0x8,0x1)",
       "02 01 0C 00 D0 41 03 0A 00 00 00 00 7F 01 04 00 7F FF 04 00\n",
       "devpath: argument 1: unbalanced parentheses: the \")\" at character 13 of \"PciRoot(0x0))/Pci(0x8\" closes "
       "nothing, so the separators after it did not cut the text into nodes; the node takes \"PciRoot(0x0)\" and "
       "drops \")/Pci(0x8\"\n"
       "devpath: argument 1: unbalanced parentheses from \"0x1)\": the text from there on is dropped\n"},
      // Texts are taken as given, brackets and all: a file path node of "[x]".
      {"[x]", "04 04 0C 00 5B 00 78 00 5D 00 00 00 7F FF 04 00\n", ""},
  };
  for (const Case& C : Cases) {
    ToolRun R = RunTool({C.Text});
    EXPECT_EQ(R.Out, C.Out) << C.Text;
    EXPECT_EQ(R.Err, C.Err) << C.Text;
    EXPECT_EQ(R.Status, C.Err.empty() ? 0 : 1) << C.Text;
  }
}

// Standard input that cannot be read is refused (status 2) rather than read as empty.
TEST(DevpathTool, UnreadableInputIsRefused) {
  const int Folder = open(std::filesystem::temp_directory_path().c_str(), O_RDONLY);
  ASSERT_GE(Folder, 0);
  ToolStreams::DescriptorReader Reader(Folder);
  std::istream In(&Reader);
  std::ostringstream Out, Err;
  EXPECT_EQ(Devpath::RunDevpath({}, In, Out, Err), 2);
  close(Folder);
  EXPECT_EQ(Out.str(), "");
  EXPECT_EQ(Err.str(), std::string("devpath: cannot read standard input: ") + std::strerror(EISDIR) + "\n");

  // A read that fails after some lines: those lines are converted, then the failure is named.
  FailingReader Failing("Pci(1,2)\nPci(3,4)\n");
  std::istream Partial(&Failing);
  std::ostringstream Out2, Err2;
  EXPECT_EQ(Devpath::RunDevpath({}, Partial, Out2, Err2), 2);
  EXPECT_EQ(Out2.str(), "01 01 06 00 02 01 7F FF 04 00\n01 01 06 00 04 03 7F FF 04 00\n");
  EXPECT_EQ(Err2.str(), "devpath: cannot read standard input (after line 2)\n");
}

// A failed write to standard output is an error (status 1).
TEST(DevpathTool, AFailedWriteToStandardOutputIsAnError) {
  for (const std::vector<std::string>& Args : std::vector<std::vector<std::string>>{{"Pci(1,2)"}, {"--help"}, {"--version"}}) {
    RefusingBuffer Full;
    std::ostream Out(&Full);
    std::istringstream In;
    std::ostringstream Err;
    EXPECT_EQ(Devpath::RunDevpath(Args, In, Out, Err), 1) << Args[0];
    EXPECT_NE(Err.str().find("writing standard output failed"), std::string::npos) << Args[0] << ": " << Err.str();
  }
}

TEST(DevpathTool, UsageErrorsNameTheirReasonAndVersion) {
  const std::pair<std::vector<std::string>, std::string> Cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"-x", "Pci(1,2)"}, "unknown option '-x'"},
      {{"--help", "--help"}, "--help is given 2 times"},
      {{"--version", "--version"}, "--version is given 2 times"},
  };
  for (const auto& [Args, Reason] : Cases) {
    ToolRun R = RunTool(Args);
    EXPECT_EQ(R.Status, 2) << Reason;
    EXPECT_EQ(R.Out, "");
    EXPECT_EQ(R.Err.rfind("devpath: " + Reason, 0), 0u) << R.Err;
  }
  ToolRun V = RunTool({"--version"});
  EXPECT_EQ(V.Status, 0);
  EXPECT_EQ(V.Out, std::string("devpath ") + FW_VERSION + "\n");
}

// What the parser takes without a word but reads otherwise than the text looks is named, with
// status 1, while standard output keeps the parser's own bytes; what it reads as written stays
// silent. The bytes of each case are worked out from the node layouts; the kept bits from the
// field widths.
TEST(DevpathTool, GuessesAreNamedAndTheBytesStayTheParsers) {
  auto Zeros = [](int Count) {
    std::string Z;
    for (int I = 0; I < Count; ++I) Z += "00 ";
    return Z;
  };
  struct Case {
    std::string Text;
    std::string Out;  // the parser's bytes
    std::string Err;  // whole standard error; empty: silent, status 0
  };
  const std::string Prefix = "devpath: argument 1: ";
  const Case Cases[] = {
      // A mistyped keyword: the whole node text becomes a file path node.
      {"PciRot(0x0)/Pci(0x1,0x0)",
       "04 04 1C 00 50 00 63 00 69 00 52 00 6F 00 74 00 28 00 30 00 78 00 30 00 29 00 00 00 "
       "01 01 06 00 00 01 7F FF 04 00\n",
       Prefix + "node \"PciRot(0x0)\": \"PciRot\" is not a keyword (did you mean \"PciRoot\"?): the whole text "
                "became a file path node\n"},
      {"pci(1,0)", "04 04 16 00 70 00 63 00 69 00 28 00 31 00 2C 00 30 00 29 00 00 00 7F FF 04 00\n",
       Prefix + "node \"pci(1,0)\": \"pci\" is not a keyword (did you mean \"Pci\"?): the whole text became a file "
                "path node\n"},
      {"Foo(1)", "04 04 12 00 46 00 6F 00 6F 00 28 00 31 00 29 00 00 00 7F FF 04 00\n",
       Prefix + "node \"Foo(1)\": \"Foo\" is not a keyword: the whole text became a file path node\n"},
      // A number too large for its field keeps its low bits.
      {"Pci(0x100,0x1)", "01 01 06 00 01 00 7F FF 04 00\n",
       Prefix + "node \"Pci(0x100,0x1)\": argument 1 (device) \"0x100\" does not fit its 8-bit field: the node "
                "keeps 0x00\n"},
      {"Scsi(1,70000)", "03 02 08 00 01 00 70 11 7F FF 04 00\n",
       Prefix + "node \"Scsi(1,70000)\": argument 2 (logical unit) \"70000\" does not fit its 16-bit field: the "
                "node keeps 0x1170\n"},
      {"PciRoot(0x1FFFFFFFF)", "02 01 0C 00 D0 41 03 0A FF FF FF FF 7F FF 04 00\n",
       Prefix + "node \"PciRoot(0x1FFFFFFFF)\": argument 1 (UID) \"0x1FFFFFFFF\" does not fit its 32-bit field: "
                "the node keeps 0xFFFFFFFF\n"},
      {"Ctrl(18446744073709551616)", "01 05 08 00 FF FF FF FF 7F FF 04 00\n",
       Prefix + "node \"Ctrl(18446744073709551616)\": argument 1 (controller) \"18446744073709551616\" does not "
                "fit 64 bits: the node holds 0xFFFFFFFF\n"},
      // Not a number, address or GUID where one is read.
      {"Pci(zz,1)", "01 01 06 00 01 00 7F FF 04 00\n",
       Prefix + "node \"Pci(zz,1)\": argument 1 (device) \"zz\" is not a number (decimal, or hexadecimal after "
                "\"0x\"): the node holds 0x00\n"},
      {"Pci(-1,0)", "01 01 06 00 00 00 7F FF 04 00\n",
       Prefix + "node \"Pci(-1,0)\": argument 1 (device) \"-1\" is not a number (decimal, or hexadecimal after "
                "\"0x\"): the node holds 0x00\n"},
      {"Pci(1F,0)", "01 01 06 00 00 01 7F FF 04 00\n",
       Prefix + "node \"Pci(1F,0)\": argument 1 (device) \"1F\" is not a number (decimal, or hexadecimal after "
                "\"0x\"): the node holds 0x01\n"},
      {"IPv4(999.1.1.1)",
       "03 0C 1B 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 7F FF 04 00\n",
       Prefix + "node \"IPv4(999.1.1.1)\": argument 1 (remote address) \"999.1.1.1\" is not an IPv4 address: the "
                "node holds 0.0.0.0\n"},
      {"HD(1,GPT,not-a-guid,0,0)",
       "04 01 2A 00 01 00 00 00 " + Zeros(32) + "02 02 7F FF 04 00\n",
       Prefix + "node \"HD(1,GPT,not-a-guid,0,0)\": argument 3 (signature) \"not-a-guid\" is not a GUID "
                "(8-4-4-4-12 hexadecimal digits): the node holds 16 zero bytes\n"},
      {"VenHw(123)", "01 04 14 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 7F FF 04 00\n",
       Prefix + "node \"VenHw(123)\": argument 1 (vendor GUID) \"123\" is not a GUID (8-4-4-4-12 hexadecimal "
                "digits): the node holds 16 zero bytes\n"},
      {"MAC(00:11:22:33:44:55,1)",
       "03 0B 25 00 " + Zeros(32) + "01 7F FF 04 00\n",
       Prefix + "node \"MAC(00:11:22:33:44:55,1)\": argument 1 (MAC address) \"00:11:22:33:44:55\" is not a MAC "
                "address (12 hexadecimal digits, no separators): the node holds zeros\n"},
      {"HardwarePath(5,0102030)", "01 05 07 00 01 02 03 7F FF 04 00\n",
       Prefix + "node \"HardwarePath(5,0102030)\": argument 2 (data) \"0102030\" has an odd number of digits: its "
                "last digit \"0\" is dropped\n"},
      {"HardwarePath(5,01XY)", "01 05 06 00 00 00 7F FF 04 00\n",
       Prefix + "node \"HardwarePath(5,01XY)\": argument 2 (data) \"01XY\" is not hexadecimal data: the node holds "
                "2 zero bytes\n"},
      {"Ata(primary,Master,0)", "03 01 08 00 00 00 00 00 7F FF 04 00\n",
       Prefix + "node \"Ata(primary,Master,0)\": argument 1 (channel) \"primary\" is not a number (decimal, or "
                "hexadecimal after \"0x\"): the node holds 0x00\n"},
      // A tab before "0x10" makes the reading decimal: 0.
      {"Vlan(\t0x10)", "03 14 06 00 00 00 7F FF 04 00\n",
       Prefix + "node \"Vlan(\\x090x10)\": argument 1 (VLAN id) \"\\x090x10\" is not a number (decimal, or "
                "hexadecimal after \"0x\"): the node holds 0x0000\n"},
      // Read as written: silent.
      {"\\EFI\\BOOT\\BOOTX64.EFI",
       "04 04 30 00 5C 00 45 00 46 00 49 00 5C 00 42 00 4F 00 4F 00 54 00 5C 00 42 00 4F 00 4F 00 54 00 58 00 36 00 "
       "34 00 2E 00 45 00 46 00 49 00 00 00 7F FF 04 00\n",
       ""},
      {"PciRoot(0x0)/Pci(0x8,0x1)/Pci(0x0,0x3)", std::string(HubPath) + "\n", ""},
      {"Pci( 8 , 1 )", "01 01 06 00 01 08 7F FF 04 00\n", ""},
      {"Pci()", "01 01 06 00 00 00 7F FF 04 00\n", ""},
      {"Acpi(PNP0A03,0)", "02 01 0C 00 D0 41 03 0A 00 00 00 00 7F FF 04 00\n", ""},
      {"Ata(Secondary,Slave,1)", "03 01 08 00 01 01 01 00 7F FF 04 00\n", ""},
      {"Sata(0,,0)", "03 12 0A 00 00 00 FF FF 00 00 7F FF 04 00\n", ""},
      {"Uart(DEFAULT,DEFAULT,N,1)", "03 0E 13 00 00 00 00 00 00 C2 01 00 00 00 00 00 08 01 01 7F FF 04 00\n", ""},
      {"NVMe(1,00-11-22-33-44-55-66-77)", "03 17 10 00 01 00 00 00 77 66 55 44 33 22 11 00 7F FF 04 00\n", ""},
      {"BMC(1,10)", "01 06 0D 00 01 10 00 00 00 00 00 00 00 7F FF 04 00\n", ""},
      {"My(File).txt",
       "04 04 1E 00 4D 00 79 00 28 00 46 00 69 00 6C 00 65 00 29 00 2E 00 74 00 78 00 74 00 00 00 7F FF 04 00\n", ""},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Text);
    const ToolRun R = RunTool({C.Text});
    EXPECT_EQ(R.Out, C.Out);
    EXPECT_EQ(R.Err, C.Err);
    EXPECT_EQ(R.Status, C.Err.empty() ? 0 : 1);
    // The bytes are the parser's, warning or not.
    std::u16string Wide;
    std::string Problem;
    ASSERT_TRUE(Devpath::Utf8ToUcs2(C.Text, Wide, Problem));
    EXPECT_EQ(Devpath::ConvertText(Wide) + "\n", R.Out);
  }
}

// '-' is standard input, in its place among the texts; given twice it is a usage error.
TEST(DevpathTool, DashReadsStandardInput) {
  ToolRun R = RunTool({"Pci(1,2)", "-", "Pci(3,4)"}, "Pci(5,6)\nPci(0x100,0)\n");
  EXPECT_EQ(R.Out,
            "01 01 06 00 02 01 7F FF 04 00\n01 01 06 00 06 05 7F FF 04 00\n01 01 06 00 00 00 7F FF 04 00\n"
            "01 01 06 00 04 03 7F FF 04 00\n");
  EXPECT_EQ(R.Err, "devpath: line 2: node \"Pci(0x100,0)\": argument 1 (device) \"0x100\" does not fit its 8-bit "
                   "field: the node keeps 0x00\n");
  EXPECT_EQ(R.Status, 1);
  R = RunTool({"-"}, "Pci(1,2)\n");
  EXPECT_EQ(R.Out, "01 01 06 00 02 01 7F FF 04 00\n");
  EXPECT_EQ(R.Status, 0);
  R = RunTool({"-", "-"}, "Pci(1,2)\n");
  EXPECT_EQ(R.Status, 2);
  EXPECT_EQ(R.Out, "");
  EXPECT_EQ(R.Err.rfind("devpath: '-' (standard input) is given more than once", 0), 0u) << R.Err;
}

// The argument rules cover exactly the parser's keywords, and each number field's reading and
// width are the parser's: a value one past the field's largest gives the bytes of 0, the
// largest does not, and a value written in the other notation gives the same bytes.
TEST(DevpathTool, ArgumentRulesAgreeWithTheParser) {
  std::set<std::u16string> Parser, Rules;
  for (const DevicePathText::NodeKeywordEntry* E = DevicePathText::NodeKeywordTable; E->Keyword != nullptr; ++E) {
    Parser.insert(E->Keyword);
  }
  for (const Devpath::KeywordRule& K : Devpath::KeywordRules()) {
    std::u16string W;
    for (const char* C = K.Keyword; *C != 0; ++C) W.push_back(static_cast<char16_t>(*C));
    EXPECT_TRUE(Rules.insert(W).second) << K.Keyword << " twice";
  }
  EXPECT_EQ(Rules, Parser);

  auto Bytes = [](const std::string& Keyword, std::vector<std::string> Args) {
    std::string Text = Keyword + "(";
    for (size_t I = 0; I < Args.size(); ++I) Text += (I ? "," : "") + Args[I];
    Text += ")";
    std::u16string Wide(Text.begin(), Text.end());
    return Devpath::ConvertText(Wide);
  };
  size_t Probed = 0;
  for (const Devpath::KeywordRule& K : Devpath::KeywordRules()) {
    const std::string Keyword = K.Keyword;
    for (size_t I = 0; I < K.Arguments.size(); ++I) {
      const Devpath::ArgumentRule& A = K.Arguments[I];
      if (A.How != Devpath::Reading::Number && A.How != Devpath::Reading::Hex) continue;
      SCOPED_TRACE(Keyword + " argument " + std::to_string(I + 1));
      // Arguments that decide whether this one is read at all.
      std::vector<std::string> Base(K.Arguments.size());
      if (Keyword == "SAS" || Keyword == "SasEx") Base[3] = "SAS";
      if (Keyword == "IPv6") Base[5] = "::1";
      auto With = [&](const std::string& Value) {
        std::vector<std::string> Args = Base;
        Args[I] = Value;
        return Bytes(Keyword, Args);
      };
      const std::string Zero = With("0x0");
      // A small value in both notations (the hexadecimal reading takes "10" as 0x10).
      const unsigned long long Small = A.Bits < 4 ? (1ull << A.Bits) - 1 : 10;
      char Decimal[24], Hex[24];
      std::snprintf(Decimal, sizeof Decimal, "%llu", Small);
      const bool AlwaysHex = A.How == Devpath::Reading::Hex;
      std::snprintf(Hex, sizeof Hex, "0x%llX", AlwaysHex ? std::stoull(Decimal, nullptr, 16) : Small);
      EXPECT_NE(With(Decimal), Zero);
      EXPECT_EQ(With(Decimal), With(Hex));
      if (A.Bits < 64) {
        char Past[24], Largest[24];
        std::snprintf(Past, sizeof Past, "0x%llX", 1ull << A.Bits);
        std::snprintf(Largest, sizeof Largest, "0x%llX", (1ull << A.Bits) - 1);
        EXPECT_EQ(With(Past), Zero);
        EXPECT_NE(With(Largest), Zero);
      }
      ++Probed;
    }
  }
  EXPECT_GT(Probed, 100u);
}
