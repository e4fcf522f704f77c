// SPDX-License-Identifier: BSD-2-Clause-Patent
// Peak memory of devpath on long lines, measured in one run: for each line shape, a line of
// the given size (10 MB by default) is written to a file and converted by devpath with that
// file as standard input; the peak resident size of the child (wait4's ru_maxrss) is printed
// with its ratio to the text size, next to devpath's peak on an empty input.
//
//   DevpathPeakMemory [--devpath PATH] [--megabytes N] [--max-ratio R]
//
// With --max-ratio, the exit status is 1 when a shape's peak (less the empty-input peak)
// exceeds R times its text.
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Shape {
  const char* Name;
  std::string Prefix;
  std::string Unit;  // repeated until the line reaches its size
};

// Peak resident kilobytes of devpath reading Input; -1 when it could not be run.
long PeakKilobytes(const std::string& Devpath, const std::string& Input) {
  pid_t Child = fork();
  if (Child < 0) return -1;
  if (Child == 0) {
    int In = open(Input.c_str(), O_RDONLY);
    int Null = open("/dev/null", O_WRONLY);
    if (In < 0 || Null < 0) _exit(127);
    dup2(In, 0);
    dup2(Null, 1);
    dup2(Null, 2);
    execl(Devpath.c_str(), Devpath.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int Status = 0;
  struct rusage Usage {};
  if (wait4(Child, &Status, 0, &Usage) != Child) return -1;
  if (!WIFEXITED(Status) || WEXITSTATUS(Status) > 1) return -1;
  return Usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  std::string Devpath = DEVPATH_PROGRAM;
  double Megabytes = 10;
  double MaxRatio = 0;
  for (int I = 1; I + 1 < argc; I += 2) {
    if (std::strcmp(argv[I], "--devpath") == 0) Devpath = argv[I + 1];
    else if (std::strcmp(argv[I], "--megabytes") == 0) Megabytes = std::atof(argv[I + 1]);
    else if (std::strcmp(argv[I], "--max-ratio") == 0) MaxRatio = std::atof(argv[I + 1]);
  }
  const size_t Size = static_cast<size_t>(Megabytes * 1000 * 1000);
  const Shape Shapes[] = {
      {"PCI nodes", "PciRoot(0x0)/", "Pci(0x1,0x2)/"},
      {"one long file path node", "PciRoot(0x0)/", "A"},
      {"short file path nodes", "", "a/"},
      {"unbalanced", "PciRoot(0x0)/Pci(", "0x1,"},
      {"UTF-8 file path node", "", "\xC3\xA9"},
  };
  char Directory[] = "/tmp/devpath-memory-XXXXXX";
  if (mkdtemp(Directory) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  const std::string Empty = std::string(Directory) + "/empty";
  std::ofstream(Empty).close();
  const long Base = PeakKilobytes(Devpath, Empty);
  if (Base < 0) {
    std::fprintf(stderr, "cannot run %s\n", Devpath.c_str());
    return 2;
  }
  std::printf("devpath %s, empty input: peak %.1f MB\n", Devpath.c_str(), Base / 1024.0);
  std::printf("%-26s %10s %10s %8s\n", "line shape", "text MB", "peak MB", "ratio");
  int Result = 0;
  for (const Shape& S : Shapes) {
    const std::string File = std::string(Directory) + "/line";
    std::string Line = S.Prefix;
    while (Line.size() + S.Unit.size() <= Size) Line += S.Unit;
    {
      std::ofstream Out(File, std::ios::binary);
      Out << Line << '\n';
    }
    const long Peak = PeakKilobytes(Devpath, File);
    std::remove(File.c_str());
    if (Peak < 0) {
      std::printf("%-26s  devpath failed\n", S.Name);
      Result = 1;
      continue;
    }
    const double Ratio = (Peak - Base) * 1024.0 / static_cast<double>(Line.size());
    std::printf("%-26s %10.1f %10.1f %8.2f\n", S.Name, Line.size() / 1e6, Peak / 1024.0, Ratio);
    if (MaxRatio > 0 && Ratio > MaxRatio) Result = 1;
  }
  std::remove(Empty.c_str());
  rmdir(Directory);
  return Result;
}
