// The SCSI generic transport through real open/ioctl/write/read calls on nodes faked by umockdev.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <cerrno>

#include <fcntl.h>
#include <libusb.h>
#include <poll.h>
#include <scsi/sg.h>
#include <unistd.h>

#include "diag/log.hpp"
#include "emulator/testbed.hpp"
#include "transport/linux.hpp"

namespace vexlor::transport::linux {
namespace {

using namespace std::chrono_literals;
using diag::Level;
using emulator::Fault;

// Logger target of the transport's own events. The captures below filter on it, so a matching
// message logged by another module does not count.
constexpr std::string_view kTarget = "vexlor::transport::linux";
// Six-byte SCSI INQUIRY whose allocation length in byte 4 asks for 36 bytes, the size of the
// fixture's reply buffer.
const std::vector<std::uint8_t> kInquiry = {0x12, 0x00, 0x00, 0x00, 36, 0x00};
// Six-byte TEST UNIT READY: all zeros and no data phase, used wherever a command only has to reach
// the unit and come back.
const std::vector<std::uint8_t> kReady = {0x00, 0, 0, 0, 0, 0};

// Returns the message of an I/O error so expectations compare plain text. Any other kind of error
// becomes a prefixed string that never equals an expected message, so the check fails and shows
// the error.
std::string io_text(const Error& e) {
    const auto* io = std::get_if<Error::Io>(&e.value);
    return io ? io->error.message : "not an I/O error: " + debug_string(e);
}

// Each test gets a fresh emulated node sg0 and a transport opened on it. Tests script the unit
// through unit_ and read the last header the node received through bed_.
class SgTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The node has to exist before open, because open goes through a real open call that
        // umockdev answers from the testbed.
        unit_ = bed_.add_sg("sg0", protocol::model::Model::Ls4000);
        auto t = SgTransport::open("/dev/sg0");
        // An ASSERT in SetUp ends the test before any test body can use a null transport_.
        ASSERT_TRUE(t) << to_string(t.error());
        transport_ = std::move(*t);
    }

    // A command whose unit answers with this status byte.
    void serve_status(std::uint8_t status) {
        // Installs a handler for opcode 0xC1 that answers only the given status byte, with no data
        // and no sense. Calling it again replaces the earlier handler, and the loop over status
        // bytes relies on that.
        unit_->on(0xC1, [status](emulator::Unit&, std::span<const std::uint8_t>, std::span<const std::uint8_t>) {
            emulator::Response r;
            r.status = status;
            return r;
        });
    }

    // Refills buf_ with 36 zero bytes on every call, so each check reads what this reply wrote
    // rather than what an earlier one left.
    std::expected<Reply, Error> inquiry(Duration timeout = 2s) {
        buf_.assign(36, 0);
        return transport_->execute(kInquiry, Data::in(buf_), timeout);
    }

    // Declared first, so it is destroyed last: the transport and the unit go away while the
    // testbed that serves the node still stands.
    emulator::Testbed bed_;
    std::shared_ptr<emulator::Unit> unit_;
    std::unique_ptr<SgTransport> transport_;
    std::vector<std::uint8_t> buf_;
};

// Host status codes 0 to 11 have names. Any other value, such as 12, 14 or the largest 16-bit
// value, prints as Unknown(n) with its number.
TEST(SgNames, HostStatusAndInfoTexts) {
    const std::vector<std::pair<std::uint16_t, std::string>> hosts = {
        {0, "Ok"}, {1, "NoConnect"}, {2, "BusBusy"}, {3, "Timeout"}, {4, "BadTarget"}, {5, "Abort"}, {6, "Parity"},
        {7, "Error"}, {8, "Reset"}, {9, "BadIntr"}, {10, "Passthrough"}, {11, "SoftError"}, {12, "Unknown(12)"},
        {14, "Unknown(14)"}, {65535, "Unknown(65535)"},
    };
    for (const auto& [code, text] : hosts) EXPECT_EQ(debug_string(HostStatus{code}), text) << code;
    // Bit 0 of info picks CHECK or OK, and bits 1 and 2 pick the I/O mode: 0 is indirect, 2
    // direct, 4 mixed. The test expects INDIRECT_IO for 6, and 5 combines CHECK with mixed.
    const std::vector<std::pair<std::uint32_t, std::string>> infos = {
        {0, "OK | INDIRECT_IO"}, {1, "CHECK | INDIRECT_IO"}, {2, "OK | DIRECT_IO"},
        {4, "OK | MIXED_IO"},    {6, "OK | INDIRECT_IO"},    {5, "CHECK | MIXED_IO"},
    };
    for (const auto& [bits, text] : infos) EXPECT_EQ(to_string(Info{bits}), text) << bits;
}

