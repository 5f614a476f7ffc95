// Passes over the emulated unit's film: what the engine decodes is the picture the unit rendered,
// for every model and reading mode, and the unit's faults end a pass the way they should.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "cpp/film_check.hpp"
#include "cpp/session/rig.hpp"
#include "diag/log.hpp"
#include "scan/window.hpp"
#include "session/scan.hpp"

namespace vexlor::test_support {
namespace {

using protocol::model::Model;
using protocol::window::Window;
namespace sw = protocol::caps::set_window;

constexpr auto START = std::chrono::seconds(1800);

// A step clock whose every sleep is also taken on the wall clock: a command the unit never
// finishes, the session's pauses and another thread's answer to a stop then share one time line,
// which the step clock measures.
class PacedClock final : public clock::Clock {
public:
    explicit PacedClock(StepClock& step) : step_(step) {}
    clock::Instant now() override { return step_.now(); }
    void sleep(clock::Duration d) override {
        step_.sleep(d);
        std::this_thread::sleep_for(d);
    }

private:
    StepClock& step_;
};

struct FilmRig {
    explicit FilmRig(Model model) : rig(model, Rig::Handlers::Stateful) { rig.open(); }
    // Over a link the test wraps; a command the unit never finishes waits on the rig's clock, paced
    // or not.
    using Wrap = std::function<std::unique_ptr<transport::Transport>(std::unique_ptr<transport::Transport>)>;
    FilmRig(Model model, const Wrap& wrap, bool paced = false) : rig(model, Rig::Handlers::Stateful) {
        clock::Clock& clk = paced ? static_cast<clock::Clock&>(paced_clock) : rig.clock;
        auto s = session::Session::open(wrap(std::make_unique<emulator::LocalTransport>(rig.unit, clk)), clk);
        EXPECT_TRUE(s) << error::debug_string(s.error());
        if (s) rig.session.emplace(std::move(*s));
        rig.mark();
    }
    // A unit with these image faults, with or without ABORT.
    FilmRig(Model model, const emulator::ImageFaults& faults, bool has_abort) : FilmRig(model) {
        rig.unit->script_image(faults);
        if (!has_abort) rig.unit->refuse(session::opcode::ABORT);
    }
    session::Session& s() { return *rig.session; }

    // Colour and infrared windows over 1200 lines of the first frame at 4000 dpi: a pass of many READs.
    error::Result<std::vector<Window>> long_windows() {
        return windows(4000, 1, sw::interleaving::LINE_WITHOUT_DISTANCE.bits(), true, 1200);
    }

    // Colour windows at a quarter of the optical resolution, one reading per line: a pass of a few READs.
    error::Result<std::vector<Window>> quarter_windows() {
        return windows(static_cast<std::uint16_t>(s().caps.address.x.optical_dpi / 4), 1,
                       sw::interleaving::LINE_WITHOUT_DISTANCE.bits(), false);
    }

    // Windows over a small part of the first frame.
    error::Result<std::vector<Window>> windows(std::uint16_t dpi, std::uint8_t readings, std::uint8_t interleaving, bool infrared,
                                               std::uint32_t length = 240) {
        const auto& caps = s().caps;
        const auto film = rig.unit->film();
        const std::uint32_t top = film.frames.front().top + 300, left = film.frames.front().left + 200;
        const scan::window::Recipe recipe{dpi, readings, interleaving, infrared};
        return recipe.windows(caps, {top, left, top + length, left + 320});
    }

    // The session closes on the clock it was opened with, which goes before the rig does.
    ~FilmRig() { rig.session.reset(); }

