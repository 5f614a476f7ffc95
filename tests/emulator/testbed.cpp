#include "emulator/testbed.hpp"

#include "emulator/usb_link.hpp"

#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <scsi/sg.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <type_traits>

#include <fmt/format.h>

// ThreadSanitizer cannot see how umockdev's own library hands strings between the test's thread
// and its worker (through GLib, which is not instrumented): the races it reports inside that
// library are none of ours. Races in our code and the tests stay reported.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
    return "race:libumockdev.so.0\n"
           "race:g_strdup\n";
}

namespace vexlor::emulator {

namespace {

using Clock = std::chrono::steady_clock;

std::string hex(const std::vector<std::uint8_t>& b) {
    std::string s;
    for (auto c : b) s += fmt::format("{:02x}", c);
    return s;
}

std::vector<std::uint8_t> hub_descriptors() {
    return {
        0x12, 0x01, 0x00, 0x02, 0x09, 0x00, 0x01, 0x40, 0x6B, 0x1D, 0x02, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
        0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xE0, 0x00,
        0x09, 0x04, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00,
        0x07, 0x05, 0x81, 0x03, 0x04, 0x00, 0x0C,
    };
}

std::string place_key(int bus, const std::vector<int>& ports) {
    std::string k = std::to_string(bus);
    for (int p : ports) k += "." + std::to_string(p);
    return k;
}

// The sysfs name of a USB device: "1-2.3", or "usb1" for the root hub.
std::string sys_name(int bus, const std::vector<int>& ports, std::size_t depth) {
    if (depth == 0) return fmt::format("usb{}", bus);
    std::string s = fmt::format("{}-{}", bus, ports[0]);
    for (std::size_t i = 1; i < depth; ++i) s += fmt::format(".{}", ports[i]);
    return s;
}

void check(gboolean ok, GError* err, const char* what) {
    if (ok) return;
    std::string msg = fmt::format("{}: {}", what, err ? err->message : "failed");
    if (err) g_error_free(err);
    throw std::runtime_error(msg);
}

template <class T>
T read_at(const UMockdevIoctlData* d, std::size_t off) {
    T v{};
    if (d && off + sizeof(T) <= static_cast<std::size_t>(d->data_len)) std::memcpy(&v, d->data + off, sizeof(T));
    return v;
}

template <class T>
void write_at(UMockdevIoctlData* d, std::size_t off, T v) {
    umockdev_ioctl_data_update(d, off, reinterpret_cast<guint8*>(&v), sizeof(T));
}

// The value an ioctl's pointer argument points at.
template <class T>
T pointee(UMockdevIoctlData* arg) {
    UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(T), nullptr);
    const T v = read_at<T>(d, 0);
    umockdev_ioctl_data_unref(d);
    return v;
}

template <class T>
void set_pointee(UMockdevIoctlData* arg, T v) {
    UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(T), nullptr);
    write_at<T>(d, 0, v);
    umockdev_ioctl_data_unref(d);
}

gboolean answer(UMockdevIoctlClient* client, int ret = 0, int err = 0) {
    umockdev_ioctl_client_complete(client, ret, err);
    return TRUE;
}

struct Urb {
    UMockdevIoctlData* urb = nullptr;
    UMockdevIoctlData* buf = nullptr;  // null for an empty buffer
    std::uint8_t endpoint = 0;
    std::size_t length = 0;
    int status = 0;
    int actual = 0;
};

}  // namespace

// One USB unit behind /dev/bus/usb/BBB/DDD, speaking the bulk-pipe framing.
struct UsbFront {
    std::shared_ptr<Unit> unit;
    UsbOptions options;
    std::string syspath;
    std::string node;
    UMockdevIoctlBase* handler = nullptr;
    UMockdevTestbed* tb = nullptr;

    std::mutex m;
    UsbLog log;
    std::map<UMockdevIoctlClient*, Initiator> initiators;  // one per open device node
    Initiator current = 0;                                 // whose ioctl is being answered
    UMockdevIoctlClient* claimer = nullptr;                // the descriptor holding interface 0
    UsbLink link{nullptr};
    std::deque<Urb> pending_in;
    std::deque<Urb> finished;

