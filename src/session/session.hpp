// An open, exclusive session on one unit: the record, the status protocol every command runs
// under, and everything the session does with the unit (media, records, windows, focus).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "clock.hpp"
#include "error.hpp"
#include "fork.hpp"
#include "protocol/caps/caps.hpp"
#include "protocol/curves.hpp"
#include "protocol/data.hpp"
#include "protocol/image.hpp"
#include "protocol/window.hpp"
#include "protocol/decode.hpp"
#include "protocol/image.hpp"
#include "scan/autoexpose.hpp"
#include "scan/focus.hpp"
#include "scan/pass.hpp"
#include "scan/window.hpp"
#include "session/image.hpp"
#include "session/scan.hpp"
#include "session/window.hpp"
#include "transport/transport.hpp"

namespace vexlor::session {

// How far a caller's stop reaches. Every wait on the unit (the not-ready polls, the pass, the
// command in flight, the commands of a clean-up) reads it, and `Session::interrupted` alone
// decides from it whether the wait ends:
// - none: nothing stops;
// - call: the call under way ends as a cancel does; the clean-up after it (stopping the scan,
//   putting the frame table back, releasing the unit) still runs, bounded, unless this stop only
//   came once that clean-up had begun;
// - call_and_cleanup: the clean-up is cut short as well, and a WARN says what is left.
// Who asks which is the caller's business (the Python module: python/interrupt.hpp).
enum class Stop { none, call, call_and_cleanup };

using Duration = transport::Duration;
using Bytes = std::vector<std::uint8_t>;

// What one run of the status protocol brought back.
struct Handshake {
    transport::Reply reply;  // of the last issue
    std::vector<protocol::data::CooperativeAction> actions;  // every cooperation record, in arrival order
};

// A vendor data record as read: its header and the payload after it.
struct Record {
    protocol::data::Header header;
    Bytes payload;
};

struct DataRecord {
    protocol::data::Header header;
    protocol::data::Values values;
};

class Session {
public:
    // The caller's stop, asked while a call waits on the unit, only on the thread that installed it.
    using AskStop = std::function<Stop()>;
    // What that stop was, for a WARN about a clean-up it cut short; empty when it cannot tell.
    using SayStop = std::function<std::string()>;

    // Probes, waits for the unit, stops a stale scan, reserves, sets the measurement units, reads
    // the curves and stages a loaded medium. On failure the transport is closed and the unit released.
    static error::Result<Session> open(std::unique_ptr<transport::Transport> transport,
                                       clock::Clock& clock = clock::system(), AskStop ask_stop = {});

    Session(Session&& other) noexcept;
    Session& operator=(Session&&) = delete;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // Releases the unit when it was reserved; never fails.
    ~Session();
    // What the drop does, now: stops a scan that may still be open and releases the unit; the
    // drop then sends nothing more. False when the caller's stop cut the release short: the unit
    // is still reserved, and another let_go tries again (as does the drop of a session moved out).
    bool let_go();
    // In a forked child: lets go of the link the parent still holds, sending nothing; the
    // session's drop then sends nothing either.
    void abandon();
    // Whether this process is a child forked from the one that opened the session. The link, the
    // unit and the threads of a call under way at the fork are the parent's: every wait ends there
    // as a cancel does, nothing is sent, and there is nothing to clean up.
    bool foreign() const { return !owner_.here(); }

    // Status protocol.
    error::Result<Handshake> run_handshake(std::span<const std::uint8_t> cdb, transport::Data data, Duration timeout);
    error::Result<transport::Reply> run(std::span<const std::uint8_t> cdb, transport::Data data, Duration timeout);
    error::Result<void> test_unit_ready(Duration timeout);
    // True when the unit ran the command, false when it does not have the operation code.
    error::Result<bool> tolerate(std::span<const std::uint8_t, 6> cdb);
    error::Result<bool> abort();
    // The clean-up stop of a scan: ABORT, bounded, and cut short by a new stop from the caller.
    // It does not wait for the unit to be ready again: the next command's status protocol does.
    // True when the unit ran ABORT.
    error::Result<bool> stop_scan();
    // After a clean-up stop that the unit ran: one look at the unit, and a WARN when it is not
    // ready yet. Never waits for it.
    void note_unready();
    // Best-effort stop of a failed pass; logs what it could not do.
    void abandon_scan();

