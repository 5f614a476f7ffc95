// Opening and closing a session, and the media operations, over a scripted unit.
#include <algorithm>

#include <gtest/gtest.h>

#include "cpp/refusal.hpp"
#include "cpp/session/rig.hpp"
#include "diag/log.hpp"
#include "emulator/pages.hpp"
#include "emulator/testbed.hpp"
#include "session/probe.hpp"
#include "transport/linux.hpp"
#include "transport/usb.hpp"

namespace vexlor::test_support {
namespace {

using namespace std::chrono_literals;
using emulator::Response;
using emulator::Unit;
using protocol::model::Model;

// Command blocks are compared byte for byte with what the unit records, so each must match
// exactly, control byte included; TUR is six zero bytes.
const Cdb TUR{0, 0, 0, 0, 0, 0};
const Cdb ABORT{0xC0, 0, 0, 0, 0, 0};
const Cdb RESERVE{0x16, 0, 0, 0, 0, 0};
const Cdb RELEASE{0x17, 0, 0, 0, 0, 0};
// Allocation length 8 asks for the header alone; the length of the full read is worked out from
// it, 8 plus 50 for each window held (see windows() below).
const Cdb GET_WINDOW_HEADER{0x25, 0, 0, 0, 0, 0, 0, 0, 8, 0x80};
// Byte 4, 0Ch, announces a 12-byte parameter list, the one the first test checks byte by byte.
const Cdb MODE_SELECT{0x15, 0x10, 0, 0, 0x0C, 0};

// The commands after the probe's INQUIRYs.
std::vector<Cdb> after_probe(const std::vector<Cdb>& all) {
    // Skips only the leading run of INQUIRYs (opcode 12h); a later INQUIRY, such as a frame-table
    // page read, stays in the result, and an all-INQUIRY log gives an empty one.
    auto it = std::find_if(all.begin(), all.end(), [](const Cdb& c) { return c[0] != 0x12; });
    return {it, all.end()};
}

Unit::Handler once_then_good(Response first) {
    // The flag sits in a shared_ptr so every copy of the handler the unit keeps sees the same
    // state: the first call answers `first`, each later one good.
    auto used = std::make_shared<bool>(false);
    return [first, used](Unit&, auto, auto) {
        if (*used) return Response::good();
        *used = true;
        return first;
    };
}

TEST(SessionOpen, SequenceOfAUnitWithMediumLoaded) {
    Rig rig(Model::Ls50);
    std::vector<std::uint8_t> list;
    // The second function tells the unit how many bytes the host sends out with the command: byte
    // 4 of the CDB, 12 for MODE_SELECT.
    rig.unit->on(0x15, Unit::Command{[&list](Unit&, auto, std::span<const std::uint8_t> out) {
                                         list.assign(out.begin(), out.end());
                                         return Response::good();
                                     },
                                     [](auto cdb) { return std::size_t{cdb[4]}; }});
    diag::Capture cap;
    auto r = rig.try_open();
    ASSERT_TRUE(r) << error::debug_string(r.error());
    EXPECT_TRUE(r->reserved);
    EXPECT_EQ(r->units, 4000);
    EXPECT_FALSE(r->curves);  // no CCD page on this model
    // Bytes 8 and 9 carry the unit count big-endian: 0x0F, 0xA0 is 4000, the same value r->units
    // reports.
    EXPECT_EQ(list, (std::vector<std::uint8_t>{0, 0, 0, 0, 0x03, 0x06, 0, 0, 0x0F, 0xA0, 0, 0}));
    const Cdb get_all{0x25, 0, 0, 0, 0, 0, 0, 0, 8, 0x80};  // the header says 6 more bytes: 8 in all
    const Cdb get_parameter{0xE1, 0, 0xC1, 0, 0, 0, 0, 0, 9, 0};
    // The windows are read twice, header then full list each time: once before RESERVE to look for
    // a stale scan, and again after the readiness check that follows MODE SELECT.
    EXPECT_EQ(after_probe(rig.unit->received()),
              (std::vector<Cdb>{TUR, GET_WINDOW_HEADER, get_all, RESERVE, MODE_SELECT, TUR, GET_WINDOW_HEADER, get_all, get_parameter}));
    // Overwriting the expected destroys the session in place; its drop is what sends RELEASE, so
    // it is the last command the unit saw.
    r = std::unexpected(error::Error::not_found());  // closes
    EXPECT_EQ(rig.unit->received().back(), RELEASE);
}

TEST(SessionOpen, NothingLoadedLeavesTheMechanismAlone) {
    Rig rig(Model::Ls50);
    // Every TEST UNIT READY answers sense key 2, ASC 3Ah (medium not present in SCSI terms).
    rig.unit->on(0x00, [](Unit&, auto, auto) { return check(2, 0x3A, 0, 1); });
    diag::Capture cap;
    auto r = rig.try_open();
    ASSERT_TRUE(r) << error::debug_string(r.error());
    // Exactly one note of each is expected, so the session notices the empty unit once and does
    // not log it again.
    EXPECT_EQ(cap.find(diag::Level::Debug, "nothing is loaded").size(), 1u);
    EXPECT_EQ(cap.find(diag::Level::Debug, "nothing is loaded, so the mechanism is left alone").size(), 1u);
    const auto sent = rig.unit->received();
    // Only the stale-scan check reads the windows (header, then the empty list): no staging.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), GET_WINDOW_HEADER), 2);
}

TEST(SessionOpen, StaleScanIsStopped) {
    for (const bool has_abort : {true, false}) {
        Rig rig(Model::Ls50);
        // Only the first TEST UNIT READY reports 5/2Ch, read by the session as a scan still valid
        // from an earlier process; later ones answer good.
        rig.unit->on(0x00, once_then_good(check(5, 0x2C, 0)));
        // In the second round ABORT is refused with 5/20h, and the open must go on regardless.
        if (!has_abort) rig.unit->on(0xC0, [](Unit&, auto, auto) { return check(5, 0x20, 0); });
        diag::Capture cap;
        ASSERT_TRUE(rig.try_open());
        EXPECT_TRUE(cap.contains(diag::Level::Debug, "a scan was still valid from the last process, stopping it"));
        const auto sent = after_probe(rig.unit->received());
        // When ABORT succeeds, one more TEST UNIT READY comes before the window header read than
        // when the unit refuses it.
        const std::vector<Cdb> expected = has_abort ? std::vector<Cdb>{TUR, ABORT, TUR, TUR, GET_WINDOW_HEADER}
                                                    : std::vector<Cdb>{TUR, ABORT, TUR, GET_WINDOW_HEADER};
        // Only the start of the sequence is compared; what follows is left to the tests of the
        // full sequence.
        EXPECT_EQ(std::vector<Cdb>(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
    }
    // GET WINDOW refused out of sequence: ABORT, then on with the reservation.
    Rig rig(Model::Ls50);
    rig.unit->on(0x25, once_then_good(check(5, 0x2C, 0)));
    // An empty window list, so once the refusal has passed nothing stale is found.
    const auto list = window_list({});
    // The first GET WINDOW is refused with 5/2Ch; each later one is answered with the empty list
    // through the shared flag.
    rig.unit->on(0x25, [first = std::make_shared<bool>(true), list](Unit& u, auto cdb, auto out) {
        if (*first) {
            *first = false;
            return check(5, 0x2C, 0);
        }
        return list(u, cdb, out);
    });
    diag::Capture cap;
    ASSERT_TRUE(rig.try_open());
    EXPECT_TRUE(cap.contains(diag::Level::Debug, "a scan was still valid from earlier, stopping it"));
    const auto sent = after_probe(rig.unit->received());
    // After the ABORT and one readiness check the open goes straight to RESERVE, without reading
    // the windows again.
    EXPECT_EQ(std::vector<Cdb>(sent.begin(), sent.begin() + 5), (std::vector<Cdb>{TUR, GET_WINDOW_HEADER, ABORT, TUR, RESERVE}));
}

// The first readiness check may meet the outcome of an operation an earlier session cut short:
// such an outcome is asked about once more, so only a fault that persists, or another kind of
// answer, fails the open.
TEST(SessionOpen, AnOutcomeHeldFromBeforeIsAskedAboutOnce) {
    // Sense 2/04h/02h, which the session treats as a mechanism outcome that may be left from
    // before, so it asks again.
    const Response mechanism = check(2, 0x04, 0x02);
    struct Case {
        const char* name;
        std::vector<Response> ready;  // TEST UNIT READY's first answers, then good
        Response diagnostic;          // SEND DIAGNOSTIC's
        const char* said;             // the outcome the note names; nullptr: no note
        const char* error;            // nullptr: the session opens
        long asked;                   // TEST UNIT READYs before the windows are read
    };
    const Case cases[] = {
        {"nothing to load", {check(2, 0x3A, 0, 0)}, Response::good(), "The adapter has nothing left to load", nullptr, 2},
        {"an autofocus that did not reach focus", {mechanism}, check(1, 0x61, 0x02), "autofocus did not reach focus", nullptr, 2},
        {"a mechanism fault that persists", {mechanism, check(2, 0x04, 0x02, 7)}, Response::good(), "mechanical error",
         "scanner fault: mechanical error (Some(02h-04h-02h-07h raw=[02, 02, 04, 02, 07, 00, 00, 00]))", 2},
        {"a hardware error", {check(4, 0x44, 0)}, Response::good(), nullptr,
         "scanner fault: hardware error (Some(04h-44h-00h-00h raw=[02, 04, 44, 00, 00, 00, 00, 00]))", 1},
        {"another host's reservation", {Response{0x18, 0, 0, 0, 0, {}}}, Response::good(), nullptr,
         "another initiator holds the scanner", 1},
    };
    // Each case builds a fresh rig, so handlers and the log never carry over between cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(Model::Ls50);
        // The counter is shared across copies of the handler; it hands out the case's answers in
        // order, then good for ever.
        rig.unit->on(0x00, [ready = c.ready, next = std::make_shared<std::size_t>(0)](Unit&, auto, auto) {
            return *next < ready.size() ? ready[(*next)++] : Response::good();
        });
        // SEND DIAGNOSTIC (1Dh) answers the case's response each time it is sent.
        rig.unit->on(0x1D, [d = c.diagnostic](Unit&, auto, auto) { return d; });
        diag::Capture cap;
        const auto r = rig.try_open();
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(error::to_string(r.error()), c.error);
        } else {
            EXPECT_TRUE(r) << error::debug_string(r.error());
        }
        // TEST UNIT READYs are counted up to the first window header read; when the open fails
        // before any window read the iterator is end, so all are counted, e.g. 1 for the hardware
        // error.
        const auto sent = after_probe(rig.unit->received());
        const auto windows = std::find(sent.begin(), sent.end(), GET_WINDOW_HEADER);
        EXPECT_EQ(std::count(sent.begin(), windows, TUR), c.asked);
        // Only Info notes from the vexlor::session target are matched.
        const auto said = cap.find(diag::Level::Info, "the unit held the outcome of an operation from before this session, asking again",
                                   "vexlor::session");
        // Cases with no note must log none at all; the hardware error and the reservation conflict
        // are not asked about again.
        if (!c.said) {
            EXPECT_TRUE(said.empty());
            continue;
        }
        ASSERT_EQ(said.size(), 1u);
        // The outcome travels as a field of the note, matched by substring below.
        ASSERT_NE(said[0].value("outcome"), nullptr);
        EXPECT_NE(said[0].value("outcome")->find(c.said), std::string::npos) << *said[0].value("outcome");
    }
}

TEST(SessionOpen, AUnitWithoutReserveIsNeverReleased) {
    Rig rig(Model::Ls50);
    rig.unit->on(0x16, [](Unit&, auto, auto) { return check(5, 0x20, 0); });
    diag::Capture cap;
    {
        // Scoped so the session is dropped before the count: a reserved session would release on
        // drop, this one must not.
        auto r = rig.try_open();
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->reserved);
    }
    EXPECT_TRUE(cap.contains(diag::Level::Debug, "this unit has no RESERVE UNIT"));
    const auto sent = rig.unit->received();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), RELEASE), 0);
}

