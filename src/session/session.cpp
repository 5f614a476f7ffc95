#include "session/session.hpp"

#include <chrono>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "diag/log.hpp"
#include "protocol/sense.hpp"
#include "session/probe.hpp"
#include "text.hpp"
#include "try.hpp"

namespace vexlor::session {

using namespace std::chrono_literals;
namespace sense = protocol::sense;
using protocol::data::CooperativeAction;
using protocol::data::DataType;
using transport::Data;

namespace {

constexpr std::string_view TARGET = "vexlor::session";

// Unit attentions one exchange re-issues after; the next one ends the call.
constexpr int MAX_ATTENTIONS = 15;
// Cooperation requests one command may make before the call gives up.
constexpr int LAST_EXCHANGE = 16;
constexpr auto NOT_READY_PAUSE = 100ms;
constexpr auto READY_TIMEOUT = 180s;
constexpr auto COMMAND_TIMEOUT = 30s;
// Each command of a clean-up (ABORT, RELEASE): the next call's status protocol waits for the
// unit anyway.
constexpr auto CLEANUP_TIMEOUT = 5s;
// The one look at a unit after a clean-up stop, which waits for nothing.
constexpr auto LOOK_TIMEOUT = 1s;

constexpr std::array<std::uint8_t, 6> TEST_UNIT_READY_CDB{opcode::TEST_UNIT_READY, 0, 0, 0, 0, 0};
constexpr std::array<std::uint8_t, 6> RESERVE_CDB{opcode::RESERVE_UNIT, 0, 0, 0, 0, 0};
constexpr std::array<std::uint8_t, 6> RELEASE_CDB{opcode::RELEASE_UNIT, 0, 0, 0, 0, 0};
constexpr std::array<std::uint8_t, 6> ABORT_CDB{opcode::ABORT, 0, 0, 0, 0, 0};
constexpr std::array<std::uint8_t, 6> MODE_SELECT_CDB{opcode::MODE_SELECT, 0x10, 0, 0, 12, 0};

std::string e_text(const error::Error& e) { return error::to_string(e); }

std::string coop_pairs(const std::vector<std::pair<sense::Coop, CooperativeAction>>& seen) {
    std::string s = "[";
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (i) s += ", ";
        s += "(" + sense::debug_string(seen[i].first) + ", " + protocol::data::debug_string(seen[i].second) + ")";
    }
    return s + "]";
}

}  // namespace

std::array<std::uint8_t, 12> units_page(std::uint16_t divisor) {
    return {0x00, 0x00, 0x00, 0x00, 0x03, 0x06, 0x00, 0x00, static_cast<std::uint8_t>(divisor >> 8),
            static_cast<std::uint8_t>(divisor & 0xFF), 0x00, 0x00};
}

Session::Session(protocol::caps::Capabilities c, std::unique_ptr<transport::Transport> t, clock::Clock& clk)
    : caps(std::move(c)), transport(std::move(t)), units(caps.address.x.max_dpi), clock_(&clk) {
    watch_transport();
}

void Session::watch_transport() {
    if (transport) transport->set_stop([this] { return should_stop(); });
}

Session::Session(Session&& o) noexcept
    : frame_table(std::move(o.frame_table)),
      caps(std::move(o.caps)),
      transport(std::move(o.transport)),
      curves(std::move(o.curves)),
      units(o.units),
      reserved(o.reserved),
      clock_(o.clock_),
      owner_(o.owner_),
      ask_stop_(std::move(o.ask_stop_)),
      say_stop_(std::move(o.say_stop_)),
      interrupt_thread_(o.interrupt_thread_),
      stop_(o.stop_.load()),
      scan_open_(o.scan_open_),
      cut_short_(o.cut_short_),
      scanned_(o.scanned_),
      gone_(o.gone_) {
    o.reserved = false;
    o.scan_open_ = false;
    o.scanned_ = false;
    watch_transport();
}

// Closing is clean-up: bounded, and a second Ctrl-C ends it. A pass cut short, failed or left
// with data in the unit is stopped first, or the unit would stay scanning after we let it go; a
// pass read to its last line left nothing to stop, and closing then sends RELEASE UNIT alone. A
// unit that is no longer there is sent nothing: there is nothing left to stop or release.
Session::~Session() {
    if (!let_go_ran_) let_go();
    if (transport) transport->set_stop({});
}

