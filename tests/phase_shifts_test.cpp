// Frames at any shifts: the shifts' checks, the maps bit for bit those of
// the step list, the weights right for noise-free samples, four shifts in
// any order the four-phase maps, and the general noise against the
// four-phase one and against noisy draws.
#include "tandrel/demod/demod.hpp"
#include "tandrel/input/phase_shifts.hpp"
#include "tandrel/quality/quality.hpp"
#include "tandrel/family/threads.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace tandrel {
namespace {

// Checks phase recovery from frames taken at a list of shifts, from parsing the text to the
// finished maps and the predicted phase noise. Shift lists are mostly parsed from text; the
// resulting PhaseShifts then drives both the library calls and the frames drawn here. Maps are
// held to two standards: a slow per-pixel reference that must match exactly, and the known scene,
// which must match within a tolerance. Random generators have fixed seeds, so a failure repeats.
// Frame sets are moved into the map functions, so whatever reads the samples has to run first.
constexpr double kPi = 3.141592653589793;

TEST(PhaseShifts, RefusesWhatCannotGiveAPhase) {
    // Shifts count modulo a full turn: 360 repeats 0 and is refused as the same phase. 360.5 is
    // distinct, but only half a degree from 0, so 0,180,360.5 is nearly two phases and fails on
    // noise instead, as does the narrow fan 0,10,20.
    const struct {
        const char* text;
        const char* reason;  // a word of the problem
    } kCases[] = {
        {"0,180", "at least three"},          {"0,x,240", "not a number"},
        {"0,,240", "not a number"},           {"0,120,inf", "finite"},
        {"0,120,120", "same phase"},          {"0,120,360", "same phase"},
        {"0,10,20", "times the phase noise"}, {"0,180,360.5", "times the phase noise"},
    };
    for (const auto& c : kCases) {
        const PhaseShiftsParse parse = parsePhaseShifts(c.text);
        // An empty problem contains none of the reasons, so a bad list that is accepted fails here
        // too.
        EXPECT_NE(parse.problem.find(c.reason), std::string::npos)
            << c.text << ": " << parse.problem;
    }
    for (const char* good :
         {"0,120,240", "30,150,270", "0,100,230", "0,45,90,135,180,225,270,315", "240,0,120"}) {
        EXPECT_EQ(parsePhaseShifts(good).problem, "") << good;
    }
    // The gaps round the circle are 100, 130 and 130 degrees, so the list is usable but not even,
    // and costs some noise within the permitted limit.
    const PhaseShifts uneven = parsePhaseShifts("0,100,230").shifts;
    EXPECT_FALSE(uneven.even);
    EXPECT_GT(uneven.noiseGain, 1.0);
    EXPECT_LE(uneven.noiseGain, kMostNoiseGain);
    // Evenness is a property of the set of shifts, not of the order they are given in.
    EXPECT_TRUE(parsePhaseShifts("240,0,120").shifts.even);
}

TEST(PhaseShifts, FourShiftsInAnyOrderAreTheFourPhasePath) {
    const PhaseShifts shifts = parsePhaseShifts("90,0,270,180").shifts;
    ASSERT_TRUE(shifts.fourPhase);
    // Entry j is the position in the given list of the shift j * 90: 0 stands at index 1, 90 at 0,
    // 180 at 3 and 270 at 2.
    EXPECT_EQ(shifts.fourPhaseOrder, (std::array<std::size_t, 4>{1, 0, 3, 2}));
    // Half a degree off a quarter turn is enough to leave the four-phase path.
    EXPECT_FALSE(parsePhaseShifts("0,90,180,270.5").shifts.fourPhase);

    const int width = 300, height = 2;  // more than one block
    std::mt19937 random(5);
    std::uniform_real_distribution<float> sample(0.0f, 4000.0f);
    RawFrameSet given(4), ordered(4);
    for (Image& frame : given) {
        frame.assign(width, height, 1, 1);
        // Unrelated random samples, not a cosine, so agreement cannot come from a well-behaved
        // signal.
        for (float& value : frame) value = sample(random);
    }
    // The frames are copied into 0, 90, 180, 270 order while the given set is still intact; it is
    // moved away only by the second map call.
    for (std::size_t j = 0; j < 4; ++j) ordered[j] = given[shifts.fourPhaseOrder[j]];
    const MapSet expected = computeMaps(std::move(ordered), 30e6f, 1000.0);
    const MapSet maps = computeShiftMaps(std::move(given), shifts, 30e6f, 1000.0);
    for (const auto& [a, b] : {std::pair{&expected.intensity, &maps.intensity},
                               {&expected.amplitude, &maps.amplitude},
                               {&expected.phase, &maps.phase},
                               {&expected.depth, &maps.depth}}) {
        // Comparing bytes is stricter than ==, as it also tells 0 from -0.
        EXPECT_EQ(std::memcmp(a->data(), b->data(), a->size() * sizeof(float)), 0);
    }
}

// The step list, one pixel at a time.
struct Reference {
    float intensity, amplitude, phase, depth;
};
// Float addition is not associative, so the terms are added in list order, with each step rounded
// to float; regrouping them could change the last bits and break the exact comparison.
Reference referenceOf(const PhaseShifts& shifts, const std::vector<float>& samples,
                      double wavelength) {
    float offset = 0, x = 0, y = 0;
    for (std::size_t k = 0; k < samples.size(); ++k) {
        const float offsetTerm = float(shifts.offset[k]) * samples[k];
        const float inPhaseTerm = float(shifts.inPhase[k]) * samples[k];
        const float quadratureTerm = float(shifts.quadrature[k]) * samples[k];
        offset = offset + offsetTerm;
        x = x + inPhaseTerm;
        y = y + quadratureTerm;
    }
    const float sumOfSquares = x * x + y * y;
    const float root = float(std::sqrt(double(sumOfSquares)));
    const float phase = float(std::atan2(double(y), double(x)));
    // Only the depth uses the phase moved into 0 to 2 pi; the returned phase keeps its sign. A
    // phase of -pi/2 becomes 3 pi/2, three quarters of a turn, and so a depth of 0.375
    // wavelengths.
    const float wrapped = phase < 0 ? float(double(phase) + 2 * kPi) : phase;
    return {offset, float(double(root) * shifts.amplitudeScale), phase,
            float((double(wrapped) / (2 * kPi)) * 0.5 * wavelength)};
}

// The reference takes its weights from the same parsed shifts, so wrong weights would still match
// it; the comparison with the true scene is what catches them.
TEST(PhaseShifts, MapsAreTheStepListsAndTheScene) {
    // Counts with their own loop (3, 5, 6, 8) and others (4, 7).
    for (const char* text :
         {"0,120,240", "30,150,270", "0,100,230", "0,72,144,216,288", "0,60,120,180,240,300",
          "0,45,90,135,180,225,270,315", "10,95,200,250", "0,50,100,150,200,250,300"}) {
        SCOPED_TRACE(text);
        const PhaseShifts shifts = parsePhaseShifts(text).shifts;
        const std::size_t n = shifts.count();
        const int width = 301, height = 3;
        const std::size_t count = std::size_t(width) * height;
        std::mt19937 random(11);
        // Amplitudes stay at 10 or more, so each pixel has a well-defined phase to compare.
        std::uniform_real_distribution<double> phase(-kPi, kPi), amplitude(10, 900);
        RawFrameSet frames(static_cast<unsigned>(n));
        for (Image& frame : frames) frame.assign(width, height, 1, 1);
        std::vector<double> truePhase(count), trueAmplitude(count);
        for (std::size_t p = 0; p < count; ++p) {
            truePhase[p] = phase(random);
            trueAmplitude[p] = amplitude(random);
            for (std::size_t k = 0; k < n; ++k) {
                frames[unsigned(k)][p] =
                    float(1000.0 + trueAmplitude[p] *
                                       std::cos(truePhase[p] + shifts.degrees[k] * kPi / 180));
            }
        }
        const double wavelength = wavelengthMetres(80e6f);
        std::vector<Reference> expected(count);
        for (std::size_t p = 0; p < count; ++p) {
            std::vector<float> samples;
            // Samples are read here because the frames are moved into the map call below.
            for (std::size_t k = 0; k < n; ++k) samples.push_back(frames[unsigned(k)][p]);
            expected[p] = referenceOf(shifts, samples, wavelength);
        }
        // Three threads show that splitting the work does not change a bit; the count then goes
        // back to 1 for the tests that follow.
        setThreadCount(3);
        const MapSet maps = computeShiftMaps(std::move(frames), shifts, 80e6f);
        setThreadCount(1);
        for (std::size_t p = 0; p < count; ++p) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(maps.intensity[p]),
                      std::bit_cast<std::uint32_t>(expected[p].intensity))
                << p;
            ASSERT_EQ(maps.amplitude[p], expected[p].amplitude) << p;
            ASSERT_EQ(maps.phase[p], expected[p].phase) << p;
            ASSERT_EQ(maps.depth[p], expected[p].depth) << p;
            // The weights are right: the scene's offset, pi A and phase.
            ASSERT_NEAR(maps.intensity[p], 1000.0, 1e-3);
            ASSERT_NEAR(maps.amplitude[p], kPi * trueAmplitude[p], 2e-4 * kPi * trueAmplitude[p]);
            // The remainder folds the difference into -pi to pi, so phases just either side of the
            // wrap, such as 3.1415 and -3.1415, count as close.
            ASSERT_NEAR(std::remainder(maps.phase[p] - truePhase[p], 2 * kPi), 0, 1e-4);
        }
    }
}

