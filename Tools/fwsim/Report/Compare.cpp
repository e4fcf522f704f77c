// SPDX-License-Identifier: BSD-2-Clause-Patent
// fwsim compare (see Compare.h).
#include "Tools/fwsim/Report/Compare.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include "Simulator/Common/HexText.h"
#include "Tools/fwsim/Report/Report.h"

namespace Fwsim {

using Json = nlohmann::json;
using Sim::Hex;

namespace {

const char* const kAccessKinds[] = {"config", "io", "msr", "tsc", "other", "total"};

uint64_t U(const Json& J, const char* Key) {
  auto It = J.find(Key);
  return It == J.end() || It->is_null() ? 0 : It->get<uint64_t>();
}

const Json& List(const Json& J, const char* Key) {
  static const Json Empty = Json::array();
  auto It = J.find(Key);
  if (It == J.end() || It->is_null()) return Empty;
  if (!It->is_array()) throw Json::type_error::create(302, std::string("\"") + Key + "\" is not a list", nullptr);
  return *It;
}

std::string Str(const Json& J, const char* Key) {
  auto It = J.find(Key);
  return It == J.end() || !It->is_string() ? std::string() : It->get<std::string>();
}

// Events keyed by name and occurrence, in the order of the run.
struct Keyed {
  std::string Key;  // "software SMI 0xB3" or "software SMI 0xB3 (2nd)"
  const Json* Event;
};

std::string Ordinal(size_t N) {
  const char* Suffix = (N % 100 >= 11 && N % 100 <= 13) ? "th" : N % 10 == 1 ? "st" : N % 10 == 2 ? "nd" : N % 10 == 3 ? "rd" : "th";
  return std::to_string(N) + Suffix;
}

std::vector<Keyed> KeyEvents(const Json& Run) {
  std::vector<Keyed> Out;
  std::map<std::string, size_t> Seen;
  for (const Json& E : List(Run, "events")) {
    const std::string Name = Str(E, "name");
    const size_t N = ++Seen[Name];
    Out.push_back({N == 1 ? Name : Name + " (" + Ordinal(N) + ")", &E});
  }
  return Out;
}

// How many events an entry stands for: itself and the later ones that did the same ("repeats").
uint64_t Times(const Json& E) {
  const auto R = E.find("repeats");
  return R != E.end() && R->is_object() ? std::max<uint64_t>(U(*R, "times"), 1) : 1;
}

std::string Label(const Json& E, const std::string& Key) {
  const uint64_t N = Times(E);
  return "#" + std::to_string(U(E, "index")) + " " + Key + (N > 1 ? " (" + std::to_string(N) + " times)" : "");
}

// The lines that tell one event's difference, collected under its heading.
class EventDiff {
 public:
  explicit EventDiff(std::string Heading) : Heading_(std::move(Heading)) {}
  void Add(const std::string& Line) { Lines_.push_back(Line); }
  size_t Count() const { return Lines_.size(); }
  void Print(std::ostream& Out) const {
    if (Lines_.empty()) return;
    Out << Heading_ << ":\n";
    for (const std::string& L : Lines_) Out << "  " << L << "\n";
  }

