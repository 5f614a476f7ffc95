// The emulated unit as a USB device on a real bus: a gadgetfs driver on the kernel's dummy host
// controller, so the module reaches it through the real usbfs and libusb (the kernel test lane).
//
//   vexlor-gadget [--model LS-5000] [--log FILE] [--gadget DIR]
//
// Needs `modprobe dummy_hcd gadgetfs`; mounts gadgetfs at DIR (default /dev/gadget) if nothing is
// mounted there. Prints "ready LOCATION" (the module's location of the unit, "usb:001-1") once the
// host's USB core has configured the unit, then answers lines on standard input:
//   hold OP [TYPE] [COUNT]  the next COUNT (1) commands with that operation code (READ: of that data
//                           type, 00 image data) announce their data phase and never send it ("ok")
//   held                    "held N": how many commands have been held so far
//   release                 holds no more commands ("ok"); a command already held stays unanswered,
//                           its host has given up on it
//   quit                    ends; the host sees the unit unplugged (so does the end of input)
// The log FILE gets one line per event: "SECONDS arrive|hold CDB-HEX".
#include <fcntl.h>
#include <sys/mount.h>
#include <linux/usb/ch9.h>
#include <linux/usb/gadgetfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "emulator/unit.hpp"
#include "emulator/usb_link.hpp"
#include "protocol/model.hpp"

namespace {

namespace fs = std::filesystem;
namespace model = vexlor::protocol::model;
using vexlor::emulator::Initiator;
using vexlor::emulator::Stall;
using vexlor::emulator::Unit;
using vexlor::emulator::UsbLink;

// dummy_hcd's bulk endpoints; gadgetfs enables them at whatever address their descriptor names.
constexpr const char* kInFile = "ep1in-bulk";
constexpr const char* kOutFile = "ep2out-bulk";
// Packet sizes at full and high speed; dummy_hcd connects at high speed.
constexpr std::uint16_t kFullPacket = 64;
constexpr std::uint16_t kHighPacket = 512;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "vexlor-gadget: %s\n", what.c_str());
    std::exit(1);
}

std::mutex out_mutex;
void say(const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);  // gadgetfs tags are in host order
    b.insert(b.end(), p, p + 4);
}

std::vector<std::uint8_t> endpoint(std::uint8_t address, std::uint16_t packet) {
    return {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, address, USB_ENDPOINT_XFER_BULK, static_cast<std::uint8_t>(packet & 0xFF),
            static_cast<std::uint8_t>(packet >> 8), 0};
}

void write_all(int fd, const std::vector<std::uint8_t>& b, const std::string& what) {
    const ssize_t n = ::write(fd, b.data(), b.size());
    if (n != static_cast<ssize_t>(b.size())) die(fmt::format("{}: {}", what, n < 0 ? std::strerror(errno) : "short write"));
}

std::string hex(std::span<const std::uint8_t> b) {
    std::string s;
    for (auto c : b) s += fmt::format("{:02x}", c);
    return s;
}

constexpr std::uint8_t kRead = 0x28;
constexpr std::uint8_t kImageData = 0x00;

struct Gadget {
    fs::path dir;
    std::uint16_t product = 0;
    std::shared_ptr<Unit> unit;
    Initiator who = 0;
    std::FILE* log = nullptr;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

    std::mutex m;
    std::condition_variable cv;
    UsbLink link{nullptr};
    bool configured = false;
    int commands_logged = 0;
    int held_logged = 0;
    int image_holds = 0;                 // image READs still to hold
    std::set<std::uint8_t> held_opcodes;  // operation codes a hold was asked for

    int ep0 = -1;
    int in_fd = -1;
    int out_fd = -1;

    void note(const char* event, std::span<const std::uint8_t> cdb) {
        if (!log) return;
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::fprintf(log, "%.3f %s %s\n", t, event, hex(cdb).c_str());
        std::fflush(log);
    }

    // Image READs are counted from the pass's SCAN: the next one is the first of a pass not yet
    // started, or the one after those this pass has had. Called with `m` held.
    void hold_image_reads() {
        vexlor::emulator::ImageFaults f;
        f.stall_at = unit->scanning() ? unit->image_reads() + 1 : 1;
        f.stall = Stall::Data;
        unit->script_image(f);
    }