    // Media.
    error::Result<bool> media_loaded();
    error::Result<bool> load();
    error::Result<bool> eject();
    error::Result<void> stage();

    // Vendor records and commands.
    error::Result<Record> read_record(protocol::data::DataType type, std::uint8_t qualifier = 0);
    error::Result<DataRecord> read_data(protocol::data::DataType type, std::uint8_t qualifier = 0);
    error::Result<void> send_data(protocol::data::DataType type, std::span<const std::uint8_t> payload);
    error::Result<protocol::data::Setup> setup(std::uint8_t qualifier);
    error::Result<void> set_boundaries(const protocol::data::Boundary& table);
    error::Result<protocol::data::BoundaryType2> boundaries_type2();
    error::Result<protocol::data::BoundaryType2> read_boundaries_type2();
    error::Result<void> set_boundaries_type2(const protocol::data::BoundaryType2& table);
    error::Result<void> set_boundaries_type2_for_pass(const protocol::data::BoundaryType2& table);
    error::Result<std::vector<protocol::data::PerforationInformation>> read_perforations();
    error::Result<void> execute(protocol::data::Op op, const protocol::data::Operation& operation, Duration timeout);
    error::Result<protocol::data::Operation> get_parameter(protocol::data::Op op);
    static error::Result<std::optional<transport::Sense>> diagnose(transport::Transport& transport);
    void fetch_curves();

    // Windows.
    error::Result<void> set_window(const protocol::window::Window& window);
    error::Result<Bytes> get_window_raw(std::uint32_t length);
    error::Result<std::vector<protocol::window::Window>> windows();

    // Focus.
    error::Result<std::uint16_t> focus_position();
    error::Result<void> focus_to(std::uint16_t position);
    error::Result<void> autofocus(std::uint32_t x, std::uint32_t y, std::optional<std::uint8_t> color);
    error::Result<vexlor::scan::focus::Focused> focus_frame(const protocol::data::Rect& frame, const vexlor::scan::focus::Focus& focus);

    // Passes. Between `start_pass` and the end of its reading, only the pass's reader sends commands.
    error::Result<Handshake> scan(std::span<const std::uint8_t> ids);
    error::Result<window::Started> start_pass(std::span<const protocol::window::Window> windows, Duration start_timeout);
    error::Result<image::Chunks> image_chunks(const protocol::image::Layout& layout);
    // The largest image READ: the link's limit, or the unit's where it names a smaller one.
    std::size_t image_read_limit() const;
    error::Result<std::size_t> read_image_within(const protocol::image::Layout& layout, std::span<std::uint8_t> buffer,
                                                 Duration timeout);
    error::Result<vexlor::scan::pass::Pass> scan_pass_with(std::span<const protocol::window::Window> windows,
                                                           Duration start_timeout, protocol::decode::Samples& samples,
                                                           const vexlor::session::scan::ProgressFn& progress);
    error::Result<vexlor::scan::pass::Pass> scan_thumbnail_with(protocol::decode::Samples& samples,
                                                                const vexlor::session::scan::ProgressFn& progress);
    // Metering progress: the metering pass, counted from 1, and the pass's progress; true stops.
    using MeterProgressFn = std::function<bool(std::size_t, const vexlor::session::scan::Progress&)>;
    // Exposures for one frame: the unit's own exposure pass, or host metering passes.
    error::Result<vexlor::scan::autoexpose::Exposures> autoexpose_frame_with(const protocol::data::Rect& rect,
                                                                             const vexlor::scan::window::Recipe& recipe,
                                                                             bool lock_white_balance,
                                                                             const MeterProgressFn& progress);

    // A copy of each window with the unit's start-up exposure for its channel, where the unit has one.
    std::vector<protocol::window::Window> seed_white_balance(std::span<const protocol::window::Window> windows);
    // The unit's start-up exposure for a channel, or why there is none.
    std::expected<std::uint32_t, std::string> white_balance(std::uint8_t id);

