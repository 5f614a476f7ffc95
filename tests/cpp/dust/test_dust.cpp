// The density scale, the tuning block and the clear-film calibration.
#include <cmath>
#include <limits>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

#include "cpp/dust/frame.hpp"
#include "dust/dust.hpp"

namespace vexlor::dust {
namespace {

using test_support::density_of;
using test_support::level_for;

// The numbers here follow density(v) = log2(v + 1) × 4095.9375: level 65535 gives 16 × 4095.9375 =
// 65535, and level 63568 gives about 65354.93. Each fraction's level is the fraction times 65535
// with its fractional part dropped, so 0.97 gives 63568.95 and then 63568.
TEST(Density, TableWorkedValues) {
    EXPECT_EQ(density(0), 0.0f);
    EXPECT_EQ(density(65535), 65535.0f);
    struct Case {
        float fraction;
        std::uint16_t level;
        float density;
    };
    const Case cases[] = {
        {0.97f, 63568, 65354.926f}, {0.98f, 64224, 65415.59f}, {0.065f, 4259, 49383.234f},
        {0.04f, 2621, 46515.316f},  {0.96f, 62913, 65293.723f}, {0.01f, 655, 38327.945f},
        {0.99f, 64879, 65475.55f},
    };
    for (const auto& c : cases) {
        // Compared exactly: fraction_density must land on the very same value as density of that
        // level, not a near one.
        EXPECT_EQ(fraction_density(c.fraction), density(c.level)) << c.fraction;
        // FLOAT_EQ allows a few units in the last place, so these pin the scale itself to within
        // float rounding.
        EXPECT_FLOAT_EQ(density(c.level), c.density) << c.level;
    }
    // Fractions outside 0..1 (and NaN) are clamped before they become levels.
    EXPECT_EQ(fraction_density(-0.5f), 0.0f);
    EXPECT_EQ(fraction_density(1.5f), 65535.0f);
    // NaN goes to the bottom of the scale, not the top.
    EXPECT_EQ(fraction_density(std::numeric_limits<float>::quiet_NaN()), 0.0f);
}

// Four threads make the first calls to LUT() together; all of them must see one table, and that
// table must match density() at all 65536 levels.
TEST(Density, LutIsBuiltOnceForConcurrentFirstUsers) {
    std::array<const Table*, 4> seen{};
    {
        std::vector<std::jthread> threads;
        for (auto& s : seen) threads.emplace_back([&s] { s = &LUT(); });
    }
    // The jthreads join as the vector leaves the inner block, so every slot is written before it
    // is read here.
    for (const auto* s : seen) EXPECT_EQ(s, seen[0]);
    const Table& lut = LUT();
    // ASSERT stops at the first bad level instead of reporting up to 65536 failures.
    for (std::uint32_t v = 0; v < lut.size(); ++v) ASSERT_EQ(lut[v], density(static_cast<std::uint16_t>(v))) << v;
}

// to_density then from_density must give back each 16-bit level unchanged.
TEST(Density, EveryLevelSurvivesTheRoundTrip) {
    std::vector<std::uint16_t> levels(65536);
    std::iota(levels.begin(), levels.end(), std::uint16_t{0});
    const auto d = to_density(levels);
    ASSERT_EQ(d.size(), levels.size());
    // Starting at 1 keeps an entry that was never written from passing for level 0.
    std::vector<std::uint16_t> back(levels.size(), 1);
    from_density(d, back);
    for (std::size_t v = 0; v < levels.size(); ++v) ASSERT_EQ(back[v], v);
}

TEST(Density, LevelsOfOutOfRangeDensities) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // 2^(d / 4095.9375) - 1 stays below one half up to d = 2396 or so.
    const std::vector<float> d{nan, -inf, -1e9f, -1.0f, 0.0f, 2000.0f, 65535.0f, 65536.0f, 1e9f, inf};
    // 2000 ends at 0 because 2^(2000 / 4095.9375) − 1 ≈ 0.40 rounds down. Values from 65535 up,
    // infinity included, clamp to 65535, and NaN and negatives clamp to 0.
    const std::vector<std::uint16_t> want{0, 0, 0, 0, 0, 0, 65535, 65535, 65535, 65535};
    // Pre-filled with 7 so each output must be written.
    std::vector<std::uint16_t> got(d.size(), 7);
    from_density(d, got);
    EXPECT_EQ(got, want);
}

TEST(Params, FromEachProfile) {
    // Each family's slopes: red, green, blue, each coarse (a, b), middle (a, b), fine (a, b).
    using Slopes = std::array<float, 18>;
    const Slopes family0{1.36f, 1.32f, 1.37f, 1.30f, 1.34f, 1.25f, 1.37f, 1.30f, 1.35f,
                         1.29f, 1.30f, 1.24f, 1.34f, 1.25f, 1.32f, 1.25f, 1.25f, 1.21f};
    const Slopes family1{1.21f, 1.09f, 1.17f, 1.08f, 1.04f, 0.96f, 1.23f, 1.13f, 1.14f,
                         1.05f, 0.93f, 0.84f, 1.13f, 1.04f, 1.08f, 1.02f, 0.97f, 0.89f};
    const Slopes family2{2.21f, 2.09f, 2.17f, 2.08f, 2.04f, 1.96f, 2.23f, 2.13f, 2.14f,
                         2.05f, 1.93f, 1.84f, 2.13f, 2.04f, 2.08f, 2.02f, 1.97f, 1.89f};
    struct Case {
        std::uint8_t profile;
        float grain_lo, grain_hi, gate_zero, inv_falloff;
        float gain;
        const Slopes& slopes;
    };
    const Case cases[] = {
        {0, 46515.316f, 65293.723f, -180.074f, 1.0f / -960.42f, 1.1f, family0},
        {1, 38327.945f, 65475.55f, -179.074f, 1.0f / -960.42f, 1.1f, family1},
        {2, 38327.945f, 65475.55f, -179.074f, 1.0f / -960.52f, 1.0f, family2},
        {7, 46515.316f, 65293.723f, -180.074f, 1.0f / -960.42f, 1.1f, family0},  // outside the table: profile 0
    };
    // c and ir_ref must come through into Params unchanged, and clean_level sits 119.41 below
    // ir_ref for every profile.
    const Calibration cal{0.05f, 65000.0f};
    for (const auto& c : cases) {
        const Params p = Params::make(Settings{4000, 0.97f, c.profile}, cal);
        EXPECT_FLOAT_EQ(p.grain_lo, c.grain_lo);
        EXPECT_FLOAT_EQ(p.grain_hi, c.grain_hi);
        EXPECT_EQ(p.slopes, c.slopes) << int(c.profile);
        EXPECT_EQ(p.c, 0.05f);
        EXPECT_EQ(p.ir_ref, 65000.0f);
        EXPECT_NEAR(p.gate_zero, c.gate_zero, 1e-3);
        EXPECT_NEAR(p.clean_level, 65000.0f - 119.41f, 1e-2);
        // Compared exactly, so make must yield the same float as 1.0f / -960.42f, or -960.52f for
        // profile 2.
        EXPECT_EQ(p.inv_falloff, c.inv_falloff);
        EXPECT_FLOAT_EQ(p.opaque, 49383.234f);
        EXPECT_EQ(p.gain, (std::array<float, 3>{c.gain, c.gain, c.gain}));
    }
}

// Each flag turns on just above its profile's threshold. Profile 0 sets min3 above 550 dpi and
// envelope above 950, profile 1 sets envelope above 1600, and profile 2 above 2500; at 0 dpi both
// are off.
TEST(Params, SwitchesAtTheirResolutions) {
    struct Case {
        std::uint8_t profile;
        std::uint32_t dpi;
        bool min3, envelope;
    };
    const Case cases[] = {
        {0, 550, false, false}, {0, 551, true, false},  {0, 950, true, false},  {0, 951, true, true},
        {1, 1600, true, false}, {1, 1601, true, true},  {2, 2500, true, false}, {2, 2501, true, true},
        {2, 0, false, false},   {1, 4000, true, true},
    };
    for (const auto& c : cases) {
        const Params p = Params::make(Settings{c.dpi, 0.97f, c.profile}, Calibration{});
        EXPECT_EQ(p.min3, c.min3) << int(c.profile) << " at " << c.dpi;
        EXPECT_EQ(p.envelope, c.envelope) << int(c.profile) << " at " << c.dpi;
    }
}

// Floats print in the shortest form that reads back the same: 64999.98f is not exactly 64999.98 in
// binary, yet that is the text.
TEST(Calibration, DebugText) {
    EXPECT_EQ(debug_string(Calibration{0.05f, 65012.5f}), "Calibration { c: 0.05, ir_ref: 65012.5 }");
    EXPECT_EQ(debug_string(Calibration{-0.1f, 64999.98f}), "Calibration { c: -0.1, ir_ref: 64999.98 }");
}

// For each crosstalk, zero and negative included, calibrate must find c within 0.002 on a
// synthetic undamaged 64 × 80 frame.
TEST(Calibration, RecoversTheCrosstalkOfClearFilm) {
    for (const double crosstalk : {0.08, -0.05, 0.15, 0.0}) {
        // The opaque patch takes no part: its infrared is below clear film.
        const auto f = test_support::make_frame({.rows = 64, .cols = 80, .crosstalk = crosstalk, .damage = false});
        // The frame's first truth plane goes in as the red levels, next to its infrared.
        const auto cal = calibrate(f.truth[0], f.infrared, f.rows, f.cols);
        ASSERT_TRUE(cal.has_value()) << crosstalk;
        EXPECT_NEAR(cal->c, crosstalk, 2e-3) << crosstalk;
        // Clean film sits at one crosstalk-corrected density.
        const double base = density_of(60000) - crosstalk * density_of(20000);
        // ir_ref is the clear-film density with the crosstalk undone; with crosstalk 0 it is
        // density_of(60000) = 65013.58, to within 2.
        EXPECT_NEAR(cal->ir_ref, base / (1.0 - crosstalk), 2.0) << crosstalk;
    }
}

TEST(Calibration, NoClearFilmGivesNone) {
    const std::vector<std::uint16_t> red(64 * 64, 20000);
    // Uniform infrared at 8847 or at 0 holds no clear film, and an empty image holds nothing, so
    // each gives no calibration.
    EXPECT_FALSE(calibrate(red, std::vector<std::uint16_t>(64 * 64, 8847), 64, 64).has_value());
    EXPECT_FALSE(calibrate(red, std::vector<std::uint16_t>(64 * 64, 0), 64, 64).has_value());
    EXPECT_FALSE(calibrate({}, {}, 0, 0).has_value());
    // One clear pixel is enough for the means.
    std::vector<std::uint16_t> ir(64 * 64, 8847);
    // 8848 counts as clear where 8847 did not.
    ir[100] = 8848;
    const auto cal = calibrate(red, ir, 64, 64);
    ASSERT_TRUE(cal.has_value());
    // A single clear pixel yields no slope, so c is 0.
    EXPECT_EQ(cal->c, 0.0f);
    EXPECT_NEAR(cal->ir_ref, 53703.06, 0.02);  // log2(8849) x 4095.9375
}

TEST(Calibration, WithoutWholeBlocksTheSlopeIsZero) {
    // Seven rows: no 8 x 8 block. The reference is the mean of the infrared density weighted by
    // the squared level, here of two levels.
    const std::size_t rows = 7, cols = 40;
    std::vector<std::uint16_t> red(rows * cols), ir(rows * cols);
    for (std::size_t i = 0; i < red.size(); ++i) {
        red[i] = static_cast<std::uint16_t>(5000 + 97 * i);
        // Even pixels get 30000 and odd ones 60000, 140 each of the 280, so their weights differ
        // only by (60000 / 30000)² = 4.
        ir[i] = i % 2 ? 60000 : 30000;
    }
    const auto cal = calibrate(red, ir, rows, cols);
    ASSERT_TRUE(cal.has_value());
    EXPECT_EQ(cal->c, 0.0f);
    // Densities log2(60001) x 4095.9375 = 65013.58 and log2(30001) x 4095.9375 = 60917.74, the first
    // weighing four times the second: (4 x 65013.58 + 60917.74) / 5.
    EXPECT_NEAR(cal->ir_ref, 64194.41, 0.01);
}

TEST(Calibration, FlatRedGivesNoSlope) {
    // Every quadrant's red mean equals its block's: no slope is finite.
    const std::size_t rows = 32, cols = 32;
    std::vector<std::uint16_t> red(rows * cols, 20000), ir(rows * cols);
    // Infrared varies between 50000 and 58999 while red stays at 20000 everywhere.
    for (std::size_t i = 0; i < ir.size(); ++i) ir[i] = static_cast<std::uint16_t>(50000 + (i * 37) % 9000);
    const auto cal = calibrate(red, ir, rows, cols);
    ASSERT_TRUE(cal.has_value());
    EXPECT_EQ(cal->c, 0.0f);
}

}  // namespace
}  // namespace vexlor::dust