    Rig rig;
    PacedClock paced_clock{rig.clock};
};

long abort_sent(const Rig& rig) {
    const auto sent = rig.sent();
    return std::count_if(sent.begin(), sent.end(), [](const Cdb& c) { return c[0] == session::opcode::ABORT; });
}

std::vector<Model> models() { return {Model::Ls40, Model::Ls50, Model::Ls4000, Model::Ls5000, Model::Ls8000, Model::Ls9000}; }

TEST(FilmPass, DecodesWhatTheUnitRenderedInEveryReadingMode) {
    struct Mode {
        const char* name;
        int dpi_divisor;  // of the optical resolution
        std::uint8_t readings;
        bool all_rows;
        bool infrared;
    };
    const Mode modes[] = {
        {"one row at a time", 4, 1, false, false},
        {"with infrared", 2, 1, false, true},
        {"all rows at once", 1, 1, true, true},
        {"two readings", 1, 2, false, true},
        {"three readings, all rows", 1, 3, true, false},
    };
    int passes = 0;
    for (const Model model : models()) {
        for (const auto& m : modes) {
            SCOPED_TRACE(fmt::format("{} {}", protocol::model::name(model), m.name));
            FilmRig f(model);
            const auto& caps = f.s().caps;
            const auto dpi = static_cast<std::uint16_t>(caps.address.x.optical_dpi / m.dpi_divisor);
            const std::uint8_t interleaving = m.all_rows ? scan::window::interleaving_for(caps, dpi, false)
                                                         : sw::interleaving::LINE_WITHOUT_DISTANCE.bits();
            if (m.all_rows && interleaving != sw::interleaving::MULTILINE_SIMULTANEOUS.bits()) continue;
            auto windows = f.windows(dpi, m.readings, interleaving, m.infrared);
            if (!windows) {
                // Only what the unit lacks may refuse: a second reading, or infrared.
                EXPECT_TRUE((m.readings > 1 && !caps.set_window.modes.contains(sw::mode::MULTI_READING)) || m.infrared)
                    << error::debug_string(windows.error());
                continue;
            }
            protocol::decode::Samples samples;
            std::vector<session::scan::Progress> reports;
            auto pass = f.s().scan_pass_with(*windows, START, samples, [&](const auto& p) {
                reports.push_back(p);
                return false;
            });
            ASSERT_TRUE(pass) << error::debug_string(pass.error());
            EXPECT_TRUE(pass->complete);
            const auto rendered = f.rig.unit->pass();
            ASSERT_TRUE(rendered);
            EXPECT_EQ(rendered->layout(), pass->started.layout);
            EXPECT_EQ(film_mismatch(*rendered, samples), std::nullopt);
            ASSERT_FALSE(reports.empty());
            EXPECT_EQ(reports.back().bytes_done, rendered->total());
            EXPECT_EQ(rendered->sent(), rendered->total());
            EXPECT_FALSE(f.rig.unit->scanning());
            // SCAN names the windows in set order, their count in byte 4.
            const auto log = f.rig.unit->log();
            const auto scan = std::find_if(log.rbegin(), log.rend(), [](const auto& l) { return l.cdb[0] == session::opcode::SCAN; });
            ASSERT_NE(scan, log.rend());
            std::vector<std::uint8_t> ids;
            for (const auto& w : *windows) ids.push_back(w.id);
            EXPECT_EQ(scan->out, ids);
            EXPECT_EQ(scan->cdb[4], ids.size());
            ++passes;
        }
    }
    EXPECT_GE(passes, 20);
}

// A Truncate record during SCAN: 8 lead and 4 trail bytes a colour line, 2 lines before the pass
// and 1 after.
std::vector<std::uint8_t> truncate_record() {
    std::vector<std::uint8_t> r(27, 0);
    r[0] = 6;
    r[8] = 8;
    r[10] = 4;
    r[20] = 2;
    r[22] = 1;
    return r;
}

TEST(FilmPass, StripsTheEdgesAndLinesTheUnitAnnouncedDuringScan) {
    for (const Model model : {Model::Ls50, Model::Ls5000, Model::Ls9000}) {
        SCOPED_TRACE(protocol::model::name(model));
        FilmRig f(model);
        f.rig.unit->cooperate(session::opcode::SCAN, truncate_record());
        auto windows = f.windows(1000, 1, sw::interleaving::LINE_WITHOUT_DISTANCE.bits(), false);
        ASSERT_TRUE(windows);
        protocol::decode::Samples samples;
        auto pass = f.s().scan_pass_with(*windows, START, samples, {});
        ASSERT_TRUE(pass) << error::debug_string(pass.error());
        EXPECT_TRUE(pass->complete);
        EXPECT_EQ(pass->started.layout.color_edges, (std::pair<std::uint32_t, std::uint32_t>{8, 4}));
        EXPECT_EQ(pass->started.layout.head_lines, 2u);
        EXPECT_GE(f.rig.unit->cooperation_reads(), 1);
        EXPECT_EQ(film_mismatch(*f.rig.unit->pass(), samples), std::nullopt);
    }
}

TEST(FilmPass, UnitFaultsAndCancellingEndThePass) {
    enum class Ends { Complete, Short, Fault, Cancelled };
    struct Case {
        const char* name;
        emulator::ImageFaults faults;
        int cancel_after;  // reports; 0 never
        bool has_abort;
        Ends ends;
        int reports;  // -1: any
        long aborts;
    };
    const Case cases[] = {
        {"the whole pass", {}, 0, true, Ends::Complete, -1, 0},  // a finished pass is closed without ABORT
        {"the unit runs out of data", {.end_at = 150000}, 0, true, Ends::Short, -1, 1},
        {"ILI with the residue", {.end_at = 150000, .ili = true}, 0, true, Ends::Short, -1, 1},
        {"a READ refused out of sequence ends the stream", {.refused_at = 3}, 0, true, Ends::Short, 2, 1},
        {"a READ fails after three chunks", {.fail_at = 4}, 0, true, Ends::Fault, 3, 1},
        {"the unit stops answering", {.silent_at = 3}, 0, true, Ends::Fault, 2, 1},  // ABORT tried, the link is gone
        {"cancelled after the first chunk", {}, 1, true, Ends::Cancelled, 1, 1},
        {"cancelled on a unit without ABORT", {}, 1, false, Ends::Cancelled, 1, 1},
        // The READ in flight is cut short: the cancel does not wait for its time-out.
        {"cancelled while a READ never ends", {.stall_at = 2}, 1, true, Ends::Cancelled, 1, 1},
        {"cancelled while the unit answers busy to a READ", {.stall_at = 2, .stall = emulator::Stall::Busy}, 1, true,
         Ends::Cancelled, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FilmRig f(Model::Ls5000, c.faults, c.has_abort);
        auto windows = f.long_windows();
        ASSERT_TRUE(windows);
        protocol::decode::Samples samples;
        int reports = 0;
        diag::Capture cap;
        auto pass = f.s().scan_pass_with(*windows, START, samples, [&](const auto&) { return ++reports == c.cancel_after; });
        switch (c.ends) {
            case Ends::Complete:
            case Ends::Short:
                ASSERT_TRUE(pass) << error::debug_string(pass.error());
                EXPECT_EQ(pass->complete, c.ends == Ends::Complete);
                EXPECT_EQ(cap.contains(diag::Level::Warn, "the unit gave less than the pass promised"), c.ends == Ends::Short);
                EXPECT_TRUE(cap.contains(diag::Level::Debug, "pass", "vexlor::session::scan"));
                break;
            case Ends::Fault:
                ASSERT_FALSE(pass);
                EXPECT_FALSE(pass.error().get_if<error::Error::Cancelled>()) << error::debug_string(pass.error());
                break;
            case Ends::Cancelled:
                ASSERT_FALSE(pass);
                EXPECT_EQ(pass.error(), error::Error::cancelled());
                break;
        }
        if (!pass) {
            EXPECT_FALSE(cap.contains(diag::Level::Debug, "pass", "vexlor::session::scan"));
        }
        if (c.reports >= 0) {
            EXPECT_EQ(reports, c.reports);
        }
        EXPECT_EQ(abort_sent(f.rig), c.aborts);
        if (!c.has_abort) {
            // The rest was read off instead: the unit has handed over the whole stream.
            EXPECT_TRUE(cap.contains(diag::Level::Debug, "no ABORT on this unit, so reading the remainder off instead"));
            EXPECT_EQ(f.rig.unit->pass()->sent(), f.rig.unit->pass()->total());
        }
        if (c.faults.silent_at) continue;
        // The unit is out of its scan and the session free again.
        EXPECT_FALSE(f.rig.unit->scanning());
        EXPECT_TRUE(f.s().test_unit_ready(std::chrono::seconds(1)));
    }
}

TEST(FilmPass, AThrowInTheDecodeLoopWakesTheWorkerAndStopsTheScan) {
    FilmRig f(Model::Ls5000);
    f.rig.unit->script_image({.rate = 2'000'000});
    auto windows = f.long_windows();
    ASSERT_TRUE(windows);
    protocol::decode::Samples samples;
    EXPECT_THROW((void)f.s().scan_pass_with(*windows, START, samples, [](const auto&) -> bool { throw std::bad_alloc(); }),
                 std::bad_alloc);
    EXPECT_EQ(abort_sent(f.rig), 1);
    EXPECT_FALSE(f.rig.unit->scanning());
}

// The thread running a pass is held in its progress callback, and another thread leaves the pass
// in its place: the reader stops wherever it is, the scan is stopped (ABORT, or read off on a unit
// without it), and the held thread, let go (it stops its pass), finds the pass left and sends
// nothing more.
TEST(FilmPass, APassLeftFromAnotherThreadWhileItsCallbackHoldsStopsTheScan) {
    struct Case {
        const char* name;
        emulator::ImageFaults faults;
        bool has_abort;
    };
    const Case cases[] = {
        {"the reader waits for a buffer", {}, true},
        {"a unit without ABORT", {}, false},
        {"a READ in flight that never ends", {.stall_at = 2}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FilmRig f(Model::Ls5000, c.faults, c.has_abort);
        auto windows = f.long_windows();
        ASSERT_TRUE(windows);
        std::mutex m;
        std::condition_variable changed;
        bool inside = false, let_go = false;
        std::optional<error::Result<scan::pass::Pass>> pass;
        std::thread caller([&] {
            protocol::decode::Samples samples;
            pass.emplace(f.s().scan_pass_with(*windows, START, samples, [&](const auto&) {
                std::unique_lock lock(m);
                inside = true;
                changed.notify_all();
                changed.wait(lock, [&] { return let_go; });
                return true;
            }));
        });
        {
            std::unique_lock lock(m);
            changed.wait(lock, [&] { return inside; });
        }
        EXPECT_TRUE(f.s().leave_pass_elsewhere([] { return false; }));
        EXPECT_FALSE(f.rig.unit->scanning());
        EXPECT_EQ(abort_sent(f.rig), 1);
        if (!c.has_abort) {
            EXPECT_EQ(f.rig.unit->pass()->sent(), f.rig.unit->pass()->total());
        }
        const auto sent = f.rig.sent().size();
        {
            std::lock_guard lock(m);
            let_go = true;
        }
        changed.notify_all();
        caller.join();
        ASSERT_TRUE(pass && !*pass);
        EXPECT_EQ(pass->error(), error::Error::cancelled());
        EXPECT_EQ(f.rig.sent().size(), sent);
        EXPECT_FALSE(f.s().leave_pass_elsewhere([] { return false; }));  // no pass runs now
        EXPECT_TRUE(f.s().test_unit_ready(std::chrono::seconds(1)));
    }
}

std::vector<std::uint8_t> opcodes(const std::vector<Cdb>& sent) {
    std::vector<std::uint8_t> ops;
    for (const auto& c : sent) ops.push_back(c[0]);
    return ops;
}

// What closing sends after each way a pass can end: RELEASE UNIT alone once the pass was read to its
// last line or stopped, ABORT first only when a stop failed and the unit may still be scanning;
// and nothing at close is a warning.
TEST(FilmPass, ClosingStopsOnlyAScanThatMayStillBeOpen) {
    constexpr std::uint8_t ABORT = 0xC0, RELEASE = 0x17;
    struct Case {
        const char* name;
        emulator::ImageFaults faults;
        int cancel_after;      // reports; 0 never
        int abort_fails;       // ABORTs failing from the first
        bool refuse_release;   // the unit refuses RELEASE out of sequence while it scans
        bool eject;            // the README's way: the pass, eject(), close
        std::vector<std::uint8_t> at_close;
        bool scanning;         // the unit after closing
    };
    const Case cases[] = {
        {"a whole pass", {}, 0, 0, false, false, {RELEASE}, false},
        {"a whole pass, then eject", {}, 0, 0, false, true, {RELEASE}, false},
        {"a pass cut short and stopped", {}, 1, 0, false, false, {RELEASE}, false},
        {"a pass the unit ended early", {.end_at = 150000}, 0, 0, false, false, {RELEASE}, false},  // stopped as it ended
        {"a pass whose stop failed", {}, 1, 1, false, false, {ABORT, RELEASE}, false},
        // The last READ ended where the layout does: the pass's end found the rest and stopped it.
        {"a whole pass, the unit holding more", {.surplus = 70000}, 0, 0, false, false, {RELEASE}, false},
        {"... and refusing RELEASE once out of sequence", {.surplus = 70000}, 0, 0, true, false, {RELEASE, ABORT, RELEASE}, false},
    };
    for (const Model model : models()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}: {}", protocol::model::name(model), c.name));
            FilmRig f(model);
            f.rig.unit->script_image(c.faults);
            if (c.abort_fails) f.rig.unit->fail(ABORT, c.abort_fails);
            // Many READs long, so a cancel after the first chunk comes well before the end.
            auto windows = f.windows(f.s().caps.address.x.optical_dpi, 1, sw::interleaving::LINE_WITHOUT_DISTANCE.bits(), false,
                                     1200);
            ASSERT_TRUE(windows) << error::debug_string(windows.error());
            protocol::decode::Samples samples;
            int reports = 0;
            (void)f.s().scan_pass_with(*windows, START, samples, [&](const auto&) { return ++reports == c.cancel_after; });
            if (c.eject) {
                ASSERT_TRUE(f.s().eject());
            }
            if (c.refuse_release) f.rig.unit->refuse(RELEASE, emulator::Unit::Refusal::Sequence, 1);
            f.rig.mark();
            diag::Capture cap;
            f.rig.session.reset();
            EXPECT_EQ(opcodes(f.rig.sent()), c.at_close);
            for (const auto& e : cap.events()) EXPECT_NE(e.level, diag::Level::Warn) << e.message;
            EXPECT_EQ(f.rig.unit->scanning(), c.scanning);
            EXPECT_FALSE(f.rig.unit->reserved_by());
        }
    }
}

// What the drop says of a pass read whole when the unit was not done with it.
constexpr std::string_view HELD_MORE =
    "the pass was read whole, and the unit held more after its end, so its scan was treated as unfinished";
constexpr std::string_view LEFT_OUT = "the pass was read whole, and what the unit held after its end was read and left out of it";
constexpr std::string_view UNREFUSED =
    "the pass was read whole, but the unit did not refuse a READ past its end, so its scan was treated as unfinished";
// ... and what it says when the unit, without ABORT, did not let its scan be seen to end.
constexpr std::string_view UNSETTLED =
    "the pass was read whole, but the unit's scan was not seen to end, so it may be left open - if it is, the next command "
    "will be refused out of sequence";

std::vector<std::string> warnings(const diag::Capture& cap) {
    std::vector<std::string> out;
    for (const auto& e : cap.events()) {
        if (e.level == diag::Level::Warn) out.push_back(e.message);
    }
    return out;
}

// What a pass sends once its layout is read to the last byte, the last READ filled: one READ of a
// single unit, which a unit whose pass is over refuses out of sequence and one holding more
// answers. A unit left holding more is stopped, by ABORT or by reading the rest off; every unit
// is idle when the pass returns, and the pass, whole, is not said to be other than it was read.
TEST(FilmPass, ThePassEndAsksTheUnitForOneUnitMore) {
    constexpr std::uint8_t ABORT = 0xC0, READ = session::opcode::READ, TUR = 0x00;
    struct Case {
        const char* name;
        std::uint64_t surplus;
        bool no_abort;
        std::vector<std::uint8_t> after;  // after the look past the end
        std::vector<std::string> warns;
    };
    const Case cases[] = {
        {"a unit whose pass is over", 0, false, {}, {}},
        {"a unit holding less than a unit more", 10, false, {}, {std::string(LEFT_OUT)}},
        {"a unit holding more", 70000, false, {ABORT, TUR}, {std::string(HELD_MORE)}},
        {"a unit holding more, without ABORT", 40000, true, {ABORT, READ}, {std::string(HELD_MORE)}},  // read off within the limit
    };
    for (const Model model : models()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}: {}", protocol::model::name(model), c.name));
            FilmRig f(model);
            f.rig.unit->script_image({.surplus = c.surplus});
            if (c.no_abort) f.rig.unit->refuse(ABORT);
            auto windows = f.quarter_windows();
            ASSERT_TRUE(windows) << error::debug_string(windows.error());
            f.rig.mark();
            diag::Capture cap;
            protocol::decode::Samples samples;
            auto pass = f.s().scan_pass_with(*windows, START, samples, {});
            ASSERT_TRUE(pass) << error::debug_string(pass.error());
            EXPECT_TRUE(pass->complete);
            EXPECT_FALSE(f.rig.unit->scanning());
            EXPECT_FALSE(f.s().scan_open());
            // The image READs up to the layout's end, then the look past it.
            const auto& layout = pass->started.layout;
            const auto sent = f.rig.sent();
            std::uint64_t asked = 0;
            auto at = sent.begin();
            for (; at != sent.end() && asked < layout.total_bytes(); ++at) {
                if ((*at)[0] == READ && (*at)[2] == 0x00) asked += ((*at)[6] << 16) | ((*at)[7] << 8) | (*at)[8];
            }
            ASSERT_EQ(asked, layout.total_bytes());
            ASSERT_NE(at, sent.end());
            ASSERT_EQ(layout.first_unit, layout.unit);
            const std::uint64_t unit = layout.unit;
            const std::uint8_t q = layout.sample_bytes == 1 ? 0 : layout.sample_bytes == 2 ? 1 : 3;
            EXPECT_EQ(*at, (Cdb{READ, 0, 0, 0, 0, q, static_cast<std::uint8_t>(unit >> 16), static_cast<std::uint8_t>(unit >> 8),
                                static_cast<std::uint8_t>(unit), 0x80}));
            std::vector<std::uint8_t> after;
            for (auto it = at + 1; it != sent.end() && after.size() < c.after.size(); ++it) after.push_back((*it)[0]);
            EXPECT_EQ(after, c.after);
            if (c.after.empty()) {
                EXPECT_EQ(at + 1, sent.end());
            }
            EXPECT_EQ(warnings(cap), c.warns);
            for (const auto& e : cap.find(diag::Level::Warn, HELD_MORE)) EXPECT_EQ(*e.value("left"), "idle");
            EXPECT_EQ(film_mismatch(*f.rig.unit->pass(), samples), std::nullopt);
        }
    }
}