bool Session::let_go() {
    let_go_ran_ = true;
    // A forked child lets go of the link and sends the parent's unit nothing.
    if (foreign()) abandon();
    if (!transport) return true;
    {
        const Cleanup closing(*this);
        if (scan_open_ && !gone_) {
            if (auto r = stop_scan(); !r && !lost(r.error())) {
                VX_WARN(TARGET, "could not stop the scan, so it is left open - the next command will be refused out of sequence",
                        diag::Field{"e", cleanup_failure(r.error())}, diag::Field{"left", "scanning"});
            }
        }
        if (reserved && !gone_) {
            auto r = send_past_leftover_scan(RELEASE_CDB, [&] { return handshake_once(RELEASE_CDB, Data::none(), CLEANUP_TIMEOUT); });
            if (!r && !lost(r.error())) {
                VX_WARN(TARGET, "could not release the scanner", diag::Field{"e", cleanup_failure(r.error())},
                        diag::Field{"left", "reserved"});
                return !r.error().get_if<error::Error::Cancelled>();
            }
            reserved = false;
        }
        if (gone_) VX_DEBUG(TARGET, "the unit is no longer there, so closing sends it nothing");
    }
    return true;
}

void Session::abandon() {
    reserved = false;
    if (transport) transport->abandon();
    transport.reset();
}

Cleanup::Cleanup(Session& s) : counted_(nullptr) {
    // The stop that cut the command in flight short was meant for what went before.
    s.stop_.store(false);
    // Only the thread that asks the stop keeps count (the pass's reader cleans up on its own thread).
    if (std::this_thread::get_id() != s.interrupt_thread_) return;
    counted_ = &s;
    if (s.cleaning_++ == 0) s.cleanup_began_at_ = s.ask_stop_ ? s.ask_stop_() : Stop::none;
}

Cleanup::~Cleanup() {
    if (counted_) --counted_->cleaning_;
}

void Session::set_interrupt(AskStop ask_stop, SayStop say_stop) {
    ask_stop_ = std::move(ask_stop);
    say_stop_ = std::move(say_stop);
    interrupt_thread_ = std::this_thread::get_id();
}

std::string Session::cleanup_failure(const error::Error& e) {
    if (!e.get_if<error::Error::Cancelled>()) return e_text(e);
    std::string said;
    if (std::this_thread::get_id() == interrupt_thread_) {
        if (say_stop_) said = say_stop_();
    } else {
        // The pass's reader: the stop reached it through `request_stop`, which kept what it said.
        const std::lock_guard lock(said_mutex_);
        said = stop_said_;
    }
    return said.empty() ? "cut short by the caller's stop" : said;
}

void Session::request_stop() {
    std::string said;
    if (say_stop_ && std::this_thread::get_id() == interrupt_thread_) said = say_stop_();
    {
        const std::lock_guard lock(said_mutex_);
        stop_said_ = std::move(said);
    }
    stop_.store(true);
}

bool Session::stops_reader() {
    if (interrupted()) return true;
    if (!reading_off_past_end_.load() || !ask_stop_ || std::this_thread::get_id() != interrupt_thread_) return false;
    return ask_stop_() != Stop::none;
}

bool Session::lost(const error::Error& e) {
    const auto* t = e.get_if<error::Error::Transport>();
    const auto* io = t ? std::get_if<transport::Error::Io>(&t->error.value) : nullptr;
    if (io && io->error.kind == transport::IoKind::NotConnected) gone_ = true;
    return gone_;
}

bool Session::interrupted() {
    if (!ask_stop_ || std::this_thread::get_id() != interrupt_thread_) return foreign();
    const Stop stop = ask_stop_();
    // Asked after the stop, which may have run a signal handler that forked.
    if (foreign()) return true;
    if (cleaning_ == 0) return stop != Stop::none;
    // The stop that led to the clean-up does not end it; one that reaches clean-ups, or a new one, does.
    return stop == Stop::call_and_cleanup || stop > cleanup_began_at_;
}

bool Session::should_stop() { return stop_.load() || interrupted(); }

// ---- status protocol ----

namespace {

// A refusal out of sequence of these means something else than a scan left running: ABORT is the
// stop itself, and an image READ so refused ends its stream.
bool stops_scan_first(std::span<const std::uint8_t> cdb) {
    if (cdb.empty() || cdb[0] == opcode::ABORT) return false;
    return !(cdb[0] == opcode::READ && cdb.size() > 2 && cdb[2] == 0x00);
}

}  // namespace

