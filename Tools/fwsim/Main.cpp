// fwsim [--scenario FILE] [--trace FILE] [--print-default-scenario] [--help]
#include <iostream>

#include "Tools/fwsim/Fwsim.h"

int main(int argc, char** argv) { return Fwsim::Main(argc, argv, std::cout, std::cerr); }