TEST(SessionOpen, FailureAfterReservingReleasesTheUnit) {
    Rig rig(Model::Ls50);
    // MODE SELECT is refused for an invalid parameter-list field (5/26h), after RESERVE has
    // already been taken.
    rig.unit->on(0x15, [](Unit&, auto, auto) { return check(5, 0x26, 0); });
    const auto r = rig.try_open();
    ASSERT_FALSE(r);
    // The refusal surfaces unchanged as the open's error, mapped to BadParamField.
    EXPECT_TRUE(r.error().is_refusal(protocol::sense::Refusal::BadParamField));
    EXPECT_EQ(rig.unit->received().back(), RELEASE);
}

TEST(SessionOpen, ReserveLostOnTheLinkIsGivenBack) {
    Rig rig(Model::Ls50);
    // The hook fails RESERVE on the link with a 30 s timeout before the unit sees it; every other
    // command passes through.
    const auto r = rig.try_open([](std::span<const std::uint8_t> cdb) -> std::optional<transport::Error> {
        if (cdb[0] == 0x16) return transport::Error::timeout(30s);
        return std::nullopt;
    });
    ASSERT_FALSE(r);
    // The transport's timeout is the open's error, not one raised by the later RELEASE.
    EXPECT_EQ(r.error(), error::Error(transport::Error::timeout(30s)));
    // The unit never saw the RESERVE the link lost, but it is told to release all the same.
    EXPECT_EQ(rig.unit->received().back(), RELEASE);
}