// The length and time-out of each image READ sent through it.
class TimedReads final : public transport::Forwarding {
public:
    using Forwarding::Forwarding;
    std::expected<transport::Reply, transport::Error> execute(std::span<const std::uint8_t> cdb, transport::Data data,
                                                              transport::Duration timeout) override {
        // As the real links do, a command is not sent once its owner has asked for a stop.
        if (stop_ && stop_()) return std::unexpected(transport::Error::interrupted());
        if (cdb.size() == 10 && cdb[0] == session::opcode::READ && cdb[2] == 0x00) {
            const std::size_t n = (std::size_t{cdb[6]} << 16) | (std::size_t{cdb[7]} << 8) | cdb[8];
            const bool cut = asked_ == cut_after;
            if (asked_ == look_at && on_look) on_look();
            reads.emplace_back(n, timeout);
            asked_ += n;
            if (cut) return std::unexpected(transport::Error::interrupted());  // as a stop that came just then
        }
        return Forwarding::execute(cdb, data, timeout);
    }
    std::vector<std::pair<std::size_t, transport::Duration>> reads;  // read once the pass's worker is joined
    // The image READ that begins once this many bytes were asked for is cut short by a stop.
    std::optional<std::size_t> cut_after;
    // Called as the image READ that begins once this many bytes were asked for is sent.
    std::optional<std::size_t> look_at;
    std::function<void()> on_look;
    std::size_t asked() const { return asked_; }
    void set_stop(transport::StopCheck check) override {
        stop_ = check;
        Forwarding::set_stop(std::move(check));
    }

private:
    std::size_t asked_ = 0;
    transport::StopCheck stop_;
};

