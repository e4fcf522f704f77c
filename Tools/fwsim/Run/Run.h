// SPDX-License-Identifier: BSD-2-Clause-Patent
// fwsim's run: drives the drivers through the platform's life and collects what they did.
// Each driver contributes its steps: Configure* builds its part of the platform from the
// scenario (device models, firmware services, platform data) before any driver runs; Run*
// starts the driver and prints its report section; Deliver* delivers one of the scenario's
// events to it. RunScenario calls every Configure*, every Run* in boot order, then delivers
// the scenario's events in order.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Simulator/Firmware/DebugLog.h"
#include "Simulator/Images/FirmwareVolume.h"
#include "Simulator/Images/ImageTrap.h"
#include "Simulator/Firmware/Platform.h"
#include "Tools/fwsim/Report/DriverVariables.h"
#include "Tools/fwsim/Report/Report.h"
#include "Tools/fwsim/Report/RunFacts.h"
#include "Tools/fwsim/Scenario/Scenario.h"

namespace Sim {
class SmramPool;
}

namespace Fwsim {

// How the run starts the drivers: the host build's entry points (HostDrivers), or the images
// with their hardware instructions trapped (ImageDrivers, fwsim --images). Enter wraps each
// step of the run that leads into driver code.
struct DriverStart {
  std::function<EFI_STATUS(EFI_HANDLE, EFI_SYSTEM_TABLE*)> Orvelle;
  std::function<EFI_STATUS(EFI_HANDLE, EFI_SYSTEM_TABLE*, Sim::SmramPool&)> Quarl;
  // QuarlSmm's boot-time run: the image once more, in boot-time memory.
  std::function<EFI_STATUS(EFI_HANDLE, EFI_SYSTEM_TABLE*)> QuarlBoot;
  std::function<void(const std::function<void()>&)> Enter;
  // The SMRAM block the SMM core placed the SMM image in, while it holds it: its address and size
  // (none: the host build's driver, which is not in SMRAM).
  std::function<std::pair<uint64_t, uint64_t>()> SmmImageBlock;
  // The drivers' variables as they are now (empty: the host build's).
  std::function<DriverVariables()> Variables;
};
DriverStart HostDrivers();

struct Context {
  Sim::Platform& Platform;
  std::ostream& Out;
  const Scenario& Scene;
  DriverStart Start = HostDrivers();
  // Where the report reads the drivers' variables now.
  // A driver the platform unloaded has no variables left to show, in either build.
  DriverVariables Vars() const;
  bool OrvelleUnloaded = false, QuarlUnloaded = false;
  // Components that must live for the whole run (device models, service models). They go
  // in reverse order of creation, so a component outlives those made after it that use it.
  std::vector<std::shared_ptr<void>> Components;
  ~Context() {
    while (!Components.empty()) Components.pop_back();
  }

  template <typename T, typename... Args>
  T& Add(Args&&... A) {
    auto P = std::make_shared<T>(std::forward<Args>(A)...);
    Components.push_back(P);
    return *P;
  }
  // Prints a section heading of the report.
  void Section(const std::string& Title) const;
  // Hazards and repeated debug messages are listed one by one, not grouped (fwsim --verbose).
  bool Verbose = false;
  // Nobody reads the report of this run (a campaign's): work done only for the report's text,
  // such as naming the driver routine behind every register write, is left out.
  bool Quiet = false;
  // The run's bound, reached inside a step: the part finishes the event's facts and report as
  // far as it went, then calls RethrowBound, which ends the run.
  std::optional<Sim::RunBoundExceeded> Bound;
  // A driver image's exception or hang, caught inside a step: the part finishes the event's
  // facts and report, then RethrowBound ends the run there. A driver's exception ends the boot
  // as the platform's exception handler does (it reports it and halts): the machine stops.
  std::optional<Sim::ImageCrash> Crash;
  // Runs a step that leads into driver code (through Start.Enter); false when the bound, or a
  // driver's crash, ended it.
  bool Guard(const std::function<void()>& Step);
  // Ends the run (throws) when the bound or a driver's crash ended a step.
  void RethrowBound() const;
  // Set when a driver stopped the machine for good: no further event is delivered.
  bool MachineStopped = false;

