/*
 * Emulates a scanner unit that answers SCSI command blocks. Unit::execute logs each command and
 * checks the scripted faults first: unplug, stalls, reservation, attentions, not-ready spells,
 * cooperative requests, refusals and failures. It then runs either a handler a test installed with
 * on() or the built-in command set in run_standard. All unit state sits behind one mutex; the
 * public methods lock it, and the private helpers expect it already held. Several flows span
 * commands: EXECUTE arms an operation, TRIGGER starts it and TEST UNIT READY polls finish it; SET
 * WINDOW stores windows, SCAN builds a render stream from them and READ drains it. LocalTransport
 * turns each Response into a transport reply shaped like a USB status block.
 */
#include "emulator/unit.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <thread>
#include <tuple>

namespace vexlor::emulator {

namespace {

namespace op {
// Operation codes carried in byte 2 of EXECUTE and GET PARAMETER; offers_op checks each against
// the model's execute_ops bitmap.
constexpr std::uint8_t AUTO_FOCUS = 0xA0;
constexpr std::uint8_t COLOR_AUTO_FOCUS = 0xA1;
constexpr std::uint8_t FOCUS_MOVE = 0xC1;
constexpr std::uint8_t UNLOAD = 0xD0;
constexpr std::uint8_t LOAD = 0xD1;
}  // namespace op

// Operation codes the unit answers on its own.
namespace cmd {
constexpr std::uint8_t TEST_UNIT_READY = 0x00;
constexpr std::uint8_t INQUIRY = 0x12;
constexpr std::uint8_t MODE_SELECT = 0x15;
constexpr std::uint8_t RESERVE_UNIT = 0x16;
constexpr std::uint8_t RELEASE_UNIT = 0x17;
constexpr std::uint8_t SCAN = 0x1B;
constexpr std::uint8_t SEND_DIAGNOSTIC = 0x1D;
constexpr std::uint8_t SET_WINDOW = 0x24;
constexpr std::uint8_t GET_WINDOW = 0x25;
constexpr std::uint8_t READ = 0x28;
constexpr std::uint8_t SEND = 0x2A;
constexpr std::uint8_t ABORT = 0xC0;
constexpr std::uint8_t TRIGGER = 0xC1;
constexpr std::uint8_t EXECUTE = 0xE0;
constexpr std::uint8_t GET_PARAMETER = 0xE1;
}  // namespace cmd

// Data types and the bit of each in the features page's READ and SEND support bits.
struct TypeBits {
    // Type code as it appears in byte 2 of READ(10) and SEND(10).
    std::uint8_t code;
    int read;
    int send;  // -1: never sent
};
// For example {0x88, 21, 22}: type 0x88 may be read when bit 21 of features.data_types is set, and
// sent when bit 22 is.
constexpr std::array<TypeBits, 11> TYPE_BITS{{{0x87, 20, -1}, {0x88, 21, 22}, {0x89, 24, -1}, {0x8A, 25, -1},
                                              {0x8B, 26, -1}, {0x8C, 27, -1}, {0x8D, 28, 29}, {0x8E, 30, -1},
                                              {0x8F, 32, 33}, {0x90, 34, -1}, {0x91, 35, -1}}};

// Linear search over the eleven entries; an unknown type gives nullptr, which read_record and
// send_record answer with a bad CDB field.
const TypeBits* type_bits(std::uint8_t code) {
    for (const auto& t : TYPE_BITS) {
        if (t.code == code) return &t;
    }
    return nullptr;
}

// How many TEST UNIT READY polls an EXECUTE operation stays running when takes() set no duration
// for it.
constexpr int DEFAULT_POLLS = 2;

// The initiator whose command a test's handler is answering, for `standard` called from it.
thread_local Initiator calling = 0;

// Each helper builds a check-condition Response from a fixed sense key, ASC and ASCQ; no_medium
// and nothing_to_load differ only in the fourth argument to Response::check.
Response illegal(std::uint8_t asc, std::uint8_t ascq = 0) { return Response::check(0x05, asc, ascq); }
Response unknown_opcode() { return illegal(0x20); }
Response bad_cdb_field() { return illegal(0x24); }
Response bad_param_field() { return illegal(0x26); }
Response bad_length() { return illegal(0x1A); }
Response out_of_sequence() { return illegal(0x2C); }
Response no_medium() { return Response::check(0x02, 0x3A, 0x00, 1); }
Response nothing_to_load() { return Response::check(0x02, 0x3A, 0x00, 0); }
Response mechanism() { return Response::check(0x02, 0x04, 0x02); }

// Reads `width` bytes from `at`, most significant first; for example 00 01 2C with width 3 gives
// 300. The caller must make sure at + width fits in b, and a width above 4 loses the high bytes.
std::uint32_t be(std::span<const std::uint8_t> b, std::size_t at, std::size_t width) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | b[at + i];
    return v;
}

// Appends the low `width` bytes of v, most significant first; put_be(d, 300, 4) appends 00 00 01
// 2C.
void put_be(std::vector<std::uint8_t>& d, std::uint64_t v, std::size_t width) {
    for (std::size_t i = width; i-- > 0;) d.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Shortens the reply to the CDB's allocation length but never pads it, so a short reply stays
// short.
Response cut(std::vector<std::uint8_t> d, std::span<const std::uint8_t> cdb) {
    const std::size_t n = allocation_length(cdb);
    if (d.size() > n) d.resize(n);
    return Response::with_data(std::move(d));
}

// Fills a fixed-width field, padding with spaces or cutting s off at `width`; d must already hold
// at + width bytes.
void put_text(std::vector<std::uint8_t>& d, std::size_t at, std::size_t width, std::string_view s) {
    for (std::size_t i = 0; i < width; ++i) d[at + i] = i < s.size() ? static_cast<std::uint8_t>(s[i]) : ' ';
}

}  // namespace

// A CDB of 10 bytes or more carries a 3-byte length at offset 6 (00 00 24 gives 36); a 6-byte CDB
// uses byte 4; anything shorter gives 0, so cut drops all the data.
std::size_t allocation_length(std::span<const std::uint8_t> cdb) {
    if (cdb.size() >= 10) return be(cdb, 6, 3);
    if (cdb.size() >= 6) return cdb[4];
    return 0;
}

// The default INQUIRY product text; put_text later cuts it to the 16-byte field.
std::string product_text(protocol::model::Model m) {
    return std::string(protocol::model::name(m)) + " ED";
}

// Loads the model's values first, because power_on derives the focus, the windows and the film
// from them.
Unit::Unit(protocol::model::Model model) : model_(model), values_(model_values(model)) { power_on(); }

// Called with the mutex held, or before anyone else sees the unit.
void Unit::power_on() {
    loaded_ = true;
    waiting_ = false;
    scanning_ = false;
    reserved_by_.reset();
    // The MODE SELECT divisor that window coordinates are counted in; MODE SELECT accepts only
    // 1200 or the model's X max_dpi.
    divisor_ = 1200;
    focus_ = power_on_focus(values_);
    windows_.clear();
    // Windows are keyed by byte 0 of their 50-byte descriptor, the window id, so a later SET
    // WINDOW with the same id replaces the stored one.
    for (const auto& w : power_on_windows(values_)) windows_[w[0]] = w;
    tables_.clear();
    armed_.reset();
    running_.reset();
    diagnosis_.reset();
    // Models with a frame table get a film laid out to their published frames, and the others get
    // a plain strip.
    film_ = std::make_shared<const film::Film>(values_.frames ? film::published(values_) : film::strip(values_));
    stream_.reset();
    pass_.reset();
    thumbnail_.reset();
    truncation_.reset();
}

protocol::model::Model Unit::model() const {
    std::lock_guard lock(mutex_);
    return model_;
}

// Swapping the model reruns power_on, so windows, sent tables, the film and pending operations
// reset; installed handlers, scripted faults and the log do not.
void Unit::set_model(protocol::model::Model m) {
    std::lock_guard lock(mutex_);
    model_ = m;
    values_ = model_values(m);
    power_on();
}

void Unit::set_device_type(std::uint8_t type) {
    std::lock_guard lock(mutex_);
    device_type_ = type;
}

void Unit::set_qualifier(std::uint8_t qualifier) {
    std::lock_guard lock(mutex_);
    qualifier_ = qualifier;
}

void Unit::set_inquiry(Inquiry how) {
    std::lock_guard lock(mutex_);
    inquiry_ = how;
}

void Unit::set_product(std::string product) {
    std::lock_guard lock(mutex_);
    product_ = std::move(product);
}

void Unit::on(std::uint8_t opcode, Command c) {
    std::lock_guard lock(mutex_);
    commands_[opcode] = std::move(c);
}

// Hands out initiator ids counting up; the reservation compares these ids.
Initiator Unit::connect() {
    std::lock_guard lock(mutex_);
    return next_initiator_++;
}

std::size_t Unit::out_length(std::span<const std::uint8_t> cdb) const {
    std::lock_guard lock(mutex_);
    // Tells the transport how many data-out bytes a command carries. An installed handler decides
    // this for its opcode (0 if it gives no out_length); otherwise MODE SELECT and SCAN use byte
    // 4, and SET WINDOW, SEND and EXECUTE use the 3-byte length at offset 6.
    if (cdb.empty()) return 0;
    auto it = commands_.find(cdb[0]);
    if (it != commands_.end()) return it->second.out_length ? it->second.out_length(cdb) : 0;
    switch (cdb[0]) {
        case cmd::MODE_SELECT:
        case cmd::SCAN: return cdb.size() >= 6 ? cdb[4] : 0;
        case cmd::SET_WINDOW:
        case cmd::SEND:
        case cmd::EXECUTE: return cdb.size() >= 10 ? be(cdb, 6, 3) : 0;
        default: return 0;
    }
}

Response Unit::execute(std::span<const std::uint8_t> cdb, std::span<const std::uint8_t> out, Initiator who) {
    Handler h;
    std::optional<Response> answered;
    std::chrono::nanoseconds pace{0};
    {
        std::lock_guard lock(mutex_);
        // Logging comes before every check, so empty, refused and stalled commands also show up in
        // log() and received().
        log_.push_back(Logged{{cdb.begin(), cdb.end()}, {out.begin(), out.end()}, who});
        if (cdb.empty()) return unknown_opcode();
        // Scripted answers win over both an installed handler and the built-in commands.
        if (auto r = scripted(cdb, out, who)) return *r;
        auto it = commands_.find(cdb[0]);
        if (it == commands_.end()) {
            // pace_ is cleared before and taken after, so only a READ made in this call sets the
            // delay.
            pace_ = {};
            answered = run_standard(cdb, out, who);
            pace = std::exchange(pace_, {});
        } else {
            // The handler is copied out so that it runs after the lock is released; standard()
            // called from it takes the lock itself.
            h = it->second.handler;
        }
    }
    if (answered) {
        // A slow link delivers after the unit has let go of its state.
        if (pace.count() > 0) std::this_thread::sleep_for(pace);
        return *answered;
    }
    // Saved and restored so that standard() inside the handler answers as this initiator, and a
    // nested execute on the same thread leaves the outer value intact.
    const Initiator outer = calling;
    calling = who;
    Response r = h(*this, cdb, out);
    calling = outer;
    return r;
}

// Lets a handler fall back on the built-in behaviour. It skips scripted() and the log, and takes
// the initiator from `calling`, which is 0 outside a handler.
Response Unit::standard(std::span<const std::uint8_t> cdb, std::span<const std::uint8_t> out) {
    std::lock_guard lock(mutex_);
    if (cdb.empty()) return unknown_opcode();
    return run_standard(cdb, out, calling);
}

// The scripted behaviours, in the order a unit would meet them. Called with the mutex held.
std::optional<Response> Unit::scripted(std::span<const std::uint8_t> cdb, std::span<const std::uint8_t>, Initiator who) {
    const std::uint8_t opcode = cdb[0];
    // Once the named opcode arrives the unit stays unplugged, and that command already gets the
    // unplugged answer.
    if (unplug_at_ && *unplug_at_ == opcode) unplugged_ = true;
    if (unplugged_) return Response::unplugged();
    // The count (second) decides: a positive count stalls that many times and then lets the opcode
    // through, a negative one stalls every time, and 0 is spent. The reply carries only the stall
    // kind.
    if (auto it = stalls_.find(opcode); it != stalls_.end() && it->second.second != 0) {
        if (it->second.second > 0) --it->second.second;
        Response r;
        r.stall = it->second.first;
        return r;
    }
    // INQUIRY is answered whatever else is going on.
    if (opcode == cmd::INQUIRY) return std::nullopt;
    // Another initiator's reservation shuts out everything but RELEASE UNIT, which does nothing then.
    if (reserved_by_ && *reserved_by_ != who && opcode != cmd::RELEASE_UNIT) return Response{0x18, 0, 0, 0, 0, {}};
    // Set by attention(); each pending attention is taken by the next command of any opcode except
    // INQUIRY, and attentions_raised_ counts the ones delivered.
    if (attentions_left_ > 0) {
        --attentions_left_;
        ++attentions_raised_;
        return Response::check(0x06, attention_code_.first, attention_code_.second);
    }
    // The front spell answers not-ready with its activity for `polls` commands of any opcode, then
    // the next spell takes over; for example polls 2 answers two commands.
    if (!spell_.empty()) {
        Spell& s = spell_.front();
        const std::uint8_t activity = s.activity;
        if (--s.polls <= 0) spell_.pop_front();
        return Response::check(0x02, 0x04, 0x01, activity);
    }
    // The first cooperative entry queued for this opcode answers. Its record is kept for a later
    // READ of type 0x87, and the entry is dropped once its count reaches 0, so a count of 1 or
    // less is used once.
    for (auto it = coops_.begin(); it != coops_.end(); ++it) {
        if (it->opcode != opcode) continue;
        coop_record_ = it->record;
        const std::uint8_t kind = it->record.empty() ? 0 : it->record[0];
        // Extra edge bytes or lines announced during SCAN shape the pass that follows.
        if (opcode == cmd::SCAN) {
            if (const auto a = protocol::data::CooperativeAction::from_bytes(it->record)) {
                if (const auto* t = std::get_if<protocol::data::CooperativeAction::Truncate>(&a->value)) truncation_ = t->truncation;
            }
        }
        if (--it->times <= 0) coops_.erase(it);
        // Sense key 0x09, ASC 0x80, with the record's first byte as ASCQ (0 for an empty record).
        return Response::check(0x09, 0x80, kind);
    }
    // Refusals are checked before failures. In each table a negative count answers forever and 0
    // means spent.
    for (auto* table : {&refusals_, &failures_}) {
        auto it = table->find(opcode);
        if (it == table->end() || it->second.times == 0) continue;
        if (it->second.times > 0) --it->second.times;
        return it->second.answer;
    }
    return std::nullopt;
}

Response Unit::run_standard(std::span<const std::uint8_t> cdb, std::span<const std::uint8_t> out, Initiator who) {
    const std::uint8_t opcode = cdb[0];
    Response r;
    // A scan open on the unit refuses what would disturb it; INQUIRY, TEST UNIT READY, the
    // reservation, READ and ABORT go on.
    static constexpr std::array<std::uint8_t, 6> during_scan{cmd::INQUIRY, cmd::TEST_UNIT_READY, cmd::RESERVE_UNIT,
                                                             cmd::RELEASE_UNIT, cmd::READ, cmd::ABORT};
    // Scripted faults were already checked in scripted(), so they still apply during a scan; only
    // the built-in commands are held back here.
    if (scanning_ && std::find(during_scan.begin(), during_scan.end(), opcode) == during_scan.end()) return out_of_sequence();
    switch (opcode) {
        case cmd::TEST_UNIT_READY: r = ready(); break;
        case cmd::INQUIRY: r = inquiry_reply(cdb); break;
        case cmd::MODE_SELECT: {
            // The parameter list must be exactly 12 bytes with fixed bytes 4 to 6; bytes 8 and 9
            // carry the divisor, which must be 1200 or the model's X max_dpi.
            if (cdb.size() < 6 || cdb[4] != 12 || out.size() != 12) return bad_length();
            if (out[4] != 0x03 || out[5] != 0x06 || out[6] != 0x00) return bad_param_field();
            const auto divisor = static_cast<std::uint16_t>(be(out, 8, 2));
            if (divisor != 1200 && divisor != values_.address.x.max_dpi) return bad_param_field();
            divisor_ = divisor;
            break;
        }
        // A reservation already held by another initiator was refused in scripted(), so only a
        // free unit or its holder gets here.
        case cmd::RESERVE_UNIT: reserved_by_ = who; break;
        case cmd::RELEASE_UNIT:
            // RELEASE from an initiator that holds no reservation succeeds and changes nothing.
            if (reserved_by_ == who) reserved_by_.reset();
            break;
        case cmd::SCAN: r = start_scan(out); break;
        case cmd::SEND_DIAGNOSTIC:
            // Reports, once, the diagnosis a failed auto focus stored, then clears it; without one
            // the command is good.
            if (diagnosis_) {
                const auto d = *diagnosis_;
                diagnosis_.reset();
                return Response::check(d[0], d[1], d[2]);
            }
            break;
        case cmd::SET_WINDOW: r = set_window(out); break;
        case cmd::GET_WINDOW: r = get_window(cdb); break;
        // A 10-byte READ with byte 2 equal to 0 reads image data; every other READ, short ones
        // included, goes to read_record.
        case cmd::READ: r = cdb.size() >= 10 && cdb[2] == 0x00 ? read_image(cdb) : read_record(cdb); break;
        case cmd::SEND: r = send_record(cdb, out); break;
        // Stops the pass and makes the next abort_polls TEST UNIT READY polls report operating.
        // The armed operation is dropped, but an operation already running keeps going.
        case cmd::ABORT:
            scanning_ = false;
            past_end_armed_ = false;
            warming_ = 0;
            settling_ = image_faults_.abort_polls;
            stream_.reset();
            armed_.reset();
            break;
        case cmd::TRIGGER: r = trigger(); break;
        case cmd::EXECUTE: r = execute_op(cdb, out); break;
        // Reply: a zero byte, the focus position for FOCUS_MOVE and 0 for other operations, then
        // four zero bytes, nine bytes in all, cut to the allocation.
        case cmd::GET_PARAMETER: {
            if (cdb.size() < 10 || !offers_op(cdb[2])) return bad_cdb_field();
            std::vector<std::uint8_t> d{0};
            put_be(d, cdb[2] == op::FOCUS_MOVE ? focus_ : 0, 4);
            put_be(d, 0, 4);
            r = cut(std::move(d), cdb);
            break;
        }
        default: return unknown_opcode();
    }
    // An adjustment applies only to a good answer: it changes the status and key and sets the
    // scripted ASC and ASCQ, and any data-in stays. Early error returns above never reach this
    // step.
    if (r.status == 0x00 && r.key == 0) {
        auto it = adjustments_.find(opcode);
        if (it != adjustments_.end() && it->second.times != 0) {
            if (it->second.times > 0) --it->second.times;
            r.status = 0x02;
            r.key = 0x01;
            r.asc = it->second.answer.asc;
            r.ascq = it->second.answer.ascq;
        }
    }
    return r;
}

// TEST UNIT READY: the operation in progress first, then the scan and the medium.
Response Unit::ready() {
    // A pass's lamp warming up: the unit is not ready for it yet, though ABORT still stops it.
    if (settling_ > 0) {
        --settling_;
        return Response::check(0x02, 0x04, 0x01, activity::OPERATING);
    }
    // Warming counts down only while scanning, and ABORT zeroes it.
    if (warming_ > 0 && scanning_) {
        --warming_;
        return Response::check(0x02, 0x04, 0x01, activity::OPERATING);
    }
    if (running_) {
        // The operation is reported busy for `polls` polls, and the next poll completes it. With
        // DEFAULT_POLLS, two polls answer not-ready and the third applies the effect.
        if (running_->polls > 0) {
            --running_->polls;
            return Response::check(0x02, 0x04, 0x01, running_->activity);
        }
        const Pending done = *running_;
        running_.reset();
        switch (done.op) {
            case op::LOAD:
                // LOAD needs film waiting to be taken in (set_waiting); without it the completion
                // reports nothing to load and the state stays the same.
                if (!waiting_) return nothing_to_load();
                waiting_ = false;
                loaded_ = true;
                break;
            case op::UNLOAD:
                if (!loaded_) return no_medium();
                loaded_ = false;
                break;
            case op::FOCUS_MOVE: focus_ = done.params.first; break;
            case op::AUTO_FOCUS:
            case op::COLOR_AUTO_FOCUS:
                if (!loaded_) return no_medium();
                // A failed focus search leaves a diagnosis behind for the next SEND DIAGNOSTIC.
                if (!focus_found_) {
                    diagnosis_ = {0x01, 0x61, 0x02};
                    return mechanism();
                }
                focus_ = found_focus(values_);
                break;
            default: break;
        }
        return Response::good();
    }
    // While a pass runs the unit is ready whether or not film is loaded.
    if (scanning_) return Response::good();
    if (!loaded_) return no_medium();
    return Response::good();
}

Response Unit::inquiry_reply(std::span<const std::uint8_t> cdb) {
    if (cdb.size() < 6) return bad_cdb_field();
    // In Check mode every INQUIRY fails, even though scripted() lets INQUIRY through.
    if (inquiry_ == Inquiry::Check) return Response::check(0x04, 0x44, 0x00);
    std::vector<std::uint8_t> d;
    if (cdb[1] & 0x01) {
        // Vital product data: a page set with set_page replaces the computed one, and a page
        // page_of cannot build is a bad CDB field.
        if (auto it = pages_.find(cdb[2]); it != pages_.end()) {
            d = it->second;
        } else {
            // The published frame table follows what is loaded.
            ModelValues now = values_;
            // Unloaded, the frame table is reported empty on a copy, so values_ itself keeps its
            // frames.
            if (now.frames && !loaded_) now.frames->frames.clear();
            auto page = page_of(now, cdb[2]);
            if (!page) return bad_cdb_field();
            d = std::move(*page);
        }
    } else {
        d.assign(36, 0);
        // Peripheral qualifier in the top three bits and device type in the low five.
        d[0] = static_cast<std::uint8_t>((qualifier_ << 5) | (device_type_ & 0x1F));
        d[2] = 0x02;
        d[3] = 0x02;
        // Additional length 31 announces the full 36 bytes (31 + 5).
        d[4] = 31;
        put_text(d, 8, 8, "VEXEMU");
        put_text(d, 16, 16, product_ ? *product_ : product_text(model_));
        put_text(d, 32, 4, "1.00");
        // A Short reply is one byte shorter than its additional length announces.
        if (inquiry_ == Inquiry::Short) d.resize(35);
    }
    // INQUIRY is cut by byte 4 itself, whatever the CDB length.
    if (d.size() > cdb[4]) d.resize(cdb[4]);
    return Response::with_data(std::move(d));
}

std::optional<std::vector<std::uint8_t>> Unit::record_payload(std::uint8_t type, std::uint8_t qualifier) const {
    // Payloads set with set_record replace both the sent tables and the computed defaults for
    // their type.
    if (auto it = records_.find(type); it != records_.end()) return it->second;
    switch (type) {
        // Types 0x88, 0x8D and 0x8F return what SEND last stored, if anything, and otherwise a
        // default built here.
        case 0x88:
            if (auto it = tables_.find(type); it != tables_.end()) return it->second;
            return std::vector<std::uint8_t>{0x00, 0x04, 0x00, 0x00};
        case 0x8A: return analog_gain_record();
        case 0x8C: {
            std::vector<std::uint8_t> d;
            put_be(d, white_balance_exposure(qualifier), 4);
            return d;
        }
        case 0x8D:
            if (auto it = tables_.find(type); it != tables_.end()) return it->second;
            return setup_record(values_, qualifier);
        case 0x8E: return perforation_record(readings());
        case 0x8F: {
            if (auto it = tables_.find(type); it != tables_.end()) return it->second;
            std::vector<protocol::data::FramePosition> positions;
            for (const auto& f : film_->frames) {
                // Only frames with non-zero density count, and none at all when unloaded.
                if (!loaded_ || f.density == 0) continue;
                const auto r = film::perforation_at(*film_, f.top);
                positions.push_back({f.top, r.perf_number, r.perf_decimal, r.pulse_number});
            }
            return positions_record(positions);
        }
        case 0x91: {
            auto words = ccd_record(values_);
            // A model without a CCD record yields nothing, which read_record turns into a bad CDB
            // field.
            if (!words) return std::nullopt;
            std::vector<std::uint8_t> d;
            for (const std::uint16_t w : *words) put_be(d, w, 2);
            return d;
        }
        default: return std::nullopt;
    }
}

std::vector<protocol::data::PerforationInformation> Unit::readings() const {
    // Readings exist only while film is loaded and after a thumbnail pass since the film was last
    // set.
    if (!loaded_ || !thumbnail_) return {};
    const auto& l = thumbnail_->layout();
    return film::perforation_readings(*film_, thumbnail_->film_y(0), l.y_pitch, l.lines);
}

std::vector<protocol::data::PerforationInformation> Unit::perforations() const {
    std::lock_guard lock(mutex_);
    return readings();
}

// READ(10) of a vendor record: the 6-byte header and the payload, cut to the allocation.
Response Unit::read_record(std::span<const std::uint8_t> cdb) {
    if (cdb.size() < 10) return bad_cdb_field();
    const std::uint8_t type = cdb[2];
    const TypeBits* bits = type_bits(type);
    // The type must be in the table and its read bit set for this model.
    if (!bits || !(values_.features.data_types >> bits->read & 1)) return bad_cdb_field();
    std::vector<std::uint8_t> payload;
    // Type 0x87 returns the record of the last cooperative request; each read counts for
    // cooperation_reads().
    if (type == 0x87) {
        // The request being answered; none outstanding is out of sequence.
        if (!coop_record_) return out_of_sequence();
        payload = *coop_record_;
        ++coop_reads_;
    } else {
        auto p = record_payload(type, cdb[4]);
        if (!p) return bad_cdb_field();
        payload = std::move(*p);
    }
    // Header: type, a zero byte, then the payload length in 4 bytes; a 4-byte payload gives {type,
    // 0, 0, 0, 0, 4} and ten bytes in all before the cut.
    std::vector<std::uint8_t> d{type, 0};
    put_be(d, payload.size(), 4);
    d.insert(d.end(), payload.begin(), payload.end());
    return cut(std::move(d), cdb);
}

Response Unit::send_record(std::span<const std::uint8_t> cdb, std::span<const std::uint8_t> out) {
    if (cdb.size() < 10) return bad_cdb_field();
    const std::uint8_t type = cdb[2];
    const TypeBits* bits = type_bits(type);
    // The type must have a send bit (not -1) and that bit must be set for this model.
    if (!bits || bits->send < 0 || !(values_.features.data_types >> bits->send & 1)) return bad_cdb_field();
    // The data-out must be exactly the transfer length in CDB bytes 6 to 8.
    if (out.size() != be(cdb, 6, 3)) return bad_length();
    if (type == 0x88) {
        // 16n + 4 bytes counting the whole table.
        if (out.size() < 4 || be(out, 0, 2) != out.size() || out[2] == 0 || std::size_t{out[2]} * 16 + 4 != out.size()) {
            return bad_param_field();
        }
    } else if (type == 0x8F) {
        // 8n + 4 bytes, the length leaving out its own two.
        if (out.size() < 4 || be(out, 0, 2) + 2 != out.size() || std::size_t{out[2]} * 8 + 4 != out.size()) return bad_param_field();
    }
    // Other types are stored as sent, with no shape check, replacing any earlier table.
    tables_[type].assign(out.begin(), out.end());
    return Response::good();
}

// SCAN: the windows named in the data-out, in that order. A metering kind makes the unit meter
// and keep the exposures it chose in its windows; any other pass renders from the film.
Response Unit::start_scan(std::span<const std::uint8_t> out) {
    std::vector<protocol::window::Window> windows;
    // Every byte of the data-out names a window that SET WINDOW stored and that parses; one bad id
    // refuses the whole SCAN.
    for (const std::uint8_t id : out) {
        const auto it = windows_.find(id);
        if (it == windows_.end()) return bad_param_field();
        auto w = protocol::window::Window::try_from(it->second);
        if (!w) return bad_param_field();
        windows.push_back(*w);
    }
    if (windows.empty()) return bad_param_field();
    // Taken before the stream is built, so one announced truncation applies to this SCAN only,
    // even if the SCAN then fails.
    const auto truncation = std::exchange(truncation_, std::nullopt);
    namespace sw = protocol::caps::set_window;
    // The first window's kind decides the pass. A metering pass builds no stream, so READ is out
    // of sequence while scanning_ stays set until ABORT.
    if (windows.front().kind.intersects(sw::kind::AE | sw::kind::AE_WB)) {
        meter(windows);
        for (const auto& w : windows) windows_[w.id] = w.to_bytes();
        stream_.reset();
        past_end_armed_ = false;
        scanning_ = true;
        return Response::good();
    }
    // Read before the windows are moved into the stream.
    const bool thumbnail = windows.front().kind.contains(sw::kind::THUMBNAIL);
    auto stream = render::Stream::make(values_, std::move(windows), divisor_, truncation, film_);
    if (!stream) return bad_param_field();
    stream_ = std::make_shared<render::Stream>(std::move(*stream));
    // pass_ outlives stream_, which read_image clears at the end of the pass, so pass() and the
    // past-end check still see the finished pass.
    pass_ = stream_;
    // The perforation counter runs along with a thumbnail pass; its readings are kept until the next one.
    if (thumbnail) thumbnail_ = stream_;
    // Fault counters start over for each image pass.
    surplus_left_ = image_faults_.surplus;
    image_reads_ = 0;
    past_end_armed_ = true;
    past_end_polls_ = image_faults_.past_end_not_ready;
    scanning_ = true;
    warming_ = image_faults_.start_polls;
    return Response::good();
}

// The unit's own exposure pass: the brightest reading of each window's area set to nine tenths
// of full scale; with AE alone every channel keeps its start-up balance.
void Unit::meter(std::vector<protocol::window::Window>& windows) const {
    namespace sw = protocol::caps::set_window;
    const auto optical = [this](std::uint32_t v, std::uint32_t dpi) { return render::optical(v, divisor_, dpi); };
    std::vector<double> scale;
    for (const auto& w : windows) {
        // Window coordinates are in divisor units and become optical pixels for sampling the film.
        const std::uint32_t x0 = optical(w.ulx, values_.address.x.optical_dpi), y0 = optical(w.uly, values_.address.y.optical_dpi);
        const std::uint32_t dx = optical(w.width, values_.address.x.optical_dpi), dy = optical(w.length, values_.address.y.optical_dpi);
        std::uint32_t brightest = 1;
        // Samples a 48 by 48 grid over the window; brightest starts at 1 so the division below
        // never divides by zero.
        for (std::uint32_t i = 0; i < 48; ++i) {
            for (std::uint32_t j = 0; j < 48; ++j) {
                const std::uint16_t t = film_->transmittance(film::light_of(w.id), x0 + dx * i / 48, y0 + dy * j / 48);
                brightest = std::max<std::uint32_t>(brightest, t);
            }
        }
        // The factor that brings the brightest transmittance, times CLEAR_GAIN_PERCENT / 100, to
        // 0.9 of 65535.
        scale.push_back(0.9 * 65535.0 * 100.0 / (static_cast<double>(brightest) * film::CLEAR_GAIN_PERCENT));
    }
    const bool balance = windows.front().kind.contains(sw::kind::AE_WB);
    // The smallest factor, shared by all windows under AE alone, so no window goes past nine
    // tenths.
    const double common = *std::min_element(scale.begin(), scale.end());
    const auto& sw_caps = values_.set_window;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        // The window's start-up exposure times its factor, clamped to the model's exposure range
        // and truncated to an integer.
        const double chosen = white_balance_exposure(windows[i].id) * (balance ? scale[i] : common);
        windows[i].exposure = static_cast<std::uint32_t>(
            std::clamp(chosen, static_cast<double>(sw_caps.exposure_min), static_cast<double>(sw_caps.exposure_max)));
    }
}