// A film rig over a link that notes the image READs.
struct TimedRig {
    explicit TimedRig(Model model, bool paced = false)
        : f(
              model,
              [this](std::unique_ptr<transport::Transport> t) {
                  auto timed = std::make_unique<TimedReads>(std::move(t));
                  link = timed.get();
                  return timed;
              },
              paced) {}
    TimedReads* link = nullptr;  // set as `f` opens its session
    FilmRig f;
};

// Whatever the unit makes of the READ past a pass's end, the pass, every byte of which has arrived,
// is the caller's, whole and exact. The answer only decides whether the scan is over: a unit that
// does not refuse that READ within a moment is stopped as an unfinished scan is, and a WARN says
// so and in what state the unit is left. A unit that has finished refuses at once, so the look
// never holds the caller near the read-off's 20 s; a unit settling for a moment is waited for. On a
// unit without ABORT the read-off that stands in for it is held to the look's bound too, and where
// that does not see the scan end the WARN says the scan may be left open, not more: the unit takes
// the next pass. A unit pulled out there is said to be gone, once, and closing sends it nothing.
TEST(FilmPass, ALookPastTheEndTheUnitDoesNotRefuseCostsNothingOfThePass) {
    using namespace std::chrono_literals;
    constexpr std::uint8_t ABORT = 0xC0, READ = session::opcode::READ, RELEASE = 0x17, TUR = 0x00;
    struct Case {
        const char* name;
        emulator::ImageFaults faults;
        bool no_abort;
        std::vector<std::uint8_t> after;  // sent after the look past the end, resends left out
        const char* left;                 // in the WARN; none: the pass ended as a finished one does
        bool may_be_open = false;         // the session takes the scan to be maybe still open
    };
    const Case cases[] = {
        {"the unit never finishes that READ", {.past_end_stall = emulator::Stall::Data}, false, {ABORT, TUR}, "idle"},
        {"the unit is not ready for 40 s", {.past_end_not_ready = 400}, false, {ABORT, TUR}, "idle"},
        {"the unit is not ready for a moment, then refuses", {.past_end_not_ready = 5}, false, {}, nullptr},
        {"a unit without ABORT never finishes that READ", {.past_end_stall = emulator::Stall::Data}, true, {ABORT, READ}, "idle"},
        {"a unit without ABORT not ready for 40 s", {.past_end_not_ready = 400}, true, {ABORT, READ}, "unknown", true},
        {"the unit is unplugged", {.past_end_gone = true}, false, {}, "gone"},
    };
    for (const Model model : models()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}: {}", protocol::model::name(model), c.name));
            TimedRig timed(model);
            FilmRig& f = timed.f;
            TimedReads* link = timed.link;
            ASSERT_TRUE(f.rig.session);
            f.rig.unit->script_image(c.faults);
            if (c.no_abort) f.rig.unit->refuse(ABORT);
            auto windows = f.quarter_windows();
            ASSERT_TRUE(windows) << error::debug_string(windows.error());
            f.rig.mark();
            diag::Capture cap;
            protocol::decode::Samples samples;
            std::uint64_t done = 0;
            auto pass = f.s().scan_pass_with(*windows, START, samples, [&](const auto& p) { return done = p.bytes_done, false; });
            ASSERT_TRUE(pass) << error::debug_string(pass.error());
            EXPECT_TRUE(pass->complete);
            EXPECT_EQ(done, pass->started.layout.total_bytes());
            EXPECT_EQ(film_mismatch(*f.rig.unit->pass(), samples), std::nullopt);

            // The READs of the layout, then the look past it, which waits a moment and no more.
            const std::uint64_t total = pass->started.layout.total_bytes();
            std::uint64_t asked = 0;
            auto look = link->reads.begin();
            for (; look != link->reads.end() && asked < total; ++look) asked += look->first;
            ASSERT_NE(look, link->reads.end());
            // The look, and any READ that followed it, wait a moment and no more.
            EXPECT_GE(look->second, 1s);
            for (auto r = look; r != link->reads.end(); ++r) EXPECT_LE(r->second, 5s);
            std::vector<std::uint8_t> after;  // what followed the look, resends left out
            std::optional<Cdb> looked, last;
            asked = 0;
            for (const auto& cdb : f.rig.sent()) {
                if (looked) {
                    if (cdb != *last) after.push_back(cdb[0]);
                    last = cdb;
                } else if (cdb[0] == READ && cdb[2] == 0x00) {
                    if (asked == total) looked = last = cdb;
                    asked += (std::size_t{cdb[6]} << 16) | (std::size_t{cdb[7]} << 8) | cdb[8];
                }
            }
            ASSERT_TRUE(looked);
            EXPECT_EQ(after, c.after);

            const std::string_view said = c.left && c.left == std::string_view("unknown") ? UNSETTLED : UNREFUSED;
            const auto warned = cap.find(diag::Level::Warn, said);
            if (c.left) {
                ASSERT_EQ(warned.size(), 1u);
                EXPECT_EQ(*warned.front().value("left"), c.left);
                EXPECT_FALSE(warned.front().value("e")->empty());
            }
            if (c.faults.past_end_gone) {
                // The pass is the caller's; the next call finds the unit gone.
                auto next = f.s().test_unit_ready(1s);
                ASSERT_FALSE(next);
                EXPECT_NE(next.error().get_if<error::Error::Transport>(), nullptr) << error::debug_string(next.error());
            } else {
                EXPECT_FALSE(f.rig.unit->scanning());
                EXPECT_EQ(f.s().scan_open(), c.may_be_open);
                // The unit takes the next pass.
                f.rig.unit->script_image({});
                auto next = f.s().scan_pass_with(*windows, START, samples, {});
                ASSERT_TRUE(next) << error::debug_string(next.error());
                EXPECT_TRUE(next->complete);
            }
            f.rig.mark();
            f.rig.session.reset();
            EXPECT_EQ(opcodes(f.rig.sent()), c.faults.past_end_gone ? std::vector<std::uint8_t>{} : std::vector<std::uint8_t>{RELEASE});
            EXPECT_FALSE(f.rig.unit->reserved_by() && !c.faults.past_end_gone);
            // One WARN at most, from the pass's end; none from the close.
            EXPECT_EQ(warnings(cap), c.left ? std::vector<std::string>{std::string(said)} : std::vector<std::string>{});
        }
    }
}