bool Session::stopped_leftover_scan(std::span<const std::uint8_t> cdb, const error::Error& refused) {
    if (!scanned_ || !stops_scan_first(cdb) || !refused.is_refusal(sense::Refusal::OutOfSequence)) return false;
    // The unit still holds a pass (one that ended with data left in it, or one we never saw end):
    // stop it, and send the command once more. Its status protocol waits for the unit to be ready.
    VX_DEBUG(TARGET, "a scan was still running, so it is stopped and the command sent again", diag::field("opcode", cdb[0]));
    auto stopped = stop_scan();
    return stopped && *stopped;
}

error::Result<Handshake> Session::run_handshake(std::span<const std::uint8_t> cdb, Data data, Duration timeout) {
    VX_CHECK(collect_cut_short());
    return send_past_leftover_scan(cdb, [&] { return handshake_once(cdb, data, timeout); });
}

namespace {

// What the completion of an operation reports of the operation itself: a medium to see to, or a
// failure of the unit's. A link failure, a refusal or another host's claim is no such outcome.
bool operation_outcome(const error::Error& e) {
    if (e.get_if<error::Error::Media>()) return true;
    const auto* f = e.fault();
    return f && std::holds_alternative<sense::Fault::Reported>(f->value);
}

}  // namespace

error::Result<void> Session::collect_cut_short() {
    // A clean-up goes on at once and stays bounded: the next call collects it.
    if (!cut_short_ || cleaning_ > 0) return {};
    const CutShort held = *std::exchange(cut_short_, std::nullopt);
    auto done = complete_operation(held.timeout);
    if (!done) {
        // Cut short again, the outcome is still the unit's to hand over; a link failure, or a
        // wait past the operation's own time-out, is this call's.
        if (done.error().get_if<error::Error::Cancelled>()) cut_short_ = held;
        if (!operation_outcome(done.error())) return done;
    }
    // The outcome was the operation's, not this command's: say it, and go on. A fault that
    // persists meets the command itself.
    VX_INFO(TARGET, "collected the outcome of an operation cut short earlier",
            diag::Field{"operation", protocol::data::debug_string(held.op)},
            diag::Field{"outcome", done ? std::string("ready") : e_text(done.error())});
    return {};
}

