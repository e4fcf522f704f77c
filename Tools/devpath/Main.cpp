// devpath: converts UEFI device path texts to binary device paths (see devpath --help).
#include <iostream>
#include <string>
#include <vector>

#include "Tools/devpath/DevpathLines.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  std::vector<std::string> Arguments(argv + 1, argv + argc);
  return Devpath::RunDevpath(Arguments, std::cin, std::cout, std::cerr);
}