    clock::Clock& clock() const { return *clock_; }

    // The caller installs its stop for one call; only the installing thread asks it.
    void set_interrupt(AskStop ask_stop, SayStop say_stop = {});
    // Whether the caller's stop ends the wait under way on this thread (see `Stop`): in a call,
    // any stop; in a clean-up, one that reaches clean-ups, or one asked after the clean-up began.
    bool interrupted();
    // From any thread: cut the command in flight short (the pass's reader, from the calling thread).
    // On the thread that asks the stop, it also keeps what that stop says, for the reader's WARNs.
    void request_stop();
    // On the thread that asks the stop, while the pass's reader cleans up: whether the caller's
    // stop cuts that short. As `interrupted` says, or any stop at all while the reader reads off
    // what the unit holds after a pass that arrived whole: only the unit's state is at stake there.
    bool stops_reader();
    // Set by the pass's reader for as long as it reads off what follows a pass that arrived whole.
    void reading_off_past_end(bool on) { reading_off_past_end_.store(on); }
    // Whether a scan may still be open on the unit: SCAN ran, and its pass has not since been read
    // to its last line, read off or stopped.
    bool scan_open() const { return scan_open_; }
    // The pass's reader saw the scan end on the unit: every line read, or the rest read off.
    void scan_ended() { scan_open_ = false; }
    // From another thread, while the thread running a pass is held in that pass's progress
    // callback and will never come back to this session: leaves the pass as that thread would,
    // its reader's READ cut short and the scan stopped by the reader's drop, and waits for the
    // reader; `cut_short`, asked meanwhile, true cuts that stop short too. False outside a pass.
    bool leave_pass_elsewhere(const std::function<bool()>& cut_short);
    // Notes a link failure that says the unit is no longer there (unplugged): the clean-up steps
    // after it send nothing. True once the unit is gone, by `e` or before.
    bool lost(const error::Error& e);
    bool gone() const { return gone_; }
    // The `e` of a WARN about a clean-up command that failed: what cut it short, when the
    // caller's stop did (it became a cancel, which says nothing of a scan there).
    std::string cleanup_failure(const error::Error& e);

    std::optional<protocol::data::FrameTable> frame_table;
    protocol::caps::Capabilities caps;
    std::unique_ptr<transport::Transport> transport;
    std::shared_ptr<const protocol::curves::Curves> curves;  // empty until read
    std::uint16_t units = 0;
    bool reserved = false;

private:
    Session(protocol::caps::Capabilities caps, std::unique_ptr<transport::Transport> transport, clock::Clock& clock);

    error::Result<void> ready_at_open();
    // The completion of an EXECUTE operation: the wait for the unit to be ready again, and the
    // self-test's word on a mechanism failure.
    error::Result<void> complete_operation(Duration timeout);
    // Before a command: the outcome the unit still holds for an operation cut short earlier.
    error::Result<void> collect_cut_short();
    error::Result<void> stop_stale_scan();
    error::Result<void> reserve();
    error::Result<void> set_units(std::uint16_t divisor);
    error::Result<Bytes> read_step(std::span<const std::uint8_t, 10> cdb, std::size_t n);
    error::Result<Handshake> handshake_once(std::span<const std::uint8_t> cdb, transport::Data data, Duration timeout);
    error::Result<bool> tolerate(std::span<const std::uint8_t, 6> cdb, Duration timeout);
    // ABORT, then the wait for readiness; false when the unit has no ABORT.
    error::Result<bool> abort_within(Duration abort_timeout, Duration ready_timeout);
    bool should_stop();
    void watch_transport();
    // Sends with `send` (which answers a Result); once a pass has run, a refusal out of sequence
    // means the unit still runs a scan, whatever we thought of it: that scan is stopped and the
    // command sent once more.
    template <class Send>
    auto send_past_leftover_scan(std::span<const std::uint8_t> cdb, Send send) -> decltype(send()) {
        auto r = send();
        if (!r && stopped_leftover_scan(cdb, r.error())) r = send();
        return r;
    }
    // True when `refused` was such a refusal and the scan is now stopped.
    bool stopped_leftover_scan(std::span<const std::uint8_t> cdb, const error::Error& refused);
    friend class Cleanup;
    // The calling thread's ends of a running pass's reader, while it runs the pass's loop.
    struct PassEnds;
    void leave_pass(PassEnds& pass, const std::function<bool()>& cut_short);
    PassEnds* pass_ = nullptr;

