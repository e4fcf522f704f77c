// SPDX-License-Identifier: BSD-2-Clause-Patent
// devpath: UEFI device path text to binary device paths, one output line per text.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace Devpath {

// Decodes UTF-8 into UCS-2. False (with a message in Problem) for bytes that are not UTF-8
// (bad or overlong sequences, encoded surrogates), for characters above U+FFFF and for a NUL
// character, which a NUL-terminated text cannot hold.
bool Utf8ToUcs2(std::string_view Utf8, std::u16string& Text, std::string& Problem);

// A node text as it appears in a message: UTF-8 in double quotes, control characters, quotes
// and backslashes escaped, cut after its first 60 characters on long texts (with the length).
std::string QuoteNodeText(const char16_t* Text, size_t Length);

// Converts one text with the parser: the path's bytes as upper-case hexadecimal pairs
// separated by single spaces, or "none" when the conversion gives nothing.
std::string ConvertText(const std::u16string& Text);

// The whole tool: arguments without the program name; reads In only when no text is given,
// one line at a time. Returns the exit status: 0; 1 when a text could not be read or the
// parser dropped part of one (each loss named on Err); 2 for a usage error.
int RunDevpath(const std::vector<std::string>& Arguments, std::istream& In, std::ostream& Out,
               std::ostream& Err);

}  // namespace Devpath
