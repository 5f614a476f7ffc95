// The status protocol every session command runs under: waits, unit attentions, cooperation.
#include <algorithm>
#include <numeric>

#include <gtest/gtest.h>

#include "diag/log.hpp"
#include "cpp/refusal.hpp"
#include "cpp/session/rig.hpp"
#include "try.hpp"

namespace vexlor::test_support {
namespace {

using namespace std::chrono_literals;
using emulator::Response;
using emulator::Unit;
using session::opcode::TEST_UNIT_READY;
using transport::Data;

constexpr std::array<std::uint8_t, 6> TUR{0, 0, 0, 0, 0, 0};
constexpr std::uint8_t VENDOR_OP = 0xD5;  // a command of the test's own, with no other meaning
constexpr std::array<std::uint8_t, 6> VENDOR{VENDOR_OP, 0, 0, 0, 0, 0};

// A handler answering from a list, then good for ever.
Unit::Handler answers(std::vector<Response> list) {
    auto i = std::make_shared<std::size_t>(0);
    return [list = std::move(list), i](Unit&, auto, auto) { return *i < list.size() ? list[(*i)++] : Response::good(); };
}

std::vector<Response> times(std::size_t n, const Response& r) { return std::vector<Response>(n, r); }

std::size_t count_op(const std::vector<Cdb>& sent, std::uint8_t op) {
    return std::count_if(sent.begin(), sent.end(), [op](const Cdb& c) { return !c.empty() && c[0] == op; });
}

// Standard INQUIRY only: one per capability probe.
std::size_t probes(const std::vector<Cdb>& sent) {
    return std::count_if(sent.begin(), sent.end(), [](const Cdb& c) { return c[0] == 0x12 && c[1] == 0; });
}

const Response ATTENTION = check(6, 0x29, 0);
const Response COOPERATE = check(9, 0x80, 0x01);

// Cooperation READs answer record `n` of the list, records being [9, n] (a kind nobody names).
void serve_cooperation(Unit& unit, std::vector<std::uint8_t> ids) {
    auto next = std::make_shared<std::size_t>(0);
    unit.on(0x28, [ids = std::move(ids), next](Unit&, std::span<const std::uint8_t> cdb, auto) {
        const std::uint8_t id = ids[std::min(*next, ids.size() - 1)];
        const std::array<std::uint8_t, 2> payload{9, id};
        // The header read comes first; the record read takes the next id.
        if (cdb[8] != 6) ++*next;
        return record(0x87, payload, cdb);
    });
}

TEST(StatusProtocol, ZeroTimeoutSendsNothing) {
    Rig rig;
    auto& s = rig.open();
    const auto r = s.run_handshake(TUR, Data::none(), 0s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), error::Error(transport::Error::timeout(0s)));
    EXPECT_TRUE(rig.sent().empty());
}

TEST(StatusProtocol, NotReadyPausesUntilTheCallersDeadline) {
    Rig rig;
    auto& s = rig.open();
    const Response moving = check(2, 0x04, 0x01, 1), measuring = check(2, 0x04, 0x01, 2);
    std::vector<Response> spell = times(5, moving);
    spell.push_back(measuring);
    auto rest = times(100, moving);
    spell.insert(spell.end(), rest.begin(), rest.end());
    rig.unit->on(TEST_UNIT_READY, answers(spell));
    diag::Capture cap;
    const auto r = s.test_unit_ready(1s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), error::Error(transport::Error::timeout(1s)));
    EXPECT_EQ(error::to_string(r.error()), "timed out after 1s");
    const auto sleeps = rig.clock.sleeps();
    EXPECT_EQ(sleeps.size(), 10u);
    for (auto d : sleeps) EXPECT_EQ(d, 100ms);
    EXPECT_EQ(rig.sent().size(), 10u);
    // One event per change of activity: moving, measuring, moving again.
    const auto waits = cap.find(diag::Level::Debug, "waiting", "vexlor::session");
    ASSERT_EQ(waits.size(), 3u);
    EXPECT_EQ(*waits[0].value("activity"), "MovingMechanism");
    EXPECT_EQ(*waits[1].value("activity"), "MeasuringCorrection");
}