TEST(SessionOpen, ProbeFailures) {
    struct Case {
        std::function<void(Unit&)> setup;
        std::string text;
    };
    // Qualifier 1 and device type 3 both fail the probe at the first INQUIRY; a scanner answers
    // type 6, as in vpd_override.
    const std::vector<Case> cases{
        {[](Unit& u) { u.set_qualifier(1); }, "no such scanner"},
        {[](Unit& u) { u.set_device_type(3); }, "no such scanner"},
        {[](Unit& u) { u.set_inquiry(Unit::Inquiry::Short); }, "page 00h truncated: need 36 bytes, got 35"},
    };
    for (const auto& c : cases) {
        Rig rig(Model::Ls50);
        c.setup(*rig.unit);
        const auto r = rig.try_open();
        ASSERT_FALSE(r);
        EXPECT_EQ(error::to_string(r.error()), c.text);
        // The probe stops at the first INQUIRY, so that is the only command sent.
        EXPECT_EQ(rig.unit->received().size(), 1u);
    }
}

// A unit answering INQUIRY with `vpd` for the given pages and the model's own for the rest.
void vpd_override(Unit& unit, std::uint8_t page, Unit::Handler answer) {
    // The whole INQUIRY handler is replaced, so a second call swaps the overridden page rather
    // than adding one.
    unit.on(0x12, [page, answer](Unit& u, std::span<const std::uint8_t> cdb, std::span<const std::uint8_t> out) {
        // Bit 0 of byte 1 is EVPD, byte 2 the page code: only the chosen vital-data page goes to
        // `answer`.
        if ((cdb[1] & 1) && cdb[2] == page) return answer(u, cdb, out);
        auto d = std::vector<std::uint8_t>{};
        if (cdb[1] & 1) {
            auto p = emulator::vpd_page(u.model(), cdb[2]);
            // A page the model lacks is refused for an invalid CDB field (5/24h).
            if (!p) return check(5, 0x24, 0);
            d = *p;
        } else {
            // Standard reply: 36 bytes padded with spaces, byte 0 = 6 for a scanner, product text
            // from byte 16.
            d.assign(36, 0x20);
            d[0] = 6;
            const std::string prod = emulator::product_text(u.model());
            std::copy(prod.begin(), prod.end(), d.begin() + 16);
        }
        // Cut to the allocation length in byte 4, as a unit does; e.g. 24h keeps all 36 bytes.
        if (d.size() > cdb[4]) d.resize(cdb[4]);
        return Response::with_data(d);
    });
}

