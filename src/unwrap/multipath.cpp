// Finding light over several paths: the per-pixel chi-square of one return
// and the count of exceeding pixels in each window.
//
// Steps and precisions of the statistic, per pixel, in double: u = depth /
// (R depthScale); per frequency t_i = phase_i / 2pi (plus 1 where negative,
// as the unwrapping), x_i = t_i - k_i u less the whole number nearest it,
// c_i = 1 - 2 sin(pi x_i)^2 (sinePi below: the same bits on every vector
// width), w_i = 1 / (a_i^2 (sigma_i^2 + f_i^2)), f_i = 2pi k_i 2^-23
// the float depth's rounding; the three sums
// A = sum w_i a_i^2, B = sum w_i a_i c_i, W = sum w_i in frequency order;
// X = A - (B * B) / W, rounded to float once. The window's count is a sum of
// whole numbers, exact in any order.
#include "tandrel/unwrap/multipath.hpp"

#include "tandrel/quality/quality.hpp"
#include "tandrel/family/constants.hpp"
#include "tandrel/family/threads.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace tandrel {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kInverseTwoPi = 0.15915494309189535;

struct ModeWord {
    MultipathMode mode;
    std::string_view word;
};
constexpr ModeWord kModeWords[] = {{MultipathMode::Off, "off"},
                                   {MultipathMode::Flag, "flag"},
                                   {MultipathMode::Correct, "correct"}};

}  // namespace

std::optional<MultipathMode> multipathModeOf(std::string_view word) {
    for (const ModeWord& entry : kModeWords) {
        if (entry.word == word) return entry.mode;
    }
    return std::nullopt;
}

std::string_view multipathModeWord(MultipathMode mode) {
    for (const ModeWord& entry : kModeWords) {
        if (entry.mode == mode) return entry.word;
    }
    return "off";
}

MultipathMode defaultMultipathMode(std::size_t frequencyCount) {
    return frequencyCount >= 3 ? MultipathMode::Correct : MultipathMode::Flag;
}

double multipathThreshold(std::size_t frequencyCount) {
    // The 0.9 quantiles of the chi-square of 2 and 4 degrees of freedom:
    // -2 ln 0.1, and the root of e^{-x/2} (1 + x/2) = 0.1.
    return frequencyCount >= 3 ? 7.779440339734858 : 4.605170185988092;
}