// READ(10) of image data: the next bytes of the pass, then whatever the unit holds beyond it.
Response Unit::read_image(std::span<const std::uint8_t> cdb) {
    // Checked only once the previous pass was fully sent and its stream cleared.
    if (past_end_armed_ && !stream_ && pass_ && pass_->sent() == pass_->total()) {
        const auto& f = image_faults_;
        if (past_end_polls_ > 0) {
            // past_end_polls not-ready answers come first; the last one disarms, so the next READ
            // falls through to out of sequence instead of the gone or stall answer.
            if (--past_end_polls_ == 0) past_end_armed_ = false;
            return Response::check(0x02, 0x04, 0x01, activity::OPERATING);
        }
        past_end_armed_ = false;
        if (f.past_end_gone) {
            unplugged_ = true;
            return Response::unplugged();
        }
        if (f.past_end_stall != Stall::None) {
            Response r;
            r.stall = f.past_end_stall;
            return r;
        }
    }
    if (!scanning_ || !stream_) return out_of_sequence();
    // Counts only reads made during a pass, which the *_at faults below compare against.
    ++image_reads_;
    const auto& f = image_faults_;
    // silent_at, stall_at and refused_at hold from their read on, while fail_at fails only that
    // one read.
    if (f.silent_at && image_reads_ >= *f.silent_at) return Response::unplugged();
    if (f.stall_at && image_reads_ >= *f.stall_at) {
        Response r;
        r.stall = f.stall;
        return r;
    }
    if (f.fail_at && image_reads_ == *f.fail_at) return Response::check(0x04, 0x44, 0x00);
    if (f.refused_at && image_reads_ >= *f.refused_at) return out_of_sequence();
    const std::size_t want = be(cdb, 6, 3);
    std::uint64_t available = stream_->total() - stream_->sent();
    // end_at caps the pass at that byte offset; past it nothing is available.
    if (f.end_at) available = std::min(available, *f.end_at > stream_->sent() ? *f.end_at - stream_->sent() : 0);
    if (available == 0 && surplus_left_ == 0) return out_of_sequence();
    std::vector<std::uint8_t> d(static_cast<std::size_t>(std::min<std::uint64_t>(want, available)));
    stream_->read(d);
    const bool truncated = f.end_at && stream_->sent() >= *f.end_at && stream_->sent() < stream_->total();
    // Filler pads a short read up to the request, only when end_at did not cut it; for example
    // want 1000, 600 left and surplus 500 gives 400 filler bytes, leaving 100.
    if (!truncated && d.size() < want && surplus_left_ > 0) {
        const std::size_t extra = static_cast<std::size_t>(std::min<std::uint64_t>(want - d.size(), surplus_left_));
        d.insert(d.end(), extra, render::FILLER);
        surplus_left_ -= extra;
    }
    // The delay is bytes divided by rate, in seconds; 1,000,000 bytes at rate 2e6 gives 0.5 s,
    // slept in execute after the lock is released.
    if (f.rate > 0) pace_ = std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(d.size()) * 1e9 / f.rate));
    // With all of it sent the scan is over; a unit cut short waits for ABORT.
    if (stream_->sent() == stream_->total() && surplus_left_ == 0) {
        scanning_ = false;
        stream_.reset();
    }
    // With ili set, a short read is a check condition whose information field is the shortfall,
    // and the data is still returned.
    if (d.size() < want && f.ili) {
        Response r = Response::check(0x00, 0x00, 0x00);
        r.ili = true;
        r.information = static_cast<std::uint32_t>(want - d.size());
        r.data_in = std::move(d);
        return r;
    }
    return Response::with_data(std::move(d));
}