// Four nodes with different faults share one testbed, so each open outcome is checked against the
// same bus.
TEST(SgOpen, ReservedBufferAndOpenFailures) {
    emulator::Testbed bed;
    bed.add_sg("sg0", protocol::model::Model::Ls4000);
    // With reserved set to -1 the open still succeeds, and max_transfer reads 0 instead of a
    // wrapped-around size.
    bed.add_sg("sg1", protocol::model::Model::Ls4000, {.reserved = -1});
    bed.add_sg("sg2", protocol::model::Model::Ls4000, {.reserved_fails = true});
    bed.add_sg("sg3", protocol::model::Model::Ls4000, {.openable = false});

    diag::Capture cap;
    auto t0 = SgTransport::open("/dev/sg0");
    ASSERT_TRUE(t0) << to_string(t0.error());
    // The default node reports a 524288-byte reserved buffer. The transport takes that as
    // max_transfer and logs the same number at Debug.
    EXPECT_EQ((*t0)->max_transfer(), 524288u);
    auto ev = cap.find(Level::Debug, "Reserved buffer", kTarget);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(*ev[0].value("max_transfer"), "524288");

    auto t1 = SgTransport::open("/dev/sg1");
    ASSERT_TRUE(t1);
    EXPECT_EQ((*t1)->max_transfer(), 0u);

    // The node is held while t0 is open (by its lock: umockdev ignores O_EXCL), and free after.
    auto again = SgTransport::open("/dev/sg0");
    ASSERT_FALSE(again);
    // Busy, with EBUSY kept in os_error, lets a caller tell a node that is in use from other open
    // failures.
    EXPECT_EQ(again.error().kind, IoKind::Busy);
    EXPECT_EQ(again.error().os_error, std::optional<int>(EBUSY));
    // Destroying the first transport gives up its hold on the node, so a new open of the same path
    // succeeds.
    t0->reset();
    EXPECT_TRUE(SgTransport::open("/dev/sg0"));

    // A failing SG_GET_RESERVED_SIZE ioctl fails the whole open. The kind is Other, the message
    // names the ioctl and the errno text, and os_error stays empty.
    auto t2 = SgTransport::open("/dev/sg2");
    ASSERT_FALSE(t2);
    EXPECT_EQ(t2.error().kind, IoKind::Other);
    EXPECT_EQ(t2.error().message, "SG_GET_RESERVED_SIZE: EINVAL: Invalid argument");
    EXPECT_FALSE(t2.error().os_error);

    // A node that cannot be opened fails with its errno, here EISDIR, kept in os_error.
    auto t3 = SgTransport::open("/dev/sg3");
    ASSERT_FALSE(t3);
    EXPECT_EQ(t3.error().os_error, std::optional<int>(EISDIR));
}