TEST(SessionProbe, PagesAndTheirFaults) {
    {
        // E3 refused for an invalid field: no curves page; a hardware error fails the probe.
        Rig rig(Model::Ls4000);
        // Page E3h refused for an invalid field is read as an absent CCD page, not as a fault.
        vpd_override(*rig.unit, 0xE3, [](Unit&, auto, auto) { return check(5, 0x24, 0); });
        emulator::LocalTransport t(rig.unit);
        diag::Capture cap;
        const auto caps = session::probe::capabilities(t);
        ASSERT_TRUE(caps) << error::debug_string(caps.error());
        EXPECT_FALSE(caps->ccd);
        EXPECT_TRUE(cap.contains(diag::Level::Debug, "this unit has no CCD measurement page", "vexlor::session::probe"));
        // The same page failing with a hardware error (4/44h) fails the whole probe.
        vpd_override(*rig.unit, 0xE3, [](Unit&, auto, auto) { return check(4, 0x44, 0); });
        EXPECT_FALSE(session::probe::capabilities(t));
    }
    struct Case {
        std::uint8_t page;
        std::vector<std::uint8_t> reply;
        std::string text;
    };
    // Page C1h answering with page code C8h in byte 1 is rejected; E1h needs at least 4 bytes and
    // gets 3.
    const std::vector<Case> cases{
        {0xC1, {0x06, 0xC8, 0x00, 0x00, 0x00}, "page C1h byte 1: page code = 0xc8"},
        {0xE1, {0x06, 0xE1, 0x00}, "page E1h truncated: need 4 bytes, got 3"},
    };
    for (const auto& c : cases) {
        Rig rig(Model::Ls50);
        vpd_override(*rig.unit, c.page, [reply = c.reply](Unit&, auto, auto) { return Response::with_data(reply); });
        emulator::LocalTransport t(rig.unit);
        const auto r = session::probe::capabilities(t);
        ASSERT_FALSE(r);
        EXPECT_EQ(error::to_string(r.error()), c.text);
    }
}