TEST(StatusProtocol, AdjustedAnswerIsSuccessWithANote) {
    Rig rig;
    auto& s = rig.open();
    rig.unit->on(TEST_UNIT_READY, answers({check(1, 0x37, 0)}));
    diag::Capture cap;
    ASSERT_TRUE(s.test_unit_ready(5s));
    const auto notes = cap.find(diag::Level::Info, "the scanner had a note about that", "vexlor::session");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(*notes[0].value("adjustment"), "ResolutionRounded");
    EXPECT_EQ(*notes[0].value("opcode"), "0");
    EXPECT_EQ(rig.sent().size(), 1u);
}

TEST(StatusProtocol, FifteenAttentionsAreWaitedOutTheSixteenthGivesUp) {
    {
        Rig rig;
        auto& s = rig.open();
        rig.unit->on(TEST_UNIT_READY, answers(times(15, ATTENTION)));
        ASSERT_TRUE(s.test_unit_ready(5s));
        const auto sent = rig.sent();
        EXPECT_EQ(count_op(sent, TEST_UNIT_READY), 16u);
        EXPECT_EQ(probes(sent), 15u);
    }
    {
        Rig rig;
        auto& s = rig.open();
        rig.unit->on(TEST_UNIT_READY, answers(times(16, ATTENTION)));
        diag::Capture cap;
        const auto r = s.test_unit_ready(5s);
        expect_refused(r, "command", "the unit raised 16 unit attentions without running it, last Reset");
        EXPECT_EQ(probes(rig.sent()), 16u);
        const auto warn = cap.find(diag::Level::Warn, "giving up on a device that will not settle");
        ASSERT_EQ(warn.size(), 1u);
        EXPECT_EQ(*warn[0].value("changes"), "16");
        EXPECT_EQ(*warn[0].value("change"), "Reset");
    }
}

TEST(StatusProtocol, AttentionsAreCountedPerExchange) {
    Rig rig;
    auto& s = rig.open();
    auto spell = times(15, ATTENTION);
    spell.push_back(COOPERATE);
    auto more = times(15, ATTENTION);
    spell.insert(spell.end(), more.begin(), more.end());
    rig.unit->on(VENDOR_OP, answers(spell));
    serve_cooperation(*rig.unit, {1});
    const auto r = s.run_handshake(VENDOR, Data::none(), 30s);
    ASSERT_TRUE(r) << error::debug_string(r.error());
    EXPECT_EQ(r->actions.size(), 1u);
}

TEST(StatusProtocol, CooperationRoundsAreBounded) {
    std::vector<std::uint8_t> ids(17);
    std::iota(ids.begin(), ids.end(), std::uint8_t{1});
    {
        Rig rig;
        auto& s = rig.open();
        rig.unit->on(VENDOR_OP, answers(times(16, COOPERATE)));
        serve_cooperation(*rig.unit, ids);
        const auto r = s.run_handshake(VENDOR, Data::none(), 30s);
        ASSERT_TRUE(r) << error::debug_string(r.error());
        ASSERT_EQ(r->actions.size(), 16u);
        EXPECT_EQ(r->actions[15], (protocol::data::CooperativeAction{protocol::data::CooperativeAction::Unknown{9, {9, 16}}}));
    }
    {
        Rig rig;
        auto& s = rig.open();
        rig.unit->on(VENDOR_OP, answers(times(17, COOPERATE)));
        serve_cooperation(*rig.unit, ids);
        const auto r = s.run_handshake(VENDOR, Data::none(), 30s);
        ASSERT_FALSE(r);
        const auto* u = r.error().get_if<error::Error::Unsupported>();
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->op, "host cooperation");
        EXPECT_TRUE(u->reason.starts_with("the unit asked for 17 things and was still going: [(Thumbnail, ")) << u->reason;
        EXPECT_EQ(count_op(rig.sent(), VENDOR_OP), 17u);
    }
}