    clock::Clock* clock_;
    fork::Owner owner_;
    AskStop ask_stop_;
    SayStop say_stop_;
    std::thread::id interrupt_thread_;
    // Clean-ups under way on the installing thread, and the stop when the outermost began.
    int cleaning_ = 0;
    Stop cleanup_began_at_ = Stop::none;
    std::atomic<bool> stop_{false};
    bool scan_open_ = false;
    // An EXECUTE operation whose completion the caller's stop cut short: the unit reports its
    // outcome to the next command, so the session asks for it first.
    struct CutShort {
        protocol::data::Op op;
        Duration timeout;
    };
    std::optional<CutShort> cut_short_;
    // SCAN has been sent on this session: from then on the unit may hold a scan we did not see.
    bool scanned_ = false;
    bool gone_ = false;
    std::atomic<bool> reading_off_past_end_{false};
    // What the caller's stop said when it cut the pass's reader short, for the reader's thread.
    std::mutex said_mutex_;
    std::string stop_said_;
    bool let_go_ran_ = false;  // not carried by a move
};

// Best-effort clean-up after a failure, a cancel or a signal (stopping a scan, putting the frame
// table back, releasing): its commands are bounded, and it is handed the caller's stop as it
// stands when it begins: only a stop that reaches clean-ups, or one asked after it began, cuts
// it short (`Session::interrupted`).
class Cleanup {
public:
    explicit Cleanup(Session& session);
    ~Cleanup();
    Cleanup(const Cleanup&) = delete;
    Cleanup& operator=(const Cleanup&) = delete;

private:
    Session* counted_;  // null on a thread that does not ask the stop
};

// Stops the scan (best effort, `abandon_scan`) when a started pass is left any way but through
// `release`: an error, a cancel, a signal or a throw.
class ScanGuard {
public:
    explicit ScanGuard(Session& session) : session_(&session) {}
    ~ScanGuard();
    ScanGuard(const ScanGuard&) = delete;
    ScanGuard& operator=(const ScanGuard&) = delete;
    void release() { session_ = nullptr; }

private:
    Session* session_;
};

// The SCSI and vendor operation codes the session sends.
namespace opcode {
inline constexpr std::uint8_t TEST_UNIT_READY = 0x00;
inline constexpr std::uint8_t INQUIRY = 0x12;
inline constexpr std::uint8_t MODE_SELECT = 0x15;
inline constexpr std::uint8_t RESERVE_UNIT = 0x16;
inline constexpr std::uint8_t RELEASE_UNIT = 0x17;
inline constexpr std::uint8_t SCAN = 0x1B;
inline constexpr std::uint8_t SEND_DIAGNOSTIC = 0x1D;
inline constexpr std::uint8_t SET_WINDOW = 0x24;
inline constexpr std::uint8_t GET_WINDOW = 0x25;
inline constexpr std::uint8_t READ = 0x28;
inline constexpr std::uint8_t SEND = 0x2A;
inline constexpr std::uint8_t ABORT = 0xC0;
inline constexpr std::uint8_t TRIGGER = 0xC1;
inline constexpr std::uint8_t EXECUTE = 0xE0;
inline constexpr std::uint8_t GET_PARAMETER = 0xE1;
}  // namespace opcode

using protocol::image::BASE_DIVISOR;

// The coarse recipe a frame is metered with, and how the unit or the host meters it.
vexlor::scan::window::Recipe metering_recipe(const protocol::caps::Capabilities& caps, bool infrared);
error::Result<vexlor::scan::autoexpose::AutoExposure> metering_mechanism(const protocol::caps::Capabilities& caps,
                                                                         bool lock_white_balance);

// The 12-byte MODE SELECT list that sets the measurement-unit divisor (addresses per inch).
std::array<std::uint8_t, 12> units_page(std::uint16_t divisor);

}  // namespace vexlor::session