TEST_F(SgTest, InquiryFillsTheHeaderAndReports) {
    diag::Capture cap;
    auto r = inquiry();
    ASSERT_TRUE(r) << debug_string(r.error());
    // With a resid of 0 the full 36 bytes count as transferred, and a good status carries no
    // sense.
    EXPECT_EQ(r->status, Status::good());
    EXPECT_EQ(r->transferred, 36u);
    EXPECT_FALSE(r->sense);
    // Standard INQUIRY data: byte 0 holds the peripheral device type the emulated unit reports,
    // and bytes 16 to 25 begin its product identification.
    EXPECT_EQ(buf_[0], 0x06);
    EXPECT_EQ(std::string(buf_.begin() + 16, buf_.begin() + 26), "LS-4000 ED");

    // The node keeps the last sg_io_hdr it received. Here it shows interface 'S', direction -3
    // (from device), a 6-byte CDB, a 96-byte sense buffer, 36 data bytes, and the 2 s time-out
    // written as 2000 ms.
    const auto log = bed_.sg_log("sg0");
    EXPECT_EQ(log.interface_id, 'S');
    EXPECT_EQ(log.dxfer_direction, -3);
    EXPECT_EQ(log.cmd_len, 6u);
    EXPECT_EQ(log.mx_sb_len, 96u);
    EXPECT_EQ(log.dxfer_len, 36u);
    EXPECT_EQ(log.flags, 0x10u);  // at the tail of the device's queue
    EXPECT_EQ(log.timeout, 2000u);

    // Exactly one completion event. It sits inside a single execute span whose two fields are the
    // CDB in decimal and the data shape.
    auto done = cap.find(Level::Trace, "SG_IO completed", kTarget);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(*done[0].value("host_status"), "Ok");
    EXPECT_EQ(*done[0].value("info"), "OK | INDIRECT_IO");
    EXPECT_EQ(*done[0].value("driver_status"), "0");
    ASSERT_EQ(done[0].spans.size(), 1u);
    EXPECT_EQ(done[0].spans[0].name, "execute");
    ASSERT_EQ(done[0].spans[0].fields.size(), 2u);
    EXPECT_EQ(done[0].spans[0].fields[0], (diag::Field{"cdb", "[18, 0, 0, 0, 36, 0]"}));
    EXPECT_EQ(done[0].spans[0].fields[1], (diag::Field{"data", "In(36 bytes)"}));
    // The separate vexlor::cdb target dumps the CDB in hex, so the allocation length 36 appears as
    // 24.
    EXPECT_TRUE(cap.contains(Level::Trace, "CDB (6 bytes): 12 00 00 00 24 00", "vexlor::cdb"));
}

TEST_F(SgTest, DirectionsAndTheDataOutDump) {
    // The handler runs on umockdev's thread, which hands back through a socket the sanitizer cannot see.
    std::mutex m;
    // Written on umockdev's thread and read on the test thread, so every access holds m.
    std::vector<std::uint8_t> got;
    unit_->on(0x2A, [&](emulator::Unit&, std::span<const std::uint8_t>, std::span<const std::uint8_t> out) {
        std::lock_guard l(m);
        got.assign(out.begin(), out.end());
        return emulator::Response::good();
    });
    // WRITE(10) with transfer length 3 in byte 8, matching the three data bytes.
    const std::vector<std::uint8_t> write = {0x2A, 0, 0, 0, 0, 0, 0, 0, 3, 0};
    const std::vector<std::uint8_t> data = {1, 2, 0xAB};
    diag::Capture cap;
    auto r = transport_->execute(write, Data::out(data), 2s);
    ASSERT_TRUE(r) << debug_string(r.error());
    {
        std::lock_guard l(m);
        EXPECT_EQ(got, data);
    }
    // -2 is the to-device direction.
    EXPECT_EQ(bed_.sg_log("sg0").dxfer_direction, -2);
    // A data-out command adds a DATA-OUT line to the same CDB dump event, in hex.
    EXPECT_TRUE(cap.contains(Level::Trace, "CDB (10 bytes): 2A 00 00 00 00 00 00 00 03 00\n  DATA-OUT (3 bytes): 01 02 AB", "vexlor::cdb"));

    // A command with no data is sent with direction -1 and a data length of 0.
    r = transport_->execute(kReady, Data::none(), 2s);
    ASSERT_TRUE(r);
    const auto log = bed_.sg_log("sg0");
    EXPECT_EQ(log.dxfer_direction, -1);
    EXPECT_EQ(log.dxfer_len, 0u);
}

