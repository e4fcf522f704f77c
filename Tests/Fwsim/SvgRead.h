// SPDX-License-Identifier: BSD-2-Clause-Patent
// Reading the timeline picture back with an XML parser: every element depth first, and an
// element's class.
#pragma once

#include <tinyxml2.h>

#include <functional>
#include <string>

namespace SvgRead {

// Every element from E on (its siblings too), depth first.
inline void ForEach(const tinyxml2::XMLElement* E, const std::function<void(const tinyxml2::XMLElement*)>& F) {
  for (; E != nullptr; E = E->NextSiblingElement()) {
    F(E);
    ForEach(E->FirstChildElement(), F);
  }
}

inline std::string ClassOf(const tinyxml2::XMLElement* E) {
  const char* C = E->Attribute("class");
  return C != nullptr ? C : "";
}

}  // namespace SvgRead