TEST(SessionProbe, FrameTablePageOnlyWherePublished) {
    for (const Model m : {Model::Ls50, Model::Ls8000}) {
        Rig rig(m);
        emulator::LocalTransport t(rig.unit);
        diag::Capture cap;
        const auto caps = session::probe::capabilities(t);
        ASSERT_TRUE(caps);
        const auto sent = rig.unit->received();
        // Page C8h, the frame table, is requested only on models that publish it.
        const bool asked = std::count(sent.begin(), sent.end(), Cdb{0x12, 1, 0xC8, 0, 0xFF, 0x80}) == 1;
        EXPECT_EQ(asked, m == Model::Ls8000);
        EXPECT_EQ(caps->frames.has_value(), m == Model::Ls8000);
        EXPECT_TRUE(cap.contains(diag::Level::Debug, "features", "vexlor::session::probe"));
    }
    // An adjusted INQUIRY counts as answered.
    Rig rig(Model::Ls50);
    // The D1h page carries its data but with sense key 1, ASC 37h; the probe still counts it as
    // answered.
    vpd_override(*rig.unit, 0xD1, [](Unit& u, auto, auto) {
        auto r = Response::with_data(*emulator::vpd_page(u.model(), 0xD1));
        r.key = 1;
        r.asc = 0x37;
        return r;
    });
    emulator::LocalTransport t(rig.unit);
    EXPECT_TRUE(session::probe::capabilities(t));
}

TEST(Media, LoadEjectAndThePublishedTable) {
    Rig rig(Model::Ls50, Rig::Handlers::Stateful);
    auto& s = rig.open();
    diag::Capture cap;
    // Nothing waiting in the adapter; then nothing left to give back.
    EXPECT_EQ(s.load(), false);
    EXPECT_TRUE(cap.contains(diag::Level::Debug, "the adapter has nothing left to take in"));
    EXPECT_EQ(s.eject(), true);
    EXPECT_EQ(s.eject(), true);
    EXPECT_EQ(s.media_loaded(), false);
    // With the LOAD and UNLOAD operations struck from the features, both calls return false
    // without a command, so sent() after mark() stays empty.
    s.caps.features.execute_ops = {};
    rig.mark();
    EXPECT_EQ(s.load(), false);
    EXPECT_EQ(s.eject(), false);
    EXPECT_TRUE(rig.sent().empty());
    EXPECT_TRUE(cap.contains(diag::Level::Debug, "this unit has no LOAD"));
    EXPECT_TRUE(cap.contains(diag::Level::Debug, "this unit has no UNLOAD"));

    // A unit that publishes its frame table is asked for the page, not for readiness.
    Rig published(Model::Ls8000, Rig::Handlers::Stateful);
    auto& p = published.open();
    // With the frame table published, the check reads page C8h alone, and an empty frame list
    // means nothing is loaded.
    published.unit->set_loaded(false);
    published.mark();
    EXPECT_EQ(p.media_loaded(), false);
    EXPECT_EQ(published.sent(), (std::vector<Cdb>{{0x12, 1, 0xC8, 0, 0xFF, 0x80}}));
    ASSERT_TRUE(p.caps.frames);
    EXPECT_TRUE(p.caps.frames->frames.empty());
}

// ---- against the stateful unit ----

namespace stateful {

using emulator::ModelValues;

// The six models every stateful test loops over or is instantiated for.
const std::vector<Model> MODELS{Model::Ls40, Model::Ls50, Model::Ls4000, Model::Ls5000, Model::Ls8000, Model::Ls9000};

// EVPD bit set, allocation length FFh, control 80h: the exact INQUIRY the probe sends for each
// page.
Cdb vpd(std::uint8_t page) { return {0x12, 1, page, 0, 0xFF, 0x80}; }
// Builds a 10-byte CDB whose length is 24-bit big-endian in bytes 6 to 8; e.g. n = 108 gives 0, 0,
// 6Ch.
Cdb ten(std::uint8_t op, std::uint8_t b2, std::uint8_t b4, std::uint8_t b5, std::uint32_t n, std::uint8_t control) {
    return {op, 0, b2, 0, b4, b5, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n),
            control};
}
const Cdb INQUIRY{0x12, 0, 0, 0, 0x24, 0};
const Cdb GET_PARAMETER_FOCUS{0xE1, 0, 0xC1, 0, 0, 0, 0, 0, 9, 0};
const Cdb EXECUTE_FOCUS{0xE0, 0, 0xC1, 0, 0, 0, 0, 0, 9, 0};
const Cdb TRIGGER{0xC1, 0, 0, 0, 0, 0};

bool publishes(const ModelValues& v) { return v.frames.has_value(); }

std::vector<Cdb> probe(const ModelValues& v) {
    // The probe's order is fixed and compared exactly: standard INQUIRY, C1h, C8h only where
    // published, then E1h, D1h, E3h.
    std::vector<Cdb> s{INQUIRY, vpd(0xC1)};
    if (publishes(v)) s.push_back(vpd(0xC8));
    for (const std::uint8_t p : {0xE1, 0xD1, 0xE3}) s.push_back(vpd(p));
    return s;
}

