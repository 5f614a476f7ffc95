// Scanning one frame of the emulated film: the recipe the unit can read, and the picture it gives.
#include <gtest/gtest.h>

#include "cpp/film_check.hpp"
#include "cpp/session/rig.hpp"
#include "scan/frame.hpp"

namespace vexlor::test_support {
namespace {

using protocol::model::Model;
namespace sw = protocol::caps::set_window;

TEST(FilmFrame, ReadsARowAtATimeWhereAGroupOfRowsOutgrowsARead) {
    struct Case {
        const char* name;
        std::uint32_t width;
        sw::ColorInterleaving read_as;
    };
    // Three rows of four 16-bit channels: 3 x 8 bytes a pixel; the unit reads at most 49152 bytes.
    const Case cases[] = {
        {"a narrow strip fits", 600, sw::interleaving::MULTILINE_SIMULTANEOUS},
        {"the whole width does not", 3950, sw::interleaving::LINE_WITHOUT_DISTANCE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(Model::Ls5000, Rig::Handlers::Stateful);
        auto& s = rig.open();
        const auto frame = rig.unit->film().frames.front();
        const protocol::data::Rect rect{frame.top, 0, frame.top + 36, c.width};
        const scan::window::Recipe recipe{4000, 1, sw::interleaving::MULTILINE_SIMULTANEOUS.bits(), true};
        const scan::autoexpose::Exposures given;
        scan::frame::ScanOptions options{.exposures = &given, .focus = {scan::focus::Focus::Hold{}}};
        protocol::decode::Samples samples;
        auto scanned = scan::frame::scan_frame_with(s, recipe, rect, options, samples, {});
        ASSERT_TRUE(scanned) << error::debug_string(scanned.error());
        EXPECT_EQ(scanned->pass.started.layout.interleaving, c.read_as);
        EXPECT_TRUE(scanned->pass.complete);
        EXPECT_EQ(film_mismatch(*rig.unit->pass(), samples), std::nullopt);
    }
}

TEST(FilmFrame, FocusesAsAskedBeforeThePass) {
    // Autofocus at a point of the frame, and a lens move: what reached the unit, and what the scan
    // reports (the outcome, and the lens position read after focusing).
    namespace focus = scan::focus;
    struct Case {
        const char* name;
        focus::Focus focus;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> point;  // sent with AutoFocus: (x, y) from the frame's corner
        std::optional<std::uint32_t> lens;                              // where the lens ends up, else where focus is found
    };
    const std::vector<Case> cases{
        {"the centre", {focus::Focus::Auto{}}, std::pair{100u, 200u}, std::nullopt},
        {"a quarter across, three quarters down", {focus::Focus::Auto{{}, 0.25f, 0.75f}}, std::pair{50u, 300u}, std::nullopt},
        {"a lens position", {focus::Focus::Position{400}}, std::nullopt, 400u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(Model::Ls5000, Rig::Handlers::Stateful);
        auto& s = rig.open();
        rig.unit->set_focus(123);
        const auto frame = rig.unit->film().frames.front();
        const protocol::data::Rect rect{frame.top, 0, frame.top + 400, 200};  // x within the 0 to 150 reach of autofocus
        const scan::window::Recipe recipe{1000, 1, sw::interleaving::LINE_WITHOUT_DISTANCE.bits(), false};
        const scan::autoexpose::Exposures given;
        const std::size_t before = rig.unit->log().size();
        protocol::decode::Samples samples;
        auto scanned = scan::frame::scan_frame_with(s, recipe, rect, {.exposures = &given, .focus = c.focus}, samples, {});
        ASSERT_TRUE(scanned) << error::debug_string(scanned.error());
        EXPECT_EQ(scanned->focused, focus::Focused::Focused);
        EXPECT_EQ(scanned->focus_position, rig.unit->focus());
        EXPECT_EQ(rig.unit->focus(), c.lens.value_or(emulator::found_focus(rig.unit->values())));
        std::optional<std::pair<std::uint32_t, std::uint32_t>> point;
        const auto log = rig.unit->log();
        for (std::size_t i = before; i < log.size(); ++i) {
            const auto& l = log[i];
            if (l.cdb.size() > 2 && l.cdb[0] == 0xE0 && l.cdb[2] == 0xA0 && l.out.size() >= 9) {
                const auto be32 = [&](std::size_t at) {
                    return std::uint32_t{l.out[at]} << 24 | std::uint32_t{l.out[at + 1]} << 16 | std::uint32_t{l.out[at + 2]} << 8 |
                           l.out[at + 3];
                };
                point = std::pair{be32(1) - rect.left, be32(5) - rect.top};
            }
        }
        EXPECT_EQ(point, c.point);
        EXPECT_TRUE(scanned->pass.complete);
    }
}

}  // namespace
}  // namespace vexlor::test_support
