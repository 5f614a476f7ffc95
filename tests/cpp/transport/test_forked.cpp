// A child forked while a command waits on the link (from the stop check, as a signal's handler
// forks from a session's wait) shares the parent's open file: the link refuses the child every
// command at once, the one in flight included, and leaves the parent's command and link as they were.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "cpp/child.hpp"
#include "cpp/fake_clock.hpp"
#include "emulator/testbed.hpp"
#include "transport/linux.hpp"
#include "transport/usb.hpp"

namespace vexlor::transport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::vector<std::uint8_t> kInquiry = {0x12, 0x00, 0x00, 0x00, 36, 0x00};
const std::vector<std::uint8_t> kReady = {0x00, 0, 0, 0, 0, 0};

// What went wrong in the child, as the bits of its exit status.
enum ChildFault { CommandNotCut = 1, CutLate = 2, NextNotRefused = 4 };

// The parent's command, and what the child found (-1: it did not end by itself).
struct Forked {
    std::expected<Reply, Error> outcome;
    int child_status = -1;
};

// Runs INQUIRY, which the unit leaves unanswered, for 1 s, with a stop check that forks once the
// command has waited 100 ms and answers `child_stops` in the child. The child tries one more
// command and ends with its faults as its status.
Forked fork_in_a_wait(Transport& link, bool child_stops) {
    std::vector<std::uint8_t> buf(36);
    bool in_child = false;
    pid_t child = 0;
    Clock::time_point forked_at;
    const auto began = Clock::now();
    link.set_stop([&] {
        if (child == 0 && !in_child && Clock::now() - began >= 100ms) {
            forked_at = Clock::now();
            child = ::fork();
            in_child = child == 0;
        }
        return in_child && child_stops;
    });
    auto outcome = link.execute(kInquiry, Data::in(buf), 1s);
    if (in_child) {
        int faults = 0;
        if (outcome || !outcome.error().is_interrupted()) faults |= CommandNotCut;
        if (Clock::now() - forked_at > 500ms) faults |= CutLate;
        auto next = link.execute(kReady, Data::none(), 1s);
        if (next || !next.error().is_interrupted()) faults |= NextNotRefused;
        std::_Exit(faults);
    }
    link.set_stop({});
    return Forked{std::move(outcome), child > 0 ? test_support::child_status(child) : -1};
}

// The child was refused everything at once; the parent's command ran to its time-out (neither
// cancelled nor taken by the child), and the unit's next command is the parent's next.
void expect_left_to_the_parent(Transport& link, const emulator::Unit& unit, const Forked& f) {
    EXPECT_EQ(f.child_status, 0);
    ASSERT_FALSE(f.outcome);
    EXPECT_TRUE(f.outcome.error().is_timeout()) << debug_string(f.outcome.error());
    std::vector<std::uint8_t> buf(36);
    EXPECT_TRUE(link.execute(kInquiry, Data::in(buf), 2s));
    EXPECT_EQ(unit.received(), (std::vector<std::vector<std::uint8_t>>{kInquiry, kInquiry}));
}

// Whether the child's stop check answers true (a session's wait in a child does) or false (a probe's).
class ForkedLink : public ::testing::TestWithParam<bool> {};

TEST_P(ForkedLink, OverUsbTheChildTouchesNeitherTheTransferInFlightNorThePipe) {
    test_support::SkipClock clock;
    emulator::Testbed bed;
    auto unit = bed.add_usb(protocol::model::Model::Ls50, 1, {2, 3});
    auto listed = usb::enumerate();
    ASSERT_TRUE(listed) << listed.error();
    const auto it = std::find_if(listed->begin(), listed->end(), [](const usb::UsbDevice& d) { return d.vendor == 0x04B0; });
    ASSERT_NE(it, listed->end());
    auto link = usb::UsbTransport::open(*it, clock);
    ASSERT_TRUE(link) << link.error().message;

    unit->script(emulator::Fault{.silent_data = true});
    // Nor did the child release the parent's claim.
    expect_left_to_the_parent(**link, *unit, fork_in_a_wait(**link, GetParam()));
}

TEST_P(ForkedLink, OverSgTheChildNeitherTakesTheParentsReplyNorWritesACommand) {
    emulator::Testbed bed;
    auto unit = bed.add_sg("sg0", protocol::model::Model::Ls4000);
    auto link = linux::SgTransport::open("/dev/sg0");
    ASSERT_TRUE(link) << to_string(link.error());

    unit->stall(0x12, emulator::Stall::Data, 1);
    expect_left_to_the_parent(**link, *unit, fork_in_a_wait(**link, GetParam()));
}

INSTANTIATE_TEST_SUITE_P(ChildsStop, ForkedLink, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "stops" : "goes_on"; });

}  // namespace
}  // namespace vexlor::transport
