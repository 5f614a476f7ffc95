// The pass engine over the in-process emulated link, on a full 4000-dpi 135 frame with infrared,
// 16-bit: (a) the link paced at 40 MB/s against a fixed schedule, the process's CPU time over the
// pass's wall time, and the emulated unit's own share of it, timed on the thread that runs the
// unit's READ handler inside the same pass; (b) an unpaced link, end-to-end MB/s beside the
// decoder's own rate on the same stream at the same chunk size. Each is the median and range of
// several passes in this one process (the count is the first argument, 5 if none). The emulated
// unit serves a pre-rendered stream, so its own cost is a copy per READ.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "emulator/unit.hpp"
#include "scan/window.hpp"
#include "session/session.hpp"

using namespace vexlor;
using Clock = std::chrono::steady_clock;

namespace {

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double peak_rss_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// CPU time of the calling thread alone.
std::int64_t thread_cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

struct Served {
    std::vector<std::uint8_t> stream;
    std::size_t at = 0;
    double rate = 0;                       // bytes a second; 0: as fast as it goes
    Clock::time_point start;               // the first READ of the pass: the schedule's origin
    std::atomic<std::int64_t> unit_ns{0};  // CPU the READ handler took, on whichever thread ran it
};

void serve(emulator::Unit& unit, std::shared_ptr<Served> s) {
    unit.on(session::opcode::SCAN, emulator::Unit::Command{[](emulator::Unit&, auto, auto) { return emulator::Response::good(); },
                                                           [](auto cdb) { return std::size_t{cdb[4]}; }});
    unit.on(session::opcode::READ, [s](emulator::Unit&, std::span<const std::uint8_t> cdb, auto) {
        const std::int64_t cpu0 = thread_cpu_ns();
        const std::size_t want = (std::size_t{cdb[6]} << 16) | (std::size_t{cdb[7]} << 8) | cdb[8];
        const std::size_t n = std::min(want, s->stream.size() - s->at);
        if (n == 0) return emulator::Response::check(0x05, 0x2C, 0x00);
        if (s->at == 0) s->start = Clock::now();
        emulator::Response r = emulator::Response::with_data(
            std::vector<std::uint8_t>(s->stream.begin() + static_cast<std::ptrdiff_t>(s->at),
                                      s->stream.begin() + static_cast<std::ptrdiff_t>(s->at + n)));
        s->at += n;
        // Each READ ends when the link would have carried everything so far: a late wake-up is
        // made up by the next READ rather than added to every one.
        if (s->rate > 0) {
            const std::chrono::duration<double> due(static_cast<double>(s->at) / s->rate);
            std::this_thread::sleep_until(s->start + std::chrono::duration_cast<Clock::duration>(due));
        }
        s->unit_ns += thread_cpu_ns() - cpu0;
        return r;
    });
}

// The median and the range of a few figures.
struct Spread {
    double median, low, high;
};

Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {median, v.front(), v.back()};
}

}  // namespace

