// The calibration: the phase correction against a plain step-by-step
// reference, the file written and read back field for field, and every
// refusal of a file the reader cannot trust.
#include "tandrel/demod/phase_correction.hpp"
#include "tandrel/maps/calibration_writer.hpp"
#include "tandrel/demod/demod.hpp"
#include "tandrel/family/threads.hpp"
#include "tandrel/family/failure.hpp"
#include "tandrel/family/output_set.hpp"

#include "support/exr_fixture.hpp"
#include "support/process.hpp"

#include <ImfChannelList.h>
#include <ImfDoubleAttribute.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfIntAttribute.h>
#include <ImfOutputFile.h>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <random>

namespace tandrel {
namespace {

// The double nearest pi, a little below the true value. The correction's edge cases turn on
// exactly this number, so an offset of kPi and the wrap below share one constant.
constexpr double kPi = 3.141592653589793;

// The step list of correctPhase, written out plainly, with its own table.
double plainWiggling(double x, const std::vector<double>& cosine, const std::vector<double>& sine) {
    // cosine[k] and sine[k] belong to harmonic k + 1, so index 0 is the fundamental; sine must be
    // at least as long as cosine. The two terms are added in separate statements because
    // floating-point sums depend on their order and the result is compared bit for bit.
    double wiggle = 0.0;
    for (std::size_t k = 0; k < cosine.size(); ++k) {
        wiggle = wiggle + cosine[k] * std::cos(double(k + 1) * x);
        wiggle = wiggle + sine[k] * std::sin(double(k + 1) * x);
    }
    return wiggle;
}

// Brings x into [-kPi, kPi) by whole turns: kPi itself becomes -kPi, and -4 becomes about 2.283. A
// NaN fails both comparisons and comes back unchanged. The input must not be infinite, since
// subtracting a turn would never bring it into range.
double wrapped(double x) {
    while (x >= kPi) x -= 2 * kPi;
    while (x < -kPi) x += 2 * kPi;
    return x;
}

// Takes the offsets off in double, wraps, subtracts the interpolated wiggling, wraps again and
// rounds to float only at the end. Rounding or wrapping at another point would change the last
// bits, which the bit-for-bit test compares.
float referenceCorrection(float measuredFloat, double constant, float pixelOffset,
                          const std::vector<double>& cosine, const std::vector<double>& sine) {
    // The two offsets are summed first and then subtracted together; subtracting them one after
    // the other could round differently.
    const double y = wrapped(double(measuredFloat) - (constant + double(pixelOffset)));
    double d = 0.0;
    // Without harmonics d stays 0 and the result is the wrapped difference alone.
    if (!cosine.empty()) {
        // Computes table entry j on demand instead of storing the table. The measured phase is yj
        // = x + wiggle(x) with x unknown, so the loop repeats x = yj - wiggle(x), starting from
        // yj. The entry is yj - x, the amount to subtract at yj.
        const auto tableAt = [&](std::size_t j) {
            // The modulo makes the entry at kWigglingTableSize the same as entry 0, since the two
            // ends are one angle. The interpolation in the last cell reads that entry.
            const double yj =
                -kPi + 2 * kPi * double(j % kWigglingTableSize) / double(kWigglingTableSize);
            double x = yj;
            // A fixed number of steps with no test for convergence: stopping early could leave
            // different last bits.
            for (int step = 0; step < kWigglingIterations; ++step)
                x = yj - plainWiggling(x, cosine, sine);
            return yj - x;
        };
        // Maps y from [-kPi, kPi) to a position in the table: y = -kPi gives 0 and y = 0 gives
        // half the table size. The earlier wrap keeps the position from being negative, which the
        // conversion to an unsigned index needs.
        const double t = (y + kPi) * (double(kWigglingTableSize) / 6.283185307179586);
        // For y just under kPi the sum y + kPi can round up to a whole turn, which puts t at the
        // table size. The minimum then keeps j in the last cell, and the fraction becomes 1
        // instead of j running past the end.
        const std::size_t j = std::min(std::size_t(t), kWigglingTableSize - 1);
        d = tableAt(j) + (t - double(j)) * (tableAt(j + 1) - tableAt(j));
    }
    // Subtracting d can push a phase near either end out of range again, hence the second wrap.
    double x = wrapped(y - d);
    // The wrap puts the edge at -kPi, while the corrected phase lies in (-pi, pi], so the one
    // value at the lower edge moves to the upper.
    if (x == -kPi) x = kPi;
    return float(x);
}

// The generator has a fixed seed and runs on from one case to the next, so the data are the same
// on each run, but adding or reordering cases changes what the later ones see.
TEST(CalibrationCorrection, MatchesTheStepListBitForBit) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> phase(-3.1415927f, 3.1415927f);
    std::normal_distribution<float> offset(0.0f, 0.05f);
    // These stay well inside what the iteration can undo: the sum of k (|cos_k| + |sin_k|) is
    // 0.0015 + 0.004 + 0.012 + 0.16 = 0.1775, below 1. The zeros check that an absent term in one
    // list does not disturb the other.
    const std::vector<double> cosine{0.001, -0.002, 0.0, 0.03}, sine{0.0005, 0.0, 0.004, -0.01};
    struct Case {
        const char* what;
        double constant;
        std::vector<double> cosine, sine;
        bool perPixel;
    };
    // With the constant 3.0 a measured phase of -1 becomes -4 and must wrap to about 2.283, so the
    // turn is added on ordinary values too.
    const Case cases[] = {
        {"offsets only", 0.4, {}, {}, true},
        {"wiggling, no pixel offsets", -0.2, cosine, sine, false},
        {"everything, a constant that wraps", 3.0, cosine, sine, true},
        // With the constant pi the phases near 0 below land a hair from
        // the wrap's edge.
        {"phases a hair from a whole turn", kPi, cosine, sine, false},
    };
    for (const Case& c : cases) {
        // 1000 pixels make three whole blocks of 256 and a last one of 232, so the short tail is
        // compared as well.
        std::vector<float> measured(1000), offsets(measured.size());
        for (float& value : measured) value = phase(random);
        for (float& value : offsets) value = offset(random);
        // The NaN and the values at a wrap's edge sit in different blocks
        // of the correction's (256 pixels): each sends its own block down
        // the division's path; the other blocks take the comparisons'.
        measured[0] = std::numeric_limits<float>::quiet_NaN();
        const float nearEdges[] = {3.1415927f, -3.1415927f, 0.0f,  1e-30f, -1e-30f,
                                   1e-9f,      -1e-9f,      5e-8f, -5e-8f};
        // Positions 300 to 308 fall in the second block, 256 to 511, away from the NaN at 0 in the
        // first.
        std::copy(std::begin(nearEdges), std::end(nearEdges), measured.begin() + 300);
        // The correction works in place, so the measured values are kept apart for the reference
        // to start from.
        std::vector<float> corrected = measured;
        // A null pointer stands for no per-pixel offsets; the reference is given 0 for the same
        // case.
        correctPhase(corrected.data(), corrected.size(), c.constant,
                     c.perPixel ? offsets.data() : nullptr, c.cosine, c.sine);
        // The NaN must come out as a NaN. It is checked apart and the loop starts at 1, because
        // the reference would turn it into a table index, which has no defined result.
        EXPECT_TRUE(std::isnan(corrected[0])) << c.what;
        for (std::size_t i = 1; i < measured.size(); ++i) {
            const float expected = referenceCorrection(
                measured[i], c.constant, c.perPixel ? offsets[i] : 0.0f, c.cosine, c.sine);
            // Comparing the bits also tells 0.0 from -0.0, which == would take as equal.
            ASSERT_EQ(std::bit_cast<std::uint32_t>(expected),
                      std::bit_cast<std::uint32_t>(corrected[i]))
                << c.what << " at " << i << ": " << expected << " vs " << corrected[i];
            // 3.1415927f is the float nearest pi. The lower end is excluded and the upper allowed,
            // so a half turn has one representation.
            ASSERT_GT(corrected[i], -3.1415927f) << c.what;
            ASSERT_LE(corrected[i], 3.1415927f) << c.what;
        }
    }
}

// What the camera adds is undone: the true phase comes back to float
// precision, wiggling included, across the whole turn.
TEST(CalibrationCorrection, UndoesTheErrorsItModels) {
    // Only harmonics 4 and 8 are present. Their sum of k (|cos_k| + |sin_k|) is 4 * 0.0208 + 8 *
    // 0.0052 = 0.1248, so the iteration converges quickly.
    const std::vector<double> cosine{0, 0, 0, 0.0168, 0, 0, 0, 0.0042},
        sine{0, 0, 0, 0.004, 0, 0, 0, 0.001};
    const double constant = 0.3;
    std::vector<float> truth, measured, offsets;
    for (int i = 0; i < 2000; ++i) {
        // Taking the middle of each of 2000 steps keeps the true phases off the seam itself: the
        // first is -pi + pi / 2000 and the last pi - pi / 2000.
        const double x = -kPi + 2 * kPi * (i + 0.5) / 2000;
        const double pixel = 0.01 * std::sin(i * 0.7);
        double wiggle = 0;
        for (std::size_t k = 0; k < cosine.size(); ++k) {
            // The wiggling is evaluated at the true phase, not at the measured one. That is why
            // the correction has to solve for x and cannot just subtract the wiggling at the
            // measured phase.
            wiggle += cosine[k] * std::cos((k + 1) * x) + sine[k] * std::sin((k + 1) * x);
        }
        truth.push_back(float(x));
        // std::remainder brings the sum back to within half a turn of 0, as a measured phase would
        // be.
        measured.push_back(float(std::remainder(x + constant + pixel + wiggle, 2 * kPi)));
        offsets.push_back(float(pixel));
    }
    correctPhase(measured.data(), measured.size(), constant, offsets.data(), cosine, sine);
    for (std::size_t i = 0; i < truth.size(); ++i) {
        // The difference is taken modulo a turn, so that 3.1415 and -3.1415 count as about 0.0002
        // apart and not 6.283. The bound of 2e-6 is roughly eight float steps near pi.
        ASSERT_NEAR(std::remainder(double(measured[i]) - truth[i], 2 * kPi), 0.0, 2e-6) << i;
    }
}

// The demodulation corrects each block's phase before it takes the depth
// from it, on every path it has (plain, with the noise in the same pass,
// denoised; one thread and bands on several): the maps of the demodulation
// with the correction applied to them afterwards, bit for bit.
TEST(CalibrationCorrection, TheDemodulationCorrectsBeforeTheDepth) {
    // A row of 301 pixels is one block of 256 and a rest of 45.
    const int width = 301, height = 7;  // rows that are not whole blocks
    const std::size_t count = std::size_t(width) * height;
    std::mt19937 random(11);
    std::uniform_real_distribution<float> sample(0.0f, 100.0f);
    RawFrameSet frames(4);
    for (Image& frame : frames) {
        frame.assign(width, height, 1, 1);
        for (std::size_t p = 0; p < count; ++p) frame.data()[p] = sample(random);
    }
    std::vector<float> offsets(count);
    std::normal_distribution<float> offset(0.0f, 0.05f);
    for (float& value : offsets) value = offset(random);
    const std::vector<double> cosine{0.001, 0.0, 0.0, 0.03}, sine{0.0, 0.0005, 0.0, -0.01};
    const double constant = 0.2, depthScale = 1000.0;
    const float hertz = 20e6f;
    // The expected maps come from a run without a corrector. The phase is then corrected in place
    // and the depth computed anew from it, replacing the uncorrected depth. Each run gets its own
    // copy of the frames, so all start from the same samples.
    MapSet want = computeMaps(RawFrameSet(frames), hertz, depthScale);
    correctPhase(want.phase.data(), count, constant, offsets.data(), cosine, sine);
    depthFromPhase(want.phase.data(), count, wavelengthMetres(hertz), want.depth.data(),
                   depthScale);
    // Given the same constant, offsets and harmonics as the correction by hand above; any
    // difference between them would show as a mismatch in the maps.
    const PhaseCorrector corrector(constant, offsets.data(), cosine, sine);
    std::vector<float> sigma(count);
    std::vector<FlagWord> flags(count);
    // The lambdas capture by reference, so the frames, corrector and buffers must outlive the
    // loop. Sigma and flags are overwritten by each run and not compared; the second path is here
    // for its phase and depth.
    const std::function<MapSet()> paths[] = {
        [&] {
            return computeMaps(RawFrameSet(frames), hertz, depthScale, Denoising{}, &corrector);
        },
        [&] {
            return computeMapsWithSigma(RawFrameSet(frames), hertz, depthScale, std::nullopt,
                                        sigma.data(), flags.data(), &corrector);
        },
    };
    for (const unsigned threads : {1u, 3u}) {
        // The thread count is a setting of the whole process, not an argument of the calls below.
        setThreadCount(threads);
        for (std::size_t path = 0; path < std::size(paths); ++path) {
            const MapSet got = paths[path]();
            for (std::size_t p = 0; p < count; ++p) {
                ASSERT_TRUE(std::bit_cast<std::uint32_t>(got.phase.data()[p]) ==
                                std::bit_cast<std::uint32_t>(want.phase.data()[p]) &&
                            std::bit_cast<std::uint32_t>(got.depth.data()[p]) ==
                                std::bit_cast<std::uint32_t>(want.depth.data()[p]))
                    << "path " << path << ", " << threads << " threads, pixel " << p;
            }
        }
        // Denoised: the correction of the denoised phase.
        MapSet denoised = computeMaps(RawFrameSet(frames), hertz, depthScale,
                                      Denoising{2, std::nullopt, nullptr});
        // The order matters: the phase is denoised first, then corrected, and the depth is taken
        // last.
        correctPhase(denoised.phase.data(), count, constant, offsets.data(), cosine, sine);
        depthFromPhase(denoised.phase.data(), count, wavelengthMetres(hertz), denoised.depth.data(),
                       depthScale);
        const MapSet got = computeMaps(RawFrameSet(frames), hertz, depthScale,
                                       Denoising{2, std::nullopt, nullptr}, &corrector);
        // A failing ASSERT returns from the test at once, so the count goes back to one before the
        // comparisons.
        setThreadCount(1);
        for (std::size_t p = 0; p < count; ++p) {
            ASSERT_TRUE(std::bit_cast<std::uint32_t>(got.depth.data()[p]) ==
                        std::bit_cast<std::uint32_t>(denoised.depth.data()[p]))
                << "denoised, " << threads << " threads, pixel " << p;
        }
    }
}

// The constant is the global offset plus, when both a temperature term and a reading exist, the
// slope times the distance from the reference. Here that is 0.5 + 0.01 * (45 - 25) = 0.7; with
// either one missing it stays 0.5.
TEST(CalibrationCorrection, TemperatureTermAndFrequencyMatching) {
    FrequencyCalibration frequency;
    frequency.globalOffset = 0.5;
    EXPECT_EQ(constantOffset(frequency, 40.0), 0.5);
    frequency.temperature = TemperatureTerm{0.01, 25.0};
    EXPECT_EQ(constantOffset(frequency, std::nullopt), 0.5);
    EXPECT_DOUBLE_EQ(constantOffset(frequency, 45.0), 0.7);

    Calibration calibration;
    calibration.frequencies.resize(2);
    // Floats between 2^24 and 2^25 are 2 apart, so 20000001 lies halfway between two of them and
    // rounds to the even one, 20000000. The lookup by float must therefore find it, while the
    // lookup by whole hertz must not.
    calibration.frequencies[0].hertz = 20000001;  // the same 32-bit float as 20e6
    calibration.frequencies[1].hertz = 80000000;
    EXPECT_EQ(findFrequency(calibration, 20e6f), &calibration.frequencies[0]);
    EXPECT_EQ(findFrequency(calibration, 80e6f), &calibration.frequencies[1]);
    EXPECT_EQ(findFrequency(calibration, 30e6f), nullptr);
    EXPECT_EQ(findHertz(calibration, 20000000),
              nullptr);  // whole hertz, as tandrel-unwrap holds them
    EXPECT_EQ(findHertz(calibration, 20000001), &calibration.frequencies[0]);
}

// Builds a calibration the reader accepts at the sizes used here. The pixel offsets are sines, so
// within 1 rad, and the wiggling sum is about 0.2 + 0.04 + 0.1 = 0.34, below the limit of 1.
Calibration sampleCalibration(int width, int height) {
    Calibration calibration;
    calibration.width = width;
    calibration.height = height;
    calibration.camera.intrinsics = {101.5, 102.25, 9.5, 6.75};
    calibration.camera.distortion.coefficients = {-0.1, 0.01, 0.001, -0.002, 0.0003, 0, 0, 0};
    // 80 MHz comes first on purpose for the tests: the reader returns frequencies in ascending
    // order, so index 1 is 20 MHz here but 80 MHz after reading.
    for (std::uint64_t hertz : {80000000ULL, 20000000ULL}) {
        FrequencyCalibration frequency;
        frequency.hertz = hertz;
        frequency.globalOffset = hertz * 1e-9;
        for (int i = 0; i < width * height; ++i)
            frequency.pixelOffset.push_back(float(std::sin(i + hertz)));
        // 1.0 / 30.0 and 1e-7 have no exact binary form, so a writer that shortened the doubles
        // would fail the exact comparison.
        frequency.cosine = {0.1, 0.02, 1.0 / 30.0};
        frequency.sine = {-0.1, 0.0, 1e-7};
        // Only one frequency has the term, so both its presence and its absence go through the
        // file.
        if (hertz == 20000000ULL) frequency.temperature = TemperatureTerm{0.0123, 31.5};
        calibration.frequencies.push_back(frequency);
    }
    return calibration;
}

// The set is committed after the content is written, and the tests read the file only once this
// has returned.
void saveCalibration(const Calibration& calibration, const std::string& path) {
    OutputSet set;
    writeCalibration(calibration, set.add(path));
    set.commit();
}

// Takes the digest from the sha256sum program, independent of the reader's own hashing. The path
// stands in single quotes in a shell command, so it must not contain one itself.
std::string shaOfFile(const std::string& path) {
    std::FILE* pipe = ::popen(("sha256sum '" + path + "'").c_str(), "r");
    char text[65] = {};
    // The digest is the first 64 hexadecimal characters of the output; the file name after them is
    // left unread. If the command prints nothing, the result is an empty string.
    const std::size_t got = std::fread(text, 1, 64, pipe);
    ::pclose(pipe);
    return std::string(text, got);
}

TEST(CalibrationFile, RoundTripsEveryField) {
    test::TempDir dir;
    const Calibration written = sampleCalibration(19, 13);
    saveCalibration(written, dir / "camera.exr");
    const LoadedCalibration loaded = readCalibration(dir / "camera.exr");
    const Calibration& read = loaded.calibration;
    EXPECT_EQ(loaded.sha256, shaOfFile(dir / "camera.exr"));
    EXPECT_EQ(read.width, 19);
    EXPECT_EQ(read.height, 13);
    EXPECT_EQ(read.camera.intrinsics.fx, 101.5);
    EXPECT_EQ(read.camera.intrinsics.cy, 6.75);
    EXPECT_EQ(read.camera.distortion.coefficients, written.camera.distortion.coefficients);
    ASSERT_EQ(read.frequencies.size(), 2u);
    EXPECT_EQ(read.frequencies[0].hertz, 20000000u);  // ascending
    for (const FrequencyCalibration& frequency : read.frequencies) {
        // Matched by whole hertz and not by index, because the written order differs from the
        // order read.
        const FrequencyCalibration& original = *findHertz(written, frequency.hertz);
        EXPECT_EQ(frequency.globalOffset, original.globalOffset);
        EXPECT_EQ(frequency.pixelOffset, original.pixelOffset);
        EXPECT_EQ(frequency.cosine, original.cosine);
        EXPECT_EQ(frequency.sine, original.sine);
        // Presence is compared first, so a term that was lost or invented is reported even though
        // the values are compared only when one was read.
        EXPECT_EQ(frequency.temperature.has_value(), original.temperature.has_value());
        if (frequency.temperature) {
            EXPECT_EQ(frequency.temperature->radiansPerDegree,
                      original.temperature->radiansPerDegree);
            EXPECT_EQ(frequency.temperature->referenceCelsius,
                      original.temperature->referenceCelsius);
        }
    }
    EXPECT_NO_THROW(checkCalibrationSize(loaded, "camera.exr", 19, 13));
    try {
        checkCalibrationSize(loaded, "camera.exr", 20, 13);
        // FAIL records the failure and returns from the test; the catch below is for the refusal
        // alone.
        FAIL() << "another frame size was accepted";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.exitStatus(), 2);
        EXPECT_EQ(failure.reason(), "calibrated for 19x13 frames, these are 20x13");
    }
}