void Unit::set_film(film::Film f) {
    std::lock_guard lock(mutex_);
    film_ = std::make_shared<const film::Film>(std::move(f));
    // Perforation readings were taken from the old film, so the thumbnail pass behind them is
    // dropped.
    thumbnail_.reset();
}

film::Film Unit::film() const {
    std::lock_guard lock(mutex_);
    return *film_;
}

std::shared_ptr<const render::Stream> Unit::pass() const {
    std::lock_guard lock(mutex_);
    return pass_;
}

int Unit::image_reads() const {
    std::lock_guard lock(mutex_);
    return image_reads_;
}

void Unit::script_image(ImageFaults f) {
    std::lock_guard lock(mutex_);
    image_faults_ = f;
}

Response Unit::set_window(std::span<const std::uint8_t> out) {
    if (out.size() < 8) return bad_length();
    // After an 8-byte header, bytes 6 and 7 give the descriptor stride, which must be at least 50.
    const std::size_t stride = be(out, 6, 2);
    if (stride < 50) return bad_param_field();
    // Only the first 50 bytes of each descriptor are kept, and a trailing partial descriptor is
    // ignored; stride 64 with 136 bytes stores the windows at offsets 8 and 72.
    for (std::size_t at = 8; at + stride <= out.size(); at += stride) {
        std::array<std::uint8_t, 50> w{};
        std::copy_n(out.begin() + static_cast<std::ptrdiff_t>(at), 50, w.begin());
        windows_[w[0]] = w;
    }
    return Response::good();
}