namespace {

// sin(pi x) for |x| <= 1/2: the odd Taylor polynomial of degree 17 in
// theta = pi x (Horner, in double; the first term left out is below 5e-14).
// A polynomial rather than the library's call so that the loop runs on
// vector lanes with the same bits in every copy.
inline double sinePi(double x) {
    const double theta = 3.141592653589793 * x, square = theta * theta;
    double sum = 2.8114572543455206e-15;          // 1/17!
    sum = sum * square - 7.647163731819816e-13;   // -1/15!
    sum = sum * square + 1.6059043836821613e-10;  // 1/13!
    sum = sum * square - 2.505210838544172e-08;   // -1/11!
    sum = sum * square + 2.7557319223985893e-06;  // 1/9!
    sum = sum * square - 0.0001984126984126984;   // -1/7!
    sum = sum * square + 0.008333333333333333;    // 1/5!
    sum = sum * square - 0.16666666666666666;     // -1/3!
    sum = sum * square + 1.0;
    return theta * sum;
}

struct StatisticConstants {
    double inverseRange;
    double ratios[kMaxFrequencies];
    double roundingFloor[kMaxFrequencies];
};

template <std::size_t K>
[[gnu::always_inline]] inline void statisticOf(const StatisticConstants& c,
                                               const float* const* phase,
                                               const float* const* amplitudes,
                                               const float* const* phaseSigma, const float* depth,
                                               std::size_t begin, std::size_t end, float* out) {
    for (std::size_t p = begin; p < end; ++p) {
        const double u = static_cast<double>(depth[p]) * c.inverseRange;
        double a = 0.0, b = 0.0, w = 0.0;
        for (std::size_t i = 0; i < K; ++i) {
            const double turns = static_cast<double>(phase[i][p]) * kInverseTwoPi;
            const double t = turns < 0.0 ? turns + 1.0 : turns;
            double x = t - c.ratios[i] * u;
            x -= std::floor(x + 0.5);
            const double half = sinePi(x);
            const double cosine = 1.0 - 2.0 * (half * half);
            const double amplitude = amplitudes[i][p];
            const double sigma = phaseSigma[i][p];
            const double weight =
                1.0 / ((amplitude * amplitude) * (sigma * sigma + c.roundingFloor[i]));
            a += weight * (amplitude * amplitude);
            b += weight * (amplitude * cosine);
            w += weight;
        }
        const double chiSquare = a - (b * b) / w;
        // Zero or infinite noise leaves nothing to judge by; x - x is 0
        // only for a finite x.
        const bool judged = (chiSquare - chiSquare == 0.0) & (w > 0.0) & (w - w == 0.0);
        out[p] = judged ? static_cast<float>(chiSquare) : std::numeric_limits<float>::quiet_NaN();
    }
}

TANDREL_WIDEST_VECTORS
void statisticOfTwo(const StatisticConstants& c, const float* const* phase,
                    const float* const* amplitudes, const float* const* phaseSigma,
                    const float* depth, std::size_t begin, std::size_t end, float* out) {
    statisticOf<2>(c, phase, amplitudes, phaseSigma, depth, begin, end, out);
}

TANDREL_WIDEST_VECTORS
void statisticOfThree(const StatisticConstants& c, const float* const* phase,
                      const float* const* amplitudes, const float* const* phaseSigma,
                      const float* depth, std::size_t begin, std::size_t end, float* out) {
    statisticOf<3>(c, phase, amplitudes, phaseSigma, depth, begin, end, out);
}

}  // namespace

void multipathStatistic(const FrequencySet& set, const MultipathInputs& inputs, float* statistic) {
    const std::size_t frequencyCount = set.ratios.size();
    StatisticConstants constants{};
    constants.inverseRange = 1.0 / (set.range * inputs.depthScale);
    // Noise-free frames still carry the float depth's rounding, up to
    // 2^-24 of R, k_i 2^-24 turns at frequency i: the variance never falls
    // below that of twice it.
    for (std::size_t i = 0; i < frequencyCount; ++i) {
        const double floor = kTwoPi * set.ratios[i] * 0x1p-23;
        constants.roundingFloor[i] = floor * floor;
        constants.ratios[i] = set.ratios[i];
    }
    forEachBand(inputs.count(), 64, [&](std::size_t begin, std::size_t end) {
        if (frequencyCount == 2) {
            statisticOfTwo(constants, inputs.phase.data(), inputs.amplitude.data(),
                           inputs.phaseSigma.data(), inputs.depth, begin, end, statistic);
        } else {
            statisticOfThree(constants, inputs.phase.data(), inputs.amplitude.data(),
                             inputs.phaseSigma.data(), inputs.depth, begin, end, statistic);
        }
    });
}

namespace {

// Row by row: how many pixels of each pixel's window (clipped at the
// image's border) are marked, and how many pixels the window holds. The
// sums down the window's rows first, held with kMultipathRadius zeros on
// either side, then across its columns: whole numbers, exact in any order.
class WindowCounts {
  public:
    WindowCounts(const std::uint8_t* marks, int width, int height)
        : marks_(marks),
          width_(width),
          height_(height),
          columns_(std::size_t(width) + 2 * kMultipathRadius, 0),
          counts_(std::size_t(width)),
          across_(std::size_t(width)) {
        for (int x = 0; x < width; ++x) {
            across_[x] =
                std::min(width - 1, x + kMultipathRadius) - std::max(0, x - kMultipathRadius) + 1;
        }
    }