// A valid file rewritten with its header changed.
void rewriteWith(const std::string& from, const std::string& to,
                 const std::function<void(Imf::Header&)>& change) {
    Imf::InputFile input(from.c_str());
    Imf::Header header = input.header();
    // The window's bounds are inclusive, hence the + 1: columns 0 to 7 are 8 wide. The slices
    // below start at the first element of each plane, so the window must begin at (0, 0).
    const Imath::Box2i window = header.dataWindow();
    const int width = window.max.x - window.min.x + 1;
    const int height = window.max.y - window.min.y + 1;
    // A map keeps its elements in place as others are added, so the pointers already handed to the
    // frame buffer stay valid.
    std::map<std::string, std::vector<float>> planes;
    Imf::FrameBuffer buffer;
    for (auto channel = header.channels().begin(); channel != header.channels().end(); ++channel) {
        std::vector<float>& plane = planes[channel.name()];
        plane.assign(std::size_t(width) * height, 0.0f);
        buffer.insert(channel.name(), Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(plane.data()),
                                                 sizeof(float), sizeof(float) * width));
    }
    input.setFrameBuffer(buffer);
    // The pixels are read before the header is changed, while its channel list still describes the
    // input file.
    input.readPixels(window.min.y, window.max.y);
    change(header);
    Imf::FrameBuffer outBuffer;
    for (auto channel = header.channels().begin(); channel != header.channels().end(); ++channel) {
        std::vector<float>& plane = planes[channel.name()];
        // A channel added by the change has no plane yet and gets one of zeros; planes already
        // read have this size and keep their values.
        plane.resize(std::size_t(width) * height, 0.0f);
        outBuffer.insert(channel.name(),
                         Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(plane.data()),
                                    sizeof(float), sizeof(float) * width));
    }
    Imf::OutputFile output(to.c_str(), header);
    output.setFrameBuffer(outBuffer);
    output.writePixels(height);
}

