/*
 * Finds the PCI function that takes a processor I/O cycle and hands the cycle to it. Claimant
 * offers the port to the host bridge's locations in turn; ClaimantAmong tests one function and, at
 * a forwarding bridge, descends through ClaimantBehind, which calls it again for the children. The
 * search is depth-first and stops at the first claim, so if two functions decode the same port,
 * the earlier one in that order gets the cycle.
 */
#include "sim/hw/pci_io.h"
#include "sim/hw/access_width.h"

namespace sim {
namespace {

PciIoTarget* ClaimantAmong(PciFunction* fn, uint16_t port);

// Behind a bridge that forwards the port: the first child that claims it. Across a PCI Express
// link only device 0 is there.
PciIoTarget* ClaimantBehind(const PciBridge& bridge, uint16_t port) {
  for (const auto& [location, child] : bridge.Children()) {
    if (bridge.pcie_link && location.first != 0) {
      continue;
    }
    if (PciIoTarget* target = ClaimantAmong(child, port)) {
      return target;
    }
  }
  return nullptr;
}

PciIoTarget* ClaimantAmong(PciFunction* fn, uint16_t port) {
  if (fn == nullptr || !fn->present) {
    return nullptr;
  }
  if (PciIoTarget* target = fn->AsIoTarget(); target != nullptr && target->DecodesIo(port)) {
    return target;
  }
  // A bridge that does not forward the port hides its whole subtree, even a child whose own BAR
  // covers the port.
  if (const PciBridge* bridge = fn->AsBridge(); bridge != nullptr && bridge->ForwardsIo(port)) {
    return ClaimantBehind(*bridge, port);
  }
  return nullptr;
}

} // namespace

PciIoTarget* PciIoDecoder::Claimant(uint16_t port) const {
  for (const auto& [location, attached] : host_.Attached()) {
    // The host is asked who answers at the location now; a null answer counts as no claim.
    if (PciIoTarget* target =
            ClaimantAmong(host_.AnsweringAt(location.first, location.second), port)) {
      return target;
    }
  }
  return nullptr;
}

uint32_t PciIoDecoder::PortRead(uint16_t port, unsigned width) {
  PciIoTarget* target = Claimant(port);
  return target == nullptr ? AllOnes(width) : target->IoRead(port, width) & AllOnes(width);
}

void PciIoDecoder::PortWrite(uint16_t port, unsigned width, uint32_t value) {
  if (PciIoTarget* target = Claimant(port)) {
    target->IoWrite(port, width, value & AllOnes(width));
  }
}

std::string_view PciIoDecoder::PortName(uint16_t port) const {
  const PciIoTarget* target = Claimant(port);
  return target == nullptr ? "PCI I/O, no claimant" : target->IoName(port);
}

} // namespace sim