// Both reads of the windows a unit holds.
std::vector<Cdb> windows(const ModelValues& v) {
    // Length worked out as the session does: header plus 50 bytes a window, e.g. 2 windows held
    // gives 108.
    const auto held = static_cast<std::uint32_t>(emulator::power_on_windows(v).size());
    return {GET_WINDOW_HEADER, ten(0x25, 0, 0, 0, 8 + 50 * held, 0x80)};
}

// What opening sends to a unit as it powers on, loaded or not.
std::vector<Cdb> open_sequence(const ModelValues& v, bool loaded) {
    std::vector<Cdb> s = probe(v);
    s.push_back(TUR);
    for (auto& c : windows(v)) s.push_back(c);
    s.push_back(RESERVE);
    s.push_back(MODE_SELECT);
    // Models with a CCD page read its record twice with READ (28h) and data type 91h: the 6-byte
    // header, then header and record.
    if (v.ccd) {
        const auto bytes = static_cast<std::uint32_t>(emulator::ccd_record(v)->size() * 2);
        s.push_back(ten(0x28, 0x91, 0, 0x01, 6, 0x80));
        s.push_back(ten(0x28, 0x91, 0, 0x01, 6 + bytes, 0x80));
    }
    // The media check: a unit that publishes frames is asked for page C8h, any other for
    // readiness.
    s.push_back(publishes(v) ? vpd(0xC8) : TUR);
    // An unloaded unit gets no window read and no lens move.
    if (!loaded) return s;
    for (auto& c : windows(v)) s.push_back(c);
    // The lens goes back to where it is: the move takes two polls of the unit.
    for (const auto& c : {GET_PARAMETER_FOCUS, EXECUTE_FOCUS, TRIGGER, TUR, TUR, TUR}) s.push_back(c);
    return s;
}

struct OpenCase {
    Model model;
    Front front;
};

// Parameterised over model and front so each transport is run through the same sequence.
class StatefulOpen : public ::testing::TestWithParam<OpenCase> {};

TEST_P(StatefulOpen, SendsTheWholeSequenceAndReleasesOnClose) {
    const auto [model, front] = GetParam();
    for (const bool loaded : {true, false}) {
        Bench bench(model, front);
        bench.unit->set_loaded(loaded);
        const ModelValues v = bench.unit->values();
        {
            // Scoped so the session's drop happens before RELEASE and the freed reservation are
            // checked.
            auto s = bench.open();
            ASSERT_TRUE(s) << error::debug_string(s.error());
            EXPECT_EQ(bench.unit->received(), open_sequence(v, loaded)) << "loaded " << loaded;
            EXPECT_TRUE(s->reserved);
            EXPECT_TRUE(bench.unit->reserved_by());
            EXPECT_EQ(s->units, v.address.x.max_dpi);
            EXPECT_EQ(bench.unit->divisor(), v.address.x.max_dpi);
            EXPECT_EQ(static_cast<bool>(s->curves), v.ccd.has_value());
            // The MODE SELECT list and the lens move carry the divisor and the lens position.
            const auto log = bench.unit->log();
            const auto mode_select = std::find_if(log.begin(), log.end(), [](const auto& l) { return l.cdb == MODE_SELECT; });
            ASSERT_NE(mode_select, log.end());
            const auto d = v.address.x.max_dpi;
            // The divisor goes big-endian in bytes 8 and 9 of the 12-byte list, as in the scripted
            // test.
            EXPECT_EQ(mode_select->out, (std::vector<std::uint8_t>{0, 0, 0, 0, 0x03, 0x06, 0, 0, static_cast<std::uint8_t>(d >> 8),
                                                                   static_cast<std::uint8_t>(d), 0, 0}));
            if (loaded) {
                const auto move = std::find_if(log.begin(), log.end(), [](const auto& l) { return l.cdb == EXECUTE_FOCUS; });
                ASSERT_NE(move, log.end());
                // The lens move's 9 bytes hold the position big-endian in bytes 1 to 4, zeros
                // elsewhere; length 9 matches byte 8 of EXECUTE_FOCUS.
                const auto at = emulator::power_on_focus(v);
                EXPECT_EQ(move->out, (std::vector<std::uint8_t>{0, static_cast<std::uint8_t>(at >> 24), static_cast<std::uint8_t>(at >> 16),
                                                                static_cast<std::uint8_t>(at >> 8), static_cast<std::uint8_t>(at), 0, 0, 0, 0}));
            }
        }
        EXPECT_EQ(bench.unit->received().back(), RELEASE);
        EXPECT_FALSE(bench.unit->reserved_by());
    }
}