// A stop that cuts the READ past the end short settles nothing: a unit without ABORT that still
// holds data has it read off by the drop, and is idle after the pass.
TEST(FilmPass, AStopDuringTheLookPastTheEndLeavesTheScanToBeStopped) {
    for (const Model model : models()) {
        SCOPED_TRACE(protocol::model::name(model));
        TimedRig timed(model);
        FilmRig& f = timed.f;
        TimedReads* link = timed.link;
        ASSERT_TRUE(f.rig.session);
        f.rig.unit->refuse(0xC0);
        auto windows = f.quarter_windows();
        ASSERT_TRUE(windows) << error::debug_string(windows.error());
        protocol::decode::Samples samples;
        auto first = f.s().scan_pass_with(*windows, START, samples, {});
        ASSERT_TRUE(first) << error::debug_string(first.error());
        std::size_t asked = 0;
        for (const auto& r : link->reads) asked += r.first;
        link->cut_after = asked + first->started.layout.total_bytes();
        f.rig.unit->script_image({.surplus = 40000});
        auto pass = f.s().scan_pass_with(*windows, START, samples, {});
        ASSERT_TRUE(pass) << error::debug_string(pass.error());
        EXPECT_TRUE(pass->complete);
        EXPECT_EQ(film_mismatch(*f.rig.unit->pass(), samples), std::nullopt);
        EXPECT_FALSE(f.rig.unit->scanning());
        EXPECT_FALSE(f.s().scan_open());
    }
}