Response Unit::get_window(std::span<const std::uint8_t> cdb) const {
    if (cdb.size() < 10) return bad_cdb_field();
    // Returns every stored window whatever the CDB asks for; bytes 0 and 1 give the length minus
    // themselves, so two windows give 108 bytes and length 106.
    std::vector<std::uint8_t> d(8, 0);
    for (const auto& [id, w] : windows_) d.insert(d.end(), w.begin(), w.end());
    const std::size_t length = d.size() - 2;
    d[0] = static_cast<std::uint8_t>(length >> 8);
    d[1] = static_cast<std::uint8_t>(length);
    d[7] = 50;
    return cut(std::move(d), cdb);
}

bool Unit::offers_op(std::uint8_t code) const {
    if (code < 0x80) return false;
    // Codes 0x80 to 0xFF map to a 16-bit word and a bit: 0xC1 is word 4, bit 1.
    return values_.features.execute_ops.words[(code >> 4) - 8] >> (code & 15) & 1;
}

// EXECUTE takes the operation and its parameters; the trigger starts it.
Response Unit::execute_op(std::span<const std::uint8_t> cdb, std::span<const std::uint8_t> out) {
    if (cdb.size() < 10) return bad_cdb_field();
    const std::uint8_t code = cdb[2];
    if (!offers_op(code)) return bad_cdb_field();
    // The parameters are exactly 9 bytes, which Operation::from_bytes must also accept.
    if (out.size() != 9) return bad_length();
    const auto params = protocol::data::Operation::from_bytes(out);
    if (!params) return bad_length();
    const auto& a = values_.address;
    switch (code) {
        case op::FOCUS_MOVE:
            if (params->first < a.focus_min || params->first > a.focus_max) return bad_param_field();
            break;
        case op::AUTO_FOCUS:
        case op::COLOR_AUTO_FOCUS:
            if (params->first < a.x.origin_min || params->first > a.x.origin_max) return bad_param_field();
            if (params->second < a.y.origin_min || params->second > a.y.origin_max) return bad_param_field();
            break;
        default: break;
    }
    // The default duration and MOVING activity apply unless takes() set others for this code.
    Pending p{code, *params, DEFAULT_POLLS, activity::MOVING};
    if (auto it = durations_.find(code); it != durations_.end()) std::tie(p.polls, p.activity) = it->second;
    // Arming replaces any operation armed earlier; nothing moves until TRIGGER.
    armed_ = p;
    return Response::good();
}

