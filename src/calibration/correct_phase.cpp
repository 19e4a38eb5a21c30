// The phase correction of a calibration, applied before depth and before
// unwrapping. Every step is in double from the float phase, rounded once;
// the build compiles it with -ffp-contract=off like the maps, so the same
// bits come out of every run.
#include "tandrel/calibration.hpp"
#include "tandrel/constants.hpp"

#include <algorithm>
#include <cmath>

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

// Pixels go through in blocks, each in three passes on vector lanes: the
// offsets taken away and the wrap into [-pi, pi); the table's lookup; the
// second wrap. Every value takes the operations of the step list in its
// order.
constexpr std::size_t kBlock = 256;

// Without per-pixel offsets, `pixelOffset` is null and each takes 0 (the
// compiler makes two loops of it, both on vector lanes).
TANDREL_WIDER_VECTORS void subtractOffsets(const float* phase, std::size_t count, double constant,
                                           const float* pixelOffset, double* y) {
    for (std::size_t i = 0; i < count; ++i) {
        const double offset = constant + (pixelOffset ? static_cast<double>(pixelOffset[i]) : 0.0);
        const double shifted = static_cast<double>(phase[i]) - offset;
        y[i] = shifted - std::floor((shifted + kPi) / kTwoPi) * kTwoPi;  // [-pi, pi)
    }
}

// Step 3 on vector lanes, the table read by gathers: no branch, so a NaN
// phase goes through too, into bin 0 and a NaN, and wrapInto then keeps the
// phase it had. A phase of the wrap's range has its position at or above
// zero; the clamps keep a NaN's bin and the last bin's edge in the table.
TANDREL_WIDER_VECTORS void undoWiggling(double* __restrict y, std::size_t count,
                                        const double* __restrict table) {
    constexpr double kBinsPerRadian = static_cast<double>(kWigglingTableSize) / kTwoPi;
    constexpr double kLastBin = static_cast<double>(kWigglingTableSize - 1);
    for (std::size_t i = 0; i < count; ++i) {
        const double position = (y[i] + kPi) * kBinsPerRadian;
        const double low = position >= 0.0 ? position : 0.0;
        const int bin = static_cast<int>(low < kLastBin ? low : kLastBin);
        const double fraction = position - static_cast<double>(bin);
        y[i] = y[i] - (table[bin] + fraction * (table[bin + 1] - table[bin]));
    }
}

TANDREL_WIDER_VECTORS void wrapInto(const double* x, std::size_t count, float* phase) {
    for (std::size_t i = 0; i < count; ++i) {
        double wrapped = x[i] - std::floor((x[i] + kPi) / kTwoPi) * kTwoPi;  // [-pi, pi)
        wrapped = wrapped == -kPi ? kPi : wrapped;
        // A NaN phase stays as it was, payload and all.
        phase[i] = phase[i] == phase[i] ? static_cast<float>(wrapped) : phase[i];
    }
}

}  // namespace

PhaseCorrector::PhaseCorrector(double constant, const float* pixelOffset,
                               const std::vector<double>& cosine, const std::vector<double>& sine)
    : constant_(constant),
      pixelOffset_(pixelOffset),
      table_(cosine.empty() ? std::vector<double>() : wigglingTable(cosine, sine)) {}

void PhaseCorrector::apply(float* phase, std::size_t count, std::size_t firstPixel) const {
    const float* pixelOffset = pixelOffset_ ? pixelOffset_ + firstPixel : nullptr;
    double y[kBlock];
    for (std::size_t begin = 0; begin < count; begin += kBlock) {
        const std::size_t n = std::min(kBlock, count - begin);
        subtractOffsets(phase + begin, n, constant_, pixelOffset ? pixelOffset + begin : nullptr,
                        y);
        if (!table_.empty()) undoWiggling(y, n, table_.data());
        wrapInto(y, n, phase + begin);
    }
}

void correctPhase(float* phase, std::size_t count, double constant, const float* pixelOffset,
                  const std::vector<double>& cosine, const std::vector<double>& sine) {
    PhaseCorrector(constant, pixelOffset, cosine, sine).apply(phase, count, 0);
}

}  // namespace tandrel