    void fill() {
        while (!pending_in.empty()) {
            Urb& u = pending_in.front();
            if (link.halted_in || link.stall_in_pending) {
                link.stall_in_pending = false;
                link.halted_in = true;
                u.status = -EPIPE;
                u.actual = 0;
            } else if (!link.in.empty()) {
                auto& msg = link.in.front();
                const std::size_t n = std::min(msg.size(), u.length);
                if (n > 0 && u.buf) umockdev_ioctl_data_update(u.buf, 0, msg.data(), static_cast<gint>(n));
                u.status = 0;
                u.actual = static_cast<int>(n);
                if (n == msg.size()) {
                    link.in.pop_front();
                } else {
                    msg.erase(msg.begin(), msg.begin() + static_cast<std::ptrdiff_t>(n));
                }
            } else {
                break;
            }
            finished.push_back(u);
            pending_in.pop_front();
        }
    }

    static void release(Urb& u) {
        if (u.buf) umockdev_ioctl_data_unref(u.buf);
        if (u.urb) umockdev_ioctl_data_unref(u.urb);
        u.buf = u.urb = nullptr;
    }

    ~UsbFront() {
        for (auto& u : pending_in) release(u);
        for (auto& u : finished) release(u);
        if (handler) g_object_unref(handler);
    }

    // Called with `m` held.
    gboolean ioctl(UMockdevIoctlClient* client, gulong request, UMockdevIoctlData* arg) {
        switch (request) {
            case USBDEVFS_GET_CAPABILITIES: {
                set_pointee<std::uint32_t>(arg, 0x1F);
                return answer(client);
            }
            case USBDEVFS_SETCONFIGURATION: {
                const unsigned value = pointee<unsigned>(arg);
                log.configurations_set.push_back(value);
                // As the kernel does, the active configuration shows in sysfs.
                umockdev_testbed_set_attribute(tb, syspath.c_str(), "bConfigurationValue", fmt::format("{}\n", value).c_str());
                return answer(client);
            }
            case USBDEVFS_RELEASEINTERFACE:
                if (claimer == client) claimer = nullptr;
                return answer(client);
            case USBDEVFS_CLAIMINTERFACE:
                // As the kernel does: one open descriptor at a time holds the interface.
                if (options.claimed || (claimer && claimer != client)) {
                    umockdev_ioctl_client_complete(client, -1, EBUSY);
                } else {
                    claimer = client;
                    umockdev_ioctl_client_complete(client, 0, 0);
                }
                return TRUE;
            case USBDEVFS_CLEAR_HALT: {
                const unsigned ep = pointee<unsigned>(arg);
                ++log.clear_halts;
                if (options.clear_fails) {
                    umockdev_ioctl_client_complete(client, -1, EIO);
                    return TRUE;
                }
                if (ep == 0x82) link.halted_in = false;
                if (ep == 0x01) link.halted_out = false;
                umockdev_ioctl_client_complete(client, 0, 0);
                fill();
                return TRUE;
            }
            case USBDEVFS_SUBMITURB: {
                if (unit->unplugged()) return answer(client, -1, ENODEV);
                Urb u;
                u.urb = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
                u.endpoint = read_at<unsigned char>(u.urb, offsetof(usbdevfs_urb, endpoint));
                const int len = read_at<int>(u.urb, offsetof(usbdevfs_urb, buffer_length));
                u.length = static_cast<std::size_t>(std::max(len, 0));
                if (u.length > 0) u.buf = umockdev_ioctl_data_resolve(u.urb, offsetof(usbdevfs_urb, buffer), u.length, nullptr);
                if (u.endpoint & 0x80) {
                    log.in_requests.push_back(u.length);
                    pending_in.push_back(u);
                    fill();
                } else {
                    std::span<const std::uint8_t> bytes;
                    if (u.buf) bytes = {u.buf->data, static_cast<std::size_t>(u.buf->data_len)};
                    u.status = link.out(bytes, current);
                    u.actual = u.status == 0 ? static_cast<int>(u.length) : 0;
                    finished.push_back(u);
                    fill();
                }
                return answer(client);
            }
            case USBDEVFS_REAPURBNDELAY:
            case USBDEVFS_REAPURB: {
                // As the kernel does when a device goes: the transfers in flight fail as I/O
                // errors, and the device leaves the system after.
                if (finished.empty() && link.unit && link.unit->unplugged()) {
                    for (Urb& u : pending_in) {
                        u.status = -EPROTO;
                        u.actual = 0;
                        finished.push_back(u);
                    }
                    pending_in.clear();
                }
                if (finished.empty()) {
                    umockdev_ioctl_client_complete(client, -1, EAGAIN);
                    return TRUE;
                }
                Urb u = finished.front();
                finished.pop_front();
                write_at<int>(u.urb, offsetof(usbdevfs_urb, status), u.status);
                write_at<int>(u.urb, offsetof(usbdevfs_urb, actual_length), u.actual);
                UMockdevIoctlData* out = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
                umockdev_ioctl_data_set_ptr(out, 0, u.urb);
                umockdev_ioctl_client_complete(client, 0, 0);
                umockdev_ioctl_data_unref(out);
                release(u);
                return TRUE;
            }
            case USBDEVFS_DISCARDURB: {
                const auto addr = read_at<unsigned long>(arg, 0);
                for (auto it = pending_in.begin(); it != pending_in.end(); ++it) {
                    if (it->urb->client_addr == addr) {
                        Urb u = *it;
                        pending_in.erase(it);
                        u.status = -ENOENT;
                        u.actual = 0;
                        finished.push_back(u);
                        umockdev_ioctl_client_complete(client, 0, 0);
                        return TRUE;
                    }
                }
                umockdev_ioctl_client_complete(client, -1, EINVAL);
                return TRUE;
            }
            default: return FALSE;
        }
    }
};