Response Unit::trigger() {
    // Needs an armed operation and none running; TRIGGER again during a run is out of sequence.
    if (!armed_ || running_) return out_of_sequence();
    running_ = armed_;
    armed_.reset();
    return Response::good();
}

// ---- state for tests ----

void Unit::set_loaded(bool loaded) {
    std::lock_guard lock(mutex_);
    loaded_ = loaded;
}

bool Unit::loaded() const {
    std::lock_guard lock(mutex_);
    return loaded_;
}

void Unit::set_waiting(bool waiting) {
    std::lock_guard lock(mutex_);
    waiting_ = waiting;
}

bool Unit::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

void Unit::set_scanning(bool scanning) {
    std::lock_guard lock(mutex_);
    scanning_ = scanning;
}

bool Unit::scanning() const {
    std::lock_guard lock(mutex_);
    return scanning_;
}

std::optional<Initiator> Unit::reserved_by() const {
    std::lock_guard lock(mutex_);
    return reserved_by_;
}

void Unit::set_reserved_by(std::optional<Initiator> who) {
    std::lock_guard lock(mutex_);
    reserved_by_ = who;
}

std::uint16_t Unit::divisor() const {
    std::lock_guard lock(mutex_);
    return divisor_;
}

std::uint32_t Unit::focus() const {
    std::lock_guard lock(mutex_);
    return focus_;
}