TEST_F(SgTest, AStopCutsAStalledCommandShortAndItsLateReplyIsDropped) {
    // The unit never answers; the stop is asked from another thread, as a pass's cancel is.
    unit_->stall(0x00, emulator::Stall::Data, 1);
    std::atomic<bool> stop{false};
    // The transport polls this callable while it waits. The flag is atomic because the stopper
    // thread sets it while the transport's thread reads it.
    transport_->set_stop([&] { return stop.load(); });
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stop = true;
    });
    const auto began = std::chrono::steady_clock::now();
    // The driver time-out is 300 ms. The stop comes at about 100 ms, so finishing under 250 ms
    // shows that the stop, not the time-out, ended the wait.
    const auto r = transport_->execute(kReady, Data::none(), 300ms);
    stopper.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_interrupted()) << debug_string(r.error());
    EXPECT_LT(std::chrono::steady_clock::now() - began, 250ms);  // well before the driver's own time-out

    // A stop asked before a command sends nothing.
    const int calls = bed_.sg_log("sg0").calls;
    // Because the stop is already set, execute returns interrupted before anything reaches the
    // node, and the count stays the same.
    EXPECT_TRUE(transport_->execute(kReady, Data::none(), 1s).error().is_interrupted());
    EXPECT_EQ(bed_.sg_log("sg0").calls, calls);
    // An empty callable removes the stop, so later commands run.
    transport_->set_stop({});

    // The driver answers the stalled command at its time-out; that reply is not the next command's.
    std::this_thread::sleep_for(300ms);
    diag::Capture cap;
    auto got = inquiry();
    ASSERT_TRUE(got) << debug_string(got.error());
    EXPECT_EQ(got->transferred, 36u);
    EXPECT_EQ(std::string(buf_.begin() + 16, buf_.begin() + 26), "LS-4000 ED");
    // The transport reads and discards the stale reply, logs that once at Debug, and returns the
    // inquiry's own reply with its 36 bytes.
    EXPECT_EQ(cap.find(Level::Debug, "dropped the late reply of a command cut short", kTarget).size(), 1u);
}

// With no stop set, the 100 ms driver time-out ends the command as a timeout error, and the node
// still takes the next command.
TEST_F(SgTest, AStalledCommandEndsAtItsTimeOut) {
    unit_->stall(0x00, emulator::Stall::Data, 1);
    const auto r = transport_->execute(kReady, Data::none(), 100ms);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_timeout()) << debug_string(r.error());
    EXPECT_TRUE(inquiry());
}

// The header's time-out is a count of milliseconds, rounded up and clamped. Examples: 180 s gives
// 180000, 1999.9 µs gives 2, and both 300 µs and 1 ns give 1. Fifty days are 4,320,000,000 ms,
// more than the 32-bit field holds, so they clamp to 4294967295.
TEST_F(SgTest, TimeoutField) {
    const std::vector<std::pair<Duration, unsigned>> cases = {
        {180s, 180000u},
        {500ms, 500u},
        // Rounded up, never to 0: the driver would read 0 as its own long default.
        {std::chrono::microseconds(1999) + std::chrono::nanoseconds(900), 2u},
        {std::chrono::microseconds(300), 1u},
        {std::chrono::nanoseconds(1), 1u},
        {std::chrono::hours(24 * 50), 4294967295u},
    };
    for (const auto& [timeout, ms] : cases) {
        // Each case runs a real command, so the logged header shows the value after conversion.
        ASSERT_TRUE(transport_->execute(kReady, Data::none(), timeout));
        EXPECT_EQ(bed_.sg_log("sg0").timeout, ms) << timeout.count();
    }
}

// check picks CHECK CONDITION or good status, and length is how many sense bytes the node reports.
// error holds the expected I/O message, or null when a reply is expected. warn expects the
// short-sense warning, specific is the expected sense-key-specific byte, and raw is the expected
// sense size, with 0 meaning no sense at all.
struct SenseCase {
    const char* name;
    bool check;
    int length;
    const char* error;  // or a reply
    bool warn;
    std::optional<std::uint8_t> specific;
    std::size_t raw;
};

class SgSense : public SgTest, public ::testing::WithParamInterface<SenseCase> {};

