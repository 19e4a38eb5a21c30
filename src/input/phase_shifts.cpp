// Phase shifts: parsing, and the weights of the even-shift sums and of the
// least-squares fit, each computed once per run in double.
#include "tandrel/input/phase_shifts.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>
#include <sstream>

namespace tandrel {

namespace {

constexpr double kPi = 3.141592653589793;
// Shifts within this of each other (degrees, modulo 360) are one shift;
// gaps within it of 360 / N are even.
constexpr double kShiftTolerance = 1e-9;

double radians(double degrees) { return degrees * (kPi / 180.0); }

// Degrees in [0, 360).
double normalised(double degrees) {
    // fmod keeps the sign of its first argument, so -90 stays -90 here and the next line makes it
    // 270.
    double value = std::fmod(degrees, 360.0);
    if (value < 0) value += 360.0;
    // A tiny negative such as -1e-20 rounds to exactly 360 when 360 is added; it has to come out
    // as 0 to stay inside the half-open range.
    return value >= 360.0 ? 0.0 : value;
}

// Twelve significant digits without trailing zeros, so 120 prints as "120", where std::to_string
// would give "120.000000".
std::string numberText(double value) {
    std::ostringstream text;
    text.precision(12);
    text << value;
    return text.str();
}

// Sorts the normalised shifts and compares the gaps around the circle with 360 / N, so the order
// given does not matter: 240, 0, 120 has gaps of 120, 120 and 120. The list must not be empty;
// phaseShiftsOf refuses fewer than three first.
bool isEven(const std::vector<double>& degrees) {
    std::vector<double> sorted;
    for (const double d : degrees) sorted.push_back(normalised(d));
    std::sort(sorted.begin(), sorted.end());
    const double step = 360.0 / double(sorted.size());
    for (std::size_t k = 0; k < sorted.size(); ++k) {
        // The last gap runs across 360 back to the first shift: for 0, 120, 240 it is 360 - 240 =
        // 120.
        const double next = k + 1 < sorted.size() ? sorted[k + 1] : sorted[0] + 360.0;
        if (std::abs((next - sorted[k]) - step) > kShiftTolerance) return false;
    }
    return true;
}

// The inverse of a symmetric 3x3 matrix by its cofactors; false when it is
// singular to double precision.
bool inverted(const double m[3][3], double inverse[3][3]) {
    // The cofactors of the first row serve twice: they give the determinant and, divided by it,
    // the first column of the inverse.
    const double c00 = m[1][1] * m[2][2] - m[1][2] * m[2][1];
    const double c01 = m[1][2] * m[2][0] - m[1][0] * m[2][2];
    const double c02 = m[1][0] * m[2][1] - m[1][1] * m[2][0];
    const double determinant = m[0][0] * c00 + m[0][1] * c01 + m[0][2] * c02;
    const double scale = std::abs(m[0][0]) + std::abs(m[1][1]) + std::abs(m[2][2]);
    // A 3x3 determinant grows with the cube of its entries, so the limit does too. For the fit
    // below each row adds 1 + cos^2 + sin^2 = 2 to the diagonal, so scale is 2n; four even shifts
    // have a determinant of 16 against a limit near 5e-10. Written as a negation so that NaN is
    // refused as well; `inverse` is then left unwritten.
    if (!(std::abs(determinant) > 1e-12 * scale * scale * scale)) return false;
    inverse[0][0] = c00 / determinant;
    inverse[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / determinant;
    inverse[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / determinant;
    inverse[1][0] = c01 / determinant;
    inverse[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / determinant;
    inverse[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / determinant;
    inverse[2][0] = c02 / determinant;
    inverse[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / determinant;
    inverse[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / determinant;
    return true;
}

}  // namespace

// Checks the count, finiteness and distinctness of the shifts, then fits them and bounds the noise
// before any weights are stored. A refusal returns early with `problem` set and the weight vectors
// still unfilled, so a caller must look at `problem` before using `shifts`.
PhaseShiftsParse phaseShiftsOf(std::span<const double> degrees) {
    PhaseShiftsParse parse;
    PhaseShifts& shifts = parse.shifts;
    // Stored before the checks because the later refusals print the shifts through
    // phaseShiftsText.
    shifts.degrees.assign(degrees.begin(), degrees.end());
    const std::size_t n = degrees.size();
    if (n < 3) {
        parse.problem =
            std::to_string(n) + (n == 1 ? " shift" : " shifts") + "; a phase needs at least three";
        return parse;
    }
    // Must come before the comparisons and the sort: NaN compares false with everything, so it
    // would slip past the duplicate test and break the ordering std::sort relies on.
    for (const double d : degrees) {
        if (!std::isfinite(d)) {
            parse.problem = "the shifts must be finite numbers of degrees";
            return parse;
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            const double apart = std::abs(normalised(degrees[i]) - normalised(degrees[j]));
            // The shorter way round the circle: 0 and 359.9999999999 are 1e-10 apart, not almost
            // 360. 0 and 360 both normalise to 0 and are refused too. The message counts shifts
            // from 1.
            if (std::min(apart, 360.0 - apart) <= kShiftTolerance) {
                parse.problem = "shifts " + std::to_string(i + 1) + " and " +
                                std::to_string(j + 1) + " (" + numberText(degrees[i]) + " and " +
                                numberText(degrees[j]) + ") are the same phase";
                return parse;
            }
        }
    }
    std::vector<double> sorted(degrees.begin(), degrees.end());
    std::sort(sorted.begin(), sorted.end());
    // Compares the values as given, not modulo 360, so -90, 0, 90, 180 is even but not four-phase.
    // That exactness keeps degrees / 90 below a valid index from 0 to 3.
    if (sorted == std::vector<double>{0, 90, 180, 270}) {
        shifts.fourPhase = true;
        for (std::size_t k = 0; k < 4; ++k) {
            // Maps each quarter turn to the position of its frame: shifts given as 0, 180, 90, 270
            // store the order 0, 2, 1, 3.
            shifts.fourPhaseOrder[std::size_t(degrees[k] / 90)] = k;
        }
    }
    // The normal equations of the fit of (B, c, s) to rows (1, cos, -sin).
    std::vector<double> cosine(n), sine(n);
    for (std::size_t k = 0; k < n; ++k) {
        cosine[k] = std::cos(radians(degrees[k]));
        sine[k] = std::sin(radians(degrees[k]));
    }
    // The sum of each row's outer product with itself. For four even shifts it is diagonal up to
    // rounding, with 4, 2, 2.
    double normal[3][3] = {};
    for (std::size_t k = 0; k < n; ++k) {
        const double row[3] = {1.0, cosine[k], -sine[k]};
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) normal[i][j] += row[i] * row[j];
        }
    }
    double inverse[3][3];
    // The variance of c and of s with n even shifts and unit noise per sample, 0.5 for four; the
    // noise gain is measured against it.
    const double even = 2.0 / double(n);
    if (!inverted(normal, inverse)) {
        parse.problem = "the shifts " + phaseShiftsText(shifts) + " cannot separate a phase";
        return parse;
    }
    // The inverse of the normal matrix is the covariance of the fitted values when every sample
    // has independent noise of unit variance.
    shifts.varianceC = inverse[1][1];
    shifts.varianceS = inverse[2][2];
    shifts.covarianceCS = inverse[1][2];
    // The larger eigenvalue of the 2x2 block for c and s, which is the variance in the worst
    // direction of phase. Its root over that of the even case compares standard deviations; four
    // even shifts give 0.5 / 0.5, a gain of 1.
    const double middle = (inverse[1][1] + inverse[2][2]) / 2.0;
    const double half = (inverse[1][1] - inverse[2][2]) / 2.0;
    const double largest = middle + std::sqrt(half * half + inverse[1][2] * inverse[1][2]);
    shifts.noiseGain = std::sqrt(largest / even);
    shifts.even = isEven(shifts.degrees);
    // Set exactly, so that rounding in the sines and cosines leaves no trace in the gain of an
    // even set.
    if (shifts.even) shifts.noiseGain = 1.0;
    if (shifts.noiseGain > kMostNoiseGain) {
        parse.problem = "the shifts " + phaseShiftsText(shifts) + " give " +
                        numberText(std::round(shifts.noiseGain * 100) / 100) +
                        " times the phase noise of " + std::to_string(n) +
                        " even shifts (at most " + numberText(kMostNoiseGain) +
                        "): spread them over the circle";
        return parse;
    }
    shifts.fitOffset.resize(n);
    shifts.fitCosine.resize(n);
    shifts.fitSine.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        // Each weight is a row of the inverse times this shift's row, so summing weight times
        // sample over the shifts gives B, c and s directly.
        const double row[3] = {1.0, cosine[k], -sine[k]};
        double* fit[3] = {&shifts.fitOffset[k], &shifts.fitCosine[k], &shifts.fitSine[k]};
        for (int i = 0; i < 3; ++i) {
            *fit[i] = inverse[i][0] * row[0] + inverse[i][1] * row[1] + inverse[i][2] * row[2];
        }
    }
    // The plain sums over cosine and -sine of an even set give n/2 times c and s. The fitted
    // weights are scaled by the same n/2, so the in-phase and quadrature sums have one scale
    // whichever branch filled them.
    const double halfCount = double(n) / 2.0;
    shifts.offset.resize(n);
    shifts.inPhase.resize(n);
    shifts.quadrature.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        if (shifts.even) {
            shifts.offset[k] = 1.0 / double(n);
            shifts.inPhase[k] = cosine[k];
            shifts.quadrature[k] = -sine[k];
        } else {
            shifts.offset[k] = shifts.fitOffset[k];
            shifts.inPhase[k] = halfCount * shifts.fitCosine[k];
            shifts.quadrature[k] = halfCount * shifts.fitSine[k];
        }
    }
    shifts.cosine = cosine;
    shifts.sine = sine;
    // The 2 / n in this undoes the n/2 carried by the in-phase and quadrature sums; a factor of pi
    // comes on top. Four shifts give pi / 2.
    shifts.amplitudeScale = (2.0 * kPi) / double(n);
    return parse;
}

// Splits at commas, trims spaces (not tabs) and leaves the judgement of the set to phaseShiftsOf.
// Empty text and a trailing comma each yield an empty item, which is refused.
PhaseShiftsParse parsePhaseShifts(std::string_view text) {
    std::vector<double> degrees;
    std::string_view rest = text;
    for (;;) {
        const std::size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        double value = 0;
        const auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), value);
        // The number must use up the whole item, so "120deg" is refused. from_chars does accept
        // "inf" and "nan"; phaseShiftsOf turns those away.
        if (item.empty() || error != std::errc{} || end != item.data() + item.size()) {
            PhaseShiftsParse parse;
            // Appended piece by piece: GCC 12 warns wrongly about "literal" +
            // std::string inlined here (-Wrestrict).
            parse.problem = "'";
            parse.problem.append(item);
            parse.problem += "' is not a number of degrees (give the shifts as 0,120,240)";
            return parse;
        }
        degrees.push_back(value);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return phaseShiftsOf(degrees);
}

// Computed on the first call and shared from then on; a function-local static is initialised once
// even when threads race to it.
const PhaseShifts& defaultPhaseShifts() {
    static const PhaseShifts shifts = [] {
        constexpr double kDefault[] = {0, 90, 180, 270};
        return phaseShiftsOf(kDefault).shifts;
    }();
    return shifts;
}

std::string phaseShiftsText(const PhaseShifts& shifts) {
    std::string text;
    for (std::size_t k = 0; k < shifts.degrees.size(); ++k) {
        // The first shift is tested before the last, so a single one gets no " and ": the results
        // read "0 degrees" and "0, 120 and 240 degrees".
        text += k == 0 ? "" : k + 1 == shifts.degrees.size() ? " and " : ", ";
        text += numberText(shifts.degrees[k]);
    }
    return text + " degrees";
}

}  // namespace tandrel
