// SPDX-License-Identifier: BSD-2-Clause-Patent
// Network and wireless node keywords and their readings: IPv4 and IPv6 addresses with their
// accepted and refused forms, protocol numbers, MAC, IPv4, IPv6, VLAN, iSCSI, the DNS server
// list and its address family, URI, Bluetooth and Wi-Fi.
#include "DevicePathText/NodeParsers.h"
#include "NodeCaseSupport.h"

namespace {

using namespace ParserTest;
using namespace DevicePathText;

class NetworkNodes : public ParserFixture {};

struct AddressCase {
  std::u16string Text;
  std::string Address;  // empty: EFI_UNSUPPORTED and the destination untouched
};

TEST_F(NetworkNodes, Ipv4AddressReading) {
  const AddressCase Cases[] = {
      {u"192.168.0.1", "C0 A8 00 01"},
      {u"192.168.0.1/24", "C0 A8 00 01"},
      {u"192.168.0.1.7", "C0 A8 00 01"},
      {u"010.001.000.009", "0A 01 00 09"},
      {u"1.2.3.4/32/0", "01 02 03 04"},
      {u"1.2.3.4/", "01 02 03 04"},
      {u"1.2.3.4x", "01 02 03 04"},
      {u"255.255.255.255", "FF FF FF FF"},
      {u"192.168.0", ""},
      {u"192.168.0.256", ""},
      {u"192.168.0.1/33", ""},
      {u"1.2.3.4/24/33", ""},
      {u" 192.168.0.1", ""},
      {u"1..2.3", ""},
      {u"1.2.3", ""},
      {u"1,2.3.4", ""},
      {u"99999999999999999999.1.1.1", ""},
      {u"", ""},
  };
  for (const AddressCase& C : Cases) {
    UINT8 Address[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EFI_STATUS Status = TextToIpv4Address(C.Text.c_str(), Address);
    if (C.Address.empty()) {
      EXPECT_EQ(Status, EFI_UNSUPPORTED) << NarrowText(C.Text);
      EXPECT_EQ(ToHex(Bytes(Address, Address + 4)), "EE EE EE EE") << NarrowText(C.Text);
    } else {
      EXPECT_EQ(Status, EFI_SUCCESS) << NarrowText(C.Text);
      EXPECT_EQ(ToHex(Bytes(Address, Address + 4)), C.Address) << NarrowText(C.Text);
    }
  }
  UINT8 Address[4];
  EXPECT_EQ(TextToIpv4Address(nullptr, Address), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TextToIpv4Address(u"1.2.3.4", nullptr), EFI_INVALID_PARAMETER);
}

// Long texts: a prefix chain is walked to its end (a last prefix over 32 still fails), leading
// zeros of any count are skipped, and a text longer than the number conversions accept fails.
TEST_F(NetworkNodes, Ipv4AddressReadingOfLongTexts) {
  std::u16string Chain = u"1.2.3.4";
  for (int I = 0; I < 200000; ++I) Chain += u"/8";
  const AddressCase Cases[] = {
      {Chain, "01 02 03 04"},
      {Chain + u"/33", ""},
      {std::u16string(40, u'0') + u"255." + std::u16string(30, u'0') + u"1.2.3", "FF 01 02 03"},
      {u"1.2.3." + std::u16string(25, u'0') + u"256", ""},
      {u"1.2.3.4" + std::u16string(1000000 - 7, u'x'), "01 02 03 04"},  // 1,000,000 characters
      {u"1.2.3.4" + std::u16string(1000000 - 6, u'x'), ""},              // one more
  };
  for (const AddressCase& C : Cases) {
    UINT8 Address[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EFI_STATUS Status = TextToIpv4Address(C.Text.c_str(), Address);
    std::string Expected = C.Address.empty() ? "EE EE EE EE" : C.Address;
    EXPECT_EQ(Status, C.Address.empty() ? EFI_UNSUPPORTED : EFI_SUCCESS) << NarrowText(C.Text);
    EXPECT_EQ(ToHex(Bytes(Address, Address + 4)), Expected) << NarrowText(C.Text);
  }
}

TEST_F(NetworkNodes, Ipv6AddressReading) {
  const AddressCase Cases[] = {
      {u"::", Zeros(16)},
      {u"::1", Zeros(14) + "00 01"},
      {u"fe80::1:2", "FE 80" + Zeros(10) + "00 01 00 02"},
      {u"1:2:3:4:5:6:7:8", "00 01 00 02 00 03 00 04 00 05 00 06 00 07 00 08"},
      {u"1:2:3:4:5:6:7:8::", "00 01 00 02 00 03 00 04 00 05 00 06 00 07 00 08"},
      {u"::/64", Zeros(16)},
      {u"2001:db8::/128", "20 01 0D B8" + Zeros(12)},
      {u"FFFF::ffff/64", "FF FF" + Zeros(12) + "FF FF"},
      {u"1::", "00 01" + Zeros(14)},
      {u"fe80::1%eth0", "FE 80" + Zeros(12) + "00 01"},
      {u"1::2/64", "00 01" + Zeros(12) + "00 02"},
      {u"1::2::3", ""},
      {u":1::", ""},
      {u"12345::", ""},
      {u"1:2:3", ""},
      {u"1:2:3:4:5:6:7::8", ""},  // eight groups leave nothing for the '::'
      {u"2001:db8::/129", ""},
      {u"1::2/ab", ""},
      {u"1::2/", ""},
      {u"1/64", ""},              // a prefix after a single group, no '::'
      {u"1:/64", ""},
      {u"1:", ""},
      {u"1: 2::", ""},
      {u":", ""},
      {u"", ""},
  };
  for (const AddressCase& C : Cases) {
    UINT8 Address[16];
    for (UINT8& B : Address) B = 0xEE;
    EFI_STATUS Status = TextToIpv6Address(C.Text.c_str(), Address);
    if (C.Address.empty()) {
      EXPECT_EQ(Status, EFI_UNSUPPORTED) << NarrowText(C.Text);
      EXPECT_EQ(Address[0], 0xEE) << NarrowText(C.Text);
      EXPECT_EQ(Address[15], 0xEE) << NarrowText(C.Text);
    } else {
      EXPECT_EQ(Status, EFI_SUCCESS) << NarrowText(C.Text);
      EXPECT_EQ(ToHex(Bytes(Address, Address + 16)), ToHex(Hex(C.Address))) << NarrowText(C.Text);
    }
  }
  UINT8 Address[16];
  EXPECT_EQ(TextToIpv6Address(nullptr, Address), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TextToIpv6Address(u"::", nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(NetworkNodes, ProtocolNumbers) {
  EXPECT_EQ(TextToProtocolNumber(u"UDP"), 17);
  EXPECT_EQ(TextToProtocolNumber(u"TCP"), 6);
  EXPECT_EQ(TextToProtocolNumber(u"udp"), 0);
  EXPECT_EQ(TextToProtocolNumber(u"47"), 47);
  EXPECT_EQ(TextToProtocolNumber(u"0x11"), 17);
  EXPECT_EQ(TextToProtocolNumber(u"0x10006"), 6);
  EXPECT_EQ(TextToProtocolNumber(u""), 0);
}

TEST_F(NetworkNodes, MacAddresses) {
  std::u16string Long;
  std::string LongBytes;
  for (int I = 0; I < 32; ++I) {
    static const char16_t* Digits = u"0123456789ABCDEF";
    Long += Digits[I >> 4];
    Long += Digits[I & 15];
    LongBytes += std::string(1, "0123456789ABCDEF"[I >> 4]) + "0123456789ABCDEF"[I & 15] + " ";
  }
  RunNodeCases(*this, {
      {u"MAC(001122334455,1)", "03 0B 25 00 00 11 22 33 44 55" + Zeros(26) + "01"},
      {u"MAC(00:11:22:33:44:55,1)", "03 0B 25 00" + Zeros(32) + "01"},
      {u"MAC(00112233445566,0)", "03 0B 25 00 00 11 22 33 44 55" + Zeros(26) + "00"},
      {u"MAC(0011223344,1)", "03 0B 25 00" + Zeros(32) + "01"},
      {u"MAC(001122334455,0x101)", "03 0B 25 00 00 11 22 33 44 55" + Zeros(26) + "01"},
      {u"MAC(" + Long + u",6)", "03 0B 25 00" + LongBytes + "06"},
      {u"MAC(001122334455,6)", "03 0B 25 00" + Zeros(32) + "06"},  // 64 digits needed
  });
}

TEST_F(NetworkNodes, Ipv4AndIpv6Nodes) {
  RunNodeCases(*this, {
      // Local at 4, remote at 8, ports 0, protocol at 16, kind at 18, gateway 19, mask 23.
      {u"IPv4(192.168.0.1,TCP,Static,192.168.0.2,192.168.0.254,)",
       "03 0C 1B 00 C0 A8 00 02 C0 A8 00 01 00 00 00 00 06 00 01" + Zeros(8)},
      {u"IPv4(10.0.0.1,UDP,DHCP,10.0.0.2,10.0.0.254,255.255.255.0)",
       "03 0C 1B 00 0A 00 00 02 0A 00 00 01 00 00 00 00 11 00 00 0A 00 00 FE FF FF FF 00"},
      {u"IPv4(10.0.0.1,UDP,static,10.0.0.2,,255.255.255.0)",
       "03 0C 1B 00 0A 00 00 02 0A 00 00 01 00 00 00 00 11 00 00" + Zeros(8)},
      {u"IPv4(bad,47)", "03 0C 1B 00" + Zeros(12) + "2F 00" + Zeros(9)},
      // Local at 4, remote at 20, ports 0, protocol 40, origin 42, prefix 43, gateway 44.
      {u"IPv6(::1,UDP,,::2)",
       "03 0D 3C 00" + Zeros(15) + "02" + Zeros(15) + "01" + Zeros(4) + "11 00 02 00" + Zeros(16)},
      {u"IPv6(fe80::1,TCP,Static,fe80::2,64,fe80::fe)",
       "03 0D 3C 00 FE 80" + Zeros(13) + "02 FE 80" + Zeros(13) + "01" + Zeros(4) +
           "06 00 00 40 FE 80" + Zeros(13) + "FE"},
      {u"IPv6(::1,6,StatelessAutoConfigure,::2,64,)",
       "03 0D 3C 00" + Zeros(15) + "02" + Zeros(15) + "01" + Zeros(4) + "06 00 01 00" + Zeros(16)},
      {u"IPv6()", "03 0D 3C 00" + Zeros(38) + "02" + Zeros(17)},
  });
}

TEST_F(NetworkNodes, VlanIscsiUriBluetoothAndWiFi) {
  const std::u16string Ssid32 = u"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
  const std::string Ssid32Bytes =
      "41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 51 52 53 54 55 56 57 58 59 5A "
      "30 31 32 33 34 35";
  RunNodeCases(*this, {
      {u"Vlan(0x10005)", "03 14 06 00 05 00"},
      // Protocol at 4, login options at 6, unit at 8 (most significant first), tag at 16,
      // name from 18 with its 0 byte.
      {u"iSCSI(iqn.x,1,0x10,CRC32C,None,CHAP_UNI,TCP)",
       "03 13 18 00 00 00 02 10 00 00 00 00 00 00 00 10 01 00 69 71 6E 2E 78 00"},
      {u"iSCSI(t,0x10002,0x0102030405060708,,CRC32C,None,UDP)",
       "03 13 14 00 01 00 08 08 01 02 03 04 05 06 07 08 02 00 74 00"},
      {u"iSCSI(t,0,0,crc32c,0x2,CHAP_UNI,)",
       "03 13 14 00 00 00 00 10" + Zeros(10) + "74 00"},
      {u"iSCSI()", "03 13 13 00" + Zeros(15)},
      {u"Uri(http://a/b)", "03 18 0E 00 68 74 74 70 3A 2F 2F 61 2F 62"},
      {u"Uri()", "03 18 04 00"},
      {u"Bluetooth(001122334455)", "03 1B 0A 00 00 11 22 33 44 55"},
      {u"Bluetooth(00112233445)", "03 1B 0A 00" + Zeros(6)},
      {u"Bluetooth(0011223344556677)", "03 1B 0A 00 00 11 22 33 44 55"},
      {u"BluetoothLE(AABBCCDDEEFF,1)", "03 1E 0B 00 AA BB CC DD EE FF 01"},
      {u"BluetoothLE(AABBCCDDEEFG,0x102)", "03 1E 0B 00" + Zeros(6) + "02"},
      {u"Wi-Fi(Home)", "03 1C 24 00 48 6F 6D 65" + Zeros(28)},
      {u"Wi-Fi(" + Ssid32 + u")", "03 1C 24 00" + Ssid32Bytes},  // no 0 byte after 32
      {u"Wi-Fi(" + Ssid32 + u"6789abcd)", "03 1C 24 00" + Ssid32Bytes},  // cut to 32
      {u"Wi-Fi()", "03 1C 24 00" + Zeros(32)},
  });
}

TEST_F(NetworkNodes, DnsServerListAndItsFamily) {
  RunNodeCases(*this, {
      {u"Dns(192.168.0.1,10.0.0.1)",
       "03 1F 25 00 00 C0 A8 00 01" + Zeros(12) + "0A 00 00 01" + Zeros(12)},
      {u"Dns()", ""},
      {u"Dns(::1,fe80::2)", "03 1F 25 00 01" + Zeros(15) + "01 FE 80" + Zeros(13) + "02"},
      {u"Dns(a,,b)", "03 1F 35 00 00" + Zeros(48)},          // three slots, none converts
      {u"Dns(1.2.3.4,)", "03 1F 15 00 00 01 02 03 04" + Zeros(12)},  // a trailing ',' adds none
      {u"Dns(,)", "03 1F 15 00 00" + Zeros(16)},
      // One family for the whole list: the first '.' or ':' decides, and addresses of the
      // other family leave their slots 0.
      {u"Dns(fe80::1,1.2.3.4)", "03 1F 25 00 01 FE 80" + Zeros(13) + "01" + Zeros(16)},
      {u"Dns(1.2.3.4,fe80::1)", "03 1F 25 00 00 01 02 03 04" + Zeros(12) + Zeros(16)},
      {u"Dns(x,::1)", "03 1F 25 00 01" + Zeros(16) + Zeros(15) + "01"},
  });
}

TEST_F(NetworkNodes, DnsRefusedAllocationsLeaveNoNodeAndNoBlock) {
  // Refusing each allocation of the conversion in turn: one of them is the parser's working
  // copy, which leaves the path without the node.
  std::u16string Text = u"Dns(1.2.3.4)";
  ExactBlocks = false;
  bool SawRefusedCopy = false;
  for (uint64_t N = 1; N <= 12; ++N) {
    Platform.pool.FailNthAllocation(N);
    std::optional<Bytes> Result = TakePath(ParseDevicePathText(Text.c_str()));
    Platform.pool.StopFailing();
    if (Result && *Result == EndOfPath) SawRefusedCopy = true;
    if (Result) {
      // Without its argument copy the node text is kept as a file path instead.
      EXPECT_TRUE(*Result == EndOfPath ||
                  *Result == Concat({Hex("03 1F 15 00 00 01 02 03 04" + Zeros(12)), EndOfPath}) ||
                  *Result == Concat({FileNode(Text), EndOfPath}))
          << "refused allocation " << N << ": " << ToHex(*Result);
    }
  }
  EXPECT_TRUE(SawRefusedCopy);
}

// Lists and texts too long for the 16-bit Length give no node rather than a node whose
// Length disagrees with its bytes; the longest that fit are kept whole.
TEST_F(NetworkNodes, TextsTooLongForTheLengthAreRefused) {
  auto DnsText = [](size_t Servers) {
    std::u16string Text = u"Dns(";
    for (size_t I = 0; I < Servers; ++I) Text += I ? u",1.2.3.4" : u"1.2.3.4";
    return Text + u")";
  };
  std::optional<Bytes> Dns = Convert(DnsText(4095));
  ASSERT_TRUE(Dns);
  EXPECT_EQ(ReadLe16(Dns->data() + 2), 5 + 16 * 4095);
  EXPECT_EQ(ToHex(Bytes(Dns->begin() + 5 + 16 * 4094, Dns->begin() + 5 + 16 * 4094 + 4)),
            "01 02 03 04");
  EXPECT_EQ(Show(Convert(DnsText(4096))), ToHex(EndOfPath));

  std::optional<Bytes> Uri = Convert(u"Uri(" + std::u16string(65531, u'u') + u")");
  ASSERT_TRUE(Uri);
  EXPECT_EQ(ReadLe16(Uri->data() + 2), 0xFFFF);
  EXPECT_EQ((*Uri)[0xFFFE], 'u');
  EXPECT_EQ(Show(Convert(u"Uri(" + std::u16string(65532, u'u') + u")")), ToHex(EndOfPath));

  std::optional<Bytes> Iscsi = Convert(u"iSCSI(" + std::u16string(65516, u'n') + u",1)");
  ASSERT_TRUE(Iscsi);
  EXPECT_EQ(ReadLe16(Iscsi->data() + 2), 0xFFFF);
  EXPECT_EQ((*Iscsi)[18], 'n');
  EXPECT_EQ((*Iscsi)[0xFFFE], 0x00);
  EXPECT_EQ(Show(Convert(u"iSCSI(" + std::u16string(65517, u'n') + u",1)")), ToHex(EndOfPath));
}

}  // namespace
