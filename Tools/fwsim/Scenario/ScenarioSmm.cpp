// SPDX-License-Identifier: BSD-2-Clause-Patent
// The SMM platform's part of a scenario ("quarl"): the debug environment, P-states, SMRAM, the
// HOB list and its heap buffers, the S3 library's PCD tokens, the protocols the platform
// provides, a heap list published by another driver, and the processor's answers.
#include <algorithm>

#include "Tools/fwsim/Scenario/ScenarioJson.h"

namespace Fwsim::ScenarioJson {

namespace {

// Upper bound for quarl.smram_size: 64 MiB.
constexpr uint64_t kMaxSmramSize = 64ull << 20;

}  // namespace

// Every key is optional: only the keys present overwrite S, so earlier values stay for the rest.
// Object refuses unknown keys before anything is read. A present "p_states" or "hobs" list
// replaces the whole list rather than adding to it.
void ReadSmm(const Json& V, Scenario& S) {
  const std::string P = "quarl";
  Object(V, P, {"debug_environment", "p_states", "smram_size", "smram_fill", "smram_lock", "hobs", "pcd", "s3_save_state_protocol",
                "dispatchers", "smm_communication_protocol", "close_receiver_refuses", "heap_list", "cpuid_80000001", "host_register_5d484"});
  if (V.contains("debug_environment")) S.DebugEnvironment = Bool(V["debug_environment"], P + ".debug_environment");
  if (V.contains("p_states")) {
    S.PStates.clear();
    // Array is called on each pass to get the size; it throws if "p_states" is not an array.
    for (size_t I = 0; I < Array(V["p_states"], P + ".p_states").size(); ++I) {
      const std::string R = At(P + ".p_states", I);
      const Json& E = Object(V["p_states"][I], R, {"index", "fid", "did", "enabled"});
      PState Ps;
      // fid and did are required; index is optional (at most 7) and otherwise keeps PState's own
      // value. did is capped at 0x3F and fid at 0xFF.
      if (!E.contains("fid") || !E.contains("did")) Fail(R, "needs \"fid\" and \"did\"");
      if (E.contains("index")) Ps.Index = static_cast<unsigned>(Unsigned(E["index"], R + ".index", 7));
      Ps.Fid = static_cast<uint8_t>(Unsigned(E["fid"], R + ".fid", 0xFF));
      Ps.Did = static_cast<uint8_t>(Unsigned(E["did"], R + ".did", 0x3F));
      if (E.contains("enabled")) Ps.Enabled = Bool(E["enabled"], R + ".enabled");
      S.PStates.push_back(Ps);
    }
  }
  if (V.contains("smram_size")) {
    S.SmramSize = Unsigned(V["smram_size"], P + ".smram_size", kMaxSmramSize);
    // Zero is refused before the 4 KiB test, which 0 would otherwise pass.
    if (S.SmramSize == 0) Fail(P + ".smram_size", "SMRAM cannot be empty");
    // SMRAM ranges are whole 4 KiB pages: any other size is refused, never rounded.
    if (S.SmramSize % 0x1000 != 0) Fail(P + ".smram_size", "expected a multiple of 4 KiB (0x1000), got " + Hex(S.SmramSize));
  }
  if (V.contains("smram_fill")) S.SmramFill = static_cast<uint8_t>(Unsigned(V["smram_fill"], P + ".smram_fill", 0xFF));
  // Only these two exact spellings are taken; any other text fails, and a non-text fails in Text.
  if (V.contains("smram_lock")) {
    const std::string A = Text(V["smram_lock"], P + ".smram_lock");
    if (A == "ready-to-lock") S.SmramLock = Sim::SmramLockPoint::ReadyToLock;
    else if (A == "never") S.SmramLock = Sim::SmramLockPoint::Never;
    else Fail(P + ".smram_lock", "expected \"ready-to-lock\" or \"never\", got " + Quote(A));
  }
  if (V.contains("hobs")) {
    S.Hobs.clear();
    for (size_t I = 0; I < Array(V["hobs"], P + ".hobs").size(); ++I) {
      const std::string R = At(P + ".hobs", I);
      const Json& E = V["hobs"][I];
      HobEntry H;
      // An object with a "heap_buffer" key takes the heap buffer form. Anything else goes to the
      // GUID form, where Object refuses a non-object and the key list refuses heap-buffer keys.
      if (E.is_object() && E.contains("heap_buffer")) {
        Object(E, R, {"heap_buffer", "payload", "kind", "collect", "signature", "buffer_size"});
        H.HeapBuffer = true;
        H.BufferHandle = static_cast<uint32_t>(Unsigned(E["heap_buffer"], R + ".heap_buffer", 0xFFFFFFFF));
        if (E.contains("payload")) H.Data = Bytes(E["payload"], R + ".payload");
        if (E.contains("kind")) H.BufferKind = static_cast<uint8_t>(Unsigned(E["kind"], R + ".kind", 0xFF));
        if (E.contains("collect")) H.Collect = static_cast<uint8_t>(Unsigned(E["collect"], R + ".collect", 0xFF));
        if (E.contains("signature")) H.Signature = static_cast<uint32_t>(Unsigned(E["signature"], R + ".signature", 0xFFFFFFFF));
        // buffer_size stays unset when absent, and WriteSmm then leaves it out.
        if (E.contains("buffer_size")) {
          H.BufferSize = static_cast<uint32_t>(Unsigned(E["buffer_size"], R + ".buffer_size", 0xFFFFFFFF));
        }
      } else {
        Object(E, R, {"guid", "data", "unpadded"});
        if (!E.contains("guid")) Fail(R, "needs \"guid\" (a GUID extension HOB) or \"heap_buffer\" (a heap buffer HOB)");
        H.Guid = Guid(E["guid"], R + ".guid");
        if (E.contains("data")) H.Data = Bytes(E["data"], R + ".data");
        if (E.contains("unpadded")) H.Unpadded = Bool(E["unpadded"], R + ".unpadded");
      }
      // A HOB's length is 16 bits: header and data must fit in it.
      if (H.Data.size() > 0xFF00) Fail(R, "data too long for one HOB");
      S.Hobs.push_back(H);
    }
  }
  if (V.contains("pcd")) {
    const std::string Q = P + ".pcd";
    const Json& D = Object(V["pcd"], Q, {"539", "540", "541", "542"});
    // A named block or 0 for the tokens the driver writes through.
    auto Block = [&](const char* Key, const char* Name) {
      const Json& E = D[Key];
      if (E.is_string() && E.get<std::string>() == Name) return true;
      if (E.is_number_unsigned() && E.get<uint64_t>() == 0) return false;
      Fail(Q + "." + Key, std::string("expected 0 or \"") + Name + "\", got " + Describe(E));
    };
    if (D.contains("539")) S.Pcds.PrivateDataBlock = Block("539", "block");
    // 540 and 541 take any 64-bit value.
    if (D.contains("540")) S.Pcds.Table = Unsigned(D["540"], Q + ".540", ~0ull);
    if (D.contains("541")) S.Pcds.TableSize = Unsigned(D["541"], Q + ".541", ~0ull);
    if (D.contains("542")) {
      // "buffer" (runtime-services data), or "buffer in TYPE" for a buffer of another memory type.
      const Json& E = D["542"];
      const std::string Text = E.is_string() ? E.get<std::string>() : std::string();
      const auto& Types = CommunicateMemoryTypes();
      // substr(10) skips the ten characters of "buffer in ". A text naming a type missing from
      // CommunicateMemoryTypes falls through to Block, which fails because the text is not exactly
      // "buffer".
      if (Text.rfind("buffer in ", 0) == 0 && std::find(Types.begin(), Types.end(), Text.substr(10)) != Types.end()) {
        S.Pcds.CommBuffer = true;
        S.Pcds.CommBufferType = Text.substr(10);
      } else {
        S.Pcds.CommBuffer = Block("542", "buffer");
        // The type is also set when Block gives false; WriteSmm then writes 0 and ignores it.
        S.Pcds.CommBufferType = "runtime-services-data";
      }
    }
  }
  if (V.contains("s3_save_state_protocol")) S.S3SaveStateProtocol = Bool(V["s3_save_state_protocol"], P + ".s3_save_state_protocol");
  if (V.contains("dispatchers")) {
    const std::string Q = P + ".dispatchers";
    const Json& D = Object(V["dispatchers"], Q, {"sw_smi", "sx"});
    if (D.contains("sw_smi")) S.SwSmiDispatcher = Bool(D["sw_smi"], Q + ".sw_smi");
    if (D.contains("sx")) S.SxDispatcher = Bool(D["sx"], Q + ".sx");
  }
  if (V.contains("smm_communication_protocol")) {
    S.SmmCommunicationProtocol = Bool(V["smm_communication_protocol"], P + ".smm_communication_protocol");
  }
  if (V.contains("close_receiver_refuses")) {
    S.CloseReceiverRefuses = Bool(V["close_receiver_refuses"], P + ".close_receiver_refuses");
  }
  if (V.contains("heap_list")) {
    // null: the driver publishes its own list; a list: another driver published these buffers.
    const std::string Q = P + ".heap_list";
    const Json& L = V["heap_list"];
    // Reset first so that null leaves no list. A list, even [], gets an engaged list, and WriteSmm
    // keeps that difference by writing [] or null.
    S.OtherHeapList.reset();
    if (!L.is_null()) {
      S.OtherHeapList.emplace();
      for (size_t I = 0; I < Array(L, Q).size(); ++I) {
        const std::string R = At(Q, I);
        const Json& E = Object(L[I], R, {"handle", "payload"});
        if (!E.contains("handle")) Fail(R, "needs \"handle\"");
        HeapListBuffer B;
        B.BufferHandle = static_cast<uint32_t>(Unsigned(E["handle"], R + ".handle", 0xFFFFFFFF));
        if (E.contains("payload")) B.Payload = Bytes(E["payload"], R + ".payload");
        // A payload length above 65535 bytes is refused.
        if (B.Payload.size() > 0xFFFF) Fail(R + ".payload", "at most 65535 bytes");
        S.OtherHeapList->push_back(B);
      }
    }
  }
  // Runs whether or not this input has "heap_list", against the SmramSize now in S. Each buffer
  // needs 32 bytes plus its payload, rounded up to 16: a 10-byte payload gives (32+10+15)/16*16 =
  // 48. With smram_size 0x1000 the limit is 2048, so 42 such buffers (2016) pass and 43 (2064)
  // fail.
  if (S.OtherHeapList) {
    // The platform places the other driver's blocks in SMRAM: they may take half of it at most.
    uint64_t Need = 0;
    for (const HeapListBuffer& B : *S.OtherHeapList) Need += (32 + B.Payload.size() + 15) / 16 * 16;
    if (Need > S.SmramSize / 2) {
      Fail(P + ".heap_list", "the buffers need " + Hex(Need) + " bytes of SMRAM, more than half of smram_size");
    }
  }
  // Each register is optional; an absent one keeps its earlier value.
  if (V.contains("cpuid_80000001")) {
    const std::string Q = P + ".cpuid_80000001";
    const Json& C = Object(V["cpuid_80000001"], Q, {"eax", "ebx", "ecx", "edx"});
    if (C.contains("eax")) S.Cpuid80000001.Eax = static_cast<uint32_t>(Unsigned(C["eax"], Q + ".eax", 0xFFFFFFFF));
    if (C.contains("ebx")) S.Cpuid80000001.Ebx = static_cast<uint32_t>(Unsigned(C["ebx"], Q + ".ebx", 0xFFFFFFFF));
    if (C.contains("ecx")) S.Cpuid80000001.Ecx = static_cast<uint32_t>(Unsigned(C["ecx"], Q + ".ecx", 0xFFFFFFFF));
    if (C.contains("edx")) S.Cpuid80000001.Edx = static_cast<uint32_t>(Unsigned(C["edx"], Q + ".edx", 0xFFFFFFFF));
  }
  if (V.contains("host_register_5d484")) {
    S.HostRegister5D484 = static_cast<uint32_t>(Unsigned(V["host_register_5d484"], P + ".host_register_5d484", 0xFFFFFFFF));
  }
}


// Writes every key ReadSmm takes, so its output reads back to the same values. Most numbers are
// written as hex text, which Unsigned accepts.
Json WriteSmm(const Scenario& S) {
  Json Q = Json::object();
  Q["debug_environment"] = S.DebugEnvironment;
  Q["p_states"] = Json::array();
  for (const PState& Ps : S.PStates) {
    // index and did go out as plain numbers and fid as hex text; the reader takes either form.
    Q["p_states"].push_back({{"index", Ps.Index}, {"fid", Hex(Ps.Fid)}, {"did", Ps.Did}, {"enabled", Ps.Enabled}});
  }
  Q["smram_size"] = Hex(S.SmramSize);
  Q["smram_fill"] = Hex(S.SmramFill);
  Q["smram_lock"] = S.SmramLock == Sim::SmramLockPoint::ReadyToLock ? "ready-to-lock" : "never";
  Q["hobs"] = Json::array();
  for (const HobEntry& H : S.Hobs) {
    if (H.HeapBuffer) {
      Json B = {{"heap_buffer", Hex(H.BufferHandle)}, {"payload", BytesText(H.Data)},
                {"kind", H.BufferKind}, {"collect", H.Collect}, {"signature", Hex(H.Signature)}};
      // Written only when set, so a value left unset stays unset after a round trip.
      if (H.BufferSize) B["buffer_size"] = Hex(*H.BufferSize);
      Q["hobs"].push_back(B);
    } else {
      Q["hobs"].push_back({{"guid", GuidText(H.Guid)}, {"data", BytesText(H.Data)}, {"unpadded", H.Unpadded}});
    }
  }
  // 542 reverses the reader: not CommBuffer gives 0, "runtime-services-data" gives "buffer", and
  // any other type gives "buffer in TYPE".
  Q["pcd"] = {{"539", S.Pcds.PrivateDataBlock ? Json("block") : Json(0)},
              {"540", Hex(S.Pcds.Table)},
              {"541", Hex(S.Pcds.TableSize)},
              {"542", !S.Pcds.CommBuffer ? Json(0)
                      : S.Pcds.CommBufferType == "runtime-services-data" ? Json("buffer")
                                                                          : Json("buffer in " + S.Pcds.CommBufferType)}};
  Q["s3_save_state_protocol"] = S.S3SaveStateProtocol;
  Q["dispatchers"] = {{"sw_smi", S.SwSmiDispatcher}, {"sx", S.SxDispatcher}};
  Q["smm_communication_protocol"] = S.SmmCommunicationProtocol;
  Q["close_receiver_refuses"] = S.CloseReceiverRefuses;
  // null means no list from another driver; an empty list is written as [].
  if (S.OtherHeapList) {
    Json L = Json::array();
    for (const HeapListBuffer& B : *S.OtherHeapList) L.push_back({{"handle", Hex(B.BufferHandle)}, {"payload", BytesText(B.Payload)}});
    Q["heap_list"] = L;
  } else {
    Q["heap_list"] = nullptr;
  }
  Q["cpuid_80000001"] = {{"eax", Hex(S.Cpuid80000001.Eax)}, {"ebx", Hex(S.Cpuid80000001.Ebx)},
                         {"ecx", Hex(S.Cpuid80000001.Ecx)}, {"edx", Hex(S.Cpuid80000001.Edx)}};
  Q["host_register_5d484"] = Hex(S.HostRegister5D484);
  return Q;
}

}  // namespace Fwsim::ScenarioJson