TEST(PhaseShifts, NoiseOfAnyShifts) {
    const int width = 40, height = 40;
    const std::size_t count = std::size_t(width) * height;
    std::mt19937 random(3);
    std::normal_distribution<double> noise(0.0, 4.0);
    // Four shifts: the general estimate is the four-phase one, in double.
    {
        const PhaseShifts shifts = defaultPhaseShifts();
        RawFrameSet frames(4);
        for (Image& frame : frames) frame.assign(width, height, 1, 1);
        for (std::size_t p = 0; p < count; ++p) {
            // Over 1600 pixels the phase runs from 0 to about 16 radians, more than two turns, so
            // all quadrants are covered.
            const double phase = 0.01 * double(p);
            for (int k = 0; k < 4; ++k)
                frames[k][p] = float(500 + 100 * std::cos(phase + k * kPi / 2) + noise(random));
        }
        // This holds pointers into the frames, which therefore must stay in place throughout the
        // block.
        const RawSamples samples{
            {frames[0].data(), frames[1].data(), frames[2].data(), frames[3].data()},
            width,
            height};
        std::vector<float> expected(count), general(count), firstOrder(count);
        // With no model, both functions have to estimate the noise from the samples themselves.
        phaseSigma(samples, std::nullopt, expected.data());
        const float* pointers[4] = {frames[0].data(), frames[1].data(), frames[2].data(),
                                    frames[3].data()};
        shiftPhaseSigma(shifts, pointers, width, height, std::nullopt, general.data(),
                        firstOrder.data());
        for (std::size_t p = 0; p < count; ++p)
            ASSERT_NEAR(general[p], expected[p], 1e-5 * expected[p]) << p;
        const NoiseModel model{3.0, 0.5};
        phaseSigma(samples, model, expected.data());
        shiftPhaseSigma(shifts, pointers, width, height, model, general.data());
        for (std::size_t p = 0; p < count; ++p)
            ASSERT_NEAR(general[p], expected[p], 1e-5 * expected[p]) << p;
        // Three samples fit an offset and a cosine exactly, leaving no residual to estimate noise
        // from, so a model is required.
        EXPECT_FALSE(shiftNoiseKnown(parsePhaseShifts("0,120,240").shifts, std::nullopt));
        EXPECT_TRUE(shiftNoiseKnown(parsePhaseShifts("0,120,240").shifts, model));
    }
    // Uneven and even shifts: the predicted sigma is the phases' spread.
    for (const char* text : {"0,100,230,300", "0,45,90,135,180,225,270,315", "0,100,230"}) {
        SCOPED_TRACE(text);
        const PhaseShifts shifts = parsePhaseShifts(text).shifts;
        const double truePhase = 0.7;
        RawFrameSet frames(static_cast<unsigned>(shifts.count()));
        for (Image& frame : frames) frame.assign(width, height, 1, 1);
        // Each pixel is another noisy draw of the same phase, so the spread over the image stands
        // for the spread over repeated measurements.
        for (std::size_t p = 0; p < count; ++p) {
            for (std::size_t k = 0; k < shifts.count(); ++k)
                frames[unsigned(k)][p] = float(
                    500 + 60 * std::cos(truePhase + shifts.degrees[k] * kPi / 180) + noise(random));
        }
        std::vector<const float*> pointers;
        for (const Image& frame : frames) pointers.push_back(frame.data());
        std::vector<float> sigma(count);
        // The model states the noise as drawn: a standard deviation of 4 that does not grow with
        // the signal. It must run before the frames are moved away, since the pointers refer to
        // them.
        shiftPhaseSigma(shifts, pointers, width, height, NoiseModel{4.0, 0.0}, sigma.data());
        double predicted = 0;
        for (const float s : sigma) predicted += s;
        predicted /= double(count);
        const MapSet maps = computeShiftMaps(std::move(frames), shifts, 20e6f);
        double squares = 0;
        for (std::size_t p = 0; p < count; ++p) {
            // Errors are taken from the true phase rather than from their mean, so a biased phase
            // would fail as well as a wrong spread.
            const double error = std::remainder(double(maps.phase[p]) - truePhase, 2 * kPi);
            squares += error * error;
        }
        // For the eight even shifts the sigma should be near 4 * sqrt(2 / 8) / 60, about 0.033
        // radians. With 1600 draws the measured spread itself is uncertain by about 2%, which the
        // 5% tolerance leaves room for.
        EXPECT_NEAR(predicted, std::sqrt(squares / double(count)), 0.05 * predicted);
    }
}

}  // namespace
}  // namespace tandrel
