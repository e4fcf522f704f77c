// SPDX-License-Identifier: BSD-2-Clause-Patent
// The S3 save table library's state for the simulator's report (host only): the PCD tokens,
// the shared QelS3LibPrivateData, the table while it is open, the boot script entries and
// the close messages with the tables they handed over.
#pragma once

#include <string>
#include <vector>

#include "Simulator/Firmware/Platform.h"
#include "Simulator/Firmware/S3Communication.h"
#include "Simulator/Firmware/S3SaveState.h"
#include "Simulator/Firmware/SmmEnvironment.h"

namespace Sim {

// Any of Smm, Recorder and Receiver may be null (that part is then left out). Memory is read
// only inside live pool blocks.
std::vector<std::string> DescribeS3State(Platform& P, SmmEnvironment* Smm,
                                         const S3SaveStateRecorder* Recorder,
                                         const SmmCommunicationReceiver* Receiver);

}  // namespace Sim