    // Row y's counts, valid until the next call.
    const int* row(int y) {
        const int top = std::max(0, y - kMultipathRadius);
        const int bottom = std::min(height_ - 1, y + kMultipathRadius);
        int* columns = columns_.data() + kMultipathRadius;
        std::fill(columns, columns + width_, 0);
        for (int line = top; line <= bottom; ++line) {
            const std::uint8_t* marks = marks_ + std::size_t(line) * width_;
            for (int x = 0; x < width_; ++x) columns[x] += marks[x];
        }
        for (int x = 0; x < width_; ++x) {
            int sum = 0;
            for (int d = -kMultipathRadius; d <= kMultipathRadius; ++d) sum += columns[x + d];
            counts_[x] = sum;
        }
        rows_ = bottom - top + 1;
        return counts_.data();
    }
    // The pixels of column x's window in the row last asked for.
    int inside(int x) const { return rows_ * across_[x]; }

  private:
    const std::uint8_t* marks_;
    int width_, height_;
    std::vector<int> columns_, counts_, across_;
    int rows_ = 0;
};

// 1 where a pixel is judged (no flag, a statistic that is a number) and its
// statistic exceeds the threshold.
std::vector<std::uint8_t> exceedingPixels(const float* statistic, std::size_t frequencyCount,
                                          std::size_t count, const FlagWord* flags) {
    const float threshold = static_cast<float>(multipathThreshold(frequencyCount));
    std::vector<std::uint8_t> exceeds(count);
    for (std::size_t p = 0; p < count; ++p)
        exceeds[p] = flags[p] == 0 && !std::isnan(statistic[p]) && statistic[p] > threshold;
    return exceeds;
}

// 1 where a pixel is judged (no flag, a statistic that is a number) and
// its window holds more exceeding pixels than not.
std::vector<std::uint8_t> votedPixels(const float* statistic, const std::uint8_t* exceeds,
                                      int width, int height, const FlagWord* flags) {
    std::vector<std::uint8_t> voted(std::size_t(width) * std::size_t(height), 0);
    forEachBand(std::size_t(height), 1, [&](std::size_t firstRow, std::size_t endRow) {
        WindowCounts windows(exceeds, width, height);
        for (int y = int(firstRow); y < int(endRow); ++y) {
            const int* over = windows.row(y);
            for (int x = 0; x < width; ++x) {
                const std::size_t p = std::size_t(y) * width + x;
                voted[p] =
                    flags[p] == 0 && !std::isnan(statistic[p]) && 2 * over[x] > windows.inside(x);
            }
        }
    });
    return voted;
}

}  // namespace

void markMultipath(const float* statistic, std::size_t frequencyCount, int width, int height,
                   FlagWord* flags) {
    const std::size_t count = std::size_t(width) * std::size_t(height);
    // Every pixel's vote before any is marked.
    const std::vector<std::uint8_t> exceeds =
        exceedingPixels(statistic, frequencyCount, count, flags);
    const std::vector<std::uint8_t> voted =
        votedPixels(statistic, exceeds.data(), width, height, flags);
    for (std::size_t p = 0; p < count; ++p)
        if (voted[p]) flags[p] |= static_cast<FlagWord>(kMultipathFlag.bit);
}

std::vector<std::size_t> pixelsMultipathReads(const float* statistic, std::size_t frequencyCount,
                                              int width, int height, const FlagWord* flags) {
    const std::size_t count = std::size_t(width) * std::size_t(height);
    const std::vector<std::uint8_t> exceeds =
        exceedingPixels(statistic, frequencyCount, count, flags);
    // The pixels that may be marked, as far as the flags set say; those,
    // and the exceeding pixels in the window of one of them.
    const std::vector<std::uint8_t> open =
        votedPixels(statistic, exceeds.data(), width, height, flags);
    std::vector<std::size_t> pixels;
    WindowCounts near(open.data(), width, height);
    for (int y = 0; y < height; ++y) {
        const int* opened = near.row(y);
        for (int x = 0; x < width; ++x) {
            const std::size_t p = std::size_t(y) * width + x;
            if (open[p] || (exceeds[p] && opened[x] > 0)) pixels.push_back(p);
        }
    }
    return pixels;
}

