/*
 * Evaluates dependency expressions and uses them to decide which platform modules start, and in
 * what order. EvaluateDepex runs one expression on a small boolean stack, and Dispatch applies it
 * to every waiting module, handing those that may start to a callback. BootPlatform ties this
 * together: PhaseModules picks the modules of a phase, Dispatch orders them and StartModule runs
 * them, for PEI first and then DXE. What is installed is read live from the core, so modules
 * started in one pass can make later ones eligible. VolumeFor uses the same evaluator differently,
 * to collect the GUIDs a module depends on.
 */
#include "sim/firmware/dispatch.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "pi/pi_layout.h"
#include "sim/firmware/firmware_core.h"

namespace sim {

// A failing program yields value false with the error set, so Dispatch treats it like an unmet
// dependency; GUIDs found absent before the failure stay listed. An empty program fails too,
// because success needs an END. Example: PUSH A at byte 0, PUSH B at 17, AND at 34, END at 35
// gives true only if both GUIDs are installed.
DepexEvaluation EvaluateDepex(std::span<const uint8_t> program, bool pei,
                              const std::function<bool(const EFI_GUID&)>& installed) {
  DepexEvaluation result;
  std::vector<bool> stack;
  auto fail = [&result](std::string why) {
    result.value = false;
    result.error = std::move(why);
    return result;
  };
  // Requires a non-empty stack; each operator checks its operand count before popping.
  auto pop = [&stack]() {
    const bool top = stack.back();
    stack.pop_back();
    return top;
  };
  for (size_t at = 0; at < program.size();) {
    const uint8_t opcode = program[at];
    switch (opcode) {
    case pi::kDepexBefore:
    case pi::kDepexAfter:
    case pi::kDepexSor: {
      const char* name = opcode == pi::kDepexBefore  ? "BEFORE"
                         : opcode == pi::kDepexAfter ? "AFTER"
                                                     : "SOR";
      return fail(
          pei ? fmt::format("{} at byte {}: a PEI dependency expression has no {}", name, at, name)
              : fmt::format("{} at byte {}: ordering against other drivers is not "
                            "modelled by this dispatcher",
                            name, at));
    }
    case pi::kDepexPush: {
      EFI_GUID guid;
      // A PUSH takes 17 bytes, the opcode and a 16-byte GUID. The subtraction cannot wrap, since
      // the loop keeps `at` below the program's size.
      if (program.size() - at < 1 + sizeof(guid)) {
        return fail(fmt::format("PUSH at byte {} is cut short", at));
      }
      // Copied rather than cast, since the GUID may sit at an unaligned offset in the program.
      std::memcpy(&guid, program.data() + at + 1, sizeof(guid));
      const bool present = installed(guid);
      // There is no short-circuit: both sides of an OR are pushed, so an absent GUID is listed
      // even when the whole expression is true, and again for each repeated PUSH.
      if (!present) {
        result.absent.push_back(guid);
      }
      stack.push_back(present);
      at += 1 + sizeof(guid);
      continue;
    }
    case pi::kDepexAnd:
    case pi::kDepexOr: {
      if (stack.size() < 2) {
        return fail(fmt::format("{} at byte {} has fewer than two operands",
                                opcode == pi::kDepexAnd ? "AND" : "OR", at));
      }
      // Both operands are popped before they are combined. Popping inside the && or || could skip
      // the second pop and leave a stale value on the stack.
      const bool a = pop();
      const bool b = pop();
      stack.push_back(opcode == pi::kDepexAnd ? (a && b) : (a || b));
      break;
    }
    case pi::kDepexNot:
      if (stack.empty()) {
        return fail(fmt::format("NOT at byte {} has no operand", at));
      }
      stack.push_back(!pop());
      break;
    case pi::kDepexTrue:
    case pi::kDepexFalse:
      stack.push_back(opcode == pi::kDepexTrue);
      break;
    // END closes the evaluation at once, so bytes after it are not looked at. Exactly one value
    // must remain: PUSH, PUSH, END fails with two.
    case pi::kDepexEnd:
      if (stack.size() != 1) {
        return fail(fmt::format("END at byte {} finds {} values on the stack", at, stack.size()));
      }
      result.value = stack.back();
      return result;
    default:
      return fail(fmt::format("unknown opcode 0x{:02X} at byte {}", opcode, at));
    }
    ++at;
  }
  return fail("the program has no END");
}

DispatchOutcome Dispatch(const FirmwareCore& core, std::span<const PlatformModule* const> modules,
                         bool pei, DispatchMode mode,
                         const std::function<void(const DispatchOutcome::Started&)>& start) {
  // Installed means present in the database: a protocol such as a ready mark carries no
  // interface at all.
  auto installed = [&core, pei](const EFI_GUID& guid) {
    if (pei) {
      return std::any_of(core.Ppis().begin(), core.Ppis().end(),
                         [&guid](const InstalledPpi& p) { return GuidEquals(p.guid, guid); });
    }
    return std::any_of(core.Protocols().begin(), core.Protocols().end(),
                       [&guid](const InstalledProtocol& p) { return GuidEquals(p.guid, guid); });
  };
  DispatchOutcome outcome;
  std::vector<const PlatformModule*> waiting(modules.begin(), modules.end());
  // Expressions are evaluated here only for the record. Each evaluation happens just before its
  // module starts, so it sees what earlier modules in the list installed, and all of them count as
  // pass 1.
  if (mode == DispatchMode::kAll) {
    for (const PlatformModule* m : waiting) {
      DepexEvaluation e = EvaluateDepex(m->depex, pei, installed);
      const bool value = e.value;
      outcome.started.push_back({m, 1, value, std::move(e)});
      // The reference is into a vector that the next push_back may reallocate, so start() must not
      // keep it.
      start(outcome.started.back());
    }
    return outcome;
  }
  // Ends because a pass either starts at least one module, which then leaves `waiting`, or
  // returns. If B needs a protocol that A installs, pass 1 starts A, pass 2 starts B, and pass 3
  // schedules nothing and returns.
  for (unsigned pass = 1;; ++pass) {
    // What this pass schedules is decided before any of it starts.
    std::vector<std::pair<const PlatformModule*, DepexEvaluation>> scheduled;
    std::vector<DispatchOutcome::Waiting> still_waiting;
    for (const PlatformModule* m : waiting) {
      DepexEvaluation e = EvaluateDepex(m->depex, pei, installed);
      if (e.value) {
        scheduled.emplace_back(m, std::move(e));
      } else {
        still_waiting.push_back({m, std::move(e)});
      }
    }
    if (scheduled.empty()) {
      // Nothing started in this pass: its evaluations are the final ones.
      outcome.not_dispatched = std::move(still_waiting);
      return outcome;
    }
    // A scheduled module starts even if one started earlier in this pass has removed something it
    // depends on; its expression is not evaluated again.
    for (auto& [m, e] : scheduled) {
      outcome.started.push_back({m, pass, true, std::move(e)});
      start(outcome.started.back());
    }
    waiting.clear();
    for (const DispatchOutcome::Waiting& w : still_waiting) {
      waiting.push_back(w.module);
    }
  }
}

// The phase and volume filters come before the image check, so not_built receives only names that
// would otherwise have been chosen. Names are appended, without clearing what the caller already
// has there. The returned pointers refer to the elements of PlatformModules().
std::vector<const PlatformModule*> PhaseModules(const FirmwareCore& core, bool pei,
                                                std::vector<std::string>* not_built,
                                                std::span<const std::string> volume) {
  std::vector<const PlatformModule*> modules;
  for (const PlatformModule& m : PlatformModules()) {
    if ((m.kind == ImageKind::kPeim) != pei) {
      continue;
    }
    if (!volume.empty() && std::find(volume.begin(), volume.end(), m.name) == volume.end()) {
      continue;
    }
    if (core.ImageExists(m.name)) {
      modules.push_back(&m);
    } else if (not_built != nullptr) {
      not_built->push_back(m.name);
    }
  }
  return modules;
}

// Computes a closure over the modules by marking them in `in`, which runs parallel to `all`. With
// A pushing a GUID that B produces, and B pushing one that C produces, asking for A yields A, B
// and C. If several modules produce the same GUID, all of them are taken.
std::vector<std::string> VolumeFor(std::span<const std::string> names) {
  const std::span<const PlatformModule> all = PlatformModules();
  std::vector<bool> in(all.size(), false);
  for (size_t i = 0; i < all.size(); ++i) {
    in[i] = std::find(names.begin(), names.end(), all[i].name) != names.end();
  }
  // Every GUID a module pushes, whatever the expression makes of it: an expression evaluated
  // with nothing installed lists them all as absent.
  const auto nothing_installed = [](const EFI_GUID&) { return false; };
  // Repeats because a producer may sit earlier in the list than the module that needs it, and its
  // own dependencies must then be followed in another round. Marks are only ever set, so the loop
  // ends.
  for (bool grew = true; grew;) {
    grew = false;
    for (size_t i = 0; i < all.size(); ++i) {
      if (!in[i]) {
        continue;
      }
      const bool pei = all[i].kind == ImageKind::kPeim;
      for (const EFI_GUID& guid : EvaluateDepex(all[i].depex, pei, nothing_installed).absent) {
        for (size_t p = 0; p < all.size(); ++p) {
          const bool produces =
              std::any_of(all[p].produces.begin(), all[p].produces.end(),
                          [&guid](const NamedGuid& n) { return GuidEquals(n.guid, guid); });
          if (produces && !in[p]) {
            in[p] = true;
            grew = true;
          }
        }
      }
    }
  }
  std::vector<std::string> volume;
  for (size_t i = 0; i < all.size(); ++i) {
    if (in[i]) {
      volume.emplace_back(all[i].name);
    }
  }
  return volume;
}

void StartModule(FirmwareCore& core, const PlatformModule& module) {
  if (module.kind == ImageKind::kPeim) {
    core.DispatchPeim(module.name);
  } else {
    core.DispatchDriver(module.name, module.kind);
  }
}

void BootPlatform(FirmwareCore& core) {
  // The order matters: the DXE modules are selected and dispatched only after the PEI dispatcher
  // has finished. The temporary vector from PhaseModules lives until the Dispatch call ends, which
  // keeps the span over it valid.
  for (const bool pei : {true, false}) {
    Dispatch(
        core, PhaseModules(core, pei), pei, DispatchMode::kByDependency,
        [&core](const DispatchOutcome::Started& started) { StartModule(core, *started.module); });
  }
}

} // namespace sim