  // The run's facts, one EventFacts per event, collected from the bus between BeginEvent and
  // EndEvent; EndEvent's result is the event's entry, for the part to add what its models saw.
  RunFacts Facts;
  FactsCollector* Collector = nullptr;
  void BeginEvent(std::string Name);
  EventFacts& EndEvent();
  // The scenario's faults as armed, each with how to tell that it fired: EndEvent names those
  // that fired during the event, FinishFaults those that never did.
  struct ArmedFault {
    std::string Text;  // "pool_allocation 3", "services LocateProtocol call 2 EFI_NOT_FOUND"
    std::function<bool()> Fired;
    bool Noted = false;
  };
  std::vector<ArmedFault> Faults;
  void FinishFaults();
  // The event in progress as the summary tags it ("#2 software SMI 0xB3"); empty between events.
  std::string CurrentEvent;
  // Into the event's facts: image Id, when the platform unloaded it, with what led into it.
  void NoteUnload(EventFacts& F, Sim::ImageId Id);
  // What the OS leaves in the hardware before each SMI and sleep entry: the scenario's
  // chipset.os keys, then each "os" event's value from its place in the run on.
  OsBeforeEvent Os = Scene.Os;
};

// The platform as a whole (pool fill, I/O access cost), set before the drivers' parts; and
// the scenario's failures, armed after every part is built so counts start with the run.
void ConfigurePlatform(Context& C);
void ArmFaults(Context& C);

// Hub boot-time driver.
void ConfigureOrvelle(Context& C);
void RunOrvelle(Context& C);

// SMM driver: the SMM environment, HOB list, boot script recorder, SMM communication
// receiver and S3 library PCDs; its load with its report, then ready-to-lock and
// ready-to-boot (DeliverQuarlEvent takes those two events, false for any other).
void ConfigureQuarl(Context& C);
void RunQuarl(Context& C);
// The same image's boot-time run (dispatched as a boot-time driver outside SMRAM): it only
// registers for ready-to-boot, when it asks the SMM run to close the S3 save table.
void RunQuarlBootTime(Context& C);
bool DeliverQuarlEvent(Context& C, const ScenarioEvent& E);
// The S3 save table's hand-off as the platform's receiver saw it, against what the S3 library's
// data (PCD 539 names it) claims: what went wrong, one line each, none when nothing did. From the
// receiver's own record of every close message (who delivered it, from where, when, taken or
// not), never from the driver's word alone: a table its data marks closed that no receiver
// took; a message SMM code delivered from outside SMRAM, after exit-boot-services, or more than
// once; a table taken from a message that did not come from SMM code in SMRAM.
std::vector<std::string> S3HandOffProblems(Context& C);
// The memory type a scenario's buffer is allocated as, by its name (none named: boot-services data).
EFI_MEMORY_TYPE CommunicateMemoryType(const std::string& Name);

// Quarl chipset: the bridge, chipset, PM ports and chipset configuration record (configured
// after the SMM driver's part, so its record is the one installed); after the SMM driver has
// loaded, software SMIs and sleep-state entries with their report. The first of them opens
// the section. DeliverChipsetEvent takes those events and the OS's "os KEY VALUE" events (which
// only change C.Os, for the SMIs and sleep entries after them), false for any other.
void ConfigureChipset(Context& C);
// Occasion, when given, names why the SMI came ("on resume"): it follows the event's name, and
// the SMI is the platform's own, raised before the OS runs: none of the OS's settings are applied.
bool DeliverChipsetEvent(Context& C, const ScenarioEvent& E, const std::string& Occasion = {});

// Resume from S3: WatchForResume (once every part is built) takes the board's and the hub's
// power-on state and follows who writes their registers; NoteS3Entry (DeliverChipsetEvent calls
// it at each "sleep S3", once the OS's settings are in place) keeps every register, its writer
// and what of it the OS set, as the S3 entry finds them; DeliverResumeEvent takes
// "resume S3" (false for any other event): the power loss, the replay of the boot script and
// the handed-off S3 save table, the platform's resume SMIs, and the registers compared.
void WatchForResume(Context& C);
void NoteS3Entry(Context& C);
bool DeliverResumeEvent(Context& C, const ScenarioEvent& E);

// The drivers of a firmware volume started by their dependency expressions (RunOrvelle,
// RunQuarl for their files), then the dispatch report.
void DispatchVolume(Context& C, const Fv::Volume& V);
// The images in the PE32 sections of the volume's OrvelleDxe and QuarlSmm files, ready to
// start (a driver whose file is absent is absent); throws Sim::ImageError for a refused image.
class ImageDrivers;
std::unique_ptr<ImageDrivers> VolumeImages(Sim::Platform& P, const Fv::Volume& V);

// The name of a chipset register for the report ("SMU response", "XHCI0 command status"),
// empty when it has none.
std::string ChipsetRegisterName(uint32_t Register);

// Blocks and bytes the platform's pool holds now (in the "before" fields).
PoolFacts PoolNow(const Sim::Platform& P);
// Blocks and bytes of SMRAM the drivers hold now (in the "before" fields): the SMRAM pool less
// the block that holds the SMM image, which is the SMM core's placement and no allocation of the
// driver (the host build's driver has none).
PoolFacts SmramHeld(const Context& C, const Sim::SmramPool& Smram);

// The debug messages the drivers logged since the log's Total() was From, into the event's
// facts, each as its text without the final line break.
void AddLogMessages(EventFacts& F, const Sim::DebugLog& Log, uint64_t From);

// A scenario's run step by step, as RunScenario makes it: the constructor resets the drivers and
// builds every part from the scenario (Configure*), Boot starts the drivers (Run*, or a volume's
// dispatch), Deliver delivers one event, Finish notes the faults that never fired and the run's
// SMM protections and hands the facts over. Boot and Deliver return false once the run's bound
// or a driver's crash has ended the run (the report says where; nothing more is delivered) or
// the machine has stopped.
class ScenarioRun {
 public:
  ScenarioRun(Sim::Platform& P, const Scenario& S, std::ostream& Out, const Fv::Volume* Volume = nullptr,
              const DriverStart* Start = nullptr, bool Verbose = false, bool Quiet = false);
  ~ScenarioRun();
  ScenarioRun(const ScenarioRun&) = delete;
  ScenarioRun& operator=(const ScenarioRun&) = delete;
  bool Boot();
  bool Deliver(const ScenarioEvent& E);
  bool Ended() const;
  // Drops what the models recorded for the events delivered so far and the facts already hold
  // (debug log but its last message, post-code writes, SMM memory touches): a long run stays flat.
  void ForgetDelivered();
  RunFacts Finish();
  // The run's context: its facts so far, the platform, the parts.
  Context& Ctx();

 private:
  struct State;
  template <typename Fn>
  bool Guarded(Fn&& Step);
  const Fv::Volume* Volume_;
  std::unique_ptr<State> S_;
};

// The whole run of a scenario on a fresh platform (drivers reset first), its report to Out;
// with a volume, the drivers are those its files dispatch; the drivers started as Start says
// (the host build when null). With a header, the report opens with it and the run's summary
// (what needs a look first), then the sections. Returns the run's facts.
RunFacts RunScenario(Sim::Platform& P, const Scenario& S, std::ostream& Out, const Fv::Volume* Volume = nullptr,
                     const DriverStart* Start = nullptr, const ReportHeader* Header = nullptr);

}  // namespace Fwsim
