// The phase correction of a calibration, applied before depth and before
// unwrapping. Every step is in double from the float phase, rounded once;
// the build compiles it with -ffp-contract=off like the maps, so the same
// bits come out of every run.
#include "tandrel/demod/phase_correction.hpp"
#include "tandrel/family/constants.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tandrel {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

// The series is summed from the first harmonic up, cosine before sine, so
// that the reference in the tests can state the same order.
double wigglingAt(double x, const std::vector<double>& cosine, const std::vector<double>& sine) {
    // A zero coefficient's term is a zero, which leaves the sum as it is
    // (the sum starts at +0, and +0 + -0 is +0), so its cosine or sine is
    // not computed: fitted series are dense, but a camera's is often a few
    // harmonics.
    double sum = 0.0;
    for (std::size_t k = 0; k < cosine.size(); ++k) {
        const double angle = static_cast<double>(k + 1) * x;
        if (cosine[k] != 0.0) sum = sum + cosine[k] * std::cos(angle);
        if (sine[k] != 0.0) sum = sum + sine[k] * std::sin(angle);
    }
    return sum;
}

}  // namespace

const FrequencyCalibration* findFrequency(const Calibration& calibration, float runFrequency) {
    for (const FrequencyCalibration& frequency : calibration.frequencies) {
        if (static_cast<float>(frequency.hertz) == runFrequency) return &frequency;
    }
    return nullptr;
}

const FrequencyCalibration* findHertz(const Calibration& calibration, std::uint64_t hertz) {
    for (const FrequencyCalibration& frequency : calibration.frequencies) {
        if (frequency.hertz == hertz) return &frequency;
    }
    return nullptr;
}

double constantOffset(const FrequencyCalibration& calibration, std::optional<double> celsius) {
    double constant = calibration.globalOffset;
    if (calibration.temperature && celsius) {
        constant = constant + (*celsius - calibration.temperature->referenceCelsius) *
                                  calibration.temperature->radiansPerDegree;
    }
    return constant;
}

std::vector<double> wigglingTable(const std::vector<double>& cosine,
                                  const std::vector<double>& sine) {
    std::vector<double> table(kWigglingTableSize + 1, 0.0);
    for (std::size_t j = 0; j < kWigglingTableSize; ++j) {
        const double y =
            -kPi + kTwoPi * static_cast<double>(j) / static_cast<double>(kWigglingTableSize);
        // The camera adds the wiggling of the true phase: x = y - w(x), a
        // fixed point that these steps reach because |w'| is well below 1.
        // Once a step returns its own input every later step would too, so
        // the loop ends there with the bits of all of them.
        double x = y;
        for (int step = 0; step < kWigglingIterations; ++step) {
            const double next = y - wigglingAt(x, cosine, sine);
            if (next == x) break;
            x = next;
        }
        table[j] = y - x;
    }
    table[kWigglingTableSize] = table[0];  // one turn later, the same
    return table;
}

namespace {

// Pixels go through in blocks, each in passes: the offsets taken away and
// the wrap into [-pi, pi); the table's positions and its lookup; the second
// wrap. Every value takes the operations of the step list in its order.
// The passes but the lookup get AVX-512 copies: a fifth faster than AVX2
// alone on the bench's machine.
constexpr std::size_t kBlock = 256;

// The wraps' whole turns, floor((v + pi) / 2pi), for a block of values.
// The division is what the wraps cost, and it is only needed near a whole
// turn: t = (v + pi) * (1 / 2pi) is within a few units in its last place of
// the quotient, so where t lies more than kEdge inside a whole number's
// interval, the quotient rounds inside it too and floor(t) is its floor.
// A block with any value nearer a whole turn, beyond 2^20 turns, or NaN
// divides every value.
constexpr double kEdge = 1.0 / (1 << 20);
constexpr double kTurnsPerRadian = 1.0 / kTwoPi;

// Inlined into each caller's clone, so that it runs on the caller's lanes.
[[gnu::always_inline]] inline void wholeTurns(const double* __restrict v, std::size_t count,
                                              double* __restrict turns) {
    std::uint64_t nearEdge = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double t = (v[i] + kPi) * kTurnsPerRadian;
        const double whole = std::floor(t);
        const bool clear = (std::fabs(t - whole - 0.5) < 0.5 - kEdge) & (std::fabs(t) < 1 << 20);
        nearEdge |= clear ? std::uint64_t(0) : std::uint64_t(1);
        turns[i] = whole;
    }
    if (nearEdge == 0) return;
    for (std::size_t i = 0; i < count; ++i) turns[i] = std::floor((v[i] + kPi) / kTwoPi);
}

