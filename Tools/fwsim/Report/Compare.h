// SPDX-License-Identifier: BSD-2-Clause-Patent
// fwsim compare: two runs' JSON facts side by side, event by event, for pinning a run's
// behaviour (a project's CI keeps the JSON of a run it trusts and compares each new run to it).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

namespace Fwsim {

struct CompareOptions {
  // Event durations and SMU answer times that differ by at most this many ns count as equal.
  uint64_t ToleranceNs = 0;
};

// Exit statuses of a compare.
constexpr int kCompareEqual = 0;
constexpr int kCompareDiffer = 1;
constexpr int kCompareBadInput = 2;

// Lists on Out what differs between the runs A and B (events matched by name and occurrence:
// the second "software SMI 0xB3" of A with the second of B), or that they agree. Returns
// kCompareEqual, kCompareDiffer, or kCompareBadInput (with the reason on Err) when either is
// not fwsim's JSON facts.
int CompareRuns(const nlohmann::json& A, const nlohmann::json& B, const CompareOptions& O, std::ostream& Out,
                std::ostream& Err);
// The same from two files.
int CompareFiles(const std::string& PathA, const std::string& PathB, const CompareOptions& O, std::ostream& Out,
                 std::ostream& Err);

}  // namespace Fwsim