// One SCSI generic node taking commands as the driver's asynchronous interface does: a request
// header written, its reply read back (EAGAIN until the unit has answered). As the driver does, a
// descriptor keeps at most kQueuePerDescriptor requests (unread replies count), a unit that runs
// one command at a time takes them from one queue (head first unless written with the tail
// flag), and the node is pollable: the testbed backs it with a pty whose input says a reply is
// ready, and whose hang-up is the device going away.
struct SgFront {
    static constexpr std::size_t kQueuePerDescriptor = 16;
    static constexpr unsigned kQueueAtTail = 0x10;

    // A command written, and what its reply will say once it is ready.
    struct Pending {
        std::vector<std::uint8_t> header;  // as written: the reply goes out through its pointers
        std::vector<std::uint8_t> cdb;
        std::vector<std::uint8_t> out;
        Initiator initiator = 0;
        int direction = 0;
        unsigned dxfer_len = 0;
        unsigned mx_sb_len = 0;
        unsigned timeout = 0;
        bool started = false;
        bool gone = false;  // the unit was unplugged when the command reached it
        Clock::time_point ready;
        std::vector<std::uint8_t> data_in;
        std::vector<std::uint8_t> sense;
        unsigned sb_len_wr = 0;
        std::uint8_t status = 0;
        std::uint16_t host = 0;
        int resid = 0;
    };
    using Request = std::shared_ptr<Pending>;

    std::shared_ptr<Unit> unit;
    SgOptions options;
    UMockdevIoctlBase* handler = nullptr;
    std::mutex m;
    SgLog log;
    int reserved = 32768;
    std::map<UMockdevIoctlClient*, Initiator> initiators;         // one per open device node
    std::map<UMockdevIoctlClient*, std::deque<Request>> replies;  // written and not yet read, per descriptor
    Initiator current = 0;
    // One command at a time: the command on the unit, and those waiting for it.
    Request running;
    std::deque<Request> waiting;
    // The pty behind the node: a byte in its input while some reply is ready.
    int master = -1;
    int slave = -1;
    bool signalled = false;
    bool gone = false;
    std::string sysfs;  // the device's record, its node's below it
    // Replies become ready at their time, read or not: the ticker moves the unit on and keeps
    // the node's readiness true to them between calls.
    std::condition_variable_any changed;
    bool poked = false;
    std::jthread ticker;

    ~SgFront() {
        stop_ticker();
        if (slave >= 0) ::close(slave);
        if (handler) g_object_unref(handler);
    }

    void stop_ticker() {
        if (!ticker.joinable()) return;
        ticker.request_stop();
        ticker.join();
    }

    void start_ticker() {
        ticker = std::jthread([this](std::stop_token stop) {
            std::unique_lock lock(m);
            while (!stop.stop_requested()) {
                poked = false;
                advance();
                signal();
                const auto next = next_change();
                if (next) {
                    changed.wait_until(lock, stop, *next, [this] { return poked; });
                } else {
                    changed.wait(lock, stop, [this] { return poked; });
                }
            }
        });
    }

    // Called with `m` held, after anything that changes what is pending.
    void poke() {
        poked = true;
        changed.notify_all();
    }