error::Result<Handshake> Session::handshake_once(std::span<const std::uint8_t> cdb, Data data, Duration timeout) {
    const clock::Instant deadline = clock_->now() + timeout;
    std::vector<std::pair<sense::Coop, CooperativeAction>> seen;
    Handshake out;
    for (int exchange = 0; exchange <= LAST_EXCHANGE; ++exchange) {
        std::optional<sense::Activity> last_activity;
        int attentions = 0;
        std::optional<sense::Coop> coop;
        for (;;) {
            const Duration remaining = clock::remaining(*clock_, deadline);
            if (remaining == Duration::zero()) return std::unexpected(error::Error(transport::Error::timeout(timeout)));
            auto reply = transport->execute(cdb, data, remaining);
            if (!reply) {
                // Cut short on our word: the call ends as a cancel does.
                if (reply.error().is_interrupted()) return std::unexpected(error::Error::cancelled());
                // The link was handed what was left before the deadline; the call ran the caller's time-out.
                if (reply.error().is_timeout()) return std::unexpected(error::Error(transport::Error::timeout(timeout)));
                return std::unexpected(error::Error(std::move(reply).error()));
            }
            const auto interpretation = sense::interpret(*reply);
            out.reply = std::move(*reply);
            const auto& v = interpretation.value;
            if (std::holds_alternative<sense::Interpretation::Good>(v)) break;
            if (const auto* a = std::get_if<sense::Interpretation::Adjusted>(&v)) {
                VX_INFO(TARGET, "the scanner had a note about that", diag::Field{"adjustment", sense::debug_string(a->detail)},
                        diag::field("opcode", cdb.empty() ? std::uint8_t{0} : cdb[0]),
                        diag::Field{"sense", transport::debug_string(out.reply.sense)});
                break;
            }
            if (const auto* w = std::get_if<sense::Interpretation::Waiting>(&v)) {
                if (last_activity != w->detail) {
                    VX_DEBUG(TARGET, "waiting", diag::Field{"activity", sense::debug_string(w->detail)});
                }
                last_activity = w->detail;
                if (interrupted()) return std::unexpected(error::Error::cancelled());
                clock_->sleep(NOT_READY_PAUSE);
                continue;
            }
            if (const auto* c = std::get_if<sense::Interpretation::Changed>(&v)) {
                VX_DEBUG(TARGET, "device state changed under us, re-issuing", diag::Field{"change", sense::debug_string(c->detail)});
                VX_TRY(caps, probe::capabilities(*transport));
                if (attentions == MAX_ATTENTIONS) {
                    VX_WARN(TARGET, "giving up on a device that will not settle",
                            diag::Field{"change", sense::debug_string(c->detail)}, diag::field("changes", MAX_ATTENTIONS + 1));
                    return std::unexpected(error::Error::unsupported(
                        "command", fmt::format("the unit raised {} unit attentions without running it, last {}",
                                               MAX_ATTENTIONS + 1, sense::debug_string(c->detail))));
                }
                ++attentions;
                continue;
            }
            if (const auto* c = std::get_if<sense::Interpretation::Cooperate>(&v)) {
                coop = c->detail;
                break;
            }
            return std::unexpected(error::Error::from_outcome(interpretation, out.reply));
        }
        if (!coop) return out;

        VX_TRY(const auto request, read_data(DataType::Cooperation));
        const auto* raw = std::get_if<protocol::data::Values::Raw>(&request.values.value);
        const std::span<const std::uint8_t> payload = raw ? std::span<const std::uint8_t>(raw->values) : std::span<const std::uint8_t>();
        auto record = CooperativeAction::from_bytes(payload);
        if (!record) {
            return std::unexpected(error::Error(
                transport::Error::io(transport::IoKind::InvalidData, fmt::format("Cooperation was {} bytes", payload.size()))));
        }
        VX_DEBUG(TARGET, "the unit wants something doing", diag::Field{"coop", sense::debug_string(*coop)},
                 diag::Field{"record", protocol::data::debug_string(*record)});
        for (const auto& [c, r] : seen) {
            if (c == *coop && r == *record) {
                return std::unexpected(error::Error::unsupported(
                    "host cooperation", fmt::format("the unit asked for {} twice over", sense::debug_string(*coop))));
            }
        }
        seen.emplace_back(*coop, *record);
        out.actions.push_back(std::move(*record));
        if (exchange == LAST_EXCHANGE) {
            return std::unexpected(error::Error::unsupported(
                "host cooperation",
                fmt::format("the unit asked for {} things and was still going: {}", seen.size(), coop_pairs(seen))));
        }
    }
    return out;  // not reached: the last exchange returns above
}

error::Result<transport::Reply> Session::run(std::span<const std::uint8_t> cdb, Data data, Duration timeout) {
    VX_TRY(auto h, run_handshake(cdb, data, timeout));
    return std::move(h.reply);
}

error::Result<void> Session::test_unit_ready(Duration timeout) {
    VX_CHECK(run(TEST_UNIT_READY_CDB, Data::none(), timeout));
    return {};
}

error::Result<bool> Session::tolerate(std::span<const std::uint8_t, 6> cdb) { return tolerate(cdb, COMMAND_TIMEOUT); }

error::Result<bool> Session::tolerate(std::span<const std::uint8_t, 6> cdb, Duration timeout) {
    auto r = run(cdb, Data::none(), timeout);
    if (r) return true;
    if (r.error().is_refusal(sense::Refusal::UnknownOpcode)) return false;
    return std::unexpected(std::move(r).error());
}

error::Result<bool> Session::abort() { return abort_within(COMMAND_TIMEOUT, READY_TIMEOUT); }

error::Result<bool> Session::stop_scan() {
    const Cleanup stopping(*this);
    VX_TRY(const bool ran, tolerate(ABORT_CDB, CLEANUP_TIMEOUT));
    if (!ran) {
        VX_DEBUG(TARGET, "this unit has no ABORT");
        return false;
    }
    // Once the unit has taken ABORT nothing is left for the caller to wait for.
    scan_open_ = false;
    return true;
}