std::vector<OpenCase> open_cases() {
    std::vector<OpenCase> out;
    // Three fronts by six models: 18 instantiations.
    for (const Front f : {Front::Local, Front::Usb, Front::Sg}) {
        for (const Model m : MODELS) out.push_back({m, f});
    }
    return out;
}

std::string case_name(const ::testing::TestParamInfo<OpenCase>& info) {
    static constexpr std::array<const char*, 3> fronts{"Local", "Usb", "Sg"};
    // The array is indexed by the Front value, so the enumerators must keep the order Local, Usb,
    // Sg from zero.
    std::string name = std::string(protocol::model::name(info.param.model)) + fronts[static_cast<std::size_t>(info.param.front)];
    // gtest takes only letters, digits and underscores in parameter names, so any '-' in a model
    // name is dropped.
    name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
    return name;
}

INSTANTIATE_TEST_SUITE_P(ModelsAndFronts, StatefulOpen, ::testing::ValuesIn(open_cases()), case_name);

// Whichever step of opening fails, the unit is left unreserved and the transport closed.
TEST(StatefulOpenFailure, EveryStepLeavesNothingBehind) {
    struct Case {
        const char* step;
        std::uint8_t opcode;
        int nth;
        Model model;
    };
    const Response hardware = check(4, 0x44, 0);
    // nth counts commands of that opcode: on Ls50 the third INQUIRY is page E1h, the second TUR is
    // the media check and the third GET WINDOW is the read after the media check; on Ls8000 the
    // seventh INQUIRY is the C8h media check after six probe reads.
    const std::vector<Case> cases{
        {"probe", 0x12, 3, Model::Ls50},          {"ready", 0x00, 1, Model::Ls50},
        {"stale scan check", 0x25, 1, Model::Ls50}, {"reserve", 0x16, 1, Model::Ls50},
        {"measurement units", 0x15, 1, Model::Ls50}, {"media check", 0x00, 2, Model::Ls50},
        {"published frames", 0x12, 7, Model::Ls8000}, {"staging", 0x25, 3, Model::Ls50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        Rig rig(c.model, Rig::Handlers::Stateful);
        rig.unit->on(c.opcode, on_nth(c.nth, hardware));
        const auto r = rig.try_open();
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is_failure<protocol::sense::Failure::Hardware>()) << error::debug_string(r.error());
        EXPECT_FALSE(rig.unit->reserved_by());
        // The rig's flag shows the transport was closed even though the open failed.
        EXPECT_TRUE(*rig.closed);
        const auto sent = rig.unit->received();
        // Released exactly when the reservation was taken.
        const bool took = std::count(sent.begin(), sent.end(), RESERVE) == 1 && c.opcode != 0x16;
        EXPECT_EQ(std::count(sent.begin(), sent.end(), RELEASE), took ? 1 : 0);
    }
    // A failure of the lens staging is not a failure of the open.
    Rig rig(Model::Ls50, Rig::Handlers::Stateful);
    // GET PARAMETER (E1h) failing leaves the lens where it is, but the session still opens.
    rig.unit->on(0xE1, [](Unit&, auto, auto) { return check(4, 0x44, 0); });
    EXPECT_TRUE(rig.try_open());
}

TEST(StatefulOpenFailure, ASecondSessionFindsTheUnitReserved) {
    Rig rig(Model::Ls5000, Rig::Handlers::Stateful);
    auto first = rig.try_open();
    ASSERT_TRUE(first);
    const auto holder = rig.unit->reserved_by();
    auto second = rig.try_open();
    ASSERT_FALSE(second);
    // The second open meets the reservation and fails as Busy, not as a fault.
    EXPECT_EQ(second.error(), error::Error(error::Error::Busy{protocol::sense::Contention::Reserved}));
    EXPECT_EQ(rig.unit->reserved_by(), holder);  // the loser's drop released nothing of the holder's
    // Dropping the first session releases; only then can a third open succeed.
    first = std::unexpected(error::Error::not_found());
    EXPECT_FALSE(rig.unit->reserved_by());
    EXPECT_TRUE(rig.try_open());
}

TEST(StatefulOpen, AScanLeftOpenIsAborted) {
    Rig rig(Model::Ls4000, Rig::Handlers::Stateful);
    // The stateful unit starts mid-scan, so the window read after the first TUR meets it and
    // triggers ABORT.
    rig.unit->set_scanning(true);
    diag::Capture cap;
    ASSERT_TRUE(rig.try_open());
    EXPECT_TRUE(cap.contains(diag::Level::Debug, "a scan was still valid from earlier, stopping it"));
    EXPECT_FALSE(rig.unit->scanning());
    const auto sent = after_probe(rig.unit->received());
    EXPECT_EQ(std::vector<Cdb>(sent.begin(), sent.begin() + 5), (std::vector<Cdb>{TUR, GET_WINDOW_HEADER, ABORT, TUR, RESERVE}));
}

