// vexlor-tcmu: serves an emulated unit as a SCSI LUN of the running kernel, for the kernel lane.
// The kernel's SCSI target takes the LUN's commands from a local SCSI host (tcm_loop) and hands
// them to this process through the userspace backstore's ring (target_core_user); each command
// runs through the emulated unit's own logic, so the sg driver and the SCSI midlayer between the
// module and the unit are the kernel's. Needs root, configfs mounted, and the modules
// target_core_user, tcm_loop and sg loaded.
//
//   vexlor-tcmu [--model LS-50] [--queue-depth N] [--time-out S] [--log FILE]
//
// --queue-depth 1 makes the midlayer drive the unit one command at a time, as a parallel SCSI
// unit is driven; --time-out S has the kernel give up on a command the unit has not answered in
// S seconds (the backstore's own time-out; by default only the SCSI layer's time-outs end one).
//
// Prints "ready /dev/sgN H:C:T:L" once the kernel has scanned the LUN, then reads commands, one
// a line, and answers each with a line:
//   hold OP [TYPE] [COUNT]   the next COUNT (default 1) commands with operation code OP (hex), and
//                            data type TYPE (hex, byte 2) when given, are held: never answered
//                            until `release` or until the kernel aborts them
//   held                     "held N": how many commands are held now
//   release                  held commands run now and are answered
//   past-end hold|none       the image READ after a pass's last byte, which the unit refuses
//                            once its pass is over, is held as above (or no longer)
//   quit                     (or the end of the input) the LUN is removed and the process ends
// The log file gets one line per event, "SECONDS EVENT CDB": arrive (in the order the unit
// received them), hold, abort (the kernel gave up on a held command), answer.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

// The ring's header is C: it brings the kernel's own struct iovec (the same layout as glibc's),
// and its inline helpers convert integers to an enum, which C++ allows only with -fpermissive
// (set for this file alone; in a system header it is then silent).
#define iovec tcmu_iovec
#include <linux/target_core_user.h>
#undef iovec

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "emulator/unit.hpp"
#include "protocol/model.hpp"

namespace fs = std::filesystem;
using vexlor::emulator::Response;
using vexlor::emulator::Stall;
using vexlor::emulator::Unit;

namespace {

const fs::path TARGET = "/sys/kernel/config/target";

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "vexlor-tcmu: %s\n", what.c_str());
    std::exit(1);
}

void put(const fs::path& p, const std::string& text) {
    std::ofstream f(p);
    f << text;
    f.flush();
    if (!f) die(fmt::format("cannot write \"{}\" to {}", text, p.string()));
}

std::string get(const fs::path& p) {
    std::ifstream f(p);
    std::string s;
    std::getline(f, s);
    return s;
}

// The ring pads a command to the length its group has by default (a 6-byte vendor command comes
// as 10 bytes): the unit's own command set decides, by operation code group.
std::size_t cdb_length(std::uint8_t op) {
    switch (op >> 5) {
        case 0: return 6;
        case 4: return 16;
        case 5: return 12;
        case 6: return 6;  // the unit's vendor group C0h-DFh: 6-byte commands
        default: return 10;
    }
}

std::string hex(const std::vector<std::uint8_t>& b) {
    std::string s;
    for (auto x : b) s += fmt::format("{:02x}", x);
    return s;
}

// One command taken from the ring, all the ring's bytes it needs copied out.
struct Command {
    std::uint16_t id = 0;
    std::vector<std::uint8_t> cdb;
    std::vector<tcmu_iovec> iov;  // bases are offsets into the mapping
    std::size_t length = 0;  // the data buffer's size
};

struct HoldRule {
    std::uint8_t op = 0;
    std::optional<std::uint8_t> type;
    int count = 1;
};

