// The unit's side of the USB bulk-pipe framing: commands, phase queries (D0h) and data-out bytes
// arrive as OUT transfers; what the unit sends back queues as IN messages, each one IN transfer
// of its own (it ends with a short or empty packet). The faked usbfs node of the testbed and the
// gadget on a real USB bus (tests/kernel/gadget) both serve a unit through one of these. Not
// thread-safe: the caller serialises the calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "emulator/unit.hpp"

namespace vexlor::emulator {

// The unit's bulk endpoints.
inline constexpr std::uint8_t kEpOut = 0x01;
inline constexpr std::uint8_t kEpIn = 0x82;
// Size of a unit's device descriptor, which usb_descriptors puts first.
inline constexpr std::size_t kDeviceDescriptorSize = 18;

// A unit's device descriptor (vendor 04B0h, `product`), then its one configuration: one interface
// with the bulk endpoints, packets of `max_packet` bytes.
std::vector<std::uint8_t> usb_descriptors(std::uint16_t product, std::uint16_t max_packet);

struct UsbLink {
    using Clock = std::chrono::steady_clock;

    explicit UsbLink(std::shared_ptr<Unit> u) : unit(std::move(u)) {}

    // One OUT transfer from `who`. Returns its URB status: 0 taken, -EPIPE the OUT pipe is halted
    // (or this transfer halts it), -ENODEV the unit is unplugged.
    int out(std::span<const std::uint8_t> bytes, Initiator who);
    void push(std::vector<std::uint8_t> msg) { in.push_back(std::move(msg)); }

    std::shared_ptr<Unit> unit;
    std::deque<std::vector<std::uint8_t>> in;  // IN messages not yet taken by the host
    bool halted_in = false;
    bool halted_out = false;
    bool stall_in_pending = false;              // the next IN transfer halts the pipe
    std::vector<Clock::time_point> phase_queries;  // when each D0h arrived
    int held = 0;                               // commands left unfinished: data announced and never sent, or no status after data-out
    int commands = 0;                           // commands taken
    std::vector<std::uint8_t> cdb;              // the last one

private:
    void stall(Stall how);
    void push_status();
    void push_data();
    void answer_phase();

    // The command in progress.
    bool have_cmd = false;
    Response resp;
    Fault fault;
    std::uint8_t phase = 0x01;
    std::size_t out_len = 0;
    bool awaiting_out = false;
    std::vector<std::uint8_t> out_buf;
    Clock::time_point busy_until{};
};

}  // namespace vexlor::emulator
