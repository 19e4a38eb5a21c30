// The wall fit. Everything is in double, in one fixed order, on one thread:
// the same captures give the same file.
#include "tandrel/calibration/calibration_fit.hpp"

#include "tandrel/family/constants.hpp"
#include "tandrel/family/failure.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

namespace tandrel {

namespace {

// Turns captures of a flat wall at known distances into a phase correction per frequency: one
// global offset, one offset per pixel and a harmonic series in the true phase. Each capture
// becomes wrapped phase errors against the ray geometry; a screening on subsampled pixels leaves
// captures out one at a time, then the full fit runs and its remainder is measured in metres. The
// steps share the captures' problem text: a capture that has one, on entry or from a step here,
// stays out of later fits but is still measured. Screening must come before the full fit, which it
// decides the input of.
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

// Light covers the distance twice, so the phase is 2 pi f times 2 d / c, or 4 pi f / c per metre.
// At 100 MHz that is about 4.19 radians, a full turn every 1.5 m.
double radiansPerMetre(std::uint64_t hertz) { return 4.0 * kPi * double(hertz) / kSpeedOfLight; }

// cos(x), sin(x), cos(2x), sin(2x), ...
void basisAt(double x, int harmonics, double* basis) {
    // Harmonics start at 1: a constant term could not be told apart from the pixel offsets. The
    // buffer needs room for 2 * harmonics values; with 0 harmonics nothing is written.
    for (int k = 0; k < harmonics; ++k) {
        basis[2 * k] = std::cos(double(k + 1) * x);
        basis[2 * k + 1] = std::sin(double(k + 1) * x);
    }
}

// Solves the symmetric system in place by elimination with partial
// pivoting; false when a pivot vanishes against the matrix's scale.
bool solve(std::vector<double>& matrix, std::vector<double>& rhs, std::size_t n) {
    // Taken before elimination changes the diagonal, so that the pivot test below is relative and
    // does not depend on the size of the weights.
    double scale = 0;
    for (std::size_t i = 0; i < n; ++i) scale = std::max(scale, std::abs(matrix[i * n + i]));
    for (std::size_t column = 0; column < n; ++column) {
        std::size_t pivot = column;
        for (std::size_t row = column + 1; row < n; ++row) {
            if (std::abs(matrix[row * n + column]) > std::abs(matrix[pivot * n + column]))
                pivot = row;
        }
        // Written as a negated comparison so that a NaN pivot fails too, as does an all-zero
        // matrix, where 0 > 0 is false. On this return the matrix and rhs are left partly
        // eliminated.
        if (!(std::abs(matrix[pivot * n + column]) > 1e-10 * scale)) return false;
        if (pivot != column) {
            for (std::size_t k = 0; k < n; ++k)
                std::swap(matrix[pivot * n + k], matrix[column * n + k]);
            std::swap(rhs[pivot], rhs[column]);
        }
        for (std::size_t row = column + 1; row < n; ++row) {
            const double factor = matrix[row * n + column] / matrix[column * n + column];
            for (std::size_t k = column; k < n; ++k)
                matrix[row * n + k] -= factor * matrix[column * n + k];
            rhs[row] -= factor * rhs[column];
        }
    }
    // Back substitution from the last row up: the entries of rhs past the current row already hold
    // the solution, which replaces the right-hand side.
    for (std::size_t row = n; row-- > 0;) {
        double sum = rhs[row];
        for (std::size_t k = row + 1; k < n; ++k) sum -= matrix[row * n + k] * rhs[k];
        rhs[row] = sum / matrix[row * n + row];
    }
    return true;
}

// A sample's weight is its amplitude squared: under read noise of one size
// for every sample, the inverse of its phase variance. Far walls and dark
// pixels, whose phase is noisiest, count for less.
struct Residuals {
    std::vector<double> truePhase;  // per pixel; NaN where excluded
    std::vector<double> error;      // wrapped measured - true
    std::vector<double> weight;     // amplitude squared (1 without an amplitude map)
};

// The arrays keep one entry per ray, with excluded pixels as NaN and not dropped, so that index p
// means the same pixel in all captures of a fit. That is what lets the fit average over captures.
Residuals residualsOf(const WallCapture& capture, const RayTable& rays, double perMetre) {
    Residuals r;
    const std::size_t count = rays.size();
    r.truePhase.assign(count, std::nan(""));
    r.error.assign(count, std::nan(""));
    r.weight.assign(count, 0.0);
    for (std::size_t p = 0; p < count; ++p) {
        const double rayZ = rays.z[p];
        const double measured = capture.phase[p];
        const double amplitude = capture.amplitude.empty() ? 1.0 : capture.amplitude[p];
        // The !(x > 0) form turns away NaN along with zero and negative values. A zero amplitude
        // would give a zero weight, and a pixel seen only so would later divide by it.
        if (!(rayZ > 0) || !std::isfinite(measured) || !(amplitude > 0) ||
            !std::isfinite(amplitude) || (!capture.excluded.empty() && capture.excluded[p]))
            continue;
        // The capture's distance is along the camera's z axis; dividing by the ray's z gives the
        // length along the ray. A wall at 2 m seen with z = 0.8 is 2.5 m away. The result is not
        // wrapped.
        const double truth = capture.distance / rayZ * perMetre;
        r.truePhase[p] = truth;
        // The measured phase lacks its whole turns, so only the difference within half a turn
        // means anything: measured 0.1 against a truth of 6.2 is -6.1, which becomes about 0.18.
        r.error[p] = std::remainder(measured - truth, kTwoPi);
        r.weight[p] = amplitude * amplitude;
    }
    return r;
}

// The caller lends the basis buffer, at least twice the cosine count long, so that calls per pixel
// do not allocate.
double wigglingOf(double x, const FrequencyCalibration& f, double* basis) {
    const int harmonics = int(f.cosine.size());
    basisAt(x, harmonics, basis);
    double sum = 0;
    for (int k = 0; k < harmonics; ++k)
        sum += f.cosine[std::size_t(k)] * basis[2 * k] + f.sine[std::size_t(k)] * basis[2 * k + 1];
    return sum;
}

// Models an error as the pixel's offset plus the series at its true phase. Subtracting each
// pixel's weighted means removes its offset from the equations, which leaves 2 * harmonics
// unknowns to solve for and not one more per pixel; the offsets follow afterwards from the same
// means.
FrequencyCalibration fitFrequency(std::uint64_t hertz, const std::vector<const Residuals*>& used,
                                  std::size_t count, const FitSettings& settings) {
    const int harmonics = settings.harmonics;
    const std::size_t terms = std::size_t(2 * harmonics);
    // The extra element keeps the buffer from being empty when there are no harmonics.
    std::vector<double> basis(terms + 1);
    // Each pixel's weighted means over its captures: of the residual and of
    // every basis term.
    std::vector<std::uint32_t> seen(count, 0);
    std::vector<double> weights(count, 0.0);
    std::vector<double> meanError(count, 0.0), meanBasis(count * terms, 0.0);
    for (const Residuals* r : used) {
        for (std::size_t p = 0; p < count; ++p) {
            if (std::isnan(r->error[p])) continue;
            const double w = r->weight[p];
            ++seen[p];
            weights[p] += w;
            meanError[p] += w * r->error[p];
            basisAt(r->truePhase[p], harmonics, basis.data());
            for (std::size_t j = 0; j < terms; ++j) meanBasis[p * terms + j] += w * basis[j];
        }
    }
    for (std::size_t p = 0; p < count; ++p) {
        // A pixel no capture saw has zero total weight, and dividing would make its means NaN.
        if (seen[p] == 0) continue;
        meanError[p] /= weights[p];
        for (std::size_t j = 0; j < terms; ++j) meanBasis[p * terms + j] /= weights[p];
    }
    FrequencyCalibration f;
    f.hertz = hertz;
    if (terms > 0) {
        std::vector<double> normal(terms * terms, 0.0), rhs(terms, 0.0);
        std::vector<double> centred(terms);
        for (const Residuals* r : used) {
            for (std::size_t p = 0; p < count; ++p) {
                // A pixel seen once equals its own mean, so it can say nothing about the series;
                // it still gets an offset below.
                if (std::isnan(r->error[p]) || seen[p] < 2) continue;
                basisAt(r->truePhase[p], harmonics, basis.data());
                for (std::size_t j = 0; j < terms; ++j)
                    centred[j] = basis[j] - meanBasis[p * terms + j];
                const double error = r->error[p] - meanError[p];
                const double w = r->weight[p];
                // Adds the sample to the weighted normal equations. With equal weights, errors of
                // 0.10 and 0.14 at one pixel enter as -0.02 and 0.02: their common 0.12 belongs to
                // the offset.
                for (std::size_t i = 0; i < terms; ++i) {
                    rhs[i] += w * centred[i] * error;
                    for (std::size_t j = 0; j < terms; ++j)
                        normal[i * terms + j] += w * centred[i] * centred[j];
                }
            }
        }
        // Fails when the centred terms are zero throughout or combinations of one another, as when
        // the distances vary the true phase too little. On success rhs holds the coefficients in
        // basis order, a cosine and then a sine per harmonic.
        if (!solve(normal, rhs, terms)) {
            failFile(settings.subject,
                     "the wall captures at " + std::to_string(hertz) + " Hz do not determine " +
                         std::to_string(harmonics) +
                         " wiggling harmonics: capture more distances or give fewer --harmonics");
        }
        for (int k = 0; k < harmonics; ++k) {
            f.cosine.push_back(rhs[std::size_t(2 * k)]);
            f.sine.push_back(rhs[std::size_t(2 * k + 1)]);
        }
    }
    // Each pixel's own offset: its mean residual less its mean wiggling.
    std::vector<double> offset(count, 0.0);
    double sum = 0;
    std::size_t pixels = 0;
    for (std::size_t p = 0; p < count; ++p) {
        if (seen[p] == 0) continue;
        double wiggle = 0;
        for (std::size_t j = 0; j < terms; ++j) {
            wiggle += (j % 2 == 0 ? f.cosine[j / 2] : f.sine[j / 2]) * meanBasis[p * terms + j];
        }
        // The series is linear in its terms, so its weighted mean is the coefficients times the
        // mean terms, and the captures need not be read again.
        offset[p] = meanError[p] - wiggle;
        sum += offset[p];
        ++pixels;
    }
    // A plain mean over the seen pixels, whatever their weights. Offsets of 0.10 and 0.16 give a
    // global 0.13 and pixel offsets of -0.03 and 0.03; unseen pixels keep 0 and so take the global
    // offset alone.
    f.globalOffset = pixels ? sum / double(pixels) : 0.0;
    f.pixelOffset.assign(count, 0.0f);
    for (std::size_t p = 0; p < count; ++p) {
        if (seen[p] > 0) f.pixelOffset[p] = float(offset[p] - f.globalOffset);
    }
    return f;
}

// Measures a capture before and after the correction, in metres and without weights. It need not
// be one the fit used, which is how a left-out capture still gets its figures.
CaptureFit judge(const Residuals& r, const FrequencyCalibration& f, const RayTable& rays,
                 double perMetre) {
    CaptureFit fit;
    std::vector<double> basis(2 * f.cosine.size() + 1);
    double sumBefore = 0, squaresBefore = 0, sumAfter = 0, squaresAfter = 0;
    // The plane a + b u + c v through the residual after the correction.
    std::array<double, 9> normal{};
    std::array<double, 3> rhs{};
    double umin = 1e300, umax = -1e300, vmin = 1e300, vmax = -1e300;
    for (std::size_t p = 0; p < r.error.size(); ++p) {
        if (std::isnan(r.error[p])) continue;
        const double before = r.error[p] / perMetre;
        // Wrapped again because taking the correction away can leave the half-turn range: an error
        // of 3.1 less an offset of -0.2 is 3.3, which stands for about -2.98.
        const double after = std::remainder(r.error[p] - f.globalOffset - double(f.pixelOffset[p]) -
                                                wigglingOf(r.truePhase[p], f, basis.data()),
                                            kTwoPi) /
                             perMetre;
        ++fit.pixels;
        sumBefore += before;
        squaresBefore += before * before;
        sumAfter += after;
        squaresAfter += after * after;
        // Pixels run row by row: at a width of 640, p = 1285 is column 5 of row 2.
        const double u = double(p % std::size_t(rays.width)),
                     v = double(p / std::size_t(rays.width));
        umin = std::min(umin, u), umax = std::max(umax, u), vmin = std::min(vmin, v),
        vmax = std::max(vmax, v);
        const double row[3] = {1.0, u, v};
        for (int i = 0; i < 3; ++i) {
            rhs[std::size_t(i)] += row[i] * after;
            for (int j = 0; j < 3; ++j) normal[std::size_t(i * 3 + j)] += row[i] * row[j];
        }
    }
    // Without pixels the means would be 0 / 0, so the figures stay as CaptureFit sets them.
    if (fit.pixels == 0) return fit;
    const double n = double(fit.pixels);
    fit.biasBefore = sumBefore / n;
    fit.rmsBefore = std::sqrt(squaresBefore / n);
    fit.biasAfter = sumAfter / n;
    fit.rmsAfter = std::sqrt(squaresAfter / n);
    std::vector<double> matrix(normal.begin(), normal.end()), plane(rhs.begin(), rhs.end());
    // Pixels all on one line do not determine a plane; tiltAfter then stays as it was.
    if (solve(matrix, plane, 3)) {
        // The plane's change over the box of used pixels, both axes added: a slope of 0.00001 m
        // per column over 600 columns gives 6 mm. The plane's constant is left out, since
        // biasAfter covers the mean.
        fit.tiltAfter = std::abs(plane[1]) * (umax - umin) + std::abs(plane[2]) * (vmax - vmin);
    }
    return fit;
}

constexpr std::size_t kPhaseBins = 64;

// Floor brings negative phases into the turn as well. A phase of 7.0 is 1.114 turns, so 0.114 * 64
// = 7.3 lands in bin 7. A tiny negative phase can round to a whole turn, which the clamp puts in
// the last bin. The phase must not be NaN.
std::size_t binOf(double truePhase) {
    const double turn = truePhase / kTwoPi - std::floor(truePhase / kTwoPi);
    return std::min(kPhaseBins - 1, std::size_t(turn * double(kPhaseBins)));
}

// Gaps of up to a quarter turn between covered phases are interpolated
// by the series and count as covered; wider ones are not.
void fillGaps(std::vector<bool>& covered) {
    constexpr std::size_t kWidestGap = kPhaseBins / 4;
    // Listed before any filling, so that filled bins cannot serve as the edge of a further gap.
    std::vector<std::size_t> marked;
    for (std::size_t b = 0; b < kPhaseBins; ++b) {
        if (covered[b]) marked.push_back(b);
    }
    for (std::size_t i = 0; i < marked.size(); ++i) {
        const std::size_t from = marked[i];
        // The last marked bin pairs with the first, across the turn: 60 and 4 are (4 + 64 - 60) %
        // 64 = 8 apart, so 61 to 63 and 0 to 3 are filled. A single marked bin pairs with itself
        // at gap 0 and fills nothing.
        const std::size_t to = marked[(i + 1) % marked.size()];
        const std::size_t gap = (to + kPhaseBins - from) % kPhaseBins;
        if (gap > 1 && gap <= kWidestGap) {
            for (std::size_t b = 1; b < gap; ++b) covered[(from + b) % kPhaseBins] = true;
        }
    }
}

// A capture's mean error under a fit made without it, over a subsample of
// pixels: a wrong distance is otherwise partly taken up by the wiggling.
// Only phases the other captures cover count (the series says nothing
// outside them); none: NaN, the capture cannot be judged this way.
double leftOutBias(const Residuals& r, const FrequencyCalibration& f, double perMetre,
                   const std::vector<bool>& covered) {
    std::vector<double> basis(2 * f.cosine.size() + 1);
    double sum = 0;
    std::size_t pixels = 0;
    for (std::size_t p = 0; p < r.error.size(); ++p) {
        if (std::isnan(r.error[p]) || !covered[binOf(r.truePhase[p])]) continue;
        // A pixel that the other captures did not see has a pixel offset of 0 here, so it is held
        // against the global offset and the series alone.
        sum += std::remainder(r.error[p] - f.globalOffset - double(f.pixelOffset[p]) -
                                  wigglingOf(r.truePhase[p], f, basis.data()),
                              kTwoPi);
        ++pixels;
    }
    return pixels ? sum / double(pixels) / perMetre : std::nan("");
}

// One stride for all captures of a frequency keeps sample i on the same pixel in each. A fit of
// subsamples has its pixel offsets indexed by sample, not by frame position.
Residuals subsample(const Residuals& r, std::size_t stride) {
    Residuals sub;
    for (std::size_t p = 0; p < r.error.size(); p += stride) {
        sub.truePhase.push_back(r.truePhase[p]);
        sub.error.push_back(r.error[p]);
        sub.weight.push_back(r.weight[p]);
    }
    return sub;
}

// Enough pixels that noise moves a wall's mean far less than a wrong
// distance does, few enough that a fit per capture stays cheap.
constexpr std::size_t kScreeningPixels = 4096;

std::string millimetres(double metres) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f mm", metres * 1000.0);
    return text;
}

}  // namespace

