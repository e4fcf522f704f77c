// SPDX-License-Identifier: BSD-2-Clause-Patent
// Device path text conversion speed: short real-world texts, and long texts of 100,000 and
// 1,000,000 characters beside a plain copy of the same text, so the growth with the length
// (it should be linear: ten times the text, about ten times the time) reads from one run.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "DevicePathText/DevicePathBuffers.h"
#include "DevicePathText/DevicePathText.h"
#include "Simulator/Firmware/Platform.h"

namespace {

// Repeats Unit until the text holds Length characters (the last copy cut short).
std::u16string Repeated(const std::u16string& Unit, size_t Length) {
  std::u16string Text;
  Text.reserve(Length);
  while (Text.size() + Unit.size() <= Length) Text += Unit;
  Text += Unit.substr(0, Length - Text.size());
  return Text;
}

// A fresh simulated pool for the parser, kept small between iterations.
struct ParserPool {
  ParserPool() { DevicePathText::SetBootServices(Platform.BootServices()); }
  ~ParserPool() { DevicePathText::SetBootServices(nullptr); }
  void Tidy() {
    if (Platform.ServiceCalls.size() > 100000) Platform.ServiceCalls.clear();
  }
  Sim::Platform Platform;
};

void Convert(benchmark::State& State, const std::u16string& Text) {
  ParserPool Pool;
  for (auto _ : State) {
    EFI_DEVICE_PATH_PROTOCOL* Path = DevicePathText::ParseDevicePathText(Text.c_str());
    benchmark::DoNotOptimize(Path);
    DevicePathText::FreeBuffer(Path);
    Pool.Tidy();
  }
  if (Pool.Platform.pool.LiveBlocks() != 0) State.SkipWithError("pool blocks left after conversion");
  State.SetItemsProcessed(State.iterations() * static_cast<int64_t>(Text.size()));
  State.SetComplexityN(static_cast<int64_t>(Text.size()));
}

void CopyText(benchmark::State& State, const std::u16string& Text) {
  for (auto _ : State) {
    std::vector<char16_t> Copy(Text.begin(), Text.end());
    benchmark::DoNotOptimize(Copy.data());
    benchmark::ClobberMemory();
  }
  State.SetItemsProcessed(State.iterations() * static_cast<int64_t>(Text.size()));
  State.SetComplexityN(static_cast<int64_t>(Text.size()));
}

const std::u16string HubPathA = u"PciRoot(0x0)/Pci(0x8,0x1)/Pci(0x0,0x3)";
const std::u16string HubPathB = u"PciRoot(0x1)/Pci(0x8,0x1)/Pci(0x0,0x3)";
const std::u16string StoragePath =
    u"PciRoot(0x0)/Pci(0x14,0x0)/USB(0x3,0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/"
    u"HD(1,GPT,D487DDB4-008B-11D9-AFDC-001083FFCA4D,0x800,0x100000)";

void BM_ConvertHubPathA(benchmark::State& State) { Convert(State, HubPathA); }
void BM_ConvertHubPathB(benchmark::State& State) { Convert(State, HubPathB); }
void BM_ConvertStoragePath(benchmark::State& State) { Convert(State, StoragePath); }

// The longest file path node a 16-bit Length holds: 32,764 characters.
void BM_ConvertLongFilePath(benchmark::State& State) {
  Convert(State, Repeated(u"\\Boot", 32764));
}

void BM_ConvertPciNodes(benchmark::State& State) {
  Convert(State, Repeated(u"Pci(0x1,0x2)/", static_cast<size_t>(State.range(0))));
}
void BM_CopyPciNodesText(benchmark::State& State) {
  CopyText(State, Repeated(u"Pci(0x1,0x2)/", static_cast<size_t>(State.range(0))));
}

// Several instances of the hub's path, and file path nodes of 30,000 characters.
void BM_ConvertHubInstances(benchmark::State& State) {
  Convert(State, Repeated(HubPathA + u",", static_cast<size_t>(State.range(0))));
}
void BM_ConvertFilePathNodes(benchmark::State& State) {
  Convert(State, Repeated(std::u16string(30000, u'f') + u"/", static_cast<size_t>(State.range(0))));
}

}  // namespace

BENCHMARK(BM_ConvertHubPathA);
BENCHMARK(BM_ConvertHubPathB);
BENCHMARK(BM_ConvertStoragePath);
BENCHMARK(BM_ConvertLongFilePath)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConvertPciNodes)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_CopyPciNodesText)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_ConvertHubInstances)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_ConvertFilePathNodes)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
