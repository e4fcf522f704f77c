// SPDX-License-Identifier: BSD-2-Clause-Patent
// Who is making the hardware write in progress, in the host build: the host back-end of the
// hardware access interface takes the return addresses of the few driver frames above it by
// walking frame pointers (the driver sources of the host build keep theirs, and keep a frame
// for a routine whose last call is a tail call), and holds them while the access is on the
// bus. A model told of a write reads them there; they are turned into routine names only when
// a report needs one. Taken only while someone wants them: otherwise a write costs one test.
#pragma once

#include <cstdint>

namespace Sim {

struct WriterFrames {
  static constexpr unsigned kDepth = 8;  // the access layer is at most four frames deep
  void* Pc[kDepth];                      // return addresses, innermost first
  unsigned Count;                        // 0: no host-build driver write in progress
};

// The frames of the host-build write in progress.
extern WriterFrames gWriterFrames;
// Set by whoever reads gWriterFrames; while false the host back-end takes none.
extern bool gWriterFramesWanted;

}  // namespace Sim