void Unit::set_focus(std::uint32_t position) {
    std::lock_guard lock(mutex_);
    focus_ = position;
}

std::vector<std::array<std::uint8_t, 50>> Unit::windows() const {
    std::lock_guard lock(mutex_);
    std::vector<std::array<std::uint8_t, 50>> out;
    for (const auto& [id, w] : windows_) out.push_back(w);
    return out;
}

std::optional<std::vector<std::uint8_t>> Unit::table(std::uint8_t type) const {
    std::lock_guard lock(mutex_);
    auto it = tables_.find(type);
    if (it == tables_.end()) return std::nullopt;
    return it->second;
}

ModelValues Unit::values() const {
    std::lock_guard lock(mutex_);
    return values_;
}

// Edits the values in place without power_on, so state already built from the old values (film,
// windows, focus) stays.
void Unit::edit(const std::function<void(ModelValues&)>& change) {
    std::lock_guard lock(mutex_);
    change(values_);
}

// ---- scripting ----

void Unit::not_ready(std::vector<Spell> spell) {
    std::lock_guard lock(mutex_);
    // Spells with no polls are dropped; the rest queue behind those still pending.
    for (const auto& s : spell) {
        if (s.polls > 0) spell_.push_back(s);
    }
}

void Unit::attention(int count, std::uint8_t asc, std::uint8_t ascq) {
    std::lock_guard lock(mutex_);
    // Replaces the pending count instead of adding to it; the raised count is kept.
    attentions_left_ = count;
    attention_code_ = {asc, ascq};
}