    // When the next pending reply becomes ready, if any is still to.
    std::optional<Clock::time_point> next_change() const {
        const auto now = Clock::now();
        std::optional<Clock::time_point> next;
        const auto consider = [&](const Pending& p) {
            if (p.started && p.ready > now && (!next || p.ready < *next)) next = p.ready;
        };
        if (running) consider(*running);
        for (const auto& [_, queue] : replies) {
            for (const auto& p : queue) consider(*p);
        }
        return next;
    }

    // Called with `m` held.
    gboolean ioctl(UMockdevIoctlClient* client, gulong request, UMockdevIoctlData* arg) {
        if (gone) return answer(client, -1, ENODEV);
        switch (request) {
            case SG_GET_VERSION_NUM: {
                set_pointee<int>(arg, 30536);
                return answer(client);
            }
            case SG_SET_RESERVED_SIZE: {
                reserved = pointee<int>(arg);
                return answer(client);
            }
            case SG_GET_RESERVED_SIZE: {
                if (options.reserved_fails) return answer(client, -1, EINVAL);
                set_pointee<int>(arg, options.reserved == -2 ? reserved : options.reserved);
                return answer(client);
            }
            default: return FALSE;
        }
    }

    // Runs a command on the unit from `at`; a stalled one is answered only by the driver's own time-out.
    void start(Pending& p, Clock::time_point at) {
        const Fault f = unit->next_fault();
        const Response r = unit->execute(p.cdb, p.out, p.initiator);
        p.started = true;
        p.ready = at;
        if (r.gone) {
            p.gone = true;
            p.host = 1;  // no connection
            return;
        }
        if (r.stall != Stall::None) {
            p.ready += std::chrono::milliseconds(p.timeout);
            p.host = 3;
            return;
        }
        if (p.direction == SG_DXFER_FROM_DEV) {
            p.data_in.assign(r.data_in.begin(), r.data_in.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(r.data_in.size(), p.dxfer_len)));
            p.resid = static_cast<int>(p.dxfer_len - p.data_in.size());
        }
        if (f.resid) p.resid = *f.resid;
        if (r.status == 0x02) {
            p.sense.assign(18, 0);
            p.sense[0] = 0x70;
            p.sense[2] = r.key;
            p.sense[7] = 10;
            p.sense[12] = r.asc;
            p.sense[13] = r.ascq;
            p.sense[15] = r.fourth;
            if (r.ili) {
                p.sense[0] |= 0x80;
                p.sense[2] |= 0x20;
                for (int i = 0; i < 4; ++i) p.sense[3 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(r.information >> (24 - 8 * i));
            }
        }
        if (f.sense_length) {
            const std::size_t n = static_cast<std::size_t>(std::max(*f.sense_length, 0));
            if (p.sense.empty()) {
                p.sense.assign(18, 0);
                p.sense[0] = 0x70;
                p.sense[7] = 10;
            }
            for (std::size_t i = p.sense.size(); i < n; ++i) p.sense.push_back(static_cast<std::uint8_t>(i));
            p.sense.resize(n);
        }
        const std::size_t sb_len = std::min<std::size_t>(p.sense.size(), p.mx_sb_len);
        p.sb_len_wr = static_cast<unsigned>(f.sense_length ? p.sense.size() : sb_len);
        p.sense.resize(sb_len);
        p.status = r.status;
        p.host = f.host_status.value_or(0);
        if (f.driver_timeout) p.host = 3;
    }

    // One command at a time: each waiting command starts when the one before it ends, a held
    // one at its driver time-out. Commands whose descriptor was closed still run.
    void advance() {
        const auto now = Clock::now();
        for (;;) {
            Clock::time_point free_at = now;
            if (running) {
                if (running->ready > now) return;
                free_at = running->ready;
                running.reset();
            }
            if (waiting.empty()) return;
            running = std::move(waiting.front());
            waiting.pop_front();
            start(*running, free_at);
        }
    }

    static bool ready(const Pending& p, Clock::time_point now) { return p.started && p.ready <= now; }

    // Keeps the pty's readiness in step with the replies: POLLIN while one is ready to read.
    void signal() {
        if (master < 0) return;
        const auto now = Clock::now();
        bool any = false;
        for (const auto& [_, queue] : replies) {
            any = any || std::any_of(queue.begin(), queue.end(), [&](const Request& p) { return ready(*p, now); });
        }
        if (any && !signalled) {
            const char byte = 'R';
            signalled = ::write(master, &byte, 1) == 1;
        } else if (!any && signalled) {
            ::tcflush(slave, TCIFLUSH);
            signalled = false;
        }
    }

