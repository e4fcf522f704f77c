// SPDX-License-Identifier: BSD-2-Clause-Patent
// Record of the SMM driver's DebugPrint calls (host build): category, format and arguments,
// in order. The driver's print hook hands every call to the current log; with no log, the
// call is dropped, as in the images.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Sim {

struct DebugMessage {
  uint64_t Category;
  std::string Format;
  std::vector<uint64_t> Args;
};

class DebugLog {
 public:
  DebugLog();
  ~DebugLog();
  DebugLog(const DebugLog&) = delete;
  DebugLog& operator=(const DebugLog&) = delete;
  // The most recently constructed log still alive, or null.
  static DebugLog* Current();

  std::vector<DebugMessage> Messages;
  void Clear() { Messages.clear(); }
  // Messages whose format is exactly Format.
  size_t Count(const std::string& Format) const;
  // The message with its arguments put in (%x %X %d %u %lx %llx %p %s %a are understood).
  static std::string Render(const DebugMessage& M);

 private:
  DebugLog* Previous_ = nullptr;
};

}  // namespace Sim
