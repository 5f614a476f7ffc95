// The emulated unit for the Python tests. Run the interpreter under umockdev-wrapper, and make
// the testbed (and its devices) before the module under test first enumerates USB.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

#include "cpp/fake_clock.hpp"
#include "emulator/testbed.hpp"
#include "text.hpp"

namespace nb = nanobind;
using namespace vexlor;

namespace {

// Compares the text with the name of each of the six models, ignoring ASCII case, so any casing of
// a listed name selects it; no other model can be picked from Python.
protocol::model::Model model_named(const std::string& text) {
    for (auto m : {protocol::model::Model::Ls40, protocol::model::Model::Ls50, protocol::model::Model::Ls4000,
                   protocol::model::Model::Ls5000, protocol::model::Model::Ls8000, protocol::model::Model::Ls9000}) {
        if (text::equal_ignoring_ascii_case(protocol::model::name(m), text)) return m;
    }
    // nanobind turns this into a Python ValueError, and the message carries the text that was
    // asked for.
    throw nb::value_error(("unknown model " + text).c_str());
}

// Unlike model_named, these names match exactly and are case-sensitive; anything else raises
// ValueError.
emulator::Unit::Inquiry inquiry_named(const std::string& s) {
    if (s == "ok") return emulator::Unit::Inquiry::Ok;
    if (s == "check") return emulator::Unit::Inquiry::Check;
    if (s == "short") return emulator::Unit::Inquiry::Short;
    throw nb::value_error("inquiry must be \"ok\", \"check\" or \"short\"");
}

// The message says "how" because that is the keyword under which refuse() takes this string.
emulator::Unit::Refusal refusal_named(const std::string& s) {
    if (s == "opcode") return emulator::Unit::Refusal::Opcode;
    if (s == "sequence") return emulator::Unit::Refusal::Sequence;
    if (s == "field") return emulator::Unit::Refusal::Field;
    throw nb::value_error("how must be \"opcode\", \"sequence\" or \"field\"");
}

// Copies the span into a new Python bytes object; the cast is there only because nb::bytes takes
// chars.
nb::bytes to_bytes(std::span<const std::uint8_t> b) { return nb::bytes(reinterpret_cast<const char*>(b.data()), b.size()); }

// Copies into a vector the unit can own, so the bytes it keeps do not depend on the Python object
// staying alive.
std::vector<std::uint8_t> from_bytes(const nb::bytes& b) {
    const auto* p = static_cast<const std::uint8_t*>(b.data());
    return {p, p + b.size()};
}

// The testbed as Python holds it. Python may drop it at exit before a session still open on one
// of its nodes, whose release would then wait forever on a handler that is gone: a testbed still
// in use is left running for the process's last commands. A forked child's copy is left alone:
// the threads that serve it, and may have held its locks at the fork, are the parent's.
struct Bed {
    // Made eagerly, so constructing a Bed (Python's Testbed()) makes the umockdev testbed at once,
    // or throws if it cannot.
    std::unique_ptr<emulator::Testbed> bed = std::make_unique<emulator::Testbed>();
    // The pid at construction, which the destructor compares with the current pid to tell a forked
    // child's copy apart.
    pid_t owner = ::getpid();
    ~Bed() {
        // Releasing the pointer without deleting it means Testbed's destructor, which stops the
        // tickers and the umockdev worker, never runs in those two cases; in_use() is true while
        // any node still has an open descriptor.
        if (::getpid() != owner || bed->in_use()) static_cast<void>(bed.release());
    }
};


// The return after the switch covers a value outside the three enumerators, so a string always
// comes back.
const char* mark_name(emulator::film::Mark m) {
    switch (m) {
        case emulator::film::Mark::Dust: return "dust";
        case emulator::film::Mark::Hair: return "hair";
        case emulator::film::Mark::Scratch: return "scratch";
    }
    return "dust";
}

// The inverse of mark_name, so the "mark" strings in film()'s specks can be passed straight back
// to set_specks.
emulator::film::Mark mark_named(const std::string& s) {
    if (s == "dust") return emulator::film::Mark::Dust;
    if (s == "hair") return emulator::film::Mark::Hair;
    if (s == "scratch") return emulator::film::Mark::Scratch;
    throw nb::value_error("mark must be \"dust\", \"hair\" or \"scratch\"");
}

// Flattens the film into plain dicts, lists and numbers. Enumerations become strings: only Clear
// reads "clear" and any other base reads "dark"; only Scene reads "scene" and any other picture
// reads "pattern". Perforations go through nanobind's STL casters.
nb::dict film_dict(const emulator::film::Film& f) {
    nb::dict d;
    d["base"] = f.base == emulator::film::Base::Clear ? "clear" : "dark";
    d["left"] = f.left;
    d["right"] = f.right;
    d["start"] = f.start;
    d["end"] = f.end;
    nb::list frames;
    for (const auto& fr : f.frames) {
        nb::dict x;
        x["top"] = fr.top;
        x["length"] = fr.length;
        x["left"] = fr.left;
        x["width"] = fr.width;
        x["density"] = fr.density;
        x["picture"] = fr.picture == emulator::film::Picture::Scene ? "scene" : "pattern";
        frames.append(x);
    }
    d["frames"] = frames;
    d["perforations"] = nb::cast(f.perforations);
    nb::list specks;
    for (const auto& sp : f.specks) {
        nb::dict x;
        x["mark"] = mark_name(sp.mark);
        x["x"] = sp.x;
        x["y"] = sp.y;
        x["size"] = sp.size;
        specks.append(x);
    }
    d["specks"] = specks;
    d["seed"] = f.seed;
    return d;
}

// Returns the shared pointer itself, so the pass stays alive while the caller reads it even if the
// unit starts another meanwhile; a unit with no pass raises ValueError.
std::shared_ptr<const emulator::render::Stream> last_pass(const emulator::Unit& u) {
    auto pass = u.pass();
    if (!pass) throw nb::value_error("the unit has started no pass");
    return pass;
}

// Reports each channel by its byte() value. "origin" is where sample (0, 0) of the pass lies on
// the film, and "total" and "sent" come straight from the stream.
nb::dict layout_dict(const emulator::render::Stream& pass) {
    const auto& l = pass.layout();
    nb::dict d;
    d["pixels"] = l.pixels;
    d["lines"] = l.lines;
    std::vector<int> channels;
    for (const auto& c : l.channels) channels.push_back(c.byte());
    d["channels"] = nb::cast(channels);
    d["x_pitch"] = l.x_pitch;
    d["y_pitch"] = l.y_pitch;
    d["dpi"] = l.dpi;
    d["bits"] = l.bits;
    d["readings"] = l.readings;
    d["origin"] = nb::make_tuple(pass.film_x(0), pass.film_y(0));
    d["total"] = pass.total();
    d["sent"] = pass.sent();
    // Rows read at once differ in gain; the host's curves take it out only approximately.
    d["corrected"] = pass.row_gain(0) != 1000;
    return d;
}

// One window's samples as the host holds them after the pass: row r is pixel (pixels - 1 - r)
// across the line, column c is line c; scaled from the pass's depth to 16 bits unless not asked.
nb::bytes plane_bytes(const emulator::render::Stream& pass, std::size_t w, bool full_scale) {
    const auto& l = pass.layout();
    // A window index past the pass's channels raises IndexError rather than reading out of range.
    if (w >= l.channels.size()) throw nb::index_error("no such window in the pass");
    const std::uint32_t rows = l.pixels, cols = l.lines;
    // Depths of 0 and 16 or more have no smaller full scale to stretch, so they take m = 65535 and
    // pass through unscaled.
    const std::uint32_t m = !full_scale || l.bits == 0 || l.bits >= 16 ? 65535u : (1u << l.bits) - 1;
    // The size is computed in size_t, so rows × cols cannot wrap in 32 bits.
    std::vector<std::uint16_t> out(std::size_t{rows} * cols);
    for (std::uint32_t r = 0; r < rows; ++r) {
        for (std::uint32_t c = 0; c < cols; ++c) {
            // Flips the pixel axis: with 4 pixels, row 0 takes pixel 3 and row 3 takes pixel 0.
            const std::uint32_t v = pass.value(w, rows - 1 - r, c);
            // Clamping to m keeps the product at most 65535 × 65535, which still fits in 32 bits,
            // and values above the depth's range come out as 65535.
            out[std::size_t{r} * cols + c] = static_cast<std::uint16_t>((std::min(v, m) * 65535u + m / 2) / m);
        }
    }
    // Two bytes per sample in the machine's own byte order, row-major: all lines of row 0, then
    // row 1, and so on.
    return nb::bytes(reinterpret_cast<const char*>(out.data()), out.size() * sizeof(std::uint16_t));
}

// Where the film under the pass carries a speck, one byte a sample in the plane's orientation.
nb::bytes marks_bytes(const emulator::render::Stream& pass, const emulator::film::Film& film) {
    const auto& l = pass.layout();
    const std::uint32_t rows = l.pixels, cols = l.lines;
    std::string out(std::size_t{rows} * cols, '\0');
    for (std::uint32_t r = 0; r < rows; ++r) {
        for (std::uint32_t c = 0; c < cols; ++c) {
            // The film decides coverage from the sample's film position and the sensor's pitches,
            // so a speck that touches any part of the sample's footprint marks it.
            if (film.marked(pass.film_x(rows - 1 - r), pass.film_y(c), pass.sensor().x_pitch, pass.sensor().y_pitch)) {
                out[std::size_t{r} * cols + c] = 1;
            }
        }
    }
    return nb::bytes(out.data(), out.size());
}
// What sessions opened after skip_pauses() wait on: real time plus every pause they asked for,
// none of which they wait out; kept for the process's life, as sessions may outlive the testbed.
test_support::SkipClock* skipping = nullptr;

// Used both for stall() and for script_image's stall and past_end arguments; other strings raise
// ValueError.
emulator::Stall stall_named(const std::string& how) {
    if (how == "data") return emulator::Stall::Data;
    if (how == "busy") return emulator::Stall::Busy;
    if (how == "silent") return emulator::Stall::Silent;
    throw nb::value_error("a stall is 'data', 'busy' or 'silent'");
}
}  // namespace