TEST(StatefulMedia, LoadEjectAndFocusFollowTheUnit) {
    for (const Model m : MODELS) {
        SCOPED_TRACE(protocol::model::name(m));
        Rig rig(m, Rig::Handlers::Stateful);
        auto& s = rig.open();
        const ModelValues v = rig.unit->values();
        EXPECT_EQ(s.media_loaded(), true);
        EXPECT_EQ(s.eject(), true);
        EXPECT_FALSE(rig.unit->loaded());
        EXPECT_EQ(s.media_loaded(), false);
        EXPECT_EQ(s.eject(), true);  // nothing left to give back counts as done
        EXPECT_EQ(s.load(), false);  // nothing waiting
        rig.unit->set_waiting(true);
        EXPECT_EQ(s.load(), true);
        EXPECT_TRUE(rig.unit->loaded());
        EXPECT_EQ(s.media_loaded(), true);
        ASSERT_TRUE(s.focus_to(v.address.focus_max));
        EXPECT_EQ(s.focus_position(), v.address.focus_max);
        // Autofocus at the largest origin moves the lens to the position the emulator reports as
        // found.
        ASSERT_TRUE(s.autofocus(v.address.x.origin_max, v.address.y.origin_max, std::nullopt));
        EXPECT_EQ(s.focus_position(), emulator::found_focus(v));
        // With focus never found, autofocus fails as OutOfFocus rather than reporting a position.
        rig.unit->set_focus_found(false);
        const auto missed = s.autofocus(v.address.x.origin_min, v.address.y.origin_min, std::nullopt);
        ASSERT_FALSE(missed);
        EXPECT_TRUE(missed.error().is_failure<protocol::sense::Failure::OutOfFocus>());
    }
}

// The records the unit hands over parse as the values documented beside them.
TEST(StatefulRecords, ReadBackAsTheUnitMeantThem) {
    Rig rig(Model::Ls8000, Rig::Handlers::Stateful);
    auto& s = rig.open();
    const auto setup = s.setup(2);
    ASSERT_TRUE(setup) << error::debug_string(setup.error());
    EXPECT_EQ(setup->base_level, 4095);
    ASSERT_EQ(setup->images.size(), 1u);
    EXPECT_EQ(setup->images[0].byte0, 2);
    // Perforation readings come one a line with a thumbnail pass; there has been none.
    const auto perforations = s.read_perforations();
    ASSERT_TRUE(perforations) << error::debug_string(perforations.error());
    EXPECT_TRUE(perforations->empty());
    // The emulator's white balance value for index 3.
    EXPECT_EQ(s.white_balance(3), 40000u);
    const auto positions = s.boundaries_type2();
    ASSERT_TRUE(positions) << error::debug_string(positions.error());
    EXPECT_EQ(positions->positions.size(), 3u);
    // A table the host sends is the one it reads back, and the one the unit keeps.
    const protocol::data::BoundaryType2 sent{{{5000, 40, 1, 2}}};
    ASSERT_TRUE(s.set_boundaries_type2(sent));
    EXPECT_EQ(s.read_boundaries_type2(), sent);
    ASSERT_TRUE(rig.unit->table(0x8F));
    // The unit stores that single entry as 12 bytes in table 8Fh.
    EXPECT_EQ(rig.unit->table(0x8F)->size(), 12u);
}

TEST(StatefulStatus, AUnitThatNeverSettlesTimesOutAtTheDeadline) {
    Rig rig(Model::Ls50, Rig::Handlers::Stateful);
    auto& s = rig.open();
    // Busy moving long enough that the unit is still not ready when the 180 s deadline passes.
    rig.unit->not_ready({{emulator::activity::MOVING, 1'000'000}});
    diag::Capture cap;
    // Pauses are counted from the rig's clock, starting after those the open already took.
    const auto before = rig.clock.sleeps().size();
    const auto r = s.media_loaded();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), error::Error(transport::Error::timeout(180s)));
    EXPECT_EQ(cap.find(diag::Level::Debug, "waiting").size(), 1u);
    // A pause of 100 ms after each answer, until 180 s of them are used up.
    const auto sleeps = rig.clock.sleeps();
    // 180 s of 100 ms pauses is 1800, one after each of 1800 polls, and a single "waiting" note
    // for them all.
    EXPECT_EQ(sleeps.size() - before, 1800u);
    EXPECT_EQ(rig.sent().size(), 1800u);
}

}  // namespace stateful

}  // namespace
}  // namespace vexlor::test_support