void Session::note_unready() {
    const Cleanup looking(*this);
    auto reply = transport->execute(TEST_UNIT_READY_CDB, Data::none(), LOOK_TIMEOUT);
    std::string state;
    if (!reply) {
        state = reply.error().is_interrupted() ? std::string("unknown") : transport::to_string(reply.error());
    } else {
        const auto interpretation = sense::interpret(*reply);
        const auto& v = interpretation.value;
        if (const auto* w = std::get_if<sense::Interpretation::Waiting>(&v)) {
            state = sense::debug_string(w->detail);
        } else if (!interpretation.success() && !std::holds_alternative<sense::Interpretation::Changed>(v)) {
            const auto e = error::Error::from_outcome(interpretation, *reply);
            // Stopped with nothing loaded (ejected under the pass) is a unit at rest.
            if (!e.is_media(sense::Intervention::NoMedium)) state = e_text(e);
        }
    }
    if (state.empty()) return;
    VX_WARN(TARGET, "the scan is stopped, but the unit is not ready yet - the next command waits for it",
            diag::Field{"state", state}, diag::Field{"left", "not ready"});
}

error::Result<bool> Session::abort_within(Duration abort_timeout, Duration ready_timeout) {
    VX_TRY(const bool ran, tolerate(ABORT_CDB, abort_timeout));
    if (!ran) {
        VX_DEBUG(TARGET, "this unit has no ABORT");
        return false;
    }
    scan_open_ = false;
    VX_CHECK(test_unit_ready(ready_timeout));
    return true;
}

ScanGuard::~ScanGuard() {
    if (!session_) return;
    try {
        session_->abandon_scan();
    } catch (const std::bad_alloc&) {
        // Unwinding from an allocation failure already: the next command stops the scan.
    }
}

void Session::abandon_scan() {
    if (foreign()) return;
    auto r = stop_scan();
    if (!r) {
        if (lost(r.error())) return;  // nothing left to stop; the next call says the unit is gone
        VX_WARN(TARGET, "could not stop the scan, so it is left open - the next command will be refused out of sequence",
                diag::Field{"e", cleanup_failure(r.error())}, diag::Field{"left", "scanning"});
    } else if (*r) {
        note_unready();
    }
}

// ---- open and media ----

error::Result<Session> Session::open(std::unique_ptr<transport::Transport> transport, clock::Clock& clock,
                                     AskStop ask_stop) {
    // The probe runs before the session exists: the caller's stop reaches its commands directly.
    if (ask_stop) transport->set_stop([&ask_stop] { return ask_stop() != Stop::none; });
    auto probing = probe::capabilities(*transport);
    transport->set_stop({});
    VX_TRY(auto probed, std::move(probing));
    const std::uint16_t divisor = probed.address.x.max_dpi;
    Session s(std::move(probed), std::move(transport), clock);
    s.set_interrupt(std::move(ask_stop));
    VX_CHECK(s.ready_at_open());
    VX_CHECK(s.stop_stale_scan());
    VX_CHECK(s.reserve());
    VX_CHECK(s.set_units(divisor));
    s.fetch_curves();
    VX_TRY(const bool loaded, s.media_loaded());
    if (loaded) {
        VX_CHECK(s.stage());
    } else {
        VX_DEBUG(TARGET, "nothing is loaded, so the mechanism is left alone");
    }
    s.set_interrupt({});
    return s;
}

namespace {

// What an operation an earlier session cut short can leave the unit holding for the first command:
// LOAD finding nothing to take in, a mechanism failure, an autofocus that did not reach focus.
bool left_over(const error::Error& e) {
    return e.is_media(sense::Intervention::NothingToLoad) || e.is_failure<sense::Failure::Mechanism>() ||
           e.is_failure<sense::Failure::OutOfFocus>();
}

}  // namespace

error::Result<void> Session::ready_at_open() {
    // Read as an operation's completion: the first answer may be the outcome of one from before.
    auto r = complete_operation(READY_TIMEOUT);
    if (!r && left_over(r.error())) {
        // Asked once more: a fault that persists answers again, and fails the open.
        VX_INFO(TARGET, "the unit held the outcome of an operation from before this session, asking again",
                diag::Field{"outcome", e_text(r.error())});
        r = test_unit_ready(READY_TIMEOUT);
    }
    if (r) return {};
    if (r.error().is_media(sense::Intervention::NoMedium)) {
        VX_DEBUG(TARGET, "nothing is loaded");
        return {};
    }
    if (r.error().is_refusal(sense::Refusal::OutOfSequence)) {
        VX_DEBUG(TARGET, "a scan was still valid from the last process, stopping it");
        VX_CHECK(abort());
        VX_CHECK(test_unit_ready(READY_TIMEOUT));
        return {};
    }
    return std::unexpected(std::move(r).error());
}

