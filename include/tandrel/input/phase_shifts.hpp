// The phase shifts of an exposure's frames, and what demodulating any
// number of them (three or more) takes: per-frame weights computed once per
// run.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel {

// With samples F_k = B + A cos(phi + theta_k) = B + c cos(theta_k) - s sin(theta_k),
// c = A cos(phi), s = A sin(phi): the weights that give B, I and Q as
// sums over the frames, and the noise the fit of c and s carries.
struct PhaseShifts {
    std::vector<double> degrees;  // as given, frame k at degrees[k]
    // Exactly 0, 90, 180 and 270 in some order: the four-phase path, with
    // frame fourPhaseOrder[j] the one at j * 90 degrees.
    bool fourPhase = false;
    std::array<std::size_t, 4> fourPhaseOrder{0, 1, 2, 3};
    // Evenly spaced: theta_k = theta_0 + 2 pi k' / N for a permutation k'.
    bool even = false;
    // Intensity B = sum offset[k] F_k; I = sum inPhase[k] F_k and
    // Q = sum quadrature[k] F_k are (N/2) c and (N/2) s: for even shifts
    // cos(theta_k) and -sin(theta_k) themselves, otherwise (N/2) times the
    // rows of the least-squares fit (M^T M)^-1 M^T, M's rows (1, cos, -sin).
    std::vector<double> offset, inPhase, quadrature;
    // sqrt(I^2 + Q^2) times this is pi A whatever N is (2 pi / N).
    double amplitudeScale = 0;
    // The rows of the least-squares fit of (B, c, s) itself, and the
    // shifts' cosines and sines, for the fit's residuals.
    std::vector<double> fitOffset, fitCosine, fitSine, cosine, sine;
    // Var(c), Var(s) and Cov(c, s) per unit of sample variance: the c, s
    // block of (M^T M)^-1 (2/N, 2/N, 0 for even shifts).
    double varianceC = 0, varianceS = 0, covarianceCS = 0;
    // The worst phase's noise against that of N even shifts:
    // sqrt(largest eigenvalue of that block / (2 / N)); 1 for even shifts.
    double noiseGain = 1;

    std::size_t count() const { return degrees.size(); }
    bool operator==(const PhaseShifts&) const = default;
};

// The least-squares fit's noise gain above which shifts are refused.
inline constexpr double kMostNoiseGain = 2.0;

// "0,120,240": three or more finite numbers, none repeated (modulo 360),
// with a noise gain of at most kMostNoiseGain. An empty `problem` when the
// shifts are usable.
struct PhaseShiftsParse {
    PhaseShifts shifts;
    std::string problem;
};
PhaseShiftsParse parsePhaseShifts(std::string_view text);
PhaseShiftsParse phaseShiftsOf(std::span<const double> degrees);

// 0, 90, 180, 270: the default.
const PhaseShifts& defaultPhaseShifts();

// "0, 90, 180 and 270 degrees"
std::string phaseShiftsText(const PhaseShifts& shifts);

}  // namespace tandrel