class Ring {
public:
    Ring(int fd, std::size_t size) : fd_(fd), size_(size) {
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) die(fmt::format("mmap of the ring: {}", std::strerror(errno)));
        base_ = static_cast<std::uint8_t*>(p);
        seen_ = mb()->cmd_tail;
        read_len_ = mb()->flags & TCMU_MAILBOX_FLAG_CAP_READ_LEN;
    }
    ~Ring() { munmap(base_, size_); }

    tcmu_mailbox* mb() const { return reinterpret_cast<tcmu_mailbox*>(base_); }
    std::uint8_t* at(std::uint64_t off) const { return base_ + off; }
    int fd() const { return fd_; }

    // Entries the kernel added since the last call: commands, and the ids of aborted ones.
    void take(std::vector<Command>& cmds, std::vector<std::uint16_t>& aborted) {
        const std::uint32_t head = __atomic_load_n(&mb()->cmd_head, __ATOMIC_ACQUIRE);
        while (seen_ != head) {
            auto* e = reinterpret_cast<tcmu_cmd_entry*>(at(mb()->cmdr_off + seen_));
            const std::uint32_t len = tcmu_hdr_get_len(e->hdr.len_op);
            switch (tcmu_hdr_get_op(e->hdr.len_op)) {
                case TCMU_OP_CMD: {
                    Command c;
                    c.id = e->hdr.cmd_id;
                    const std::uint8_t* cdb = at(e->req.cdb_off);
                    c.cdb.assign(cdb, cdb + cdb_length(cdb[0]));
                    for (std::uint32_t i = 0; i < e->req.iov_cnt; ++i) {
                        c.iov.push_back(e->req.iov[i]);
                        c.length += e->req.iov[i].iov_len;
                    }
                    cmds.push_back(std::move(c));
                    break;
                }
                case TCMU_OP_TMR: {
                    auto* t = reinterpret_cast<tcmu_tmr_entry*>(e);
                    for (std::uint32_t i = 0; i < t->cmd_cnt; ++i) aborted.push_back(t->cmd_ids[i]);
                    break;
                }
                default: break;
            }
            seen_ = (seen_ + len) % mb()->cmdr_size;
        }
    }

    void copy_out(const Command& c, std::vector<std::uint8_t>& out) const {
        for (const auto& v : c.iov) {
            const auto* p = at(reinterpret_cast<std::uint64_t>(v.iov_base));
            out.insert(out.end(), p, p + v.iov_len);
        }
    }

    std::size_t copy_in(const Command& c, const std::vector<std::uint8_t>& data) const {
        std::size_t done = 0;
        for (const auto& v : c.iov) {
            if (done >= data.size()) break;
            const std::size_t n = std::min(v.iov_len, data.size() - done);
            std::memcpy(at(reinterpret_cast<std::uint64_t>(v.iov_base)), data.data() + done, n);
            done += n;
        }
        return done;
    }

    // Completions go in the slots from the tail on, whichever command each answers; slots the
    // kernel filled with padding or task management are stepped over.
    void complete(std::uint16_t id, std::uint8_t status, std::optional<std::uint32_t> read_len,
                  const std::vector<std::uint8_t>& sense) {
        tcmu_mailbox* m = mb();
        std::uint32_t tail = m->cmd_tail;
        for (;;) {
            auto* e = reinterpret_cast<tcmu_cmd_entry*>(at(m->cmdr_off + tail));
            if (tcmu_hdr_get_op(e->hdr.len_op) == TCMU_OP_CMD) break;
            tail = (tail + tcmu_hdr_get_len(e->hdr.len_op)) % m->cmdr_size;
        }
        auto* e = reinterpret_cast<tcmu_cmd_entry*>(at(m->cmdr_off + tail));
        e->hdr.cmd_id = id;
        e->hdr.uflags = 0;
        e->rsp.scsi_status = status;
        if (read_len && read_len_) {
            e->hdr.uflags |= TCMU_UFLAG_READ_LEN;
            e->rsp.read_len = *read_len;
        }
        std::memset(e->rsp.sense_buffer, 0, sizeof e->rsp.sense_buffer);
        std::memcpy(e->rsp.sense_buffer, sense.data(), std::min(sense.size(), sizeof e->rsp.sense_buffer));
        tail = (tail + tcmu_hdr_get_len(e->hdr.len_op)) % m->cmdr_size;
        __atomic_store_n(&m->cmd_tail, tail, __ATOMIC_RELEASE);
    }

    void kick() const {
        const std::uint32_t one = 1;
        if (write(fd_, &one, sizeof one) != sizeof one) die(fmt::format("kick: {}", std::strerror(errno)));
    }