    // The device went away: writes fail, reads find nothing, and the node hangs up.
    void detach() {
        gone = true;
        if (master >= 0) {
            // The testbed closes the master's descriptor when it ends: /dev/null takes its place.
            const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            if (null >= 0) {
                ::dup2(null, master);
                ::close(null);
            }
            master = -1;
        }
    }

    // A request header written: queued for the unit, or refused when the descriptor is full.
    gboolean write(UMockdevIoctlClient* client, UMockdevIoctlData* h) {
        if (static_cast<std::size_t>(h->data_len) != sizeof(sg_io_hdr_t)) return answer(client, -1, EINVAL);
        if (gone) return answer(client, -1, ENODEV);
        advance();
        auto& queue = replies[client];
        if (queue.size() >= kQueuePerDescriptor) return answer(client, -1, EDOM);
        ++log.calls;
        log.interface_id = read_at<int>(h, offsetof(sg_io_hdr_t, interface_id));
        log.dxfer_direction = read_at<int>(h, offsetof(sg_io_hdr_t, dxfer_direction));
        log.cmd_len = read_at<unsigned char>(h, offsetof(sg_io_hdr_t, cmd_len));
        log.mx_sb_len = read_at<unsigned char>(h, offsetof(sg_io_hdr_t, mx_sb_len));
        log.dxfer_len = read_at<unsigned>(h, offsetof(sg_io_hdr_t, dxfer_len));
        log.timeout = read_at<unsigned>(h, offsetof(sg_io_hdr_t, timeout));
        log.flags = read_at<unsigned>(h, offsetof(sg_io_hdr_t, flags));
        log.pack_id = read_at<int>(h, offsetof(sg_io_hdr_t, pack_id));

        auto p = std::make_shared<Pending>();
        p->header.assign(h->data, h->data + sizeof(sg_io_hdr_t));
        p->initiator = current;
        p->direction = log.dxfer_direction;
        p->dxfer_len = log.dxfer_len;
        p->mx_sb_len = log.mx_sb_len;
        p->timeout = log.timeout;
        if (log.cmd_len) {
            UMockdevIoctlData* cmd = umockdev_ioctl_data_resolve(h, offsetof(sg_io_hdr_t, cmdp), log.cmd_len, nullptr);
            p->cdb.assign(cmd->data, cmd->data + cmd->data_len);
            umockdev_ioctl_data_unref(cmd);
        }
        if (log.dxfer_direction == SG_DXFER_TO_DEV && log.dxfer_len) {
            UMockdevIoctlData* xfer = umockdev_ioctl_data_resolve(h, offsetof(sg_io_hdr_t, dxferp), log.dxfer_len, nullptr);
            p->out.assign(xfer->data, xfer->data + xfer->data_len);
            umockdev_ioctl_data_unref(xfer);
        }
        if (options.one_at_a_time) {
            // Without the tail flag the driver puts a request at the head of the device's queue.
            if (log.flags & kQueueAtTail) {
                waiting.push_back(p);
            } else {
                waiting.push_front(p);
            }
            queue.push_back(std::move(p));
            advance();
        } else {
            start(*p, Clock::now());
            if (p->gone) return answer(client, -1, ENODEV);
            queue.push_back(std::move(p));
        }
        signal();
        poke();
        return answer(client, static_cast<int>(sizeof(sg_io_hdr_t)));
    }