TEST_P(SgSense, LengthRules) {
    const auto& c = GetParam();
    // With check set, the handler answers CHECK CONDITION with key 5, ASC 0x24, ASCQ 0 and 0x04 as
    // its fourth value. Otherwise it answers good.
    unit_->on(0xC1, [check = c.check](emulator::Unit&, std::span<const std::uint8_t>, std::span<const std::uint8_t>) {
        return check ? emulator::Response::check(0x05, 0x24, 0x00, 0x04) : emulator::Response::good();
    });
    // Overrides the number of sense bytes the node reports for the next command.
    unit_->script(Fault{.sense_length = c.length});
    diag::Capture cap;
    const std::vector<std::uint8_t> cdb = {0xC1, 0, 0, 0, 0, 0};
    auto r = transport_->execute(cdb, Data::none(), 2s);
    // The warning appears for a nonzero length under 14, whatever the status: 8 and 13 with CHECK,
    // and 8 with good. A length of 0 gives no warning, yet with CHECK the command still fails.
    auto warn = cap.find(Level::Warn, "short sense buffer", kTarget);
    ASSERT_EQ(warn.size(), c.warn ? 1u : 0u);
    if (c.warn) {
        EXPECT_EQ(*warn[0].value("sb_len_wr"), std::to_string(c.length));
    }
    // A CHECK CONDITION with fewer than 14 sense bytes is InvalidData, and the message names the
    // count it got.
    if (c.error) {
        ASSERT_FALSE(r);
        EXPECT_EQ(io_text(r.error()), c.error);
        EXPECT_EQ(std::get<Error::Io>(r.error().value).error.kind, IoKind::InvalidData);
        return;
    }
    ASSERT_TRUE(r) << debug_string(r.error());
    if (c.raw == 0) {
        EXPECT_FALSE(r->sense);
        return;
    }
    // Raw keeps what arrived, up to the 96-byte buffer, so 120 reported bytes keep 96. The
    // specific byte appears only from 16 bytes on, so 14 and 15 leave it empty.
    ASSERT_TRUE(r->sense);
    EXPECT_EQ(r->sense->raw.size(), c.raw);
    EXPECT_EQ(r->sense->specific, c.specific);
    EXPECT_EQ(r->sense->key, c.check ? 5 : 0);
    // These fields are the fixed-format sense header: response code 0x70 and an additional length
    // of 10.
    auto trace = cap.find(Level::Trace, "sense", kTarget);
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(*trace[0].value("response_code"), "0x70");
    EXPECT_EQ(*trace[0].value("additional_length"), "10");
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, SgSense,
    ::testing::Values(SenseCase{"CheckNone", true, 0, "CHECK CONDITION with 0 bytes of sense, need 14", false, {}, 0},
                      SenseCase{"CheckShort", true, 8, "CHECK CONDITION with 8 bytes of sense, need 14", true, {}, 0},
                      SenseCase{"CheckThirteen", true, 13, "CHECK CONDITION with 13 bytes of sense, need 14", true, {}, 0},
                      SenseCase{"CheckFourteen", true, 14, nullptr, false, std::nullopt, 14},
                      SenseCase{"CheckFifteen", true, 15, nullptr, false, std::nullopt, 15},
                      SenseCase{"CheckSixteen", true, 16, nullptr, false, 0x04, 16},
                      SenseCase{"CheckEighteen", true, 18, nullptr, false, 0x04, 18},
                      SenseCase{"CheckFull", true, 96, nullptr, false, 0x04, 96},
                      SenseCase{"CheckMoreThanTheBuffer", true, 120, nullptr, false, 0x04, 96},
                      SenseCase{"GoodShort", false, 8, nullptr, true, {}, 0},
                      SenseCase{"GoodCarriesSense", false, 20, nullptr, false, 0x00, 20}),
    [](const auto& info) { return std::string(info.param.name); });

// Status bytes other than CHECK CONDITION come back unchanged, with no sense and no error. Only
// CHECK requires sense.
TEST_F(SgTest, StatusBytesAreReturned) {
    for (std::uint8_t s : {std::uint8_t{0x08}, std::uint8_t{0x18}, std::uint8_t{0x04}, std::uint8_t{0x10}}) {
        serve_status(s);
        const std::vector<std::uint8_t> cdb = {0xC1, 0, 0, 0, 0, 0};
        auto r = transport_->execute(cdb, Data::none(), 2s);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status.byte(), s);
        EXPECT_FALSE(r->sense);
    }
}

// transferred is the data length minus resid, kept in range. A resid of 10 gives 36 - 10 = 26. A
// resid of 512, more than 36, gives 0. Both -4 and 0 give the full 36.
TEST_F(SgTest, ResidGivesTheCount) {
    const std::vector<std::pair<int, std::size_t>> cases = {{512, 0}, {-4, 36}, {10, 26}, {0, 36}};
    for (const auto& [resid, count] : cases) {
        unit_->script(Fault{.resid = resid});
        auto r = inquiry();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->transferred, count) << resid;
    }
}