// Writes into the caller's captures: a capture found not to fit gets its problem text. The
// result's captures are in the order of the input, its frequencies ascending, as the set yields
// them.
FitResult fitCalibration(std::vector<WallCapture>& captures, const RayTable& rays,
                         const FitSettings& settings) {
    FitResult result;
    result.captures.resize(captures.size());
    std::set<std::uint64_t> frequencies;
    for (const WallCapture& capture : captures) frequencies.insert(capture.hertz);
    const std::size_t count = rays.size();
    for (std::uint64_t hertz : frequencies) {
        const double perMetre = radiansPerMetre(hertz);
        // The index m is shared by members, residuals and screened; members[m] leads back to the
        // position in captures.
        std::vector<std::size_t> members;
        std::vector<Residuals> residuals;
        for (std::size_t i = 0; i < captures.size(); ++i) {
            if (captures[i].hertz != hertz) continue;
            members.push_back(i);
            residuals.push_back(residualsOf(captures[i], rays, perMetre));
        }
        // Screening: each usable capture against a fit of the others; the
        // worst beyond maxBias is left out, and the rest screened again.
        const std::size_t stride = std::max<std::size_t>(1, count / kScreeningPixels);
        // With 307200 pixels the stride is 75 and 4096 samples remain; below 8192 pixels it is 1
        // and all are kept.
        std::vector<Residuals> screened;
        for (const Residuals& r : residuals) screened.push_back(subsample(r, stride));
        // One capture is left out per pass, because a wrong one also distorts the fits that judge
        // the others. Each pass that goes on marks one more, so the loop ends.
        for (;;) {
            std::vector<std::size_t> usable;
            for (std::size_t m = 0; m < members.size(); ++m) {
                if (captures[members[m]].problem.empty()) usable.push_back(m);
            }
            // Leaving one out needs a spare: at the minimum count, the fit of the others would
            // have too few captures.
            if (usable.size() <= kFewestWallCaptures) break;
            double worstBias = 0;
            std::size_t worst = members.size();
            for (std::size_t m : usable) {
                std::vector<const Residuals*> others;
                std::vector<bool> covered(kPhaseBins, false);
                for (std::size_t o : usable) {
                    if (o == m) continue;
                    others.push_back(&screened[o]);
                    for (double phase : screened[o].truePhase) {
                        if (!std::isnan(phase)) covered[binOf(phase)] = true;
                    }
                }
                fillGaps(covered);
                const FrequencyCalibration without =
                    fitFrequency(hertz, others, screened[m].error.size(), settings);
                const double bias = leftOutBias(screened[m], without, perMetre, covered);
                // A NaN bias, from a capture whose phases the others do not cover, counts neither
                // for nor against it.
                if (!std::isnan(bias) && std::abs(bias) > settings.maxBias &&
                    std::abs(bias) > std::abs(worstBias)) {
                    worstBias = bias;
                    worst = m;
                }
            }
            if (worst == members.size()) break;
            captures[members[worst]].problem = "the distance does not fit the other captures (" +
                                               millimetres(worstBias) + " off a fit without it)";
        }
        FrequencyCalibration fitted;
        // A second round without the captures the first one named.
        for (int round = 0; round < 2; ++round) {
            std::vector<const Residuals*> used;
            for (std::size_t m = 0; m < members.size(); ++m) {
                if (captures[members[m]].problem.empty()) used.push_back(&residuals[m]);
            }
            // Checked in both rounds, since the screening or the first round may have taken away
            // too many.
            if (used.size() < kFewestWallCaptures) {
                failFile(settings.subject,
                         std::to_string(used.size()) + " usable wall capture" +
                             (used.size() == 1 ? "" : "s") + " at " + std::to_string(hertz) +
                             " Hz; the fit needs at least " + std::to_string(kFewestWallCaptures));
            }
            fitted = fitFrequency(hertz, used, count, settings);
            bool named = false;
            for (std::size_t m = 0; m < members.size(); ++m) {
                WallCapture& capture = captures[members[m]];
                CaptureFit& fit = result.captures[members[m]];
                // Left-out captures are judged too, and a second round overwrites the figures of
                // the first, so the result describes the final fit.
                fit = judge(residuals[m], fitted, rays, perMetre);
                // The second round only measures: a capture named there would have no fit after
                // it.
                if (!capture.problem.empty() || round == 1) continue;
                if (std::abs(fit.biasAfter) > settings.maxBias) {
                    capture.problem = "the distance does not fit the other captures (" +
                                      millimetres(fit.biasAfter) + " off after the correction)";
                    named = true;
                } else if (fit.tiltAfter > settings.maxTilt) {
                    capture.problem = "the wall is not flat or not square to the camera (" +
                                      millimetres(fit.tiltAfter) + " across the frame)";
                    named = true;
                }
            }
            // With nothing newly named, another round would repeat the same fit.
            if (!named) break;
        }
        result.frequencies.push_back(std::move(fitted));
    }
    return result;
}

}  // namespace tandrel