int Unit::attentions_raised() const {
    std::lock_guard lock(mutex_);
    return attentions_raised_;
}

void Unit::cooperate(std::uint8_t opcode, std::vector<std::uint8_t> record, int times) {
    std::lock_guard lock(mutex_);
    // Queued in order; scripted() uses the first entry that matches the opcode.
    coops_.push_back(Coop{opcode, std::move(record), times});
}

int Unit::cooperation_reads() const {
    std::lock_guard lock(mutex_);
    return coop_reads_;
}

void Unit::refuse(std::uint8_t opcode, Refusal how, int times) {
    std::lock_guard lock(mutex_);
    // Opcode gives an unknown operation code, Sequence out of sequence, anything else a bad CDB
    // field; a new refusal replaces the opcode's old one.
    const Response answer = how == Refusal::Opcode ? unknown_opcode() : how == Refusal::Sequence ? out_of_sequence() : bad_cdb_field();
    refusals_[opcode] = Scripted{times, answer};
}

void Unit::fail(std::uint8_t opcode, int times, std::array<std::uint8_t, 3> sense) {
    std::lock_guard lock(mutex_);
    failures_[opcode] = Scripted{times, Response::check(sense[0], sense[1], sense[2])};
}

void Unit::adjust(std::uint8_t opcode, int times, std::uint8_t asc, std::uint8_t ascq) {
    std::lock_guard lock(mutex_);
    // run_standard uses only the ASC and ASCQ of this answer.
    adjustments_[opcode] = Scripted{times, Response::check(0x01, asc, ascq)};
}