    // One request line; its answer.
    std::string request(const std::string& line) {
        std::istringstream in(line);
        std::string word;
        in >> word;
        std::lock_guard lock(m);
        if (word == "hold") {
            unsigned op = 0, type = 0, count = 1;
            if (!(in >> std::hex >> op) || op > 0xFF) return "error: hold OP [TYPE] [COUNT]";
            const bool typed = static_cast<bool>(in >> std::hex >> type);
            if (typed) in >> std::dec >> count;
            if (op == kRead && typed) {
                if (type != kImageData) return "error: only image READs (type 00) are held by type";
                image_holds = static_cast<int>(count);
                hold_image_reads();
            } else {
                unit->stall(static_cast<std::uint8_t>(op), Stall::Data, static_cast<int>(count));
                held_opcodes.insert(static_cast<std::uint8_t>(op));
            }
            return "ok";
        }
        if (word == "held") return fmt::format("held {}", link.held);
        if (word == "release") {
            image_holds = 0;
            unit->script_image({});
            for (auto op : held_opcodes) unit->stall(op, Stall::None, 0);
            held_opcodes.clear();
            return "ok";
        }
        return fmt::format("error: unknown request {}", line);
    }

    void start() {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (!fs::exists(dir / "dummy_udc") && ::mount("gadgetfs", dir.c_str(), "gadgetfs", 0, nullptr) != 0) {
            die(fmt::format("mount gadgetfs at {}: {}", dir.string(), std::strerror(errno)));
        }
        ep0 = ::open((dir / "dummy_udc").c_str(), O_RDWR);
        if (ep0 < 0) die(fmt::format("open {}: {} (dummy_hcd and gadgetfs loaded?)", (dir / "dummy_udc").string(), std::strerror(errno)));
        // Tag 0, the full-speed configuration, the high-speed one, then the device descriptor.
        const auto full = vexlor::emulator::usb_descriptors(product, kFullPacket);
        const auto high = vexlor::emulator::usb_descriptors(product, kHighPacket);
        const auto device = std::span(full).first(vexlor::emulator::kDeviceDescriptorSize);
        std::vector<std::uint8_t> b;
        put32(b, 0);
        b.insert(b.end(), full.begin() + vexlor::emulator::kDeviceDescriptorSize, full.end());
        b.insert(b.end(), high.begin() + vexlor::emulator::kDeviceDescriptorSize, high.end());
        b.insert(b.end(), device.begin(), device.end());
        write_all(ep0, b, "writing the device's descriptors");
    }

    void open_endpoints() {
        const auto open_ep = [&](const char* name, std::uint8_t address) {
            const int fd = ::open((dir / name).c_str(), O_RDWR);
            if (fd < 0) die(fmt::format("open {}: {}", (dir / name).string(), std::strerror(errno)));
            std::vector<std::uint8_t> b;
            put32(b, 1);  // tag 1: the full-speed descriptor, then the high-speed one
            for (auto packet : {kFullPacket, kHighPacket}) {
                const auto d = endpoint(address, packet);
                b.insert(b.end(), d.begin(), d.end());
            }
            write_all(fd, b, fmt::format("configuring {}", name));
            return fd;
        };
        out_fd = open_ep(kOutFile, vexlor::emulator::kEpOut);
        in_fd = open_ep(kInFile, vexlor::emulator::kEpIn);
        std::thread([this] { serve_out(); }).detach();
        std::thread([this] { serve_in(); }).detach();
    }

