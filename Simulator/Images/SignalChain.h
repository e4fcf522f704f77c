// SPDX-License-Identifier: BSD-2-Clause-Patent
// Passing a signal the simulator's own handler does not take on to the handler that was
// installed before it (the image trap, the SMRAM guard, a sanitizer's), or, when there was
// none, dying of it as the process would have without ours.
#pragma once

#include <signal.h>

namespace Sim {

inline void ForwardSignal(const struct sigaction& Previous, int Signal, siginfo_t* Info, void* Context) {
  if (Previous.sa_flags & SA_SIGINFO) {
    if (Previous.sa_sigaction != nullptr) {
      Previous.sa_sigaction(Signal, Info, Context);
      return;
    }
  } else if (Previous.sa_handler != SIG_DFL && Previous.sa_handler != SIG_IGN) {
    Previous.sa_handler(Signal);
    return;
  }
  signal(Signal, SIG_DFL);
  raise(Signal);
}

}  // namespace Sim