// The name given here must match the file name of the built extension for Python to import it.
NB_MODULE(vexlor_emulator, m) {
    // The text help() shows for the module.
    m.doc() =
        "Emulated scanner units behind faked device nodes (umockdev), for the Python tests.\n\n"
        "Run under umockdev-wrapper, one Testbed per process, made before vexlor first lists devices:\n\n"
        "    bed = vexlor_emulator.Testbed()\n"
        "    unit = bed.add_usb(model, bus, ports, claimed=False, inquiry='ok', product=None)\n"
        "        model: 'LS-50' etc.; product id from the model unless product= is given;\n"
        "        claimed: the interface is held by another process; inquiry: 'ok', 'check'\n"
        "        (CHECK CONDITION) or 'short' (35 bytes of standard data)\n"
        "    unit = bed.add_sg(name, model, device_type=6, qualifier=0, openable=True, one_at_a_time=False)\n"
        "        /dev/<name> taking SCSI generic requests; model None: a unit whose product names no model;\n"
        "        one_at_a_time: the unit runs one command at a time, a held one until its driver time-out\n"
        "    bed.remove_usb(bus, ports)   # unplug\n"
        "    bed.remove_sg(name)          # the SCSI device goes away\n"
        "    bed.dev_dir()                # the faked /dev folder\n\n"
        "A Unit keeps its state (loaded, waiting, scanning, focus, divisor, reserved, windows) and\n"
        "its command log (log()), and is scripted with not_ready, attention, cooperate, refuse,\n"
        "fail, adjust, takes, focus_found, set_page, set_record, drop_op, unplug, stall and script_image;\n"
        "show_scene() puts a landscape with dust on the first frame.\n"
        "film(), pass_layout(), pass_plane(i) and pass_marks() tell what the unit holds and meant.\n\n"
        "skip_pauses() lets the sessions opened after it skip their pauses; pauses() lists them.";

    // The lambda captures the module by value, so it can set the capsule attribute on it later.
    m.def(
        "skip_pauses",
        [m]() {
            // A second call changes nothing: the first clock stays, and pauses() keeps listing
            // everything recorded since the first call.
            if (skipping) return;
            // Never deleted, because a capsule and sessions opened later keep pointing at it.
            skipping = new test_support::SkipClock;
            // The test build of vexlor looks for this when it opens a session; the shipped one never does.
            m.attr("_session_clock") = nb::capsule(static_cast<clock::Clock*>(skipping), "vexlor.clock.Clock");
        },
        "Sessions opened from now on skip the pauses they ask for (the not-ready polls, back-offs and\n"
        "clean-up waits on their clock) and pauses() lists them; time on the wire stays real. For\n"
        "tests where how long the unit takes is not the point; needs vexlor's test build");
    m.def(
        "pauses",
        [] {
            std::vector<double> out;
            if (skipping) {
                // Each recorded duration becomes a float number of seconds.
                for (const auto d : skipping->sleeps()) out.push_back(std::chrono::duration<double>(d).count());
            }
            return out;
        },
        "Every pause, in seconds, that sessions asked for since skip_pauses()");

    // Units reach Python as shared pointers (through the shared_ptr caster), so a Python Unit and
    // the testbed's front hold the same object.
    nb::class_<emulator::Unit>(m, "Unit")
        .def_prop_ro("model", [](const emulator::Unit& u) { return std::string(protocol::model::name(u.model())); })
        .def(
            "log",
            [](const emulator::Unit& u, bool with_data) {
                nb::list out;
                for (const auto& l : u.log()) {
                    // with_data picks between (CDB, data out) pairs and bare CDBs; both come back
                    // as bytes.
                    if (with_data) {
                        out.append(nb::make_tuple(to_bytes(l.cdb), to_bytes(l.out)));
                    } else {
                        out.append(to_bytes(l.cdb));
                    }
                }
                return out;
            },
            nb::arg("with_data") = false, "Every command the unit received: CDBs, or (CDB, data out) pairs")
        .def("opcodes", [](const emulator::Unit& u) {
            std::vector<int> out;
            // A command received with no bytes is listed as -1, so each list entry still lines up
            // with one command.
            for (const auto& c : u.received()) out.push_back(c.empty() ? -1 : c[0]);
            return out;
        })
        .def("set_device_type", [](emulator::Unit& u, int type) { u.set_device_type(static_cast<std::uint8_t>(type)); })
        .def_prop_ro("reserved", [](const emulator::Unit& u) { return u.reserved_by().has_value(); })
        .def("reserve_for_other", [](emulator::Unit& u) { u.set_reserved_by(u.connect()); },
             "Another host reserves the unit")
        .def_prop_rw("loaded", &emulator::Unit::loaded, &emulator::Unit::set_loaded)
        .def_prop_rw("waiting", &emulator::Unit::waiting, &emulator::Unit::set_waiting)
        .def_prop_rw("scanning", &emulator::Unit::scanning, &emulator::Unit::set_scanning)
        .def_prop_rw("focus", &emulator::Unit::focus, &emulator::Unit::set_focus)
        .def_prop_ro("divisor", &emulator::Unit::divisor)
        .def_prop_ro("focus_range", [](const emulator::Unit& u) {
            // The address values' focus limits, widened to int so Python gets numbers, not bytes.
            const auto v = u.values();
            return std::make_pair(int{v.address.focus_min}, int{v.address.focus_max});
        })
        .def_prop_ro("found_focus", [](const emulator::Unit& u) { return emulator::found_focus(u.values()); })
        .def("windows", [](const emulator::Unit& u) {
            // Each window is reported as its raw bytes.
            nb::list out;
            for (const auto& w : u.windows()) out.append(to_bytes(w));
            return out;
        })
        .def("table", [](const emulator::Unit& u, int type) -> std::optional<nb::bytes> {
            // None when the unit holds no table of that type.
            auto t = u.table(static_cast<std::uint8_t>(type));
            if (!t) return std::nullopt;
            return to_bytes(*t);
        })
        .def(
            "not_ready",
            [](emulator::Unit& u, std::vector<std::pair<int, int>> spell) {
                std::vector<emulator::Spell> s;
                // Activity is narrowed to a byte, so a value above 255 wraps, while polls passes
                // through unchanged.
                for (auto [activity, polls] : spell) s.push_back({static_cast<std::uint8_t>(activity), polls});
                u.not_ready(std::move(s));
            },
            nb::arg("spell"), "The next commands answer not ready: [(activity, polls), ...]")
        .def(
            "attention", [](emulator::Unit& u, int count, int asc, int ascq) {
                // Both sense codes are narrowed to a byte; count passes through unchanged.
                u.attention(count, static_cast<std::uint8_t>(asc), static_cast<std::uint8_t>(ascq));
            },
            nb::arg("count"), nb::arg("asc") = 0x29, nb::arg("ascq") = 0)
        .def_prop_ro("attentions_raised", &emulator::Unit::attentions_raised)
        .def(
            "cooperate",
            [](emulator::Unit& u, int opcode, const nb::bytes& record, int times) {
                // The record is copied, so the Python bytes may be freed once this returns.
                u.cooperate(static_cast<std::uint8_t>(opcode), from_bytes(record), times);
            },
            nb::arg("opcode"), nb::arg("record"), nb::arg("times") = 1)
        .def_prop_ro("cooperation_reads", &emulator::Unit::cooperation_reads)
        .def(
            "refuse",
            [](emulator::Unit& u, int opcode, const std::string& how, int times) {
                // The refusal name is parsed before the unit is touched, so a bad name raises and
                // scripts nothing; by default the refusal lasts for good.
                u.refuse(static_cast<std::uint8_t>(opcode), refusal_named(how), times);
            },
            nb::arg("opcode"), nb::arg("how") = "opcode", nb::arg("times") = -1)
        .def(
            "fail",
            [](emulator::Unit& u, int opcode, int times, std::tuple<int, int, int> sense) {
                // The three sense values are passed in tuple order, each narrowed to a byte.
                u.fail(static_cast<std::uint8_t>(opcode), times,
                       {static_cast<std::uint8_t>(std::get<0>(sense)), static_cast<std::uint8_t>(std::get<1>(sense)),
                        static_cast<std::uint8_t>(std::get<2>(sense))});
            },
            nb::arg("opcode"), nb::arg("times") = 1, nb::arg("sense") = std::make_tuple(4, 0x44, 0))
        .def(
            "adjust", [](emulator::Unit& u, int opcode, int times) { u.adjust(static_cast<std::uint8_t>(opcode), times); },
            nb::arg("opcode"), nb::arg("times") = 1)
        .def(
            "takes",
            [](emulator::Unit& u, int op, int polls, int activity) {
                // Both the operation and the activity are narrowed to a byte.
                u.takes(static_cast<std::uint8_t>(op), polls, static_cast<std::uint8_t>(activity));
            },
            nb::arg("op"), nb::arg("polls"), nb::arg("activity") = 1)
        .def(
            "mute",
            [](emulator::Unit& u, int times) {
                // Scripts one silent-data fault per command, so a zero or negative count scripts
                // nothing.
                for (int i = 0; i < times; ++i) u.script(emulator::Fault{.silent_data = true});
            },
            nb::arg("times") = 1,
            "The next `times` commands (over USB) announce their data or status phase and never send it:\n"
            "the host waits out its time-out")
        .def("film", [](const emulator::Unit& u) { return film_dict(u.film()); },
             "The film in the holder: base, strip edges, frames, perforations and specks, as plain values")
        .def(
            "set_specks",
            [](emulator::Unit& u, const std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t, std::uint32_t>>& specks) {
                // Edits a copy and stores it back only once every entry has parsed, so one bad
                // mark name raises with the film left as it was.
                auto f = u.film();
                f.specks.clear();
                for (const auto& [mark, x, y, size] : specks) f.specks.push_back({mark_named(mark), x, y, size});
                u.set_film(std::move(f));
            },
            nb::arg("specks"), "Replaces the film's specks: [(mark, x, y, size), ...], mark 'dust', 'hair' or 'scratch'")
        .def(
            "show_scene",
            [](emulator::Unit& u, std::size_t frame) {
                // The frame is checked before anything changes, so an out-of-range index raises
                // IndexError and leaves the film untouched.
                auto f = u.film();
                if (frame >= f.frames.size()) throw nb::index_error("the film has no such frame");
                emulator::film::show_scene(f, frame);
                u.set_film(std::move(f));
            },
            nb::arg("frame") = 0,
            "Turns the film into slides whose frame `frame` shows a landscape with dust on it (its only\n"
            "specks): a picture a person recognises, for trying the module out")
        .def("pass_layout", [](const emulator::Unit& u) { return layout_dict(*last_pass(u)); },
             "The layout of the last pass the unit started: pixels, lines, channels, pitches, dpi, bits, origin on the film")
        .def(
            "pass_plane",
            [](const emulator::Unit& u, std::size_t window, bool specks, bool full_scale) {
                // The pass is held through the shared pointer for the whole call.
                const auto pass = last_pass(u);
                if (specks) return plane_bytes(*pass, window, full_scale);
                // Without specks, the pass is rendered again over a speck-free copy of the unit's
                // film as it stands now; the unit's own film is not changed.
                auto clean = u.film();
                clean.specks.clear();
                return plane_bytes(pass->over(std::make_shared<const emulator::film::Film>(std::move(clean))), window,
                                   full_scale);
            },
            nb::arg("window"), nb::arg("specks") = true, nb::arg("full_scale") = true,
            "What the unit meant for one window of the last pass (set order), as native uint16 bytes of a\n"
            "(pixels, lines) plane in the host's orientation, at 16 bits (full_scale=False: at the pass's\n"
            "depth); specks=False: as if the film had none")
        .def("pass_marks", [](const emulator::Unit& u) { return marks_bytes(*last_pass(u), u.film()); },
             "Where the last pass looks at a speck: one byte a sample, 1 where a speck covers any of it,\n"
             "in pass_plane's orientation")
        .def(
            "script_image",
            [](emulator::Unit& u, std::optional<std::uint64_t> end_at, bool ili, std::uint64_t surplus,
               std::optional<int> fail_at, std::optional<int> refused_at, std::optional<int> silent_at, double rate,
               int start_polls, std::optional<int> stall_at, const std::string& stall, int abort_polls,
               const std::string& past_end, int past_end_polls) {
                // "" (the default), "not ready" and "gone" set no past-end stall; any other string
                // must name a stall, or stall_named raises. For example, past_end="busy" gives
                // past_end_stall Busy, past_end_not_ready 0 and past_end_gone false.
                const bool not_ready = past_end == "not ready", gone = past_end == "gone";
                // Designated initializers must follow the struct's declaration order, so a new
                // field has to go in at its place in that order.
                u.script_image({.end_at = end_at,
                                .ili = ili,
                                .surplus = surplus,
                                .fail_at = fail_at,
                                .refused_at = refused_at,
                                .silent_at = silent_at,
                                .rate = rate,
                                .start_polls = start_polls,
                                .stall_at = stall_at,
                                .stall = stall_named(stall),
                                .abort_polls = abort_polls,
                                .past_end_stall = past_end.empty() || not_ready || gone ? emulator::Stall::None
                                                                                       : stall_named(past_end),
                                .past_end_not_ready = not_ready ? past_end_polls : 0,
                                .past_end_gone = gone});
            },
            nb::arg("end_at") = nb::none(), nb::arg("ili") = false, nb::arg("surplus") = 0, nb::arg("fail_at") = nb::none(),
            nb::arg("refused_at") = nb::none(), nb::arg("silent_at") = nb::none(), nb::arg("rate") = 0.0,
            nb::arg("start_polls") = 0, nb::arg("stall_at") = nb::none(), nb::arg("stall") = "data",
            nb::arg("abort_polls") = 0, nb::arg("past_end") = "", nb::arg("past_end_polls") = 0,
            "Faults for the image READs of the passes to come (until replaced); from READ stall_at on the\n"
            "unit stalls: 'data' (announced, never sent), 'busy' (to every phase query), 'silent'\n"
            "(phase queries unanswered); over SG no reply comes until the request's own time-out; after\n"
            "ABORT the unit answers abort_polls TEST UNIT READYs \"becoming ready\". The first READ after\n"
            "the pass's last byte, refused out of sequence by default: past_end='data', 'busy' or 'silent'\n"
            "stalls it as above, 'not ready' answers it and its resends not ready past_end_polls times,\n"
            "'gone' unplugs the unit at it")
        .def_prop_ro("image_reads", &emulator::Unit::image_reads, "Image READs received since the last SCAN")
        .def_prop_rw("focus_found", &emulator::Unit::focus_found, &emulator::Unit::set_focus_found)
        .def("set_page", [](emulator::Unit& u, int code, const nb::bytes& b) { u.set_page(static_cast<std::uint8_t>(code), from_bytes(b)); })
        .def("set_record",
             [](emulator::Unit& u, int type, const nb::bytes& b) { u.set_record(static_cast<std::uint8_t>(type), from_bytes(b)); })
        .def(
            "drop_op",
            [](emulator::Unit& u, int code) {
                // EXECUTE operation codes range from 80h to FFh, so any other code raises
                // ValueError before the unit is touched.
                if (code < 0x80 || code > 0xFF) throw nb::value_error("EXECUTE operations run from 80h to FFh");
                u.edit([code](emulator::ModelValues& v) {
                    // Sixteen operations per word: the word is (code >> 4) - 8 and the bit is code
                    // & 15. For example, C3h clears bit 3 of word 4; 80h maps to word 0 bit 0 and
                    // FFh to word 7 bit 15.
                    v.features.execute_ops.words[(code >> 4) - 8] &= static_cast<std::uint16_t>(~(1u << (code & 15)));
                });
            },
            nb::arg("code"), "The unit no longer offers this EXECUTE operation (its features page says so)")
        .def(
            "stall",
            [](emulator::Unit& u, int opcode, const std::string& how, int times) {
                // The stall name is parsed first, so a bad name scripts nothing; by default the
                // stall lasts for good.
                u.stall(static_cast<std::uint8_t>(opcode), stall_named(how), times);
            },
            nb::arg("opcode"), nb::arg("how") = "data", nb::arg("times") = -1,
            "The next `times` commands with this operation code stall (-1: for good), as script_image says")
        .def(
            "unplug", [](emulator::Unit& u, std::optional<int> at) {
                // None passes no value on to unplug; any other value is narrowed to a byte.
                u.unplug(at ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(*at)) : std::nullopt);
            },
            nb::arg("at") = nb::none());

    // Python's Testbed is the Bed wrapper, whose destructor decides whether the umockdev testbed
    // is torn down; nb::init<> makes the testbed at once.
    nb::class_<Bed>(m, "Testbed")
        .def(nb::init<>())
        .def(
            "add_usb",
            [](Bed& b, const std::string& model, int bus, std::vector<int> ports, bool claimed,
               const std::string& inquiry, std::optional<int> product) {
                // The model is checked first, so an unknown model raises before any hub or node is
                // added.
                const auto md = model_named(model);
                emulator::UsbOptions o;
                o.claimed = claimed;
                // Precedence: an explicit product=, then the model's own USB product id, then a
                // fixed fallback; each is narrowed to 16 bits.
                o.product = static_cast<std::uint16_t>(product.value_or(protocol::model::usb_product(md).value_or(0x4001)));
                auto unit = b.bed->add_usb(md, bus, std::move(ports), o);
                unit->set_inquiry(inquiry_named(inquiry));
                // The shared pointer is the same unit the testbed's front drives.
                return unit;
            },
            nb::arg("model"), nb::arg("bus"), nb::arg("ports"), nb::arg("claimed") = false, nb::arg("inquiry") = "ok",
            nb::arg("product") = nb::none())
        .def(
            "add_sg",
            [](Bed& b, const std::string& name, std::optional<std::string> model, int device_type, int qualifier,
               bool openable, bool one_at_a_time) {
                std::optional<protocol::model::Model> md;
                // With no model, add_sg still emulates a unit but gives it a product that names no
                // model.
                if (model) md = model_named(*model);
                emulator::SgOptions o;
                o.openable = openable;
                o.one_at_a_time = one_at_a_time;
                // Device type and qualifier are narrowed to a byte each.
                o.device_type = static_cast<std::uint8_t>(device_type);
                auto unit = b.bed->add_sg(name, md, o);
                unit->set_qualifier(static_cast<std::uint8_t>(qualifier));
                return unit;
            },
            nb::arg("name"), nb::arg("model").none(), nb::arg("device_type") = 6, nb::arg("qualifier") = 0,
            nb::arg("openable") = true, nb::arg("one_at_a_time") = false)
        .def("remove_sg", [](Bed& b, const std::string& name) { b.bed->remove_sg(name); }, nb::arg("name"))
        .def("remove_usb", [](Bed& b, int bus, const std::vector<int>& ports) { b.bed->remove_usb(bus, ports); }, nb::arg("bus"),
             nb::arg("ports"))
        .def("dev_dir", [](const Bed& b) { return b.bed->dev_dir(); });
}