    // Control requests the kernel leaves to us: the configuration and the interface's setting.
    void control() {
        usb_gadgetfs_event events[5];
        for (;;) {
            const ssize_t n = ::read(ep0, events, sizeof events);
            if (n < 0) {
                if (errno == EINTR || errno == EIDRM) continue;
                die(fmt::format("reading control events: {}", std::strerror(errno)));
            }
            for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof events[0]; ++i) {
                if (events[i].type == GADGETFS_SETUP) setup(events[i].u.setup);
            }
        }
    }

    void setup(const usb_ctrlrequest& r) {
        char none = 0;
        const bool in = r.bRequestType & USB_DIR_IN;
        const bool set_config = r.bRequestType == 0 && r.bRequest == USB_REQ_SET_CONFIGURATION;
        const bool set_interface = r.bRequestType == USB_RECIP_INTERFACE && r.bRequest == USB_REQ_SET_INTERFACE;
        if (set_config && (r.wValue & 0xFF) != 0) {
            std::lock_guard lock(m);
            if (!configured) open_endpoints();
            configured = true;
            cv.notify_all();
        }
        if (set_config || set_interface) {
            (void)!::read(ep0, &none, 0);  // a zero-length read acknowledges it
        } else if (in) {
            (void)!::read(ep0, &none, 0);  // the wrong direction stalls the request
        } else {
            (void)!::write(ep0, &none, 0);
        }
    }

    // OUT transfers: a command, a phase query, or data-out bytes.
    void serve_out() {
        // One packet at a time: a read never runs on past the end of one transfer into the next.
        std::vector<std::uint8_t> buf(kHighPacket);
        for (;;) {
            const ssize_t n = ::read(out_fd, buf.data(), buf.size());
            if (n < 0) {
                if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));  // not connected now
                continue;
            }
            std::lock_guard lock(m);
            link.out(std::span(buf).first(static_cast<std::size_t>(n)), who);
            if (link.commands > commands_logged) {
                commands_logged = link.commands;
                note("arrive", link.cdb);
            }
            if (link.held > held_logged) {
                held_logged = link.held;
                note("hold", link.cdb);
                if (link.cdb[0] == kRead && image_holds > 0 && --image_holds == 0) unit->script_image({});
            }
            cv.notify_all();
        }
    }

    // IN transfers: each message the unit sends is one write, ending with a short or empty packet.
    void serve_in() {
        for (;;) {
            std::vector<std::uint8_t> msg;
            {
                std::unique_lock lock(m);
                cv.wait(lock, [&] { return !link.in.empty(); });
                msg = std::move(link.in.front());
                link.in.pop_front();
            }
            while (::write(in_fd, msg.data(), msg.size()) < 0) {
                if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }

    // The host's side, once its USB core has configured the unit: the device's sysfs name.
    std::optional<std::string> host_side() const {
        const std::string id = fmt::format("{:04x}", product);
        std::error_code ec;
        for (const auto& d : fs::directory_iterator("/sys/bus/usb/devices", ec)) {
            std::ifstream vendor(d.path() / "idVendor"), prod(d.path() / "idProduct");
            std::string v, p;
            if (!(vendor >> v) || !(prod >> p) || v != "04b0" || p != id) continue;
            const std::string name = d.path().filename().string();
            if (fs::exists(d.path() / (name + ":1.0"))) return name;
        }
        return std::nullopt;
    }

    void await_host() {
        {
            std::unique_lock lock(m);
            if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return configured; })) die("the host never configured the unit");
        }
        for (int i = 0; i < 6000; ++i) {
            if (auto name = host_side()) {
                // "1-1" is bus 1, port 1.
                const auto dash = name->find('-');
                say(fmt::format("ready usb:{:03}-{}", std::stoi(name->substr(0, dash)), name->substr(dash + 1)));
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        die("the unit's interface never showed in sysfs");
    }
};

std::optional<model::Model> usb_model(std::string_view text) {
    for (auto m : {model::Model::Ls40, model::Model::Ls50, model::Model::Ls4000, model::Model::Ls5000, model::Model::Ls8000,
                   model::Model::Ls9000}) {
        if (model::name(m) == text && model::usb_product(m)) return m;
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    Gadget g;
    g.dir = "/dev/gadget";
    std::string which = "LS-5000";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--model" && i + 1 < argc) {
            which = argv[++i];
        } else if (a == "--gadget" && i + 1 < argc) {
            g.dir = argv[++i];
        } else if (a == "--log" && i + 1 < argc) {
            g.log = std::fopen(argv[++i], "w");
            if (!g.log) die(fmt::format("open {}: {}", argv[i], std::strerror(errno)));
        } else {
            die("usage: vexlor-gadget [--model LS-40|LS-50|LS-5000] [--log FILE] [--gadget DIR]");
        }
    }
    const auto m = usb_model(which);
    if (!m) die(fmt::format("{} is not a model with a USB interface", which));
    g.product = *model::usb_product(*m);
    g.unit = std::make_shared<Unit>(*m);
    g.link.unit = g.unit;
    g.who = g.unit->connect();

    g.start();
    std::thread([&g] { g.control(); }).detach();
    g.await_host();

    for (std::string line; std::getline(std::cin, line) && line != "quit";) {
        if (!line.empty()) say(g.request(line));
    }
    // Leaving closes the device's file: the host sees the unit unplugged.
    std::_Exit(0);
}