    // The first reply that is ready, written through the pointers of the header it answers.
    gboolean read(UMockdevIoctlClient* client, UMockdevIoctlData* buf) {
        advance();
        auto& queue = replies[client];
        const auto now = Clock::now();
        const auto it = std::find_if(queue.begin(), queue.end(), [&](const Request& p) { return ready(*p, now); });
        if (gone || it == queue.end()) {
            signal();
            return answer(client, -1, EAGAIN);
        }
        if (static_cast<std::size_t>(buf->data_len) < sizeof(sg_io_hdr_t)) return answer(client, -1, EINVAL);
        const Request p = std::move(*it);
        queue.erase(it);
        signal();
        umockdev_ioctl_data_update(buf, 0, const_cast<guint8*>(p->header.data()), static_cast<gint>(p->header.size()));
        if (!p->data_in.empty()) {
            UMockdevIoctlData* xfer = umockdev_ioctl_data_resolve(buf, offsetof(sg_io_hdr_t, dxferp), p->data_in.size(), nullptr);
            umockdev_ioctl_data_update(xfer, 0, const_cast<guint8*>(p->data_in.data()), static_cast<gint>(p->data_in.size()));
            umockdev_ioctl_data_unref(xfer);
        }
        if (!p->sense.empty()) {
            UMockdevIoctlData* sb = umockdev_ioctl_data_resolve(buf, offsetof(sg_io_hdr_t, sbp), p->sense.size(), nullptr);
            umockdev_ioctl_data_update(sb, 0, const_cast<guint8*>(p->sense.data()), static_cast<gint>(p->sense.size()));
            umockdev_ioctl_data_unref(sb);
        }
        write_at<unsigned char>(buf, offsetof(sg_io_hdr_t, status), p->status);
        write_at<unsigned char>(buf, offsetof(sg_io_hdr_t, masked_status), static_cast<unsigned char>(p->status >> 1));
        write_at<unsigned char>(buf, offsetof(sg_io_hdr_t, sb_len_wr), static_cast<unsigned char>(p->sb_len_wr));
        write_at<unsigned short>(buf, offsetof(sg_io_hdr_t, host_status), p->host);
        write_at<unsigned short>(buf, offsetof(sg_io_hdr_t, driver_status), 0);
        write_at<int>(buf, offsetof(sg_io_hdr_t, resid), p->resid);
        write_at<unsigned>(buf, offsetof(sg_io_hdr_t, duration), 1);
        write_at<unsigned>(buf, offsetof(sg_io_hdr_t, info), p->status == 0x02 ? 1u : 0u);
        return answer(client, static_cast<int>(sizeof(sg_io_hdr_t)));
    }

    // Closing the node drops what the driver still owed; the commands themselves still run.
    void vanished(UMockdevIoctlClient* client) {
        replies.erase(client);
        advance();
        signal();
        poke();
    }
};

namespace {

// umockdev keeps one client per open descriptor of a node: each is an initiator of its own.
template <class Front>
void enter(Front& front, UMockdevIoctlClient* client) {
    auto [it, fresh] = front.initiators.try_emplace(client, 0);
    if (fresh) it->second = front.unit->connect();
    front.current = it->second;
}

template <class Front>
gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    auto* front = static_cast<Front*>(data);
    std::lock_guard lock(front->m);
    enter(*front, client);
    return front->ioctl(client, umockdev_ioctl_client_get_request(client), umockdev_ioctl_client_get_arg(client));
}

gboolean on_sg_write(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    auto* front = static_cast<SgFront*>(data);
    std::lock_guard lock(front->m);
    enter(*front, client);
    return front->write(client, umockdev_ioctl_client_get_arg(client));
}

gboolean on_sg_read(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    auto* front = static_cast<SgFront*>(data);
    std::lock_guard lock(front->m);
    enter(*front, client);
    return front->read(client, umockdev_ioctl_client_get_arg(client));
}

template <class Front>
void on_vanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    auto* front = static_cast<Front*>(data);
    std::lock_guard lock(front->m);
    front->initiators.erase(client);
    if constexpr (std::is_same_v<Front, UsbFront>) {
        if (front->claimer == client) front->claimer = nullptr;
    } else {
        front->vanished(client);
    }
}

}  // namespace

struct Testbed::Impl {
    UMockdevTestbed* tb = nullptr;
    std::map<std::string, std::unique_ptr<UsbFront>> usb;  // by place
    std::map<std::string, std::string> hubs;               // sysfs name -> syspath
    std::map<int, int> next_devnum;
    std::map<std::string, std::unique_ptr<SgFront>> sg;
    int next_host = 0;

    int devnum(int bus) {
        auto [it, _] = next_devnum.try_emplace(bus, 1);
        return it->second++;
    }

    std::string add_usb_device(int bus, int dev, const std::string& path, const std::vector<std::uint8_t>& desc, bool configured) {
        const std::string text = fmt::format(
            "P: {}\nN: bus/usb/{:03}/{:03}\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=/dev/bus/usb/{:03}/{:03}\n"
            "E: BUSNUM={:03}\nE: DEVNUM={:03}\nA: busnum={}\\n\nA: devnum={}\\n\nA: bConfigurationValue={}\\n\nA: speed=480\\n\n"
            "H: descriptors={}\n",
            path, bus, dev, bus, dev, bus, dev, bus, dev, configured ? "1" : "0", hex(desc));
        GError* err = nullptr;
        check(umockdev_testbed_add_from_string(tb, text.c_str(), &err), err, "add USB device");
        return "/sys" + path;
    }
};