private:
    int fd_;
    std::size_t size_;
    std::uint8_t* base_ = nullptr;
    std::uint32_t seen_ = 0;
    bool read_len_ = false;
};

std::vector<std::uint8_t> fixed_sense(const Response& r) {
    std::vector<std::uint8_t> s(18, 0);
    s[0] = 0x70;
    s[2] = r.key;
    s[7] = 10;
    s[12] = r.asc;
    s[13] = r.ascq;
    s[15] = r.fourth;
    if (r.ili) {
        s[0] |= 0x80;
        s[2] |= 0x20;
        for (int i = 0; i < 4; ++i) s[3 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(r.information >> (24 - 8 * i));
    }
    return s;
}

class Server {
public:
    Server(std::shared_ptr<Unit> unit, Ring& ring, std::FILE* log)
        : unit_(std::move(unit)), ring_(ring), log_(log), who_(unit_->connect()), wake_(eventfd(0, EFD_CLOEXEC)) {}

    void hold(HoldRule r) {
        std::lock_guard lock(m_);
        rules_.push_back(r);
    }
    std::size_t held() {
        std::lock_guard lock(m_);
        return held_.size();
    }
    void release() {
        {
            std::lock_guard lock(m_);
            release_ = true;
        }
        poke();
    }
    void stop() {
        stop_ = true;
        poke();
    }

    void run() {
        pollfd fds[2] = {{ring_.fd(), POLLIN, 0}, {wake_, POLLIN, 0}};
        while (!stop_) {
            serve();
            if (poll(fds, 2, 1000) < 0 && errno != EINTR) die(fmt::format("poll: {}", std::strerror(errno)));
            std::uint32_t n;
            if (fds[0].revents & POLLIN) (void)!read(ring_.fd(), &n, sizeof n);
            std::uint64_t v;
            if (fds[1].revents & POLLIN) (void)!read(wake_, &v, sizeof v);
        }
    }

private:
    void note(const char* event, const std::vector<std::uint8_t>& cdb, const std::string& more = "") {
        if (!log_) return;
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        std::fprintf(log_, "%.3f %s %s%s%s\n", t, event, hex(cdb).c_str(), more.empty() ? "" : " ", more.c_str());
        std::fflush(log_);
    }

    bool to_hold(const Command& c) {
        std::lock_guard lock(m_);
        for (auto it = rules_.begin(); it != rules_.end(); ++it) {
            if (c.cdb[0] != it->op || (it->type && (c.cdb.size() < 3 || c.cdb[2] != *it->type))) continue;
            if (--it->count <= 0) rules_.erase(it);
            return true;
        }
        return false;
    }

    void answer(const Command& c) {
        std::vector<std::uint8_t> out;
        const bool data_out = unit_->out_length(c.cdb) > 0;
        if (data_out) ring_.copy_out(c, out);
        const Response r = unit_->execute(c.cdb, out, who_);
        if (r.gone || r.stall != Stall::None) {
            // A unit scripted to vanish or stall: the command stays with it.
            std::lock_guard lock(m_);
            held_.push_back(c);
            note("hold", c.cdb);
            return;
        }
        std::optional<std::uint32_t> read_len;
        if (!data_out && c.length) read_len = static_cast<std::uint32_t>(ring_.copy_in(c, r.data_in));
        const std::vector<std::uint8_t> sense = r.status == 0x02 ? fixed_sense(r) : std::vector<std::uint8_t>{};
        ring_.complete(c.id, r.status, read_len, sense);
        note("answer", c.cdb, fmt::format("{:02x}", r.status));
    }

    void serve() {
        std::vector<Command> cmds;
        std::vector<std::uint16_t> aborted;
        ring_.take(cmds, aborted);
        bool done = false;
        for (const auto& c : cmds) {
            note("arrive", c.cdb);
            if (to_hold(c)) {
                std::lock_guard lock(m_);
                held_.push_back(c);
                note("hold", c.cdb);
                continue;
            }
            answer(c);
            done = true;
        }
        // The kernel gave up on these: answered at once (it only waits for that), never run.
        for (auto id : aborted) {
            std::optional<Command> c;
            {
                std::lock_guard lock(m_);
                for (auto it = held_.begin(); it != held_.end(); ++it) {
                    if (it->id != id) continue;
                    c = *it;
                    held_.erase(it);
                    break;
                }
            }
            if (!c) continue;
            note("abort", c->cdb);
            Response r = Response::check(0x0B, 0x00, 0x00);
            ring_.complete(c->id, 0x02, std::nullopt, fixed_sense(r));
            done = true;
        }
        std::deque<Command> now;
        {
            std::lock_guard lock(m_);
            if (release_) now.swap(held_);
            release_ = false;
        }
        for (const auto& c : now) {
            answer(c);
            done = true;
        }
        if (done) ring_.kick();
    }

    void poke() {
        const std::uint64_t one = 1;
        (void)!write(wake_, &one, sizeof one);
    }

    std::shared_ptr<Unit> unit_;
    Ring& ring_;
    std::FILE* log_;
    vexlor::emulator::Initiator who_;
    int wake_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::vector<HoldRule> rules_;
    std::deque<Command> held_;
    bool release_ = false;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// The backstore, the local SCSI host with the LUN, and their removal.
struct Lun {
    std::string name;
    fs::path backstore, wwn, tpg, lun, link;

    int time_out = 0;

    explicit Lun(const std::string& n) : name(n) {
        backstore = TARGET / "core/user_0" / name;
        // A WWN of our own per process, so a LUN left behind by a killed run does not collide.
        wwn = TARGET / "loopback" / fmt::format("naa.5001405{:09x}", static_cast<unsigned>(getpid()));
        tpg = wwn / "tpgt_1";
        lun = tpg / "lun/lun_0";
        link = lun / "vexlor";
    }

    void make_backstore() {
        if (!fs::exists(TARGET)) die("no " + TARGET.string() + " (configfs mounted? target_core_user loaded?)");
        fs::create_directories(backstore);
        put(backstore / "control", "dev_config=vexlor/" + name);
        put(backstore / "control", "dev_size=1048576");
        put(backstore / "control", "hw_max_sectors=2048");
        // 0: a command the unit holds ends only through the SCSI layer's own time-out and abort.
        put(backstore / "attrib/cmd_time_out", std::to_string(time_out));
        // Aborts come through the ring, so a held command is answered when the kernel gives up on it.
        if (fs::exists(backstore / "attrib/tmr_notification")) put(backstore / "attrib/tmr_notification", "1");
        // RESERVE and RELEASE reach the unit rather than the target's own emulation of them.
        if (fs::exists(backstore / "attrib/pgr_support")) put(backstore / "attrib/pgr_support", "0");
        put(backstore / "enable", "1");
    }

    // The UIO node serving the backstore, and its mapping's size.
    std::pair<fs::path, std::size_t> uio() const {
        for (const auto& d : fs::directory_iterator("/sys/class/uio")) {
            const std::string n = get(d.path() / "name");
            if (n.find("/" + name + "/") == std::string::npos) continue;
            const std::size_t size = std::stoul(get(d.path() / "maps/map0/size"), nullptr, 16);
            return {fs::path("/dev") / d.path().filename(), size};
        }
        die("no UIO device for the backstore");
    }

    void make_host() {
        fs::create_directories(tpg);
        put(tpg / "nexus", fmt::format("naa.5001405{:09x}", static_cast<unsigned>(getpid()) + 1u));
        fs::create_directories(lun);
        // The kernel scans the LUN during this call: the ring must be served already.
        fs::create_directory_symlink(backstore, link);
    }

    // H:C:T:L of the LUN, as the SCSI midlayer names it: the target port group knows its host.
    std::string address() const {
        const std::string a = get(tpg / "address");
        return a.empty() ? a : a + ":0";
    }

    void remove() {
        std::error_code ec;
        fs::remove(link, ec);
        fs::remove(lun, ec);
        if (fs::exists(tpg / "nexus")) {
            std::ofstream f(tpg / "nexus");
            f << "NULL";
        }
        fs::remove(tpg, ec);
        fs::remove(wwn, ec);
    }
    void remove_backstore() {
        std::error_code ec;
        fs::remove(backstore, ec);
    }
};

std::optional<vexlor::protocol::model::Model> model_named(const std::string& s) {
    using vexlor::protocol::model::Model;
    for (auto m : {Model::Ls40, Model::Ls50, Model::Ls4000, Model::Ls5000, Model::Ls8000, Model::Ls9000}) {
        if (vexlor::protocol::model::name(m) == s) return m;
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    std::string model_text = "LS-50";
    int depth = 0;
    int time_out = 0;
    std::string log_path;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) die(a + " needs a value");
            return argv[++i];
        };
        if (a == "--model") model_text = value();
        else if (a == "--queue-depth") depth = std::stoi(value());
        else if (a == "--time-out") time_out = std::stoi(value());
        else if (a == "--log") log_path = value();
        else die("usage: vexlor-tcmu [--model LS-50] [--queue-depth N] [--time-out S] [--log FILE]");
    }
    const auto model = model_named(model_text);
    if (!model) die("no model " + model_text);
    std::FILE* log = log_path.empty() ? nullptr : std::fopen(log_path.c_str(), "w");
    if (!log_path.empty() && !log) die("cannot write " + log_path);

    auto unit = std::make_shared<Unit>(*model);
    Lun lun(fmt::format("vexlor{}", getpid()));
    lun.time_out = time_out;
    lun.make_backstore();
    const auto [node, size] = lun.uio();
    const int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) die(fmt::format("open {}: {}", node.string(), std::strerror(errno)));
    auto ring = std::make_unique<Ring>(fd, size);
    Server server(unit, *ring, log);
    std::thread serving([&] { server.run(); });

    lun.make_host();
    const std::string addr = lun.address();
    if (addr.empty()) die("the kernel's scan found no VEXEMU unit");
    const fs::path dev = fs::path("/sys/bus/scsi/devices") / addr;
    if (depth > 0) put(dev / "queue_depth", std::to_string(depth));
    std::string sg;
    for (int i = 0; i < 500 && sg.empty(); ++i) {
        std::error_code ec;
        for (const auto& d : fs::directory_iterator(dev / "scsi_generic", ec)) sg = "/dev/" + d.path().filename().string();
        if (sg.empty() || !fs::exists(sg)) {
            sg.clear();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (sg.empty()) die("no SCSI generic node for " + addr);
    std::cout << "ready " << sg << " " << addr << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string verb;
        in >> verb;
        if (verb == "hold") {
            std::string op, type;
            int count = 1;
            in >> op >> type;
            HoldRule r;
            r.op = static_cast<std::uint8_t>(std::stoul(op, nullptr, 16));
            if (!type.empty()) {
                r.type = static_cast<std::uint8_t>(std::stoul(type, nullptr, 16));
                in >> count;
                if (!in) count = 1;
            }
            r.count = count;
            server.hold(r);
            std::cout << "ok" << std::endl;
        } else if (verb == "held") {
            std::cout << "held " << server.held() << std::endl;
        } else if (verb == "past-end") {
            std::string how;
            in >> how;
            if (how != "hold" && how != "none") {
                std::cout << "unknown past-end " << how << std::endl;
                continue;
            }
            unit->script_image({.past_end_stall = how == "hold" ? Stall::Data : Stall::None});
            std::cout << "ok" << std::endl;
        } else if (verb == "release") {
            server.release();
            std::cout << "ok" << std::endl;
        } else if (verb == "quit") {
            break;
        } else {
            std::cout << "unknown " << verb << std::endl;
        }
    }
    // Held commands are answered first: removing the LUN waits for every command it has.
    server.release();
    lun.remove();
    server.stop();
    serving.join();
    ring.reset();
    close(fd);
    lun.remove_backstore();
    if (log) std::fclose(log);
    return 0;
}
