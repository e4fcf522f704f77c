// SPDX-License-Identifier: BSD-2-Clause-Patent
// Record of the SMM driver's DebugPrint calls (host build): category, format and arguments,
// in order. The driver's print hook hands every call to the current log; with no log, the
// call is dropped, as in the images.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Sim {

struct DebugMessage {
  uint64_t Category;
  std::string Format;
  std::vector<uint64_t> Args;
  uint64_t Count = 1;  // with DebugLog::CountRepeats, the same message logged again and again in a row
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
  void Clear() {
    Messages.clear();
    Total_ = 0;
  }
  // A long run (fwsim) counts a message repeated in a row in the last entry's Count instead of
  // keeping it again, so a driver that repeats itself does not grow the log.
  bool CountRepeats = false;
  void Add(uint64_t Category, const char* Format, const uint64_t* Args, size_t Count);
  // Messages logged, repeats included; and those logged since Total() was From, as (entry,
  // how many of its repeats).
  uint64_t Total() const { return Total_; }
  std::vector<std::pair<const DebugMessage*, uint64_t>> Since(uint64_t From) const;
  // Messages whose format is exactly Format.
  size_t Count(const std::string& Format) const;
  // The message with its arguments put in (%x %X %d %u %lx %llx %p %s %a are understood).
  static std::string Render(const DebugMessage& M);

 private:
  DebugLog* Previous_ = nullptr;
  uint64_t Total_ = 0;
};

}  // namespace Sim
