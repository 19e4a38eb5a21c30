// Several frequencies: the unwrapped depth's noise and the probability that
// its wraps are right, from each frequency's phase noise.
#pragma once

#include "tandrel/quality/quality.hpp"
#include "tandrel/unwrap/unwrap.hpp"

#include <cstddef>
#include <span>

namespace tandrel {

// The unwrapped depth's standard deviation: the depth is R u with
// u = sum W_i k_i y_i / sum W_i k_i^2 and W_i = a_i^2 (the unwrapping's own
// weights), so Var(u) = sum (W_i k_i)^2 Var(t_i) / (sum W_i k_i^2)^2 with
// Var(t_i) = (phaseSigma_i / 2pi)^2.
void unwrappedDepthSigma(const FrequencySet& set, std::span<const float* const> amplitude,
                         std::span<const float* const> phaseSigma, std::size_t count,
                         double depthScale, float* depthSigma);

// The probability that the wraps chosen are right: a Gaussian posterior over
// the candidate wrap counts, each candidate m weighted by exp(-C(m) / 2) with
// C(m) = min over u of sum_i (t_i + m_i - k_i u)^2 / Var(t_i). Two
// frequencies: the k_0 + k_1 candidates nearest the measured disagreement;
// three: the k_0 + k_1 + k_2 candidates of the unwrapping's sweep. The
// result is the share of the best candidate. 0 where a phase or a sigma is
// not a number.
// Bands of pixels on the run's threads, the same bits for any count.
void wrapConfidence(const FrequencySet& set, std::span<const float* const> phase,
                    std::span<const float* const> phaseSigma, std::size_t count, float* confidence);

// markLowConfidence of wrapConfidence's values, without a map of them: the
// same flags. depth: the unwrapped depth, times depthScale; with three
// frequencies most pixels are shown to be at the limit or above by a bound
// from the wrap counts it gives (see confidence.cpp), the others scored.
void markLowWrapConfidence(const FrequencySet& set, std::span<const float* const> phase,
                           std::span<const float* const> phaseSigma, const float* depth,
                           double depthScale, std::size_t count, double minimum, FlagWord* flags);
// The same at some pixels only.
void markLowWrapConfidenceAt(const FrequencySet& set, std::span<const float* const> phase,
                             std::span<const float* const> phaseSigma, const float* depth,
                             double depthScale, std::span<const std::size_t> pixels, double minimum,
                             FlagWord* flags);

}  // namespace tandrel
