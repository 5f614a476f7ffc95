// A child forked by the caller's stop while the pass's worker stops the scan (a signal's handler
// forking there): the worker is not in the child, so the child leaves the pass at once, cancelled,
// and the parent's pass ends as if there had been no fork.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "cpp/child.hpp"
#include "cpp/session/rig.hpp"
#include "scan/window.hpp"

namespace vexlor::test_support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ABORT takes half a second to reach the unit; `aborting` says it is on its way.
class SlowAbort final : public transport::Forwarding {
public:
    SlowAbort(std::unique_ptr<transport::Transport> inner, std::atomic<bool>& aborting)
        : Forwarding(std::move(inner)), aborting_(aborting) {}
    std::expected<transport::Reply, transport::Error> execute(std::span<const std::uint8_t> cdb, transport::Data data,
                                                              transport::Duration timeout) override {
        if (cdb[0] == session::opcode::ABORT) {
            aborting_ = true;
            std::this_thread::sleep_for(500ms);
        }
        return Forwarding::execute(cdb, data, timeout);
    }

private:
    std::atomic<bool>& aborting_;
};

TEST(ForkedPass, AChildForkedWhileTheWorkerStopsTheScanLeavesThePassAtOnce) {
    Rig rig(protocol::model::Model::Ls5000, Rig::Handlers::Stateful);
    std::atomic<bool> aborting{false};
    auto opened = session::Session::open(
        std::make_unique<SlowAbort>(std::make_unique<emulator::LocalTransport>(rig.unit, rig.clock), aborting), rig.clock);
    ASSERT_TRUE(opened) << error::debug_string(opened.error());
    session::Session& s = *opened;
    // The unit holds more after the pass's end: the worker's drop stops the scan with ABORT.
    rig.unit->script_image({.surplus = 40000});
    const auto film = rig.unit->film();
    const std::uint32_t top = film.frames.front().top + 300, left = film.frames.front().left + 200;
    const scan::window::Recipe recipe{static_cast<std::uint16_t>(s.caps.address.x.optical_dpi / 4), 1,
                                      protocol::caps::set_window::interleaving::LINE_WITHOUT_DISTANCE.bits(), false};
    auto windows = recipe.windows(s.caps, {top, left, top + 240, left + 320});
    ASSERT_TRUE(windows) << error::debug_string(windows.error());

    // The stop is asked once right after the last report, then as the pass waits for its worker.
    pid_t child = 0;
    bool in_child = false;
    int asked_after_last = -1;
    Clock::time_point forked_at;
    s.set_interrupt([&] {
        if (asked_after_last >= 0) ++asked_after_last;
        if (asked_after_last >= 2 && aborting && child == 0 && !in_child) {
            forked_at = Clock::now();
            child = ::fork();
            in_child = child == 0;
        }
        return session::Stop::none;
    });
    protocol::decode::Samples samples;
    auto pass = s.scan_pass_with(*windows, std::chrono::seconds(60), samples, [&](const session::scan::Progress& p) {
        if (p.bytes_done == p.bytes_total) asked_after_last = 0;
        return false;
    });
    if (in_child) {
        const bool cancelled = !pass && pass.error().get_if<error::Error::Cancelled>();
        const bool at_once = Clock::now() - forked_at < 1s;  // no wait of any length
        s.abandon();
        std::_Exit(cancelled && at_once ? 0 : 1);
    }
    s.set_interrupt({});
    ASSERT_GT(child, 0) << "the worker's ABORT never came";
    EXPECT_EQ(child_status(child), 0);  // -1: left in the pass for good
    ASSERT_TRUE(pass) << error::debug_string(pass.error());
    EXPECT_TRUE(pass->complete);
    EXPECT_FALSE(rig.unit->scanning());
}

}  // namespace
}  // namespace vexlor::test_support
