// An interface the board produces for the modules: it lives in the arena, its function slots
// filled through the core's Export, and moves into SMRAM with its slots when the board produces it
// there, as an SMM driver would. The functions carry no instance pointer, so each finds its
// producer as the board's that runs now.
#pragma once

#include <map>
#include <optional>
#include <type_traits>

#include "sim/base/arena.h"
#include "sim/firmware/firmware_core.h"

namespace sim {

template <class Protocol>
class ProducedInterface {
public:
  ProducedInterface(Arena& arena, FirmwareCore& core)
      : core_(core), interface_(arena.New<Protocol>()) {}
  ProducedInterface(const ProducedInterface&) = delete;
  ProducedInterface& operator=(const ProducedInterface&) = delete;

  Protocol* Interface() const { return interface_; }
  // Produces the interface in SMRAM from now on.
  void MoveToSmram() {
    interface_ = static_cast<Protocol*>(core_.MoveToSmram(interface_, sizeof(*interface_)));
  }

protected:
  // What a producer's table holds for a key, or nothing.
  template <class Key, class Value>
  static std::optional<Value> Lookup(const std::map<Key, Value>& table,
                                     std::type_identity_t<Key> key) {
    const auto it = table.find(key);
    if (it == table.end()) {
      return std::nullopt;
    }
    return it->second;
  }

  FirmwareCore& core_;
  Protocol* interface_;
};

} // namespace sim