void Unit::takes(std::uint8_t op, int polls, std::uint8_t activity) {
    std::lock_guard lock(mutex_);
    durations_[op] = {polls, activity};
    // Sets the duration for later EXECUTEs; an operation already running of the same code restarts
    // its count but keeps its activity.
    if (running_ && running_->op == op) running_->polls = polls;
}

bool Unit::focus_found() const {
    std::lock_guard lock(mutex_);
    return focus_found_;
}

void Unit::set_focus_found(bool found) {
    std::lock_guard lock(mutex_);
    focus_found_ = found;
}

void Unit::set_page(std::uint8_t code, std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    pages_[code] = std::move(bytes);
}

void Unit::set_record(std::uint8_t type, std::vector<std::uint8_t> payload) {
    std::lock_guard lock(mutex_);
    records_[type] = std::move(payload);
}

void Unit::unplug(std::optional<std::uint8_t> at_opcode) {
    std::lock_guard lock(mutex_);
    // With an opcode, unplugging waits until that opcode arrives; without one it takes effect at
    // once.
    if (at_opcode) {
        unplug_at_ = at_opcode;
    } else {
        unplugged_ = true;
    }
}

bool Unit::unplugged() const {
    std::lock_guard lock(mutex_);
    return unplugged_;
}

void Unit::stall(std::uint8_t opcode, Stall how, int times) {
    std::lock_guard lock(mutex_);
    // A negative count stalls every time.
    stalls_[opcode] = {how, times};
}

void Unit::script(Fault f) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(f));
}

Fault Unit::next_fault() {
    std::lock_guard lock(mutex_);
    // Faults come out in the order scripted, and a default Fault once the queue is empty.
    if (script_.empty()) return Fault{};
    Fault f = std::move(script_.front());
    script_.pop_front();
    return f;
}

std::vector<std::vector<std::uint8_t>> Unit::received() const {
    std::lock_guard lock(mutex_);
    std::vector<std::vector<std::uint8_t>> out;
    // Only the CDBs, in arrival order.
    for (const auto& l : log_) out.push_back(l.cdb);
    return out;
}

std::vector<Logged> Unit::log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::expected<transport::Reply, transport::Error> LocalTransport::execute(std::span<const std::uint8_t> cdb,
                                                                          transport::Data data, transport::Duration timeout) {
    std::span<const std::uint8_t> out;
    // Only a data-out buffer reaches the unit; reads and no-data commands pass an empty span.
    if (const auto* o = std::get_if<transport::Data::Out>(&data.value)) out = o->buffer;
    const Response r = unit_->execute(cdb, out, initiator_);
    // The wait polls the clock every 2 ms until stopping() or the time-out, whichever comes first.
    if (r.stall != Stall::None) {
        // Nothing comes back: the command ends only when its owner stops it, or at its time-out.
        const auto until = clock_->now() + timeout;
        while (!stopping()) {
            if (clock_->now() >= until) return std::unexpected(transport::Error::timeout(timeout));
            clock_->sleep(std::chrono::milliseconds(2));
        }
        return std::unexpected(transport::Error::interrupted());
    }
    if (r.gone) return std::unexpected(transport::Error::io(transport::IoKind::NotConnected, "the unit was unplugged"));
    // A write counts its whole buffer as transferred; a read counts what fits of the reply, and
    // the rest of the caller's buffer is left untouched.
    std::size_t transferred = out.size();
    if (const auto* in = std::get_if<transport::Data::In>(&data.value)) {
        transferred = std::min(in->buffer.size(), r.data_in.size());
        std::copy_n(r.data_in.begin(), transferred, in->buffer.begin());
    }
    // The reply as a USB unit's status block carries it.
    const std::array<std::uint8_t, 8> block{r.status, r.key, r.asc, r.ascq, r.fourth, 0, 0, 0};
    auto reply = transport::reply_from_status_block(block, transferred);
    // The ILI flag and information field are added only when the status block produced sense.
    if (r.ili && reply.sense) {
        reply.sense->ili = true;
        reply.sense->information = r.information;
    }
    return reply;
}

}  // namespace vexlor::emulator