TEST(StatusProtocol, TheSameRequestTwiceIsRefused) {
    Rig rig;
    auto& s = rig.open();
    rig.unit->on(VENDOR_OP, answers(times(3, COOPERATE)));
    serve_cooperation(*rig.unit, {1, 2, 2});
    expect_refused(s.run_handshake(VENDOR, Data::none(), 30s), "host cooperation", "the unit asked for Thumbnail twice over");
}

TEST(StatusProtocol, CooperationRecordFaults) {
    {
        // A unit asking for cooperation it cannot hand over.
        Rig rig;
        auto& s = rig.open();
        s.caps.features.data_types &= ~(std::uint64_t{1} << 20);
        rig.unit->on(VENDOR_OP, answers({COOPERATE}));
        expect_refused(s.run_handshake(VENDOR, Data::none(), 30s), "read data type", "this unit does not offer Cooperation");
        EXPECT_EQ(count_op(rig.sent(), 0x28), 0u);
    }
    {
        Rig rig;
        auto& s = rig.open();
        rig.unit->on(VENDOR_OP, answers({COOPERATE}));
        rig.unit->on(0x28, [](Unit&, std::span<const std::uint8_t> cdb, auto) { return record(0x87, {}, cdb); });
        const auto r = s.run_handshake(VENDOR, Data::none(), 30s);
        ASSERT_FALSE(r);
        EXPECT_EQ(error::to_string(r.error()), "io error: Cooperation was 0 bytes");
    }
}

TEST(StatusProtocol, FailingClassesBecomeTheirErrors) {
    Rig rig;
    auto& s = rig.open();
    struct Case {
        Response answer;
        std::string text;
    };
    const std::vector<Case> cases{
        {Response{.status = 0x18, .data_in = {}}, "another initiator holds the scanner"},
        {check(2, 0x3A, 0, 1), "No film or holder is loaded"},
        {check(4, 0x44, 0), "scanner fault: hardware error (Some(04h-44h-00h-00h raw=[02, 04, 44, 00, 00, 00, 00, 00]))"},
        {check(5, 0x2C, 0), "scanner rejected the command: command sequence error (Some(05h-2Ch-00h-00h raw=[02, 05, 2C, 00, 00, 00, 00, 00]))"},
    };
    for (const auto& c : cases) {
        rig.unit->on(TEST_UNIT_READY, answers({c.answer}));
        const auto r = s.test_unit_ready(5s);
        ASSERT_FALSE(r);
        EXPECT_EQ(error::to_string(r.error()), c.text);
    }
}

TEST(StatusProtocol, TolerateTellsAMissingOpcodeFromOtherRefusals) {
    Rig rig;
    auto& s = rig.open();
    const std::array<std::uint8_t, 6> missing{0xD7, 0, 0, 0, 0, 0};
    EXPECT_EQ(s.tolerate(missing), false);
    rig.unit->on(VENDOR_OP, answers({check(5, 0x24, 0)}));
    const auto r = s.tolerate(VENDOR);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_refusal(protocol::sense::Refusal::BadCdbField));
}

TEST(StatusProtocol, AbortWaitsForTheUnitOnlyWhenItHasAbort) {
    {
        Rig rig;
        auto& s = rig.open();
        EXPECT_EQ(s.abort(), true);
        EXPECT_EQ(rig.sent(), (std::vector<Cdb>{{0xC0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}}));
    }
    {
        Rig rig;
        rig.unit->on(0xC0, [](Unit&, auto, auto) { return check(5, 0x20, 0); });
        auto& s = rig.open();
        diag::Capture cap;
        EXPECT_EQ(s.abort(), false);
        EXPECT_EQ(rig.sent(), (std::vector<Cdb>{{0xC0, 0, 0, 0, 0, 0}}));
        EXPECT_TRUE(cap.contains(diag::Level::Debug, "this unit has no ABORT"));
        // A failing ABORT is only logged by the best-effort stop.
        rig.unit->on(0xC0, [](Unit&, auto, auto) { return check(4, 0x44, 0); });
        s.abandon_scan();
        EXPECT_TRUE(cap.contains(diag::Level::Warn,
                                 "could not stop the scan, so it is left open - the next command will be refused out of sequence"));
    }
}

