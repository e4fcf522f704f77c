// SPDX-License-Identifier: BSD-2-Clause-Patent
// Table-driven node cases of the messaging, network, media and BBS keywords: a one-node text
// and the node bytes it must give, written as hexadecimal text.
#pragma once

#include <string>
#include <vector>

#include "ParserTestSupport.h"

namespace ParserTest {

// "00 00 ... 00", Count bytes.
inline std::string Zeros(size_t Count) {
  std::string S;
  for (size_t I = 0; I < Count; ++I) S += I ? " 00" : "00";
  return S;
}

struct NodeCase {
  std::u16string Text;
  std::string Node;  // node bytes; empty: the parser gives no node and the path is the end node
};

inline std::string NarrowText(const std::u16string& Text) {
  std::string S;
  for (char16_t C : Text) S += C < 0x80 ? static_cast<char>(C) : '?';
  return S.size() > 80 ? S.substr(0, 80) + "..." : S;
}

// Converts each text as a whole path: the node (if any) followed by the end-of-path node.
inline void RunNodeCases(ParserFixture& Test, const std::vector<NodeCase>& Cases) {
  for (const NodeCase& C : Cases) {
    Bytes Expected = Concat({Hex(C.Node), EndOfPath});
    EXPECT_EQ(Show(Test.Convert(C.Text)), ToHex(Expected)) << "text '" << NarrowText(C.Text) << "'";
  }
}

inline const std::string SasGuid = "B4 DD 87 D4 8B 00 D9 11 AF DC 00 10 83 FF CA 4D";
inline const std::u16string SasGuidText = u"D487DDB4-008B-11D9-AFDC-001083FFCA4D";

}  // namespace ParserTest