// A nonzero host status fails the command as "SCSI bus fault: " followed by the status name, and
// unnamed codes appear as Unknown(n).
TEST_F(SgTest, HostStatusFailures) {
    unit_->script(Fault{.host_status = 14});
    auto r = inquiry();
    ASSERT_FALSE(r);
    EXPECT_EQ(io_text(r.error()), "SCSI bus fault: Unknown(14)");
    EXPECT_EQ(std::get<Error::Io>(r.error().value).error.kind, IoKind::Other);

    unit_->script(Fault{.host_status = 1});
    r = inquiry();
    ASSERT_FALSE(r);
    EXPECT_EQ(io_text(r.error()), "SCSI bus fault: NoConnect");

    // A driver time-out becomes Error::timeout carrying the caller's 7 s, not an I/O error.
    unit_->script(Fault{.driver_timeout = true});
    r = inquiry(7s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::timeout(7s));

    // The node is as good as before.
    ASSERT_TRUE(inquiry());
}

}  // namespace
}  // namespace vexlor::transport::linux

namespace vexlor::transport::linux {
namespace {

// What the sg driver does that the transport must live with, on the emulated node: a descriptor
// keeps 16 requests, a one-command-at-a-time unit queues behind a held command, and a device that
// goes away hangs the node up.
class SgDriver : public ::testing::Test {
protected:
    // Adds the node with the given options and opens the transport on it, so each test can choose
    // a one-at-a-time unit before anything is sent.
    void open(emulator::SgOptions options = {}) {
        unit_ = bed_.add_sg("sg0", protocol::model::Model::Ls4000, options);
        auto t = SgTransport::open("/dev/sg0");
        ASSERT_TRUE(t) << to_string(t.error());
        transport_ = std::move(*t);
        // Each command is cut short as soon as it is written, as Ctrl-C on a held command does.
        transport_->set_stop([this] { return cut_ && bed_.sg_log("sg0").calls > written_; });
    }

    // Records the node's call count before execute. With cut set, the stop then turns true as soon
    // as the node counts one more call, that is, right after this command is written.
    std::expected<Reply, Error> run(const std::vector<std::uint8_t>& cdb, Duration timeout, bool cut = false) {
        cut_ = cut;
        written_ = bed_.sg_log("sg0").calls;
        return transport_->execute(cdb, Data::none(), timeout);
    }

    // First byte of each CDB, in the order the unit received them.
    std::vector<std::uint8_t> opcodes() const {
        std::vector<std::uint8_t> ops;
        for (const auto& c : unit_->received()) ops.push_back(c.at(0));
        return ops;
    }