// The caller's stops: `first` after so many asks, a second one after `second` more (0: never).
session::Session::AskStop stops_after(int first, int second = 0) {
    auto asks = std::make_shared<int>(0);
    return [=] {
        const int n = ++*asks;
        return n <= first                                 ? session::Stop::none
               : (second == 0 || n <= first + second) ? session::Stop::call
                                                        : session::Stop::call_and_cleanup;
    };
}

// The clean-up stop waits for nothing once the unit has taken ABORT: one look at the unit, and a
// WARN naming its state only when it is not ready.
TEST(StatusProtocol, TheCleanUpStopDoesNotWaitForTheUnitToBeReady) {
    const std::string unready = "the scan is stopped, but the unit is not ready yet - the next command waits for it";
    struct Case {
        const char* name;
        Response look;       // what TEST UNIT READY answers after ABORT, for ever
        const char* state;   // in the WARN; nullptr: no WARN
    };
    const Case cases[] = {
        {"ready", Response::good(), nullptr},
        {"becoming ready", check(2, 0x04, 0x01, 0), "ActivatingOperation"},
        {"moving", check(2, 0x04, 0x01, 1), "MovingMechanism"},
        {"nothing loaded", check(2, 0x3A, 0x00, 1), nullptr},
        {"a hardware error", check(4, 0x44, 0x00), "hardware error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        auto& s = rig.open();
        rig.unit->on(TEST_UNIT_READY, [look = c.look](Unit&, auto, auto) { return look; });
        s.set_interrupt(stops_after(0));  // the stop that led to the clean-up
        const auto paused = rig.clock.sleeps().size();
        diag::Capture cap;
        s.abandon_scan();
        EXPECT_EQ(rig.sent(), (std::vector<Cdb>{{0xC0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}}));
        EXPECT_EQ(rig.clock.sleeps().size(), paused);  // no pause for the unit
        const auto warned = cap.find(diag::Level::Warn, unready);
        EXPECT_FALSE(cap.contains(diag::Level::Warn,
                                  "could not stop the scan, so it is left open - the next command will be refused out of sequence"));
        if (!c.state) {
            EXPECT_TRUE(warned.empty());
            continue;
        }
        ASSERT_EQ(warned.size(), 1u);
        const auto& fields = warned[0].fields;
        EXPECT_NE(std::find(fields.begin(), fields.end(), diag::Field{"left", "not ready"}), fields.end());
        const auto state = std::find_if(fields.begin(), fields.end(), [](const diag::Field& f) { return f.name == "state"; });
        ASSERT_NE(state, fields.end());
        EXPECT_NE(state->value.find(c.state), std::string::npos) << state->value;
    }
}

TEST(StatusProtocol, ACommandTheUnitNeverFinishesIsCutShortByTheCallersStop) {
    struct Case {
        const char* name;
        emulator::Stall how;
    };
    for (const auto& c : {Case{"the data never comes", emulator::Stall::Data}, Case{"busy for ever", emulator::Stall::Busy}}) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.unit->on(VENDOR_OP, answers({}));
        auto& s = rig.open();
        rig.unit->stall(VENDOR_OP, c.how, 1);
        s.set_interrupt(stops_after(3));
        const auto began = std::chrono::steady_clock::now();
        const auto r = s.run(VENDOR, Data::none(), 180s);
        EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), error::Error::cancelled());
        s.set_interrupt({});
        EXPECT_TRUE(s.run(VENDOR, Data::none(), 1s));  // the next command goes through
    }
}

