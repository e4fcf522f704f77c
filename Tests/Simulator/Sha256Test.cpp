// SPDX-License-Identifier: BSD-2-Clause-Patent
// SHA-256 against the published test vectors of the standard (FIPS 180-2, appendix B) and across
// the padding boundary, where a message of 55, 56 or 64 bytes needs one block more or not.
#include <gtest/gtest.h>

#include <string>

#include "Simulator/Common/Sha256.h"

namespace {

std::string Of(const std::string& Text) {
  return Sim::Sha256Hex(reinterpret_cast<const uint8_t*>(Text.data()), Text.size());
}

TEST(Sha256, PublishedVectors) {
  EXPECT_EQ(Of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(Of(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, OneByteChangeChangesTheHash) {
  std::string A(64, 'x');
  std::string B = A;
  B[63] = 'y';
  EXPECT_NE(Of(A), Of(B));
  EXPECT_NE(Of(std::string(55, 'x')), Of(std::string(56, 'x')));
  EXPECT_EQ(Of(A).size(), 64u);
}

}  // namespace