// One frame at one interleaving; 0 when it ran.
int run(protocol::model::Model model, std::uint8_t interleaving, const char* name, int passes) {
    auto unit = std::make_shared<emulator::Unit>(model);
    auto session = session::Session::open(std::make_unique<emulator::LocalTransport>(unit));
    if (!session) {
        std::fprintf(stderr, "open: %s\n", error::to_string(session.error()).c_str());
        return 1;
    }
    const auto& caps = session->caps;
    const std::uint16_t dpi = caps.address.x.optical_dpi;
    if (interleaving == 0) interleaving = scan::window::interleaving_for(caps, dpi, false);
    const scan::window::Recipe recipe{dpi, 1, interleaving, true};
    const protocol::data::Rect rect{caps.address.y.origin_min, caps.address.x.origin_min, caps.address.y.origin_min + 5959,
                                    caps.address.x.origin_min + 3950};
    auto windows = recipe.windows(caps, rect);
    if (!windows) {
        std::fprintf(stderr, "windows: %s\n", error::to_string(windows.error()).c_str());
        return 1;
    }
    auto layout = protocol::image::Layout::make(caps, *windows, session->units, std::nullopt);
    if (!layout) return 1;
    auto served = std::make_shared<Served>();
    served->stream.resize(layout->total_bytes());
    std::mt19937_64 gen(1);
    for (std::size_t i = 0; i + 8 <= served->stream.size(); i += 8) {
        const std::uint64_t v = gen();
        std::memcpy(served->stream.data() + i, &v, 8);
    }
    serve(*unit, served);
    const double mb = static_cast<double>(served->stream.size()) / 1e6;
    const std::size_t chunk = session->image_read_limit();
    std::printf("\n%s: frame %u x %u pixels, %zu windows, %.1f MB, READs of up to %zu bytes\n", name, layout->pixels,
                layout->lines, windows->size(), mb, chunk);

    // References in the same run: memcpy and the decoder alone at the READ size.
    {
        std::vector<std::uint8_t> dst(chunk);
        const auto t0 = Clock::now();
        for (std::size_t i = 0; i < served->stream.size(); i += chunk) {
            const std::size_t n = std::min(chunk, served->stream.size() - i);
            std::memcpy(dst.data(), served->stream.data() + i, n);
        }
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        std::printf("memcpy at the READ size:      %8.0f MB/s\n", mb / s);
    }
    const double rss_before = peak_rss_mb();
    protocol::decode::Samples samples;
    // One pass at `rate` (0: unpaced): its wall time, the process's CPU and the unit's own.
    struct Pass {
        double wall, cpu, unit;
        std::size_t reports;
    };
    auto one = [&](double rate) -> std::optional<Pass> {
        served->at = 0;
        served->rate = rate;
        served->unit_ns = 0;
        std::size_t reports = 0;
        const double cpu0 = cpu_seconds();
        const auto t0 = Clock::now();
        auto pass = session->scan_pass_with(*windows, std::chrono::seconds(1800), samples, [&](const auto&) {
            ++reports;
            return false;
        });
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        const double cpu = cpu_seconds() - cpu0;
        if (!pass || !pass->complete) {
            std::fprintf(stderr, "pass failed: %s\n", pass ? "incomplete" : error::debug_string(pass.error()).c_str());
            return std::nullopt;
        }
        return Pass{wall, cpu, static_cast<double>(served->unit_ns.load()) / 1e9, reports};
    };
    // The first pass only faults the planes in, as the first scan of a session does.
    const auto first = one(0);
    if (!first) return 1;
    std::printf("first pass (planes faulted in): %6.0f MB/s end to end\n", mb / first->wall);
    std::vector<double> rates;
    std::size_t reports = 0;
    for (int i = 0; i < passes; ++i) {
        const auto p = one(0);
        if (!p) return 1;
        rates.push_back(mb / p->wall);
        reports = p->reports;
    }
    const Spread unpaced = spread(rates);
    std::printf("pass, unpaced link:           %8.0f MB/s end to end (%.0f-%.0f), %zu reports\n", unpaced.median, unpaced.low,
                unpaced.high, reports);
    std::vector<double> paced_rate, cpu_share, unit_share, host_share;
    for (int i = 0; i < passes; ++i) {
        const auto p = one(40e6);
        if (!p) return 1;
        paced_rate.push_back(mb / p->wall);
        cpu_share.push_back(100.0 * p->cpu / p->wall);
        unit_share.push_back(100.0 * p->unit / p->cpu);
        host_share.push_back(100.0 * (p->cpu - p->unit) / p->wall);
    }
    const Spread rate = spread(paced_rate), cpu = spread(cpu_share), own = spread(unit_share), host = spread(host_share);
    std::printf("pass, link paced at 40 MB/s, %d passes, median (range):\n", passes);
    std::printf("  carried                     %8.2f MB/s (%.2f-%.2f)\n", rate.median, rate.low, rate.high);
    std::printf("  process CPU                 %8.1f %% of one core (%.1f-%.1f)\n", cpu.median, cpu.low, cpu.high);
    std::printf("  the emulated unit's READs   %8.1f %% of that CPU (%.1f-%.1f)\n", own.median, own.low, own.high);
    std::printf("  less the unit's own         %8.1f %% of one core (%.1f-%.1f)\n", host.median, host.low, host.high);
    // A slow unit: two seconds of a 1 MB/s link, then cancelled; waiting costs no CPU.
    {
        served->at = 0;
        served->rate = 1e6;
        const double cpu0 = cpu_seconds();
        const auto t0 = Clock::now();
        auto pass = session->scan_pass_with(*windows, std::chrono::seconds(1800), samples,
                                            [&](const auto&) { return Clock::now() - t0 > std::chrono::seconds(2); });
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        std::printf("pass, link at 1 MB/s (idle):  %8.2f s wall, CPU %.3f s = %.2f %% of one core\n", wall, cpu_seconds() - cpu0,
                    100.0 * (cpu_seconds() - cpu0) / wall);
    }
    const double peak = peak_rss_mb();
    double decoder_rate = 0;
    {
        auto d = protocol::decode::Decoder::make(*layout);
        // As the pass drives it: rows corrected, single lines gathered eight at a time.
        if (d->rows() > 1) d->curves = session->curves;
        if (d->rows() * d->gap() == 1) d->gather(8);
        samples.resize_for(*d);  // the passes' planes, so no new memory
        const auto t0 = Clock::now();
        for (std::size_t i = 0; i < served->stream.size(); i += chunk) {
            const std::size_t n = std::min(chunk, served->stream.size() - i);
            (void)d->push(std::span(served->stream).subspan(i, n), samples);
        }
        (void)d->flush(samples);
        decoder_rate = mb / std::chrono::duration<double>(Clock::now() - t0).count();
        std::printf("decoder alone, same chunks:   %8.0f MB/s; the unpaced pass ran at %.0f %% of it\n", decoder_rate,
                    100.0 * unpaced.median / decoder_rate);
    }
    std::printf("peak RSS: %.0f MB, of which the passes added %.0f MB (the four planes %.0f MB, three READ buffers %.2f MB)\n",
                peak, peak - rss_before, static_cast<double>(layout->pixels) * layout->lines * 2 * 4 / 1e6,
                3.0 * static_cast<double>(chunk) / 1e6);
    return 0;
}

int main(int argc, char** argv) {
    const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    // As frame scans read them: all CCD rows at once where a group fits a READ, else a row at a time.
    if (int rc = run(protocol::model::Model::Ls9000, 0, "LS-9000, all rows at once", passes)) return rc;
    return run(protocol::model::Model::Ls5000, 0x02, "LS-5000, one row at a time", passes);
}