// A pass that arrived whole is the caller's, so on a unit without ABORT the read-off that follows it
// is clean-up for the unit's sake only: a first stop at the pass's end cuts it short as it cuts the
// pass, and a cancel at the last report waits for it no longer than the look's bound. The WARN says
// the scan may be left open, and what cut it short; the unit takes the next pass.
TEST(FilmPass, OnAUnitWithoutAbortAStopAtThePassEndIsServedPromptly) {
    using namespace std::chrono_literals;
    constexpr std::uint8_t ABORT = 0xC0, READ = session::opcode::READ;
    const std::string said = "interrupted by KeyboardInterrupt";
    struct Case {
        const char* name;
        bool silent;  // the unit answers no READ after its last byte; else it says "not ready" for 40 s
        bool cancel;  // the progress callback cancels at the last report, and no stop is asked
        clock::Duration within;  // from the stop or the cancel to the call's end, on the rig's clock
    };
    const Case cases[] = {
        {"a first stop at the look, the unit silent", true, false, 1s},
        {"a first stop at the look, the unit not ready", false, false, 1s},
        {"a cancel at the last report, the unit not ready", false, true, 3s},  // the read-off's bound
    };
    for (const Model model : {Model::Ls50, Model::Ls9000}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}: {}", protocol::model::name(model), c.name));
            TimedRig timed(model, true);
            FilmRig& f = timed.f;
            ASSERT_TRUE(f.rig.session);
            f.rig.unit->refuse(ABORT);
            auto windows = f.quarter_windows();
            ASSERT_TRUE(windows) << error::debug_string(windows.error());
            protocol::decode::Samples samples;
            auto first = f.s().scan_pass_with(*windows, START, samples, {});
            ASSERT_TRUE(first) << error::debug_string(first.error());
            std::atomic<bool> looked{false};
            timed.link->look_at = timed.link->asked() + first->started.layout.total_bytes();
            timed.link->on_look = [&] {
                if (c.silent) f.rig.unit->stall(READ, emulator::Stall::Data);
                looked = true;
            };
            if (!c.silent) f.rig.unit->script_image({.past_end_not_ready = 400});
            std::optional<clock::Instant> stopped;  // when the stop was first asked, or the cancel given
            f.s().set_interrupt(
                [&] {
                    if (c.cancel || !looked) return session::Stop::none;
                    if (!stopped) stopped = f.rig.clock.now();
                    return session::Stop::call;
                },
                [&] { return stopped && !c.cancel ? said : std::string(); });
            diag::Capture cap;
            auto pass = f.s().scan_pass_with(*windows, START, samples, [&](const session::scan::Progress& p) {
                if (!c.cancel || p.bytes_done < p.bytes_total) return false;
                stopped = f.rig.clock.now();
                return true;
            });
            const auto ended = f.rig.clock.now();
            ASSERT_FALSE(pass);
            EXPECT_EQ(pass.error(), error::Error::cancelled());
            ASSERT_TRUE(stopped);
            EXPECT_LT(ended - *stopped, c.within);
            // One WARN, which says what the unit may be left as and why its scan was not seen to end.
            EXPECT_EQ(warnings(cap), std::vector<std::string>{std::string(UNSETTLED)});
            const auto warned = cap.find(diag::Level::Warn, UNSETTLED);
            ASSERT_EQ(warned.size(), 1u);
            EXPECT_EQ(*warned.front().value("left"), "unknown");
            if (c.cancel) {
                EXPECT_NE(warned.front().value("e")->find("timed out"), std::string::npos) << *warned.front().value("e");
            } else {
                EXPECT_EQ(*warned.front().value("e"), said);
            }
            f.s().set_interrupt({});
            f.rig.unit->stall(READ, emulator::Stall::None, 0);
            f.rig.unit->script_image({});
            auto next = f.s().scan_pass_with(*windows, START, samples, {});
            ASSERT_TRUE(next) << error::debug_string(next.error());
            EXPECT_TRUE(next->complete);
        }
    }
}