// The digest comes from the reads that decode the file, which threads make
// out of order; a run whose maps do not record it does not take it.
TEST(CalibrationFile, HashIsTheFilesOnAnyThreadCountAndOnlyWhenAsked) {
    test::TempDir dir;
    const std::string path = dir / "camera.exr";
    saveCalibration(sampleCalibration(64, 200), path);  // 13 blocks of 16 rows
    const std::string expected = shaOfFile(path);
    // Each thread count must give the digest of the bytes in file order, whatever order the blocks
    // were read in.
    for (unsigned threads : {1u, 2u, 3u}) {
        setThreadCount(threads);
        EXPECT_EQ(readCalibration(path).sha256, expected) << threads << " threads";
    }
    setThreadCount(1);
    // With false no digest is taken and the field stays empty, while the decoded values must be
    // the same as in a hashed read.
    const LoadedCalibration unhashed = readCalibration(path, false);
    EXPECT_EQ(unhashed.sha256, "");
    EXPECT_EQ(unhashed.calibration.frequencies[1].pixelOffset,
              readCalibration(path).calibration.frequencies[1].pixelOffset);
}

TEST(CalibrationFile, RefusesWhatItCannotTrustInOneLine) {
    test::TempDir dir;
    saveCalibration(sampleCalibration(8, 4), dir / "good.exr");
    struct Case {
        const char* what;
        std::function<void(Imf::Header&)> change;
        std::string reason;
    };
    // Each change starts from the same valid file. Inserting an attribute under a name the header
    // already has replaces its value. The expected reasons are compared as whole strings, so
    // rewording a message in the reader means changing it here as well.
    const Case cases[] = {
        {"newer version",
         [](Imf::Header& h) { h.insert("tandrel:calibrationVersion", Imf::IntAttribute(2)); },
         "calibration version 2 is newer than this tandrel reads (1)"},
        {"no version", [](Imf::Header& h) { h.erase("tandrel:calibrationVersion"); },
         "not a tandrel calibration file (no tandrel:calibrationVersion)"},
        {"focal length missing", [](Imf::Header& h) { h.erase("tandrel:fx"); },
         "not a calibration tandrel can use: no double attribute tandrel:fx"},
        {"offset not finite",
         [](Imf::Header& h) {
             // Infinity must be refused as not finite, before the limit of a turn is considered,
             // since the reason is compared exactly.
             h.insert("tandrel:20000000.globalOffset",
                      Imf::DoubleAttribute(std::numeric_limits<double>::infinity()));
         },
         "attribute tandrel:20000000.globalOffset is not finite"},
        {"too many harmonics",
         [](Imf::Header& h) { h.insert("tandrel:80000000.harmonics", Imf::IntAttribute(17)); },
         "tandrel:80000000.harmonics is 17 (0 to 16)"},
        {"a harmonic missing",
         [](Imf::Header& h) { h.insert("tandrel:80000000.harmonics", Imf::IntAttribute(4)); },
         "not a calibration tandrel can use: no double attribute tandrel:80000000.cos4"},
        {"half a temperature term",
         [](Imf::Header& h) { h.erase("tandrel:20000000.referenceTemperature"); },
         "tandrel:20000000.referenceTemperature is missing (the temperature term needs both)"},
        {"a channel of another name",
         [](Imf::Header& h) { h.channels().insert("Y", Imf::Channel(Imf::FLOAT)); },
         "channel \"Y\" is not phaseOffset.<whole hertz>"},
        {"hertz with a leading zero",
         [](Imf::Header& h) { h.channels().insert("phaseOffset.0200", Imf::Channel(Imf::FLOAT)); },
         "channel \"phaseOffset.0200\" is not phaseOffset.<whole hertz>"},
        // Finite values the correction or the rays cannot use.
        {"a wiggling of 1e300",
         [](Imf::Header& h) { h.insert("tandrel:80000000.cos1", Imf::DoubleAttribute(1e300)); },
         "the wiggling at 80000000 Hz cannot be undone: the sum of k (|cos_k| + |sin_k|) is "
         "1e+300, not below 1"},
        {"a wiggling whose slope reaches 1",
         [](Imf::Header& h) {
             // With one harmonic left the sum is 1 * (0.5 + 0.5) = 1, exactly the limit, which is
             // already refused. The iteration needs a slope below 1 to close in on a single
             // answer.
             h.insert("tandrel:20000000.harmonics", Imf::IntAttribute(1));
             h.insert("tandrel:20000000.cos1", Imf::DoubleAttribute(0.5));
             h.insert("tandrel:20000000.sin1", Imf::DoubleAttribute(-0.5));
         },
         "the wiggling at 20000000 Hz cannot be undone: the sum of k (|cos_k| + |sin_k|) is 1, "
         "not below 1"},
        {"a global offset beyond a turn",
         [](Imf::Header& h) {
             // A turn is about 6.283, so -7 is just beyond it.
             h.insert("tandrel:20000000.globalOffset", Imf::DoubleAttribute(-7));
         },
         "the global offset at 20000000 Hz is -7 rad, beyond a turn (+-2 pi)"},
        {"focal length 0", [](Imf::Header& h) { h.insert("tandrel:fx", Imf::DoubleAttribute(0)); },
         "focal lengths must be above 0"},
        {"focal length -500",
         [](Imf::Header& h) { h.insert("tandrel:fy", Imf::DoubleAttribute(-500)); },
         "focal lengths must be above 0"},
        {"principal point far outside",
         [](Imf::Header& h) { h.insert("tandrel:cx", Imf::DoubleAttribute(-9)); },
         "the principal point (-9, 6.75) lies more than the image's size outside its 8x4 pixels"},
        {"no ray at the centre",
         [](Imf::Header& h) {
             // These values pass the two rules above: 20 is above 0, and -8 lies exactly the width
             // of 8 outside the image, not more. The refusal can then come only from the lens
             // model.
             h.insert("tandrel:fx", Imf::DoubleAttribute(20));
             h.insert("tandrel:fy", Imf::DoubleAttribute(20));
             h.insert("tandrel:cx", Imf::DoubleAttribute(-8));
             h.insert("tandrel:cy", Imf::DoubleAttribute(1.5));
             h.insert("tandrel:k1", Imf::DoubleAttribute(-2));
         },
         "the lens model gives the image's centre pixel no ray"},
    };
    for (const Case& c : cases) {
        // One path is written anew for each case, and good.exr stays untouched as the source.
        const std::string path = dir / "changed.exr";
        rewriteWith(dir / "good.exr", path, c.change);
        try {
            readCalibration(path);
            // ADD_FAILURE, unlike FAIL, lets the remaining cases run.
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.exitStatus(), 2) << c.what;
            EXPECT_EQ(failure.subject(), path) << c.what;
            EXPECT_EQ(failure.reason(), c.reason) << c.what;
        }
    }
    // A per-pixel offset beyond a turn.
    Calibration offsetBeyond = sampleCalibration(8, 4);
    // In written order index 1 is 20 MHz, the frequency the message names. -6.5 is just beyond
    // -6.283. This is a pixel value, so it goes through the writer and not through a header
    // change.
    offsetBeyond.frequencies[1].pixelOffset[3] = -6.5f;
    saveCalibration(offsetBeyond, dir / "offset.exr");
    try {
        readCalibration(dir / "offset.exr");
        ADD_FAILURE() << "offset beyond a turn: accepted";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.reason(),
                  "phase offset at 20000000 Hz is beyond a turn (+-2 pi) at some "
                  "pixel");
    }
    // Damaged and foreign files: cut short, another kind, absent.
    const std::vector<char> bytes = test::readBytes(dir / "good.exr");
    // Only the last 40 bytes go, so the file still begins as a valid one and the damage shows up
    // further in.
    test::writeBytes(dir / "cut.exr",
                     std::vector<char>(bytes.begin(), bytes.begin() + long(bytes.size()) - 40));
    test::writeBytes(dir / "text.exr", {'h', 'e', 'l', 'l', 'o'});
    for (const std::string name : {"cut.exr", "text.exr", "absent.exr"}) {
        try {
            readCalibration(dir / name);
            ADD_FAILURE() << name << ": accepted";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.exitStatus(), 2) << name;
            EXPECT_EQ(failure.subject(), dir / name);
            // The wording is left open for these files; what is fixed is the exit status, the path
            // as subject and a reason that fits on one line.
            EXPECT_EQ(failure.reason().find('\n'), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace tandrel