    emulator::Testbed bed_;
    std::shared_ptr<emulator::Unit> unit_;
    std::unique_ptr<SgTransport> transport_;
    bool cut_ = false;
    int written_ = 0;
};

const std::vector<std::uint8_t> kGetParam = {0xE1, 0, 0, 0, 0, 0};  // any command the unit can hold

// Twenty commands are cut short against a unit that answers none of them. Sixteen are accepted and
// outstanding; the last four cannot be written, because the descriptor refuses a seventeenth
// (SgNode sees EDOM there), and the transport reports why.
TEST_F(SgDriver, CommandsCutShortNeverFillTheQueueForGood) {
    open();
    unit_->stall(0x00, emulator::Stall::Data);
    std::vector<std::string> errors;
    for (int i = 0; i < 20; ++i) {
        const auto r = run(kReady, 300ms, true);
        ASSERT_FALSE(r);
        errors.push_back(r.error().is_interrupted() ? "interrupted" : io_text(r.error()));
    }
    // Sixteen are with the driver; past them nothing can be written, and the error says why.
    EXPECT_EQ(std::count(errors.begin(), errors.begin() + 16, "interrupted"), 16);
    for (auto it = errors.begin() + 16; it != errors.end(); ++it) {
        EXPECT_EQ(*it, "the unit has not finished 16 commands cut short earlier");
    }
    // Once the driver has timed them out, their replies make room again: the next command runs.
    unit_->stall(0x00, emulator::Stall::Data, 0);
    // 400 ms outlasts the 300 ms driver time-outs, so all sixteen replies are back and there is
    // room again.
    std::this_thread::sleep_for(400ms);
    const auto r = run(kReady, 2s);
    ASSERT_TRUE(r) << debug_string(r.error());
    EXPECT_EQ(r->status, Status::good());
}

// A one-at-a-time unit holds 0xE1, and a cut TEST UNIT READY queues behind it. The 3 s inquiry
// waits for both, so the unit sees E1, 00, 12 in that order.
TEST_F(SgDriver, OnAOneAtATimeUnitCommandsReachItInTheOrderWritten) {
    open({.one_at_a_time = true});
    unit_->stall(0xE1, emulator::Stall::Data, 1);
    // A held command, and one more cut short behind it; the next waits for both.
    EXPECT_TRUE(run(kGetParam, 300ms, true).error().is_interrupted());
    EXPECT_TRUE(run(kReady, 2s, true).error().is_interrupted());
    std::vector<std::uint8_t> buf(36, 0);
    // execute is called directly here, bypassing run, so cut_ has to be cleared by hand.
    cut_ = false;
    const auto r = transport_->execute(kInquiry, Data::in(buf), 3s);
    ASSERT_TRUE(r) << debug_string(r.error());
    EXPECT_EQ(opcodes(), (std::vector<std::uint8_t>{0xE1, 0x00, 0x12}));
}

TEST_F(SgDriver, AWaitBehindACommandCutShortSaysSoAndAnswersTheStop) {
    open({.one_at_a_time = true});
    unit_->stall(0xE1, emulator::Stall::Data, 1);
    // With a 3 s time-out the held command keeps the unit busy long after the cut returns.
    EXPECT_TRUE(run(kGetParam, 3s, true).error().is_interrupted());
    // The unit is held until the driver's time-out for that command fires.
    auto r = run(kReady, 100ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(io_text(r.error()), "the unit is still busy with a command cut short earlier");
    // A stop ends that wait as it ends any other.
    r = run(kReady, 2s, true);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_interrupted()) << debug_string(r.error());
    // Neither later command reached the unit, because the held 0xE1 still blocks it.
    EXPECT_EQ(opcodes(), (std::vector<std::uint8_t>{0xE1}));
}

// The device is removed 100 ms into a command with a 5 s time-out. The hang-up has to end the wait
// well before that and report a disconnection, worded as libusb's no-device text.
TEST_F(SgDriver, ANodeThatHangsUpEndsTheWaitAsADisconnection) {
    open();
    unit_->stall(0x00, emulator::Stall::Data, 1);
    std::thread pull([&] {
        std::this_thread::sleep_for(100ms);
        bed_.remove_sg("sg0");
    });
    const auto began = std::chrono::steady_clock::now();
    const auto r = run(kReady, 5s);
    pull.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::disconnected()) << debug_string(r.error());
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);  // not the command's time-out
    EXPECT_EQ(io_text(r.error()), libusb_strerror(LIBUSB_ERROR_NO_DEVICE));  // USB's words
    // Nothing more gets through, and the error says the same.
    EXPECT_EQ(run(kReady, 1s).error(), Error::disconnected());
}

// The emulated node itself, driven by hand as the driver's interface is.
class SgNode : public ::testing::Test {
protected:
    // Opened non-blocking, so read returns at once when no reply is waiting. EXPECT, not ASSERT,
    // because the helper returns a value.
    int open_node() {
        const int fd = ::open("/dev/sg0", O_RDWR | O_NONBLOCK);
        EXPECT_GE(fd, 0);
        return fd;
    }
    // Writes one command with no data phase.
    int submit(int fd, std::uint8_t opcode, unsigned flags, unsigned timeout_ms = 200) {
        // pack_id is set to the opcode, so a reply read back names its command.
        std::array<std::uint8_t, 6> cdb{opcode, 0, 0, 0, 0, 0};
        sg_io_hdr_t h{};
        h.interface_id = 'S';
        h.dxfer_direction = SG_DXFER_NONE;
        h.cmd_len = 6;
        h.cmdp = cdb.data();
        h.mx_sb_len = sizeof sense_;
        h.sbp = sense_.data();
        h.timeout = timeout_ms;
        h.flags = flags;
        h.pack_id = opcode;
        // Returns 0 on success or the negated errno, so tests can compare against values such as
        // -EDOM.
        return ::write(fd, &h, sizeof h) < 0 ? -errno : 0;
    }
    // Returns the poll events, or 0 when nothing is ready in time or poll fails.
    static short readiness(int fd, int wait_ms) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, wait_ms) > 0 ? p.revents : 0;
    }

    emulator::Testbed bed_;
    // One 32-byte sense buffer serves every submitted command.
    std::array<std::uint8_t, 32> sense_{};
};