namespace {

constexpr std::size_t kLobeCount = std::size(kLobeStarts) * std::size(kLobeLengths);
constexpr double kFourPiOverLight = 12.566370614359172 / kSpeedOfLight;

// Per lobe of the dictionary, for each frequency: G_i = e^{j omega_i delta} /
// (1 - j omega_i lambda); and the normal equations' constants of the basis
// (1, G): S11 = K, S12 = sum Re G_i, S22 = sum |G_i|^2, 1 / (S11 S22 - S12^2).
struct Dictionary {
    std::array<std::array<double, kLobeCount>, kMaxFrequencies> real{}, imaginary{};
    std::array<double, kLobeCount> s12{}, s22{}, inverseDeterminant{};
    double s11 = 0;
    // Per shift, per frequency: e^{-j omega_i epsilon}.
    std::array<std::array<double, kMaxFrequencies>, kShiftCount> turnCosine{}, turnSine{};
};

Dictionary dictionaryOf(const FrequencySet& set) {
    Dictionary dictionary;
    const std::size_t frequencyCount = set.hertz.size();
    dictionary.s11 = double(frequencyCount);
    std::size_t lobe = 0;
    for (const double start : kLobeStarts) {
        for (const double length : kLobeLengths) {
            double s12 = 0, s22 = 0;
            for (std::size_t i = 0; i < frequencyCount; ++i) {
                const double omega = kFourPiOverLight * double(set.hertz[i]);
                // e^{j w delta} (1 + j w lambda) / (1 + (w lambda)^2)
                const double c = std::cos(omega * start), sn = std::sin(omega * start);
                const double wl = omega * length, scale = 1.0 / (1.0 + wl * wl);
                const double re = (c - sn * wl) * scale, im = (sn + c * wl) * scale;
                dictionary.real[i][lobe] = re;
                dictionary.imaginary[i][lobe] = im;
                s12 += re;
                s22 += re * re + im * im;
            }
            dictionary.s12[lobe] = s12;
            dictionary.s22[lobe] = s22;
            dictionary.inverseDeterminant[lobe] = 1.0 / (dictionary.s11 * s22 - s12 * s12);
            ++lobe;
        }
    }
    for (int shift = 0; shift < kShiftCount; ++shift) {
        const double epsilon = kShiftNearest + kShiftStep * shift;
        for (std::size_t i = 0; i < frequencyCount; ++i) {
            const double omega = kFourPiOverLight * double(set.hertz[i]);
            dictionary.turnCosine[shift][i] = std::cos(omega * epsilon);
            dictionary.turnSine[shift][i] = -std::sin(omega * epsilon);
        }
    }
    return dictionary;
}

// One node's fit: for every lobe the greatest explained power q over the
// shifts (the misfit is |y|^2 - q) and the shift that gives it, the first
// on a tie. With r1 = sum Re z_i and r2 = sum Re(conj(G_i) z_i), z the
// pooled phasors turned by the shift, least squares gives q = (S22 r1^2 -
// 2 S12 r1 r2 + S11 r2^2) / det where a_2 >= 0, r1^2 / S11 (a_2 = 0) where not.
TANDREL_WIDEST_VECTORS
void fitNode(const Dictionary& dictionary, std::size_t frequencyCount, const double* real,
             const double* imaginary, double* bestPower, int* bestShift) {
    for (std::size_t lobe = 0; lobe < kLobeCount; ++lobe) {
        bestPower[lobe] = -1.0;
        bestShift[lobe] = 0;
    }
    const double s11 = dictionary.s11;
    for (int shift = 0; shift < kShiftCount; ++shift) {
        double zr[kMaxFrequencies] = {}, zi[kMaxFrequencies] = {};
        double r1 = 0;
        for (std::size_t i = 0; i < frequencyCount; ++i) {
            const double c = dictionary.turnCosine[shift][i], sn = dictionary.turnSine[shift][i];
            zr[i] = real[i] * c - imaginary[i] * sn;
            zi[i] = real[i] * sn + imaginary[i] * c;
            r1 += zr[i];
        }
        const double direct = (r1 * r1) / s11;
        for (std::size_t lobe = 0; lobe < kLobeCount; ++lobe) {
            double r2 = dictionary.real[0][lobe] * zr[0] + dictionary.imaginary[0][lobe] * zi[0];
            for (std::size_t i = 1; i < frequencyCount; ++i)
                r2 += dictionary.real[i][lobe] * zr[i] + dictionary.imaginary[i][lobe] * zi[i];
            const double s12 = dictionary.s12[lobe], s22 = dictionary.s22[lobe];
            const double both = ((s22 * (r1 * r1) - 2.0 * (s12 * (r1 * r2))) + s11 * (r2 * r2)) *
                                dictionary.inverseDeterminant[lobe];
            const bool lobeLit = s11 * r2 - s12 * r1 >= 0.0;
            const double power = lobeLit ? both : direct;
            const bool better = power > bestPower[lobe];
            bestPower[lobe] = better ? power : bestPower[lobe];
            bestShift[lobe] = better ? shift : bestShift[lobe];
        }
    }
}

// The pixels the correction takes (flagged multipath, with a finite depth),
// row by row in increasing column, each with its phasors turned back by the
// phases its depth predicts: a_i e^{j 2pi (t_i - k_i u)}, real then
// imaginary per frequency.
struct DetectedPixels {
    std::vector<std::size_t> rowStart;  // row y's pixels: [rowStart[y], rowStart[y + 1])
    std::vector<int> column;
    std::vector<double> turned;
};

DetectedPixels detectedPixels(const FrequencySet& set, const MultipathInputs& inputs,
                              const float* depth, const FlagWord* flags) {
    const int width = inputs.width, height = inputs.height;
    const std::size_t frequencyCount = set.hertz.size();
    const auto detected = [&](std::size_t p) {
        return (flags[p] & kMultipathFlag.bit) != 0 && std::isfinite(depth[p]);
    };
    DetectedPixels pixels;
    pixels.rowStart.assign(std::size_t(height) + 1, 0);
    forEachBand(std::size_t(height), 1, [&](std::size_t firstRow, std::size_t endRow) {
        for (std::size_t y = firstRow; y < endRow; ++y) {
            std::size_t found = 0;
            for (int x = 0; x < width; ++x) found += detected(y * std::size_t(width) + x);
            pixels.rowStart[y + 1] = found;
        }
    });
    for (int y = 0; y < height; ++y) pixels.rowStart[y + 1] += pixels.rowStart[y];
    pixels.column.resize(pixels.rowStart.back());
    pixels.turned.resize(pixels.rowStart.back() * 2 * frequencyCount);
    const double inverseRange = 1.0 / (set.range * inputs.depthScale);
    forEachBand(std::size_t(height), 1, [&](std::size_t firstRow, std::size_t endRow) {
        for (std::size_t y = firstRow; y < endRow; ++y) {
            std::size_t entry = pixels.rowStart[y];
            for (int x = 0; x < width; ++x) {
                const std::size_t p = y * std::size_t(width) + x;
                if (!detected(p)) continue;
                pixels.column[entry] = x;
                double* phasors = pixels.turned.data() + entry * 2 * frequencyCount;
                const double u = static_cast<double>(inputs.depth[p]) * inverseRange;
                for (std::size_t i = 0; i < frequencyCount; ++i) {
                    const double turns = static_cast<double>(inputs.phase[i][p]) * kInverseTwoPi;
                    const double t = turns < 0.0 ? turns + 1.0 : turns;
                    double off = t - set.ratios[i] * u;
                    off -= std::floor(off + 0.5);
                    const double amplitude = inputs.amplitude[i][p];
                    phasors[2 * i] = amplitude * std::cos(kTwoPi * off);
                    phasors[2 * i + 1] = amplitude * std::sin(kTwoPi * off);
                }
                ++entry;
            }
        }
    });
    return pixels;
}

// Node positions along one side: every kNodeSpacing pixels and the last.
std::vector<int> nodePositions(int side) {
    std::vector<int> positions;
    for (int x = 0; x < side; x += kNodeSpacing) positions.push_back(x);
    if (positions.back() != side - 1) positions.push_back(side - 1);
    return positions;
}

}  // namespace