error::Result<void> Session::stop_stale_scan() {
    auto r = windows();
    if (r) return {};
    if (r.error().is_refusal(sense::Refusal::OutOfSequence)) {
        VX_DEBUG(TARGET, "a scan was still valid from earlier, stopping it");
        VX_CHECK(abort());
        return {};
    }
    return std::unexpected(std::move(r).error());
}

error::Result<void> Session::reserve() {
    auto r = tolerate(RESERVE_CDB);
    if (!r) {
        // A reservation lost on the link may still have been taken: give it back before failing,
        // or the unit stays claimed until it is power-cycled.
        if ((r.error().get_if<error::Error::Transport>() || r.error().get_if<error::Error::Cancelled>()) && !foreign()) {
            const Cleanup releasing(*this);
            if (auto released = handshake_once(RELEASE_CDB, Data::none(), CLEANUP_TIMEOUT); !released) {
                VX_WARN(TARGET, "could not release the scanner", diag::Field{"e", cleanup_failure(released.error())},
                        diag::Field{"left", "reserved"});
            }
        }
        return std::unexpected(std::move(r).error());
    }
    if (!*r) VX_DEBUG(TARGET, "this unit has no RESERVE UNIT");
    reserved = *r;
    return {};
}

error::Result<void> Session::set_units(std::uint16_t divisor) {
    const std::uint16_t top = caps.address.x.max_dpi;
    if (divisor != BASE_DIVISOR && divisor != top) {
        return std::unexpected(error::Error::unsupported(
            "measurement units", fmt::format("the divisor must be {} or {}, not {}", BASE_DIVISOR, top, divisor)));
    }
    const auto list = units_page(divisor);
    VX_TRACE(TARGET, "mode select", diag::field("divisor", divisor), diag::Field{"bytes", text::hex_dump(list)});
    VX_CHECK(run(MODE_SELECT_CDB, Data::out(list), COMMAND_TIMEOUT));
    units = divisor;
    return {};
}

error::Result<bool> Session::media_loaded() {
    if (caps.frames) {
        VX_TRY(const auto page, probe::vpd(*transport, protocol::caps::page_code::FRAMES));
        auto frames = protocol::caps::frames::Frames::from_page(page);
        if (!frames) return std::unexpected(error::Error(std::move(frames).error()));
        caps.frames = std::move(*frames);
        return !caps.frames->frames.empty();
    }
    auto r = test_unit_ready(READY_TIMEOUT);
    if (r) return true;
    if (r.error().is_media(sense::Intervention::NoMedium)) return false;
    return std::unexpected(std::move(r).error());
}

error::Result<bool> Session::load() {
    const auto op = protocol::data::Op::of(protocol::data::Op::Kind::Load);
    if (!caps.features.execute_ops.offers(op.code())) {
        VX_DEBUG(TARGET, "this unit has no LOAD");
        return false;
    }
    auto r = execute(op, {}, READY_TIMEOUT);
    if (r) return true;
    if (r.error().is_media(sense::Intervention::NothingToLoad)) {
        VX_DEBUG(TARGET, "the adapter has nothing left to take in");
        return false;
    }
    return std::unexpected(std::move(r).error());
}

error::Result<bool> Session::eject() {
    const auto op = protocol::data::Op::of(protocol::data::Op::Kind::Unload);
    if (!caps.features.execute_ops.offers(op.code())) {
        VX_DEBUG(TARGET, "this unit has no UNLOAD");
        return false;
    }
    auto r = execute(op, {}, READY_TIMEOUT);
    if (r || r.error().is_media(sense::Intervention::NoMedium)) return true;
    return std::unexpected(std::move(r).error());
}

error::Result<void> Session::stage() {
    VX_TRY(const auto on_unit, windows());
    for (const auto& w : on_unit) {
        if (w.length > caps.address.y.max_extent) {
            VX_DEBUG(TARGET, "skipping stale power-on window", diag::field("id", w.id), diag::field("size", w.length));
            continue;
        }
        if (auto r = set_window(w); !r) {
            VX_DEBUG(TARGET, "this window would not go back", diag::field("id", w.id), diag::Field{"e", e_text(r.error())});
        }
    }
    const auto at = focus_position();
    if (!at) return {};
    if (auto r = focus_to(*at); !r) {
        VX_DEBUG(TARGET, "could not stage the focus", diag::field("at", *at), diag::Field{"e", e_text(r.error())});
    } else {
        VX_DEBUG(TARGET, "staged the focus", diag::field("at", *at));
    }
    return {};
}

}  // namespace vexlor::session