// A stop that cuts the stop of a scan short becomes a cancel, which says nothing of the scan: the
// WARN that the scan is left open names that stop instead, on the caller's thread (a failed pass's
// stop, the close) and on the pass's reader alike.
TEST(FilmPass, AStopOfTheScanCutShortSaysWhatCutIt) {
    constexpr std::uint8_t ABORT = 0xC0;
    const std::string said = "interrupted during interpreter exit";
    struct Case {
        const char* name;
        std::function<void(FilmRig&, const std::vector<Window>&)> run;
    };
    const Case cases[] = {
        {"a failed pass's stop", [](FilmRig& f, const auto&) { f.s().abandon_scan(); }},
        {"the reader of a cancelled pass",
         [](FilmRig& f, const auto& windows) {
             // The stop comes once the second READ stalls, and reaches the clean-up.
             auto unit = f.rig.unit;
             f.s().set_interrupt([unit] { return unit->image_reads() < 2 ? session::Stop::none : session::Stop::call_and_cleanup; },
                                 [] { return std::string("interrupted during interpreter exit"); });
             protocol::decode::Samples samples;
             EXPECT_FALSE(f.s().scan_pass_with(windows, START, samples, {}));
         }},
        {"the close of a session whose scan is open",
         [](FilmRig& f, const auto& windows) {
             f.s().set_interrupt({});
             ASSERT_TRUE(f.s().start_pass(windows, START));
             f.s().set_interrupt([] { return session::Stop::call_and_cleanup; }, [] { return std::string("interrupted during interpreter exit"); });
             f.rig.session.reset();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Paced, so the reader's stalled ABORT waits for the calling thread to cut it.
        TimedRig timed(Model::Ls5000, true);
        FilmRig& f = timed.f;
        ASSERT_TRUE(f.rig.session);
        auto windows = f.quarter_windows();
        ASSERT_TRUE(windows) << error::debug_string(windows.error());
        f.rig.unit->script_image({.stall_at = 2});
        f.rig.unit->stall(ABORT, emulator::Stall::Data);
        f.s().set_interrupt([] { return session::Stop::call_and_cleanup; }, [&] { return said; });
        diag::Capture cap;
        c.run(f, *windows);
        const auto warned =
            cap.find(diag::Level::Warn, "could not stop the scan, so it is left open - the next command will be refused out of sequence");
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(*warned.front().value("e"), said);
        EXPECT_EQ(*warned.front().value("left"), "scanning");
    }
}

// After a pass, a unit still holding a scan the session saw end (no READ told them apart) has every
// command it refuses out of sequence answered by stopping the scan and sending it once more: the
// next pass's windows, the session's own commands, the close.
TEST(FilmPass, ACommandRefusedOutOfSequenceAfterAPassStopsTheScanAndGoesAgain) {
    constexpr std::uint8_t ABORT = 0xC0, RELEASE = 0x17;
    struct Case {
        const char* name;
        std::uint8_t opcode;
        std::function<bool(FilmRig&, const std::vector<Window>&)> command;
    };
    const Case cases[] = {
        {"the next pass's SET WINDOW", session::opcode::SET_WINDOW,
         [](FilmRig& f, const std::vector<Window>& w) {
             protocol::decode::Samples samples;
             auto pass = f.s().scan_pass_with(w, START, samples, {});
             return pass && pass->complete;
         }},
        {"GET WINDOW", session::opcode::GET_WINDOW, [](FilmRig& f, const auto&) { return f.s().windows().has_value(); }},
        {"the lens position", session::opcode::GET_PARAMETER, [](FilmRig& f, const auto&) { return f.s().focus_position().has_value(); }},
        {"a lens move", session::opcode::EXECUTE,
         [](FilmRig& f, const auto&) { return f.s().focus_to(static_cast<std::uint16_t>(f.rig.unit->focus())).has_value(); }},
        {"the close's RELEASE", RELEASE,
         [](FilmRig& f, const auto&) {
             f.rig.unit->refuse(RELEASE, emulator::Unit::Refusal::Sequence, 1);  // as a unit that will not let go mid-scan
             f.rig.session.reset();
             return !f.rig.unit->reserved_by();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FilmRig f(Model::Ls5000);
        auto windows = f.windows(1000, 1, sw::interleaving::LINE_WITHOUT_DISTANCE.bits(), false);
        ASSERT_TRUE(windows);
        protocol::decode::Samples samples;
        auto pass = f.s().scan_pass_with(*windows, START, samples, {});
        ASSERT_TRUE(pass) << error::debug_string(pass.error());
        ASSERT_TRUE(pass->complete);
        f.rig.unit->set_scanning(true);
        f.rig.mark();
        diag::Capture cap;
        EXPECT_TRUE(c.command(f, *windows));
        const auto ops = opcodes(f.rig.sent());
        ASSERT_GE(ops.size(), 3u);
        EXPECT_EQ(std::vector<std::uint8_t>(ops.begin(), ops.begin() + 3), (std::vector<std::uint8_t>{c.opcode, ABORT, c.opcode}));
        EXPECT_TRUE(cap.contains(diag::Level::Debug, "a scan was still running, so it is stopped and the command sent again"));
        EXPECT_FALSE(f.rig.unit->scanning());
    }
}

TEST(FilmPass, RefusesReadUnitsAboveTheTransferLimit) {
    Rig rig(Model::Ls5000, Rig::Handlers::Stateful);
    auto s = session::Session::open(std::make_unique<emulator::LocalTransport>(rig.unit, 64), rig.clock);
    ASSERT_TRUE(s) << error::debug_string(s.error());
    const scan::window::Recipe recipe{1000, 1, sw::interleaving::LINE_WITHOUT_DISTANCE.bits(), false};
    const auto frame = rig.unit->film().frames.front();
    auto windows = recipe.windows(s->caps, {frame.top, frame.left, frame.top + 400, frame.left + 400});
    ASSERT_TRUE(windows);
    protocol::decode::Samples samples;
    auto pass = s->scan_pass_with(*windows, START, samples, {});
    ASSERT_FALSE(pass);
    const auto* u = pass.error().get_if<error::Error::Unsupported>();
    ASSERT_NE(u, nullptr) << error::debug_string(pass.error());
    EXPECT_EQ(u->op, "image read");
    EXPECT_EQ(rig.unit->image_reads(), 0);
    EXPECT_FALSE(rig.unit->scanning());  // the scan it had started is stopped
}

TEST(FilmPass, ReadsOffWhatTheUnitHoldsBeyondThePass) {
    FilmRig f(Model::Ls9000);
    // A multi-line registration request: the unit may hold more than the layout says.
    std::vector<std::uint8_t> record(15, 0);
    record[0] = 4;
    f.rig.unit->cooperate(session::opcode::SCAN, record);
    f.rig.unit->script_image({.surplus = 70000});
    auto windows = f.windows(1000, 1, sw::interleaving::LINE_WITHOUT_DISTANCE.bits(), true);
    ASSERT_TRUE(windows);
    protocol::decode::Samples samples;
    std::uint64_t last = 0;
    diag::Capture cap;
    auto pass = f.s().scan_pass_with(*windows, START, samples, [&](const auto& p) { return last = p.bytes_done, false; });
    ASSERT_TRUE(pass) << error::debug_string(pass.error());
    EXPECT_TRUE(pass->started.layout.read_off);
    EXPECT_EQ(last, f.rig.unit->pass()->total());  // the surplus reaches no report
    EXPECT_FALSE(f.rig.unit->scanning());
    EXPECT_TRUE(cap.contains(diag::Level::Warn, "the unit held more than the layout promised, so the pass is not what it was read as",
                             "vexlor::session::image"));
    EXPECT_EQ(film_mismatch(*f.rig.unit->pass(), samples), std::nullopt);
}

TEST(FilmPass, ThumbnailsOfTheWholeReach) {
    for (const Model model : models()) {
        SCOPED_TRACE(protocol::model::name(model));
        FilmRig f(model);
        protocol::decode::Samples samples;
        auto pass = f.s().scan_thumbnail_with(samples, {});
        ASSERT_TRUE(pass) << error::debug_string(pass.error());
        EXPECT_TRUE(pass->complete);
        const auto rendered = f.rig.unit->pass();
        EXPECT_EQ(film_mismatch(*rendered, samples), std::nullopt);
        // Every window starts at its start-up exposure.
        for (const auto& bytes : f.rig.unit->windows()) {
            const auto w = Window::try_from(bytes);
            if (w && w->kind.contains(sw::kind::THUMBNAIL)) {
                EXPECT_EQ(w->exposure, emulator::white_balance_exposure(w->id));
            }
        }
    }
}

TEST(FilmPass, AWholeFrameAtTheOpticalResolution) {
    FilmRig f(Model::Ls5000);
    const auto frame = f.rig.unit->film().frames.front();
    const scan::window::Recipe recipe{4000, 1, sw::interleaving::LINE_WITHOUT_DISTANCE.bits(), true};
    auto windows = recipe.windows(f.s().caps, {frame.top, frame.left, frame.top + frame.length, frame.left + frame.width});
    ASSERT_TRUE(windows);
    protocol::decode::Samples samples;
    auto pass = f.s().scan_pass_with(*windows, START, samples, {});
    ASSERT_TRUE(pass) << error::debug_string(pass.error());
    EXPECT_TRUE(pass->complete);
    EXPECT_EQ(pass->rows, frame.width);
    EXPECT_EQ(pass->cols, frame.length);
    EXPECT_EQ(film_mismatch(*f.rig.unit->pass(), samples, 7), std::nullopt);
}

TEST(FilmPass, OverTheUsbAndSgLinks) {
    struct Case {
        Model model;
        Front front;
        emulator::ImageFaults faults;
        bool complete;
    };
    const Case cases[] = {
        {Model::Ls5000, Front::Usb, {}, true},
        {Model::Ls8000, Front::Sg, {}, true},
        {Model::Ls8000, Front::Sg, {.end_at = 40000, .ili = true}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", protocol::model::name(c.model), c.front == Front::Usb ? "USB" : "SG"));
        Bench bench(c.model, c.front);
        bench.unit->script_image(c.faults);
        auto s = bench.open();
        ASSERT_TRUE(s) << error::debug_string(s.error());
        const auto frame = bench.unit->film().frames.front();
        const scan::window::Recipe recipe{1000, 2, sw::interleaving::LINE_WITHOUT_DISTANCE.bits(), true};
        auto windows = recipe.windows(s->caps, {frame.top, frame.left, frame.top + 600, frame.left + 800});
        ASSERT_TRUE(windows) << error::debug_string(windows.error());
        protocol::decode::Samples samples;
        auto pass = s->scan_pass_with(*windows, START, samples, {});
        ASSERT_TRUE(pass) << error::debug_string(pass.error());
        EXPECT_EQ(pass->complete, c.complete);
        if (c.complete) {
            EXPECT_EQ(film_mismatch(*bench.unit->pass(), samples), std::nullopt);
        }
        EXPECT_FALSE(bench.unit->scanning());
    }
}

}  // namespace
}  // namespace vexlor::test_support