TEST(StatusProtocol, CleanUpIsBoundedAndASecondStopEndsIt) {
    using session::Stop;
    struct Case {
        const char* name;
        session::Session::AskStop stop;
        bool bounded;  // the clean-up runs to its 5 s bound
    };
    const Case cases[] = {
        // The first stop is the one that led to the clean-up: it does not cut it short.
        {"a second stop", stops_after(0, 3), false},
        {"no second stop", stops_after(0), true},
        // A clean-up begun for a failure: the first stop, asked during it, ends it.
        {"a first stop during the clean-up", stops_after(2), false},
        // A drop, or the exit after a Ctrl-C: asked before the clean-up began, and reaching it.
        {"a stop reaching clean-ups", [] { return Stop::call_and_cleanup; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // The stalled ABORT waits on the rig's clock too, so the bound passes in test time.
        auto opened = session::Session::open(std::make_unique<emulator::LocalTransport>(rig.unit, rig.clock), rig.clock);
        ASSERT_TRUE(opened) << error::debug_string(opened.error());
        auto& s = rig.session.emplace(std::move(*opened));
        rig.unit->stall(session::opcode::ABORT, emulator::Stall::Data);
        s.set_interrupt(c.stop);
        diag::Capture cap;
        const auto began = rig.clock.now();
        s.abandon_scan();
        const auto took = rig.clock.now() - began;
        if (c.bounded) {
            EXPECT_GE(took, 5s);
            EXPECT_LT(took, 5100ms);
        } else {
            EXPECT_LT(took, 100ms);
        }
        const auto warned = cap.find(diag::Level::Warn,
                                     "could not stop the scan, so it is left open - the next command will be refused out of sequence");
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_NE(std::find(warned[0].fields.begin(), warned[0].fields.end(), diag::Field{"left", "scanning"}),
                  warned[0].fields.end());
    }
}

TEST(StatusProtocol, ClosingOnAUnitThatStaysNotReadyIsBoundedAndSaysItIsLeftReserved) {
    Rig rig;
    rig.open();
    rig.unit->not_ready({{emulator::activity::OPERATING, 1'000'000}});
    diag::Capture cap;
    rig.session.reset();
    const auto warned = cap.find(diag::Level::Warn, "could not release the scanner");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(std::find(warned[0].fields.begin(), warned[0].fields.end(), diag::Field{"left", "reserved"}), warned[0].fields.end());
    // Its status protocol waited out the clean-up's bound, no more.
    const auto slept = rig.clock.sleeps();
    EXPECT_LE(std::accumulate(slept.begin(), slept.end(), clock::Duration{}), 6s);
}

TEST(StatusProtocol, AReleaseCutShortByTheCallersStopSaysWhatStoppedIt) {
    // The stop becomes a cancel, which says nothing of a scan there: the WARN names the stop.
    struct Case {
        const char* name;
        session::Session::SayStop say;
        const char* e;
    };
    const Case cases[] = {
        {"the caller says", [] { return std::string("interrupted by KeyboardInterrupt"); }, "interrupted by KeyboardInterrupt"},
        {"the caller cannot tell", [] { return std::string(); }, "cut short by the caller's stop"},
        {"the caller says nothing", {}, "cut short by the caller's stop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.open();
        rig.unit->not_ready({{emulator::activity::OPERATING, 1'000'000}});
        rig.session->set_interrupt([] { return session::Stop::call_and_cleanup; }, c.say);
        diag::Capture cap;
        rig.session.reset();
        const auto warned = cap.find(diag::Level::Warn, "could not release the scanner");
        ASSERT_EQ(warned.size(), 1u);
        ASSERT_NE(warned[0].value("e"), nullptr);
        EXPECT_EQ(*warned[0].value("e"), c.e);
    }
}

TEST(StatusProtocol, ALinkTimeOutSaysTheCallersTimeOut) {
    // The link is handed what is left before the deadline; the error names what the caller asked.
    Rig rig;
    auto opened = session::Session::open(std::make_unique<emulator::LocalTransport>(rig.unit, rig.clock), rig.clock);
    ASSERT_TRUE(opened) << error::debug_string(opened.error());
    auto& s = rig.session.emplace(std::move(*opened));
    Response stalled;
    stalled.stall = emulator::Stall::Data;
    rig.unit->on(VENDOR_OP, answers({check(2, 0x04, 0x01, 1), stalled}));
    const auto began = rig.clock.now();
    const auto r = s.run(VENDOR, Data::none(), 2s);
    ASSERT_FALSE(r);
    EXPECT_EQ(error::to_string(r.error()), "timed out after 2s");
    EXPECT_EQ(r.error(), error::Error(transport::Error::timeout(2s)));
    EXPECT_EQ(rig.clock.now() - began, 2s);  // the pause, then the rest of the 2 s on the link
}

// ---- an operation cut short ----

namespace cut {

using protocol::data::Op;
using protocol::model::Model;
constexpr std::uint8_t AUTOFOCUS = 0xA0, LOAD = 0xD1;
const Cdb TUR_CDB{0, 0, 0, 0, 0, 0};
const Cdb DIAGNOSTIC{0x1D, 0x04, 0, 0, 0, 0};
const char* const COLLECTED = "collected the outcome of an operation cut short earlier";

error::Result<void> load(session::Session& s) {
    VX_CHECK(s.load());
    return {};
}

error::Result<void> autofocus(session::Session& s) {
    const auto& a = s.caps.address;
    return s.autofocus(a.x.origin_max, a.y.origin_max, std::nullopt);
}

// Starts `call` on a unit that takes `polls` polls over the operation `op`, and cuts it short
// with the caller's stop at its second poll.
void cut_short(Rig& rig, std::uint8_t op, int polls, const std::function<error::Result<void>(session::Session&)>& call) {
    rig.unit->takes(op, polls);
    rig.session->set_interrupt(stops_after(1));
    const auto r = call(*rig.session);
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error(), error::Error::cancelled());
    rig.session->set_interrupt({});
    rig.mark();
}

}  // namespace cut

TEST(CutShort, TheNextCommandCollectsTheOutcomeTheUnitHeldForIt) {
    using namespace cut;
    struct Case {
        const char* name;
        std::function<void(Unit&)> script;
        std::uint8_t op;
        std::function<error::Result<void>(session::Session&)> call;
        const char* outcome;
        std::size_t polls;  // TEST UNIT READYs of the collection
        bool diagnosed;     // the collection asked for the self-test
        bool set_window;    // the next command is SET WINDOW, sent straight on the link
    };
    const Case cases[] = {
        {"a load with nothing waiting", [](Unit&) {}, LOAD, load, "The adapter has nothing left to load", 4, false, false},
        {"an autofocus that does not reach focus", [](Unit& u) { u.set_focus_found(false); }, AUTOFOCUS, autofocus,
         "autofocus did not reach focus", 4, true, false},
        {"a load that takes film in", [](Unit& u) { u.set_waiting(true); }, LOAD, load, "ready", 4, false, true},
        // The trigger cut short on the link: the unit may have taken it, so it is asked.
        {"a trigger cut short", [](Unit& u) { u.stall(session::opcode::TRIGGER, emulator::Stall::Data, 1); }, LOAD, load,
         "ready", 1, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(Model::Ls50, Rig::Handlers::Stateful);
        auto& s = rig.open();
        const auto held = s.windows();
        ASSERT_TRUE(held && !held->empty());
        auto window = held->front();
        window.interleaving = protocol::caps::set_window::interleaving::LINE_WITHOUT_DISTANCE;
        c.script(*rig.unit);
        cut_short(rig, c.op, 5, c.call);
        diag::Capture cap;
        if (c.set_window) {
            const auto w = s.set_window(window);
            EXPECT_TRUE(w) << error::debug_string(w.error());
        } else {
            EXPECT_EQ(s.media_loaded(), true);
        }
        // The rest of the operation's polls, its outcome, the self-test's word on a mechanism
        // failure, then the command itself.
        std::vector<Cdb> expected(c.polls, TUR_CDB);
        if (c.diagnosed) expected.push_back(DIAGNOSTIC);
        const auto sent = rig.sent();
        ASSERT_GT(sent.size(), expected.size());
        EXPECT_EQ(std::vector<Cdb>(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
        EXPECT_EQ(sent[expected.size()][0], c.set_window ? session::opcode::SET_WINDOW : session::opcode::TEST_UNIT_READY);
        const auto said = cap.find(diag::Level::Info, COLLECTED, "vexlor::session");
        ASSERT_EQ(said.size(), 1u);
        EXPECT_EQ(*said[0].value("operation"), protocol::data::debug_string(Op(c.op)));
        EXPECT_NE(said[0].value("outcome")->find(c.outcome), std::string::npos) << *said[0].value("outcome");
        // Collected once: the next command is only itself.
        rig.mark();
        EXPECT_TRUE(s.media_loaded());
        EXPECT_EQ(rig.sent(), std::vector<Cdb>{TUR_CDB});
        EXPECT_EQ(cap.find(diag::Level::Info, COLLECTED).size(), 1u);
    }
}

TEST(CutShort, AFaultThatPersistsStillFailsTheCallThatMeetsIt) {
    using namespace cut;
    Rig rig(Model::Ls50, Rig::Handlers::Stateful);
    auto& s = rig.open();
    cut_short(rig, LOAD, 5, load);
    // The unit reports a mechanism failure, and again for the next command.
    rig.unit->fail(TEST_UNIT_READY, 2, {0x02, 0x04, 0x02});
    diag::Capture cap;
    const auto r = s.media_loaded();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_failure<protocol::sense::Failure::Mechanism>()) << error::debug_string(r.error());
    const auto said = cap.find(diag::Level::Info, COLLECTED);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].value("outcome")->find("mechanical error"), std::string::npos);
}

TEST(CutShort, ACollectionCutShortIsLeftForTheCallAfter) {
    using namespace cut;
    Rig rig(Model::Ls50, Rig::Handlers::Stateful);
    auto& s = rig.open();
    cut_short(rig, LOAD, 10, load);
    diag::Capture cap;
    // A clean-up goes on at once and stays bounded: it leaves the collection to the next call.
    {
        const session::Cleanup cleaning(s);
        ASSERT_TRUE(s.windows());
    }
    const auto in_clean_up = rig.sent();
    EXPECT_FALSE(in_clean_up.empty());
    EXPECT_EQ(std::count(in_clean_up.begin(), in_clean_up.end(), TUR_CDB), 0);
    rig.mark();
    // A new stop ends the collection as a cancel; the unit still holds the outcome.
    s.set_interrupt(stops_after(1));
    EXPECT_EQ(s.media_loaded(), std::unexpected(error::Error::cancelled()));
    s.set_interrupt({});
    EXPECT_EQ(rig.sent(), std::vector<Cdb>(2, TUR_CDB));
    EXPECT_TRUE(cap.find(diag::Level::Info, COLLECTED).empty());
    EXPECT_EQ(s.media_loaded(), true);
    EXPECT_EQ(cap.find(diag::Level::Info, COLLECTED).size(), 1u);
    // A link failure during the collection is the call's error.
    cut_short(rig, LOAD, 10, load);
    rig.unit->unplug();
    const auto r = s.media_loaded();
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().get_if<error::Error::Transport>()) << error::debug_string(r.error());
    EXPECT_EQ(cap.find(diag::Level::Info, COLLECTED).size(), 1u);
}

}  // namespace
}  // namespace vexlor::test_support