void correctMultipath(const FrequencySet& set, const MultipathInputs& inputs, float* depth,
                      FlagWord* flags, float* change) {
    const int width = inputs.width, height = inputs.height;
    const std::size_t count = inputs.count(), frequencyCount = set.hertz.size();
    if (change) std::fill(change, change + count, 0.0f);
    const DetectedPixels detected = detectedPixels(set, inputs, depth, flags);
    const std::vector<int> columns = nodePositions(width), rows = nodePositions(height);
    const int nodeColumns = int(columns.size()), nodeRows = int(rows.size());
    const std::size_t nodes = columns.size() * rows.size();
    const Dictionary dictionary = dictionaryOf(set);
    // Per node: held (detected pixels pooled), each lobe's misfit and shift.
    std::vector<std::uint8_t> held(nodes, 0);
    std::vector<double> misfit(nodes * kLobeCount);
    std::vector<int> shiftOf(nodes * kLobeCount);
    // A node needs this many detected pixels around it.
    constexpr int kLeastPooled = 8;
    forEachBand(nodes, 1, [&](std::size_t begin, std::size_t end) {
        std::array<double, kLobeCount> power{};
        for (std::size_t node = begin; node < end; ++node) {
            const int cx = columns[node % columns.size()], cy = rows[node / columns.size()];
            double real[kMaxFrequencies] = {}, imaginary[kMaxFrequencies] = {};
            int pooled = 0;
            const int left = std::max(0, cx - kNodeRadius),
                      right = std::min(width - 1, cx + kNodeRadius);
            for (int y = std::max(0, cy - kNodeRadius); y <= std::min(height - 1, cy + kNodeRadius);
                 ++y) {
                const int* first = detected.column.data() + detected.rowStart[y];
                const int* last = detected.column.data() + detected.rowStart[y + 1];
                for (const int* at = std::lower_bound(first, last, left);
                     at != last && *at <= right; ++at) {
                    const double* phasors =
                        detected.turned.data() +
                        std::size_t(at - detected.column.data()) * 2 * frequencyCount;
                    ++pooled;
                    for (std::size_t i = 0; i < frequencyCount; ++i) {
                        real[i] += phasors[2 * i];
                        imaginary[i] += phasors[2 * i + 1];
                    }
                }
            }
            if (pooled < kLeastPooled) continue;
            // In units of the brightest frequency's pooled amplitude.
            double largest = 0, total = 0;
            for (std::size_t i = 0; i < frequencyCount; ++i) {
                largest = std::max(largest, std::hypot(real[i], imaginary[i]));
            }
            if (!(largest > 0.0) || !std::isfinite(largest)) continue;
            for (std::size_t i = 0; i < frequencyCount; ++i) {
                real[i] /= largest;
                imaginary[i] /= largest;
                total += real[i] * real[i] + imaginary[i] * imaginary[i];
            }
            fitNode(dictionary, frequencyCount, real, imaginary, power.data(),
                    shiftOf.data() + node * kLobeCount);
            for (std::size_t lobe = 0; lobe < kLobeCount; ++lobe)
                misfit[node * kLobeCount + lobe] = total - power[lobe];
            held[node] = 1;
        }
    });

    // Each node's lobe: the least misfit summed over the held nodes around;
    // its shift, then the mean of those shifts over the held nodes around.
    std::vector<double> chosenShift(nodes, 0.0), shift(nodes, 0.0);
    std::vector<std::uint8_t> atEnd(nodes, 0);
    const auto around = [&](std::size_t node, const auto& visit) {
        const int column = int(node % columns.size()), row = int(node / columns.size());
        for (int r = std::max(0, row - kNodeSmoothing);
             r <= std::min(nodeRows - 1, row + kNodeSmoothing); ++r) {
            for (int c = std::max(0, column - kNodeSmoothing);
                 c <= std::min(nodeColumns - 1, column + kNodeSmoothing); ++c) {
                const std::size_t other = std::size_t(r) * columns.size() + c;
                if (held[other]) visit(other);
            }
        }
    };
    forEachBand(nodes, 1, [&](std::size_t begin, std::size_t end) {
        std::array<double, kLobeCount> sum{};
        for (std::size_t node = begin; node < end; ++node) {
            if (!held[node]) continue;
            sum.fill(0.0);
            around(node, [&](std::size_t other) {
                for (std::size_t lobe = 0; lobe < kLobeCount; ++lobe)
                    sum[lobe] += misfit[other * kLobeCount + lobe];
            });
            const std::size_t best =
                std::size_t(std::min_element(sum.begin(), sum.end()) - sum.begin());
            const int chosen = shiftOf[node * kLobeCount + best];
            chosenShift[node] = kShiftNearest + kShiftStep * chosen;
            // Light the search cannot reach: the model does not hold there.
            atEnd[node] = chosen == 0 || chosen == kShiftCount - 1;
        }
    });
    for (std::size_t node = 0; node < nodes; ++node) held[node] = held[node] && !atEnd[node];
    forEachBand(nodes, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t node = begin; node < end; ++node) {
            if (!held[node]) continue;
            double sum = 0;
            int n = 0;
            around(node, [&](std::size_t other) {
                sum += chosenShift[other];
                ++n;
            });
            shift[node] = sum / n;
        }
    });

    // Each detected pixel: the bilinear blend of its cell's held nodes.
    const double scaledRange = set.range * inputs.depthScale;
    forEachBand(std::size_t(height), 1, [&](std::size_t firstRow, std::size_t endRow) {
        for (int y = int(firstRow); y < int(endRow); ++y) {
            const int row = std::min(y / kNodeSpacing, std::max(0, nodeRows - 2));
            const int nextRow = std::min(row + 1, nodeRows - 1);
            const double down =
                nextRow == row ? 0.0 : double(y - rows[row]) / double(rows[nextRow] - rows[row]);
            for (std::size_t entry = detected.rowStart[y]; entry < detected.rowStart[y + 1];
                 ++entry) {
                const int x = detected.column[entry];
                const std::size_t p = std::size_t(y) * width + x;
                const int column = std::min(x / kNodeSpacing, std::max(0, nodeColumns - 2));
                const int nextColumn = std::min(column + 1, nodeColumns - 1);
                const double across = nextColumn == column
                                          ? 0.0
                                          : double(x - columns[column]) /
                                                double(columns[nextColumn] - columns[column]);
                const std::size_t corners[4] = {std::size_t(row) * columns.size() + column,
                                                std::size_t(row) * columns.size() + nextColumn,
                                                std::size_t(nextRow) * columns.size() + column,
                                                std::size_t(nextRow) * columns.size() + nextColumn};
                const double weights[4] = {(1.0 - across) * (1.0 - down), across * (1.0 - down),
                                           (1.0 - across) * down, across * down};
                double blended = 0, weight = 0;
                for (int k = 0; k < 4; ++k) {
                    if (!held[corners[k]]) continue;
                    blended += weights[k] * shift[corners[k]];
                    weight += weights[k];
                }
                if (!(weight > 0.0)) continue;
                const double before = depth[p];
                const double after = before + (blended / weight) * inputs.depthScale;
                // A shift past either end of the range is no estimate.
                if (!(after >= 0.0) || !(after < scaledRange)) continue;
                depth[p] = static_cast<float>(after);
                if (change) change[p] = static_cast<float>(before - double(depth[p]));
                flags[p] = static_cast<FlagWord>(flags[p] & ~kMultipathFlag.bit);
            }
        }
    });
}

}  // namespace tandrel