TEST_F(SgNode, BehavesAsTheDriver) {
    auto unit = bed_.add_sg("sg0", protocol::model::Model::Ls4000, {.one_at_a_time = true});
    const int fd = open_node();
    // Nothing has been sent yet, so no reply is readable.
    EXPECT_EQ(readiness(fd, 0), 0);
    // Held by the unit until its driver time-out; without the tail flag a request goes first.
    unit->stall(0xE1, emulator::Stall::Data, 1);
    // 0xE1 and 0x00 are queued at the tail, and 0x12 goes without the tail flag. The unit
    // therefore sees E1, 12, 00.
    ASSERT_EQ(submit(fd, 0xE1, 0x10), 0);
    ASSERT_EQ(submit(fd, 0x00, 0x10), 0);
    ASSERT_EQ(submit(fd, 0x12, 0), 0);
    EXPECT_EQ(readiness(fd, 0), 0);
    // The held 0xE1 times out at 200 ms, so its reply is readable within the 1 s poll.
    EXPECT_TRUE(readiness(fd, 1000) & POLLIN);
    sg_io_hdr_t got{};
    ASSERT_EQ(::read(fd, &got, sizeof got), static_cast<ssize_t>(sizeof got));
    EXPECT_EQ(got.pack_id, 0xE1);
    EXPECT_EQ(got.host_status, 3);  // the driver's time-out
    // Sixteen a descriptor, replies not yet read included.
    for (int i = 2; i < 16; ++i) ASSERT_EQ(submit(fd, 0x00, 0x10), 0) << i;
    EXPECT_EQ(submit(fd, 0x00, 0x10), -EDOM);
    ASSERT_EQ(::read(fd, &got, sizeof got), static_cast<ssize_t>(sizeof got));
    EXPECT_EQ(submit(fd, 0x00, 0x10), 0);
    std::vector<std::uint8_t> first;
    for (const auto& c : unit->received()) first.push_back(c.at(0));
    ASSERT_GE(first.size(), 3u);
    EXPECT_EQ(std::vector<std::uint8_t>(first.begin(), first.begin() + 3), (std::vector<std::uint8_t>{0xE1, 0x12, 0x00}));

    // Empties the descriptor; a non-blocking read returns -1 once no replies are left.
    while (::read(fd, &got, sizeof got) > 0) {
    }
    // Replies owed at close are dropped; the commands still run on the unit.
    unit->stall(0xE1, emulator::Stall::Data, 1);
    const int other = open_node();
    ASSERT_EQ(submit(other, 0xE1, 0x10), 0);
    ASSERT_EQ(submit(other, 0xC1, 0x10), 0);
    ::close(other);
    // 300 ms outlasts the new 0xE1's 200 ms time-out.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(submit(fd, 0x00, 0x10), 0);  // moves the unit on
    EXPECT_EQ(unit->received().back().at(0), 0x00);
    // 0xC1, written on the descriptor closed earlier, still reached the unit, just before the last
    // 0x00.
    EXPECT_EQ(unit->received().at(unit->received().size() - 2).at(0), 0xC1);

    // The device goes away: the node hangs up and refuses writes.
    bed_.remove_sg("sg0");
    // After removal, poll reports a hang-up or an error, and writes fail with ENODEV.
    EXPECT_TRUE(readiness(fd, 0) & (POLLHUP | POLLERR));
    EXPECT_EQ(submit(fd, 0x00, 0x10), -ENODEV);
    ::close(fd);
}

}  // namespace
}  // namespace vexlor::transport::linux