// Steps 1 and 2: y = m - o, wrapped into [-pi, pi). Without per-pixel
// offsets, `pixelOffset` is null and each takes 0 (the compiler makes two
// loops of it, both on vector lanes).
TANDREL_WIDEST_VECTORS void subtractOffsets(const float* __restrict phase, std::size_t count,
                                            double constant, const float* __restrict pixelOffset,
                                            double* __restrict y, double* __restrict turns) {
    for (std::size_t i = 0; i < count; ++i) {
        const double offset = constant + (pixelOffset ? static_cast<double>(pixelOffset[i]) : 0.0);
        y[i] = static_cast<double>(phase[i]) - offset;
    }
    wholeTurns(y, count, turns);
    for (std::size_t i = 0; i < count; ++i) y[i] = y[i] - turns[i] * kTwoPi;
}

// Step 3's position in the table, on vector lanes: each phase's bin and its
// fraction of the bin. No branch, so a NaN phase goes through too, into
// bin 0 and a NaN fraction, and wrapInto then keeps the phase it had. A
// phase of the wrap's range has its position at or above zero; the clamps
// (written as maxima and minima, which their lanes have) keep a NaN's bin
// and the last bin's edge in the table.
TANDREL_WIDEST_VECTORS void tablePositions(const double* __restrict y, std::size_t count,
                                           int* __restrict bin, double* __restrict fraction) {
    constexpr double kBinsPerRadian = static_cast<double>(kWigglingTableSize) / kTwoPi;
    constexpr double kLastBin = static_cast<double>(kWigglingTableSize - 1);
    for (std::size_t i = 0; i < count; ++i) {
        const double position = (y[i] + kPi) * kBinsPerRadian;
        const double low = position > 0.0 ? position : 0.0;
        bin[i] = static_cast<int>(low < kLastBin ? low : kLastBin);
        fraction[i] = position - static_cast<double>(bin[i]);
    }
}

// Step 3's lookup, one pixel at a time: a bin's value and slope sit side by
// side, so each pixel reads one pair (gathers cost more than these loads).
void undoWiggling(double* __restrict y, std::size_t count, const int* __restrict bin,
                  const double* __restrict fraction, const double* __restrict pairs) {
    for (std::size_t i = 0; i < count; ++i) {
        const double* pair = pairs + 2 * static_cast<std::size_t>(bin[i]);
        y[i] = y[i] - (pair[0] + fraction[i] * pair[1]);
    }
}

// Steps 4 and 5: x wrapped into (-pi, pi] and rounded to float.
TANDREL_WIDEST_VECTORS void wrapInto(const double* __restrict x, std::size_t count,
                                     double* __restrict turns, float* __restrict phase) {
    wholeTurns(x, count, turns);
    for (std::size_t i = 0; i < count; ++i) {
        double wrapped = x[i] - turns[i] * kTwoPi;  // [-pi, pi)
        wrapped = wrapped == -kPi ? kPi : wrapped;
        // A NaN phase stays as it was, payload and all.
        phase[i] = phase[i] == phase[i] ? static_cast<float>(wrapped) : phase[i];
    }
}

// The table as pairs (d_j, d_{j+1} - d_j): the slope is the subtraction
// step 3 makes, made once.
std::vector<double> tablePairs(const std::vector<double>& table) {
    std::vector<double> pairs(2 * kWigglingTableSize);
    for (std::size_t j = 0; j < kWigglingTableSize; ++j) {
        pairs[2 * j] = table[j];
        pairs[2 * j + 1] = table[j + 1] - table[j];
    }
    return pairs;
}

}  // namespace

PhaseCorrector::PhaseCorrector(double constant, const float* pixelOffset,
                               const std::vector<double>& cosine, const std::vector<double>& sine)
    : constant_(constant),
      pixelOffset_(pixelOffset),
      pairs_(cosine.empty() ? std::vector<double>() : tablePairs(wigglingTable(cosine, sine))) {}

void PhaseCorrector::apply(float* phase, std::size_t count, std::size_t firstPixel) const {
    const float* pixelOffset = pixelOffset_ ? pixelOffset_ + firstPixel : nullptr;
    double y[kBlock];
    double turns[kBlock];
    double fraction[kBlock];
    int bin[kBlock];
    for (std::size_t begin = 0; begin < count; begin += kBlock) {
        const std::size_t n = std::min(kBlock, count - begin);
        subtractOffsets(phase + begin, n, constant_, pixelOffset ? pixelOffset + begin : nullptr, y,
                        turns);
        if (!pairs_.empty()) {
            tablePositions(y, n, bin, fraction);
            undoWiggling(y, n, bin, fraction, pairs_.data());
        }
        wrapInto(y, n, turns, phase + begin);
    }
}

void correctPhase(float* phase, std::size_t count, double constant, const float* pixelOffset,
                  const std::vector<double>& cosine, const std::vector<double>& sine) {
    PhaseCorrector(constant, pixelOffset, cosine, sine).apply(phase, count, 0);
}

}  // namespace tandrel