 private:
  std::string Heading_;
  std::vector<std::string> Lines_;
};

std::string ChangeText(const Json& R) { return Hex(U(R, "before"), 8) + " -> " + Hex(U(R, "after"), 8); }

void CompareRegisters(const Json& A, const Json& B, EventDiff& D) {
  std::map<uint64_t, const Json*> InA, InB;
  for (const Json& R : List(A, "register_changes")) InA[U(R, "register")] = &R;
  for (const Json& R : List(B, "register_changes")) InB[U(R, "register")] = &R;
  std::map<uint64_t, std::pair<const Json*, const Json*>> All;
  for (const auto& [Reg, R] : InA) All[Reg].first = R;
  for (const auto& [Reg, R] : InB) All[Reg].second = R;
  for (const auto& [Reg, P] : All) {
    const Json* Ra = P.first;
    const Json* Rb = P.second;
    if (Ra != nullptr && Rb != nullptr && U(*Ra, "before") == U(*Rb, "before") && U(*Ra, "after") == U(*Rb, "after")) {
      continue;
    }
    const std::string Name = Str(Ra != nullptr ? *Ra : *Rb, "name");
    D.Add("register change " + Hex(Reg, 8) + (Name.empty() ? "" : " (" + Name + ")") + ": " +
          (Ra != nullptr ? ChangeText(*Ra) : std::string("unchanged")) + " in A, " +
          (Rb != nullptr ? ChangeText(*Rb) : std::string("unchanged")) + " in B");
  }
}

// An SMU request: what was asked and answered, and how long the answer took when WithTime.
std::string SmuText(const Json& R, bool WithTime = true) {
  std::string T = "request " + Hex(U(R, "number"), 2) + " args";
  for (const Json& A : List(R, "arguments")) T += " " + Hex(A.get<uint64_t>(), 8);
  const auto It = R.find("answered");
  if (It != R.end() && It->is_boolean() && It->get<bool>()) {
    T += " -> " + Hex(U(R, "response"), 8);
    if (WithTime) T += " after " + std::to_string(U(R, "answered_ns") - U(R, "sent_ns")) + " ns";
  } else {
    T += " -> no answer";
  }
  return T;
}

// Two lists compared item by item through Text; the first difference is told, and the counts.
void CompareLists(const char* What, const Json& A, const Json& B, std::string (*Text)(const Json&), EventDiff& D) {
  const Json& La = List(A, What);
  const Json& Lb = List(B, What);
  const size_t N = std::min(La.size(), Lb.size());
  for (size_t I = 0; I < N; ++I) {
    const std::string Ta = Text(La[I]), Tb = Text(Lb[I]);
    if (Ta != Tb) {
      D.Add(std::string(What) + " [" + std::to_string(I) + "]: " + Ta + " in A, " + Tb + " in B");
      return;
    }
  }
  if (La.size() != Lb.size()) {
    const Json& Longer = La.size() > Lb.size() ? La : Lb;
    D.Add(std::string(What) + ": " + std::to_string(La.size()) + " in A, " + std::to_string(Lb.size()) + " in B; first extra in " +
          (La.size() > Lb.size() ? "A" : "B") + ": " + Text(Longer[N]));
  }
}

std::string CodeText(const Json& C) {
  const uint64_t Count = U(C, "count");
  return Hex(U(C, "code"), 8) + (Count > 1 ? " x " + std::to_string(Count) : "");
}
std::string ViolationText(const Json& V) { return Str(V, "model") + ": " + Str(V, "what"); }
// What may differ between two runs that did the same, and why (the README's compare section
// lists the same):
// - "fwsim_version", "mode", "scenario": which fwsim ran what, in which mode; the output opens
//   with them.
// - an event's "index": events are matched by name and occurrence, and a moved event's heading
//   gives its index in B.
// - an event's "debug_messages" when one run is of the images and the other of the host build:
//   the images are built without debug messages. The output says they were not compared.
// - SMRAM addresses of an image run: the SMM core places QuarlSmm's image in the first SMRAM
//   block ("smm_image_block" of the QuarlSmm entry's details), so every SMRAM address the driver
//   gets later lies higher by that block. Addresses past the block are compared less the block.
// - a crash's "address": where the loader mapped the image differs from run to run; the crash's
//   offset in the image and its routine are compared.
// - times in nanoseconds (keys ending in "_ns") count as equal within --tolerance-ns.
// Everything else is compared, item by item.

// The SMRAM block a run's SMM image lies in ([Base, Base + Bytes)), zero when none.
struct ImageBlock {
  uint64_t Base = 0, Bytes = 0;
};
ImageBlock SmmImageBlock(const Json& Run) {
  for (const Json& E : List(Run, "events")) {
    const auto D = E.find("details");
    if (D == E.end() || !D->is_object()) continue;
    const auto B = D->find("smm_image_block");
    if (B != D->end() && B->is_object()) return {U(*B, "base"), U(*B, "bytes")};
  }
  return {};
}

// A resume from S3: what was replayed and the registers that did not come back, by register.
void CompareResume(const Json& A, const Json& B, EventDiff& D) {
  const auto Resume = [](const Json& E) -> const Json& {
    static const Json None = Json::object();
    const auto Details = E.find("details");
    if (Details == E.end() || !Details->is_object()) return None;
    const auto R = Details->find("resume");
    return R != Details->end() && R->is_object() ? *R : None;
  };
  const Json& Ra = Resume(A);
  const Json& Rb = Resume(B);
  for (const char* What : {"boot_script", "table_records"}) {
    const Json& Wa = List(Ra, What);
    const Json& Wb = List(Rb, What);
    if (Wa != Wb) {
      D.Add(std::string("resume ") + What + ": " + std::to_string(Wa.size()) + " replayed in A, " + std::to_string(Wb.size()) +
            " in B" + (Wa.size() == Wb.size() ? ", not the same" : ""));
    }
  }
  std::map<std::string, const Json*> La, Lb;
  for (const Json& L : List(Ra, "lost")) La[Str(L, "name")] = &L;
  for (const Json& L : List(Rb, "lost")) Lb[Str(L, "name")] = &L;
  std::map<std::string, std::pair<const Json*, const Json*>> All;
  for (const auto& [Name, L] : La) All[Name].first = L;
  for (const auto& [Name, L] : Lb) All[Name].second = L;
  for (const auto& [Name, P] : All) {
    if (P.first != nullptr && P.second != nullptr && U(*P.first, "before") == U(*P.second, "before") &&
        U(*P.first, "after") == U(*P.second, "after")) {
      continue;
    }
    D.Add("lost across S3: " + Name + ": " + (P.first != nullptr ? ChangeText(*P.first) : std::string("as before S3")) +
          " in A, " + (P.second != nullptr ? ChangeText(*P.second) : std::string("as before S3")) + " in B");
  }
}


bool IsImageRun(const Json& Run) { return Str(Run, "mode") != "host build" && Run.contains("mode"); }

// How two runs are set side by side.
struct Sides {
  const CompareOptions& Options;
  ImageBlock Block[2];
  bool SkipMessages = false;
};

// An SMRAM address past the run's image block, as it would be without the block.
uint64_t Unshifted(uint64_t V, const ImageBlock& B) {
  constexpr uint64_t kSmramReach = 0x10000000;  // SMRAM lies within 256 MiB of its first block
  if (B.Bytes == 0 || V < B.Base + B.Bytes || V - B.Base >= kSmramReach) return V;
  return V - B.Bytes;
}
// The same for every 0x-number in a text.
std::string UnshiftedText(const std::string& T, const ImageBlock& B) {
  if (B.Bytes == 0) return T;
  std::string Out;
  size_t I = 0;
  while (I < T.size()) {
    if (T.compare(I, 2, "0x") == 0 && (I == 0 || !std::isalnum(static_cast<unsigned char>(T[I - 1])))) {
      size_t J = I + 2;
      while (J < T.size() && std::isxdigit(static_cast<unsigned char>(T[J]))) ++J;
      if (J > I + 2 && J - I - 2 <= 16) {
        const uint64_t V = std::stoull(T.substr(I + 2, J - I - 2), nullptr, 16);
        const uint64_t W = Unshifted(V, B);
        Out += W == V ? T.substr(I, J - I) : Hex(W, 8);
        I = J;
        continue;
      }
    }
    Out += T[I++];
  }
  return Out;
}

bool IsTimeKey(const std::string& Key) { return Key.size() > 3 && Key.compare(Key.size() - 3, 3, "_ns") == 0; }

std::string ValueText(const Json& V) {
  if (V.is_number_unsigned() && V.get<uint64_t>() > 0xFFFF) return Hex(V.get<uint64_t>(), 8);
  const std::string T = V.dump();
  return T.size() > 80 ? T.substr(0, 77) + "..." : T;
}

// Lists under Path what differs between A and B, Key being the field's name (for times).
void DiffValue(const Json& A, const Json& B, const std::string& Path, const std::string& Key, const Sides& S,
               EventDiff& D) {
  if (A.is_object() && B.is_object()) {
    std::map<std::string, std::pair<const Json*, const Json*>> All;
    for (auto It = A.begin(); It != A.end(); ++It) All[It.key()].first = &It.value();
    for (auto It = B.begin(); It != B.end(); ++It) All[It.key()].second = &It.value();
    for (const auto& [K, P] : All) {
      static const Json Absent;
      const std::string Sub = Path.empty() ? K : Path + "." + K;
      if (P.first == nullptr || P.second == nullptr) {
        D.Add(Sub + ": " + (P.first != nullptr ? ValueText(*P.first) : std::string("absent")) + " in A, " +
              (P.second != nullptr ? ValueText(*P.second) : std::string("absent")) + " in B");
        continue;
      }
      DiffValue(*P.first, *P.second, Sub, K, S, D);
    }
    return;
  }
  if (A.is_array() && B.is_array()) {
    const size_t N = std::min(A.size(), B.size());
    const size_t Before = D.Count();
    for (size_t I = 0; I < N && D.Count() - Before < 3; ++I) DiffValue(A[I], B[I], Path + "[" + std::to_string(I) + "]", Key, S, D);
    if (A.size() != B.size()) {
      const Json& Longer = A.size() > B.size() ? A : B;
      D.Add(Path + ": " + std::to_string(A.size()) + " in A, " + std::to_string(B.size()) + " in B; first extra in " +
            (A.size() > B.size() ? "A" : "B") + ": " + ValueText(Longer[N]));
    }
    return;
  }
  if (A.is_number_unsigned() && B.is_number_unsigned()) {
    const uint64_t Va = Unshifted(A.get<uint64_t>(), S.Block[0]), Vb = Unshifted(B.get<uint64_t>(), S.Block[1]);
    const uint64_t Apart = Va > Vb ? Va - Vb : Vb - Va;
    if (Apart == 0 || (IsTimeKey(Key) && Apart <= S.Options.ToleranceNs)) return;
  } else if (A.is_string() && B.is_string()) {
    if (UnshiftedText(A.get<std::string>(), S.Block[0]) == UnshiftedText(B.get<std::string>(), S.Block[1])) return;
  } else if (A == B) {
    return;
  }
  D.Add(Path + ": " + ValueText(A) + " in A, " + ValueText(B) + " in B");
}

void CompareEvent(const Json& A, const Json& B, const Sides& S, EventDiff& D) {
  const CompareOptions& O = S.Options;
  // Accesses.
  const Json& Aa = A.contains("accesses") ? A["accesses"] : Json::object();
  const Json& Ab = B.contains("accesses") ? B["accesses"] : Json::object();
  std::string Kinds;
  for (const char* K : kAccessKinds) {
    if (U(Aa, K) != U(Ab, K)) Kinds += std::string(Kinds.empty() ? "" : ", ") + K + " " + std::to_string(U(Aa, K)) + " / " + std::to_string(U(Ab, K));
  }
  if (!Kinds.empty()) D.Add("accesses (A / B): " + Kinds);
  // Time beyond the tolerance.
  const uint64_t Ta = U(A, "duration_ns"), Tb = U(B, "duration_ns");
  const uint64_t Apart = Ta > Tb ? Ta - Tb : Tb - Ta;
  if (Apart > O.ToleranceNs) {
    D.Add("time: " + std::to_string(Ta) + " ns in A, " + std::to_string(Tb) + " ns in B (" + std::to_string(Apart) +
          " ns apart, tolerance " + std::to_string(O.ToleranceNs) + " ns)");
  }
  // The same event repeated a different number of times: the runs did not do the same.
  if (Times(A) != Times(B)) {
    D.Add("times: " + std::to_string(Times(A)) + " in A, " + std::to_string(Times(B)) + " in B");
  }
  CompareRegisters(A, B, D);
  const size_t BeforeSmu = D.Count();
  {
    const Json& La = List(A, "smu_requests");
    const Json& Lb = List(B, "smu_requests");
    const size_t N = std::min(La.size(), Lb.size());
    bool Told = false;
    for (size_t I = 0; I < N && !Told; ++I) {
      const uint64_t Wa = U(La[I], "answered_ns") - U(La[I], "sent_ns"), Wb = U(Lb[I], "answered_ns") - U(Lb[I], "sent_ns");
      const bool TimesAgree = (Wa > Wb ? Wa - Wb : Wb - Wa) <= O.ToleranceNs;
      // Answer times within the tolerance agree: the requests are then told by what was asked and answered.
      const std::string Sa = SmuText(La[I], !TimesAgree), Sb = SmuText(Lb[I], !TimesAgree);
      if (Sa != Sb) {
        D.Add("smu_requests [" + std::to_string(I) + "]: " + Sa + " in A, " + Sb + " in B");
        Told = true;
      }
    }
    if (!Told && La.size() != Lb.size()) {
      D.Add("smu_requests: " + std::to_string(La.size()) + " in A, " + std::to_string(Lb.size()) + " in B");
    }
  }
  const bool SmuTold = D.Count() != BeforeSmu;
  // Codes and violations told as the report writes them; what that leaves out (their times, the
  // violation's access) is compared with the rest below.
  std::vector<const char*> Told;
  using TextOf = std::string (*)(const Json&);
  for (const auto& [What, Text] : {std::pair<const char*, TextOf>{"test_points", CodeText}, {"halts", CodeText},
                                   {"violations", ViolationText}}) {
    const size_t Before = D.Count();
    CompareLists(What, A, B, Text, D);
    if (D.Count() != Before) Told.push_back(What);
  }
  const Json& Pa = A.contains("pool") ? A["pool"] : Json::object();
  const Json& Pb = B.contains("pool") ? B["pool"] : Json::object();
  std::string Pool;
  for (const char* K : {"blocks_before", "bytes_before", "blocks_after", "bytes_after"}) {
    if (U(Pa, K) != U(Pb, K)) Pool += std::string(Pool.empty() ? "" : ", ") + K + " " + std::to_string(U(Pa, K)) + " / " + std::to_string(U(Pb, K));
  }
  if (!Pool.empty()) D.Add("pool (A / B): " + Pool);
  // Every other fact, item by item.
  Json Ra = A, Rb = B;
  for (Json* R : {&Ra, &Rb}) {
    for (const char* K : {"index", "name", "accesses", "duration_ns", "register_changes", "pool", "repeats"}) R->erase(K);
    if (SmuTold) R->erase("smu_requests");
    for (const char* K : Told) R->erase(K);
    if (S.SkipMessages) R->erase("debug_messages");
    // The image's block is taken out by name: addresses past it are compared less its size.
    if (R->contains("details") && (*R)["details"].is_object()) (*R)["details"].erase("smm_image_block");
    // What a resume replayed and lost is compared by register name below.
    if (R->contains("details") && (*R)["details"].contains("resume") && (*R)["details"]["resume"].is_object()) {
      for (const char* K : {"boot_script", "table_records", "lost"}) (*R)["details"]["resume"].erase(K);
    }
    // Where the loader mapped a crashed image differs from run to run: its offset is compared.
    if (R->contains("crash") && (*R)["crash"].is_object()) (*R)["crash"].erase("address");
  }
  DiffValue(Ra, Rb, "", "", S, D);
  CompareResume(A, B, D);
}

// What an event present in one run only did, in one line, and its register changes.
void OnlyIn(const char* Run, const Json& E, const std::string& Key, std::ostream& Out) {
  const Json& Acc = E.contains("accesses") ? E["accesses"] : Json::object();
  Out << "only in " << Run << ": " << Label(E, Key) << ", " << U(E, "duration_ns") << " ns, " << U(Acc, "total")
      << " accesses, " << List(E, "register_changes").size() << " register change(s)\n";
  for (const Json& R : List(E, "register_changes")) {
    const std::string Name = Str(R, "name");
    Out << "  register change " << Hex(U(R, "register"), 8) << (Name.empty() ? "" : " (" + Name + ")") << ": "
        << ChangeText(R) << "\n";
  }
}

// The facts of a run: an object whose events are a list of objects with a name.
bool Valid(const Json& J, std::string& Why) {
  if (!J.is_object()) {
    Why = "not a JSON object";
    return false;
  }
  auto E = J.find("events");
  if (E == J.end() || !E->is_array()) {
    Why = "no \"events\" list: not fwsim's JSON facts";
    return false;
  }
  for (const Json& X : *E) {
    if (!X.is_object() || !X.contains("name") || !X["name"].is_string()) {
      Why = "an event without a name";
      return false;
    }
  }
  auto V = J.find("schema_version");
  if (V != J.end() && (!V->is_number_unsigned() || V->get<uint64_t>() != kJsonSchemaVersion)) {
    Why = "JSON schema version " + V->dump() + ", this fwsim reads version " + std::to_string(kJsonSchemaVersion);
    return false;
  }
  return true;
}

}  // namespace

int CompareRuns(const Json& A, const Json& B, const CompareOptions& O, std::ostream& Out, std::ostream& Err) {
  std::string Why;
  if (!Valid(A, Why)) {
    Err << "fwsim compare: A: " << Why << "\n";
    return kCompareBadInput;
  }
  if (!Valid(B, Why)) {
    Err << "fwsim compare: B: " << Why << "\n";
    return kCompareBadInput;
  }
  try {
    // Which runs: the output opens with them.
    for (const auto& [Name, Run] : {std::pair<const char*, const Json*>{"A", &A}, {"B", &B}}) {
      Out << Name << ": " << (Run->contains("mode") ? Str(*Run, "mode") : std::string("mode not recorded")) << ", scenario "
          << (Run->contains("scenario") ? Str(*Run, "scenario") : std::string("not recorded")) << ", fwsim "
          << (Run->contains("fwsim_version") ? Str(*Run, "fwsim_version") : std::string("version not recorded")) << "\n";
    }
    Sides S{O, {SmmImageBlock(A), SmmImageBlock(B)}, IsImageRun(A) != IsImageRun(B)};
    if (S.SkipMessages) Out << "debug messages not compared: the images are built without them\n";
    for (int I = 0; I < 2; ++I) {
      if (S.Block[I].Bytes != 0) {
        Out << "SMRAM addresses of " << (I == 0 ? "A" : "B") << " past its QuarlSmm image's block ("
            << Hex(S.Block[I].Base, 8) << ", " << S.Block[I].Bytes << " bytes) compared less the block\n";
      }
    }
    size_t Differences = 0;
    const std::vector<Keyed> Ea = KeyEvents(A), Eb = KeyEvents(B);
    std::map<std::string, const Json*> ByKeyB;
    for (const Keyed& K : Eb) ByKeyB[K.Key] = K.Event;
    std::map<std::string, bool> InA;
    for (const Keyed& K : Ea) {
      InA[K.Key] = true;
      auto It = ByKeyB.find(K.Key);
      if (It == ByKeyB.end()) {
        OnlyIn("A", *K.Event, K.Key, Out);
        ++Differences;
        continue;
      }
      EventDiff D(Label(*K.Event, K.Key) + (U(*K.Event, "index") != U(*It->second, "index")
                                                ? " (#" + std::to_string(U(*It->second, "index")) + " in B)"
                                                : ""));
      CompareEvent(*K.Event, *It->second, S, D);
      D.Print(Out);
      Differences += D.Count();
    }
    for (const Keyed& K : Eb) {
      if (InA.count(K.Key) != 0) continue;
      OnlyIn("B", *K.Event, K.Key, Out);
      ++Differences;
    }
    if (A.value("machine_stopped", false) != B.value("machine_stopped", false)) {
      Out << "the machine stopped in " << (A.value("machine_stopped", false) ? "A" : "B") << " only\n";
      ++Differences;
    }
    const Json Na = A.value("bound_exceeded", Json()), Nb = B.value("bound_exceeded", Json());
    if (Na.is_null() != Nb.is_null()) {
      Out << "the run reached its bound in " << (Na.is_null() ? "B" : "A") << " only\n";
      ++Differences;
    }
    // The platform's state and the run's other facts, item by item.
    {
      EventDiff D("platform");
      DiffValue(A.value("platform", Json::object()), B.value("platform", Json::object()), "", "", S, D);
      D.Print(Out);
      Differences += D.Count();
    }
    {
      Json Ra = A, Rb = B;
      for (Json* R : {&Ra, &Rb}) {
        for (const char* K : {"events", "platform", "machine_stopped", "fwsim_version", "mode", "scenario"}) R->erase(K);
        if (Na.is_null() != Nb.is_null()) R->erase("bound_exceeded");
      }
      EventDiff D("run");
      DiffValue(Ra, Rb, "", "", S, D);
      D.Print(Out);
      Differences += D.Count();
    }
    if (Differences == 0) {
      uint64_t Events = 0;
      for (const Keyed& K : Ea) Events += Times(*K.Event);
      Out << "equal: " << Events << " events agree\n";
      return kCompareEqual;
    }
    Out << Differences << " difference(s)\n";
    return kCompareDiffer;
  } catch (const std::exception& E) {
    Err << "fwsim compare: a field of unexpected type: " << E.what() << "\n";
    return kCompareBadInput;
  }
}

int CompareFiles(const std::string& PathA, const std::string& PathB, const CompareOptions& O, std::ostream& Out,
                 std::ostream& Err) {
  Json Docs[2];
  const std::string* Paths[2] = {&PathA, &PathB};
  for (int I = 0; I < 2; ++I) {
    std::ifstream In(*Paths[I], std::ios::binary);
    std::string Text;
    bool Read = In.is_open();
    try {
      if (Read) Text.assign(std::istreambuf_iterator<char>(In), {});
    } catch (const std::exception&) {
      Read = false;  // a directory: the read itself fails
    }
    if (!Read || In.bad()) {
      Err << "fwsim compare: cannot read " << *Paths[I] << "\n";
      return kCompareBadInput;
    }
    Docs[I] = Json::parse(Text, nullptr, false);
    if (Docs[I].is_discarded()) {
      Err << "fwsim compare: " << *Paths[I] << " is not JSON\n";
      return kCompareBadInput;
    }
  }
  return CompareRuns(Docs[0], Docs[1], O, Out, Err);
}

}  // namespace Fwsim