Testbed::Testbed() : impl_(std::make_unique<Impl>()) {
    impl_->tb = umockdev_testbed_new();
    if (!impl_->tb) throw std::runtime_error("umockdev testbed could not be made");
}

Testbed::~Testbed() {
    // The tickers write to ptys the testbed closes.
    for (auto& [_, f] : impl_->sg) f->stop_ticker();
    // The testbed's worker calls into the fronts: stop it before they go.
    g_object_unref(impl_->tb);
    impl_->usb.clear();
    impl_->sg.clear();
}

std::shared_ptr<Unit> Testbed::add_usb(protocol::model::Model model, int bus, std::vector<int> ports, UsbOptions options) {
    if (ports.empty()) throw std::invalid_argument("a USB unit needs at least one port");
    Impl& I = *impl_;
    const std::string base = "/devices/pci0000:00/0000:00:14.0";
    // The root hub and every hub between it and the unit.
    std::string path = base;
    for (std::size_t depth = 0; depth < ports.size(); ++depth) {
        const std::string name = sys_name(bus, ports, depth);
        path += "/" + name;
        if (!I.hubs.count(name)) I.hubs[name] = I.add_usb_device(bus, I.devnum(bus), path, hub_descriptors(), true);
    }
    path += "/" + sys_name(bus, ports, ports.size());

    auto front = std::make_unique<UsbFront>();
    front->unit = std::make_shared<Unit>(model);
    front->link.unit = front->unit;
    front->options = options;
    front->tb = I.tb;
    const int dev = I.devnum(bus);
    front->node = fmt::format("/dev/bus/usb/{:03}/{:03}", bus, dev);
    front->handler = umockdev_ioctl_base_new();
    g_signal_connect(front->handler, "handle-ioctl", G_CALLBACK(on_ioctl<UsbFront>), front.get());
    g_signal_connect(front->handler, "client-vanished", G_CALLBACK(on_vanished<UsbFront>), front.get());
    GError* err = nullptr;
    check(umockdev_testbed_attach_ioctl(I.tb, front->node.c_str(), front->handler, &err), err, "attach USB ioctl");
    front->syspath = I.add_usb_device(bus, dev, path, usb_descriptors(options.product, options.max_packet), !options.unconfigured);
    auto unit = front->unit;
    I.usb[place_key(bus, ports)] = std::move(front);
    return unit;
}

void Testbed::remove_usb(int bus, const std::vector<int>& ports) {
    auto it = impl_->usb.find(place_key(bus, ports));
    if (it == impl_->usb.end()) return;
    umockdev_testbed_remove_device(impl_->tb, it->second->syspath.c_str());
    // The handler stays attached (its node is gone); the front lives until the testbed ends.
    impl_->usb[place_key(bus, ports) + "/removed" + it->second->node] = std::move(it->second);
    impl_->usb.erase(place_key(bus, ports));
}

