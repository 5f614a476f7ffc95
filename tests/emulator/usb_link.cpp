/*
 * Models the unit's USB framing over bulk writes and queued answer packets. A command write in
 * `out` takes the next scripted `Fault` and either runs the command on the unit at once or, when
 * it carries data-out bytes, waits for them. A one-byte D0h write is a phase query, answered by
 * `answer_phase`, which then queues the data and status packets through `push`. The command state
 * (`cdb`, `resp`, `fault`, `phase`, `have_cmd`, `awaiting_out`) is shared across these calls: a
 * command write, then phase queries, then any data-out bytes.
 */
#include "emulator/usb_link.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>

namespace vexlor::emulator {

std::vector<std::uint8_t> usb_descriptors(std::uint16_t product, std::uint16_t max_packet) {
    // Splits a 16-bit value into its low and high bytes, so the product id and packet size go into
    // the table low byte first.
    const auto lo = [](unsigned v) { return static_cast<std::uint8_t>(v & 0xFF); };
    const auto hi = [](unsigned v) { return static_cast<std::uint8_t>(v >> 8); };
    const unsigned packet = max_packet;
    return {
        0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0xB0, 0x04, lo(product), hi(product), 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
        0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0xC0, 0x00,
        0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 0x00,
        0x07, 0x05, kEpOut, 0x02, lo(packet), hi(packet), 0x00,
        0x07, 0x05, kEpIn, 0x02, lo(packet), hi(packet), 0x00,
    };
}

// A command the unit never finishes, as the framing shows it.
void UsbLink::stall(Stall how) {
    // A data stall announces phase 03h but sends nothing: `push_data` only counts it in `held`,
    // and `push_status` returns early. Busy and silent stalls set their counters to the int
    // maximum, so `answer_phase` does not get past them.
    switch (how) {
        case Stall::None: break;
        case Stall::Data:
            phase = 0x03;  // announced, never sent
            fault.silent_data = true;
            break;
        case Stall::Busy: fault.busy_queries = std::numeric_limits<int>::max(); break;
        case Stall::Silent: fault.silent_queries = std::numeric_limits<int>::max(); break;
    }
}

void UsbLink::push_status() {
    if (fault.silent_data) return;
    std::vector<std::uint8_t> block = {resp.status, resp.key, resp.asc, resp.ascq, resp.fourth, 0, 0, 0};
    // Cuts the 8-byte block to `status_length`; 7 yields a short block.
    block.resize(fault.status_length);
    push(std::move(block));
}

void UsbLink::push_data() {
    if (fault.silent_data) {
        ++held;
        return;
    }
    std::vector<std::uint8_t> d = resp.data_in;
    // Padding bytes follow the real data and pass through the same chunking.
    d.insert(d.end(), fault.extra_bytes, 0xEE);
    std::size_t at = 0;
    // Example: 100 bytes with chunks {10, 20} and block 32 go out as packets of 10, 20, 32, 32 and
    // 6; block 0 sends the rest as one packet.
    for (std::size_t c : fault.chunks) {
        if (at >= d.size()) break;
        const std::size_t n = std::min(c, d.size() - at);
        push({d.begin() + static_cast<std::ptrdiff_t>(at), d.begin() + static_cast<std::ptrdiff_t>(at + n)});
        at += n;
    }
    while (at < d.size()) {
        const std::size_t n = fault.block ? std::min(fault.block, d.size() - at) : d.size() - at;
        push({d.begin() + static_cast<std::ptrdiff_t>(at), d.begin() + static_cast<std::ptrdiff_t>(at + n)});
        at += n;
    }
    // A unit that has less to send than was asked ends the data phase with an empty packet.
    if (fault.empty_data || d.size() < allocation_length(cdb)) push({});
}

void UsbLink::answer_phase() {
    phase_queries.push_back(Clock::now());
    // A phase query with no command pending answers 00h.
    if (!have_cmd) {
        push({0x00});
        return;
    }
    // Scripted raw answers come first, then silent queries, then counted busy answers, then
    // time-based busy answers.
    if (!fault.phase_answers.empty()) {
        push(std::move(fault.phase_answers.front()));
        fault.phase_answers.pop_front();
        return;
    }
    if (fault.silent_queries > 0) {
        --fault.silent_queries;
        return;
    }
    if (fault.busy_queries > 0) {
        --fault.busy_queries;
        push({0x04});
        return;
    }
    if (Clock::now() < busy_until) {
        push({0x04});
        return;
    }
    push({phase});
    // Clearing `have_cmd` makes later queries answer 00h until the next command write.
    have_cmd = false;
    if (phase == 0x01) {
        push_status();
    } else if (phase == 0x03) {
        push_data();
        push_status();
    } else {
        awaiting_out = true;
        out_buf.clear();
    }
}

int UsbLink::out(std::span<const std::uint8_t> bytes, Initiator who) {
    if (halted_out) return -EPIPE;
    if (awaiting_out) {
        out_buf.insert(out_buf.end(), bytes.begin(), bytes.end());
        // The command runs only once all `out_len` bytes have arrived over one or more writes.
        if (out_buf.size() >= out_len) {
            awaiting_out = false;
            resp = unit->execute(cdb, out_buf, who);
            if (resp.gone) return -ENODEV;
            if (resp.stall != Stall::None) {
                ++held;  // the status never comes
                return 0;
            }
            push_status();
        }
        return 0;
    }
    // This check comes after the data-out branch, so a D0h byte sent during the data-out phase
    // counts as data.
    if (bytes.size() == 1 && bytes[0] == 0xD0) {
        answer_phase();
        return 0;
    }
    // Every command write consumes one scripted fault, even one that halts the OUT endpoint.
    Fault f = unit->next_fault();
    if (f.stall_out) {
        halted_out = true;
        return -EPIPE;
    }
    cdb.assign(bytes.begin(), bytes.end());
    ++commands;
    fault = std::move(f);
    have_cmd = true;
    out_len = unit->out_length(cdb);
    if (out_len > 0) {
        phase = 0x02;
    } else {
        resp = unit->execute(cdb, {}, who);
        if (resp.gone) {
            have_cmd = false;
            return -ENODEV;
        }
        // Phase 01h goes straight to status; an empty reply still takes the data phase when
        // `empty_data` is set.
        phase = resp.data_in.empty() && !fault.empty_data ? 0x01 : 0x03;
        stall(resp.stall);
    }
    busy_until = Clock::now() + fault.busy_for;
    stall_in_pending = fault.stall_in;
    return 0;
}

}  // namespace vexlor::emulator