std::shared_ptr<Unit> Testbed::add_sg(const std::string& name, std::optional<protocol::model::Model> model, SgOptions options) {
    Impl& I = *impl_;
    if (I.sg.count(name)) throw std::invalid_argument("that SG node is taken: " + name);
    auto front = std::make_unique<SgFront>();
    front->unit = std::make_shared<Unit>(model.value_or(protocol::model::Model::Ls4000));
    if (!model) front->unit->set_product("EMULATED DISK");
    front->unit->set_device_type(options.device_type);
    front->options = options;
    const std::string node = "/dev/" + name;
    const int host = I.next_host++;
    if (options.openable) {
        front->handler = umockdev_ioctl_base_new();
        g_signal_connect(front->handler, "handle-ioctl", G_CALLBACK(on_ioctl<SgFront>), front.get());
        g_signal_connect(front->handler, "handle-write", G_CALLBACK(on_sg_write), front.get());
        g_signal_connect(front->handler, "handle-read", G_CALLBACK(on_sg_read), front.get());
        g_signal_connect(front->handler, "client-vanished", G_CALLBACK(on_vanished<SgFront>), front.get());
        GError* err = nullptr;
        check(umockdev_testbed_attach_ioctl(I.tb, node.c_str(), front->handler, &err), err, "attach SG ioctl");
    }
    // What the kernel learnt from INQUIRY when it found the device, padded as sysfs shows it.
    const std::string vendor = fmt::format("{:<8}", "VEXEMU");
    const std::string product = fmt::format("{:<16}", model ? product_text(*model) : std::string("EMULATED DISK"));
    const std::string device = fmt::format("/devices/pci0000:00/0000:00:10.0/host{0}/target{0}:0:0/{0}:0:0:0", host);
    // A node without contents is a pty: its input tells poll() that a reply is ready.
    const std::string text = fmt::format(
        "P: {0}\nE: SUBSYSTEM=scsi\nE: DEVTYPE=scsi_device\nA: type={2}\\n\nA: vendor={3}\\n\nA: model={4}\\n\n\n"
        "P: {0}/scsi_generic/{1}\nN: {1}\nE: SUBSYSTEM=scsi_generic\nE: DEVNAME=/dev/{1}\n",
        device, name, static_cast<int>(options.device_type & 0x1F), vendor, product);
    GError* err = nullptr;
    check(umockdev_testbed_add_from_string(I.tb, text.c_str(), &err), err, "add SG node");
    // The kernel's link from the node's record to its device's.
    const std::filesystem::path record = std::filesystem::path(root_dir()) / ("sys" + device) / "scsi_generic" / name;
    std::error_code ec;
    if (!std::filesystem::exists(record / "device")) std::filesystem::create_directory_symlink("../..", record / "device", ec);
    front->sysfs = "/sys" + device;
    if (!options.openable) {
        // umockdev cannot make open() fail on a node it fakes, and we run as root, so permissions
        // do not stop it: a directory in the node's place makes open(O_RDWR) fail with EISDIR.
        const std::filesystem::path p = std::filesystem::path(dev_dir()) / name;
        std::filesystem::remove(p);
        std::filesystem::create_directory(p);
    } else {
        front->master = umockdev_testbed_get_dev_fd(I.tb, node.c_str());
        if (front->master < 0) throw std::runtime_error("the SG node has no pty: " + name);
        const char* pts = ptsname(front->master);
        front->slave = pts ? ::open(pts, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC) : -1;
        if (front->slave < 0) throw std::runtime_error("the SG node's pty would not open: " + name);
        termios raw{};
        if (::tcgetattr(front->slave, &raw) == 0) {
            ::cfmakeraw(&raw);
            ::tcsetattr(front->slave, TCSANOW, &raw);
        }
        front->start_ticker();
    }
    auto unit = front->unit;
    I.sg[name] = std::move(front);
    return unit;
}

void Testbed::remove_sg(const std::string& name) {
    auto it = impl_->sg.find(name);
    if (it == impl_->sg.end()) return;
    SgFront& f = *it->second;
    {
        std::lock_guard lock(f.m);
        f.detach();
    }
    umockdev_testbed_remove_device(impl_->tb, f.sysfs.c_str());
}

void Testbed::inject_in(int bus, const std::vector<int>& ports, std::size_t bytes) {
    auto it = impl_->usb.find(place_key(bus, ports));
    if (it == impl_->usb.end()) return;
    UsbFront& f = *it->second;
    std::lock_guard lock(f.m);
    const std::size_t packet = f.options.max_packet ? f.options.max_packet : 512;
    for (std::size_t at = 0; at < bytes; at += packet) f.link.push(std::vector<std::uint8_t>(std::min(packet, bytes - at), 0x5A));
    f.fill();
}

UsbLog Testbed::usb_log(int bus, const std::vector<int>& ports) const {
    auto it = impl_->usb.find(place_key(bus, ports));
    if (it == impl_->usb.end()) return {};
    std::lock_guard lock(it->second->m);
    UsbLog log = it->second->log;
    log.phase_queries = it->second->link.phase_queries;
    return log;
}

SgLog Testbed::sg_log(const std::string& name) const {
    auto it = impl_->sg.find(name);
    if (it == impl_->sg.end()) return {};
    std::lock_guard lock(it->second->m);
    return it->second->log;
}

bool Testbed::in_use() const {
    for (const auto& [_, f] : impl_->usb) {
        std::lock_guard lock(f->m);
        if (!f->initiators.empty()) return true;
    }
    for (const auto& [_, f] : impl_->sg) {
        std::lock_guard lock(f->m);
        if (!f->initiators.empty()) return true;
    }
    return false;
}

std::string Testbed::root_dir() const {
    gchar* d = umockdev_testbed_get_root_dir(impl_->tb);
    std::string s = d ? d : "";
    g_free(d);
    return s;
}

std::string Testbed::dev_dir() const { return root_dir() + "/dev"; }

}  // namespace vexlor::emulator
