// Denoising in the complex domain: a joint bilateral filter on I and Q.
//
// For each pixel p with I_p = F0 - F2, Q_p = F3 - F1 and v_p the predicted
// variance of one of them, each neighbour n within the (2R+1)^2 square
// (but p) gets the weight
//   w_n = g(dx, dy) * (1 - D_n)   where D_n < 1, else 0,
//   D_n = ((I_n - I_p)^2 + (Q_n - Q_p)^2) / (h^2 * 2 v_p),
// g the spatial Gaussian exp(-(dx^2 + dy^2) / (2 R^2)) and h = 3: the
// difference of two draws of one surface has the variance 2 v_p per
// component, so a neighbour on another surface (a depth edge, a change of
// albedo beyond the noise) gets no weight at all, where a Gaussian range
// weight would still give it a little. The range weight is a polynomial,
// not an exponential, which keeps the inner loop to a few multiplications
// that vectorise. Then
//   I'_p = (I_p + sum w_n I_n) / (1 + sum w_n)   where sum w_n > 0, else I_p,
// and the same for Q. A neighbour outside the image, flagged, or with a
// non-finite I or Q gives no weight (its difference is not a number or
// infinite, or it is replaced by NaN before), and neither does any neighbour
// of such a centre, whose I and Q stay as they are.
//
// Steps and precisions: I and Q in float as the demodulation takes them;
// v_p in double (the model: 2 READ^2 + GAIN * (((F0 + F1) + F2) + F3) / 2;
// the estimate: twice the sample variance of estimateSampleVariance);
// s_p = 1 / ((h^2 * 2) * v_p) in double, rounded to float once, +inf where
// v_p is not above 0 (no noise: nothing is averaged); g in double, rounded
// to float once. Per neighbour in float: dI, dQ, their squares, their sum,
// times s_p (D); g * (1 - D); w, w * I_n, w * Q_n each added to its sum in
// the order dy = -R..R, dx = -R..R. Finally I_p + sum, 1 + sum of weights,
// their quotient, each in float. The build compiles this file with
// -ffp-contract=off: no multiply-add is fused.
#include "tandrel/quality/denoise.hpp"

#include "tandrel/family/constants.hpp"
#include "tandrel/family/threads.hpp"
#include "variance_rows.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace tandrel {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Up to five neighbour offsets over a row, in the order given: every lane's
// operations are its own, and each offset's terms are added to the sums in
// turn as one offset at a time would, so the sums of a pixel are the same
// bits whatever the vector width and however many offsets a call takes. The
// sums stay in registers across the offsets.
struct Offsets {
    const float* neighbourI[5];
    const float* neighbourQ[5];
    float spatial[5];
};

template <int kCount>
[[gnu::always_inline]] inline void accumulateOffsets(
    const Offsets& offsets, const float* __restrict centreI, const float* __restrict centreQ,
    const float* __restrict scale, std::size_t count, float* __restrict sumWeight,
    float* __restrict sumI, float* __restrict sumQ) {
    for (std::size_t x = 0; x < count; ++x) {
        float weights = sumWeight[x], totalI = sumI[x], totalQ = sumQ[x];
        for (int k = 0; k < kCount; ++k) {
            const float neighbourIx = offsets.neighbourI[k][x];
            const float neighbourQx = offsets.neighbourQ[k][x];
            const float dI = neighbourIx - centreI[x];
            const float dQ = neighbourQx - centreQ[x];
            const float dISquared = dI * dI;
            const float dQSquared = dQ * dQ;
            const float sumOfSquares = dISquared + dQSquared;
            const float distance = sumOfSquares * scale[x];
            // NaN fails the test: a neighbour that is not a number, or a
            // centre without noise, gives no weight. Selects, not branches,
            // so that the loop vectorises.
            const bool near = distance < 1.0f;
            const float weight = offsets.spatial[k] * (1.0f - distance);
            const float weightI = weight * neighbourIx;
            const float weightQ = weight * neighbourQx;
            const float addWeight = near ? weight : 0.0f;
            const float addI = near ? weightI : 0.0f;
            const float addQ = near ? weightQ : 0.0f;
            weights = weights + addWeight;
            totalI = totalI + addI;
            totalQ = totalQ + addQ;
        }
        sumWeight[x] = weights;
        sumI[x] = totalI;
        sumQ[x] = totalQ;
    }
}

using AccumulateOffsets = void (*)(const Offsets&, const float*, const float*, const float*,
                                   std::size_t, float*, float*, float*);

// One clone per count: target clones are made of plain functions. The
// sums are bound by their arithmetic, so AVX-512 too (8 % off the filter's
// time on the bench's machine).
#define TANDREL_ACCUMULATE(N)                                                                 \
    TANDREL_WIDEST_VECTORS                                                                    \
    void accumulate##N(const Offsets& offsets, const float* centreI, const float* centreQ,    \
                       const float* scale, std::size_t count, float* sumWeight, float* sumI,  \
                       float* sumQ) {                                                         \
        accumulateOffsets<N>(offsets, centreI, centreQ, scale, count, sumWeight, sumI, sumQ); \
    }
TANDREL_ACCUMULATE(1)
TANDREL_ACCUMULATE(2)
TANDREL_ACCUMULATE(3)
TANDREL_ACCUMULATE(4)
TANDREL_ACCUMULATE(5)
#undef TANDREL_ACCUMULATE
constexpr AccumulateOffsets kAccumulate[] = {nullptr,     accumulate1, accumulate2,
                                             accumulate3, accumulate4, accumulate5};

// s_p of each pixel of a row from the estimated sample variance: v_p is
// twice it. Computed, then chosen, as scaleOf does.
TANDREL_WIDER_VECTORS
void scaleRowOfEstimate(const double* sampleVariance, std::size_t count, float* scale) {
    for (std::size_t x = 0; x < count; ++x) {
        const double v = 2.0 * sampleVariance[x];
        const float finiteScale =
            static_cast<float>(1.0 / ((kDenoiseCutoff * kDenoiseCutoff * 2.0) * v));
        scale[x] = v > 0.0 ? finiteScale : kInfinity;
    }
}

TANDREL_WIDER_VECTORS
void finishRow(const float* f0, const float* f1, const float* f2, const float* f3,
               const float* sumWeight, const float* sumI, const float* sumQ, std::size_t count,
               float* outI, float* outQ) {
    for (std::size_t x = 0; x < count; ++x) {
        const float i = f0[x] - f2[x];
        const float q = f3[x] - f1[x];
        const float weight = 1.0f + sumWeight[x];
        const float smoothI = (i + sumI[x]) / weight;
        const float smoothQ = (q + sumQ[x]) / weight;
        const bool averaged = sumWeight[x] > 0.0f;
        outI[x] = averaged ? smoothI : i;
        outQ[x] = averaged ? smoothQ : q;
    }
}

float scaleOf(double variance) {
    if (!(variance > 0.0)) return kInfinity;
    return static_cast<float>(1.0 / ((kDenoiseCutoff * kDenoiseCutoff * 2.0) * variance));
}

// The rows of one band: I and Q of the rows within the radius in a ring,
// each padded by R columns of NaN on both sides, flagged pixels NaN too.
class BandFilter {
  public:
    // `imageSized`: the outputs are the image's arrays, each row at its
    // place; else one row, overwritten by each.
    BandFilter(const DenoiseInput& input, int firstRow, float* inPhase, float* quadrature,
               bool imageSized)
        : input_(input),
          width_(std::size_t(input.samples.width)),
          height_(input.samples.height),
          radius_(input.radius),
          span_(2 * input.radius + 1),
          padded_(width_ + 2 * std::size_t(input.radius)),
          ringI_(padded_ * std::size_t(span_)),
          ringQ_(padded_ * std::size_t(span_)),
          nanRow_(padded_, kNaN),
          sumWeight_(width_),
          sumI_(width_),
          sumQ_(width_),
          filled_(std::max(0, firstRow - input.radius)),
          outI_(inPhase),
          outQ_(quadrature),
          imageSized_(imageSized) {
        for (int dy = -radius_; dy <= radius_; ++dy) {
            for (int dx = -radius_; dx <= radius_; ++dx) {
                spatial_.push_back(denoiseSpatialWeight(dx, dy, radius_));
            }
        }
    }

    // Row y, with s_p of each of its pixels in `scale`.
    void filterRow(int y, const float* scale) {
        const int last = std::min(height_ - 1, y + radius_);
        while (filled_ <= last) fillRow(filled_++);
        std::fill(sumWeight_.begin(), sumWeight_.end(), 0.0f);
        std::fill(sumI_.begin(), sumI_.end(), 0.0f);
        std::fill(sumQ_.begin(), sumQ_.end(), 0.0f);
        const std::size_t r = std::size_t(radius_);
        const float* centreI = rowI(y) + r;
        const float* centreQ = rowQ(y) + r;
        // The offsets in the order of the step list, the centre left out,
        // five at a time.
        Offsets chunk{};
        int held = 0;
        const auto flush = [&] {
            if (held == 0) return;
            kAccumulate[held](chunk, centreI, centreQ, scale, width_, sumWeight_.data(),
                              sumI_.data(), sumQ_.data());
            held = 0;
        };
        std::size_t offset = 0;
        for (int dy = -radius_; dy <= radius_; ++dy) {
            const float* neighbourI = rowI(y + dy);
            const float* neighbourQ = rowQ(y + dy);
            for (int dx = -radius_; dx <= radius_; ++dx, ++offset) {
                if (dx == 0 && dy == 0) continue;
                const std::size_t shift = std::size_t(dx + radius_);
                chunk.neighbourI[held] = neighbourI + shift;
                chunk.neighbourQ[held] = neighbourQ + shift;
                chunk.spatial[held] = spatial_[offset];
                if (++held == 5) flush();
            }
        }
        flush();
        const std::size_t row = std::size_t(y) * width_;
        const auto& frame = input_.samples.frame;
        const std::size_t at = imageSized_ ? row : 0;
        finishRow(frame[0] + row, frame[1] + row, frame[2] + row, frame[3] + row, sumWeight_.data(),
                  sumI_.data(), sumQ_.data(), width_, outI_ + at, outQ_ + at);
    }

  private:
    void fillRow(int y) {
        const std::size_t slot = std::size_t(y % span_) * padded_;
        float* i = &ringI_[slot];
        float* q = &ringQ_[slot];
        const std::size_t r = std::size_t(radius_);
        std::fill(i, i + r, kNaN);
        std::fill(q, q + r, kNaN);
        std::fill(i + r + width_, i + padded_, kNaN);
        std::fill(q + r + width_, q + padded_, kNaN);
        const std::size_t row = std::size_t(y) * width_;
        const auto& frame = input_.samples.frame;
        for (std::size_t x = 0; x < width_; ++x) {
            const std::size_t p = row + x;
            const bool flagged = input_.excluded && input_.excluded[p] != 0;
            i[r + x] = flagged ? kNaN : frame[0][p] - frame[2][p];
            q[r + x] = flagged ? kNaN : frame[3][p] - frame[1][p];
        }
    }
    const float* rowI(int y) const {
        return y < 0 || y >= height_ ? nanRow_.data() : &ringI_[std::size_t(y % span_) * padded_];
    }
    const float* rowQ(int y) const {
        return y < 0 || y >= height_ ? nanRow_.data() : &ringQ_[std::size_t(y % span_) * padded_];
    }

    const DenoiseInput& input_;
    std::size_t width_;
    int height_, radius_, span_;
    std::size_t padded_;
    std::vector<float> ringI_, ringQ_, nanRow_, sumWeight_, sumI_, sumQ_, spatial_;
    int filled_;  // rows below it are in the ring
    float* outI_;
    float* outQ_;
    bool imageSized_;
};

}  // namespace

float denoiseSpatialWeight(int dx, int dy, int radius) {
    const double squared = double(dx) * double(dx) + double(dy) * double(dy);
    const double twiceRadiusSquared = 2.0 * double(radius) * double(radius);
    return static_cast<float>(std::exp(-squared / twiceRadiusSquared));
}

namespace {

// Rows [firstRow, endRow) through `filter`, each then handed to done(y).
template <class Done>
void filterRows(const DenoiseInput& input, int firstRow, int endRow, BandFilter& filter,
                Done done) {
    const std::size_t width = std::size_t(input.samples.width);
    std::vector<float> scale(width);
    if (input.model) {
        const double twiceReadSquared = 2.0 * (input.model->read * input.model->read);
        const auto& frame = input.samples.frame;
        for (int y = firstRow; y < endRow; ++y) {
            const std::size_t row = std::size_t(y) * width;
            for (std::size_t x = 0; x < width; ++x) {
                const std::size_t p = row + x;
                const double sum =
                    ((static_cast<double>(frame[0][p]) + frame[1][p]) + frame[2][p]) + frame[3][p];
                scale[x] = scaleOf(twiceReadSquared + input.model->gain * (sum / 2.0));
            }
            filter.filterRow(y, scale.data());
            done(y);
        }
        return;
    }
    detail::forEachVarianceRow(input.samples, firstRow, endRow, [&](int y, const double* variance) {
        scaleRowOfEstimate(variance, width, scale.data());
        filter.filterRow(y, scale.data());
        done(y);
    });
}

}  // namespace

void denoiseRows(const DenoiseInput& input, int firstRow, int endRow, float* inPhase,
                 float* quadrature) {
    if (firstRow >= endRow || input.samples.width <= 0) return;
    BandFilter filter(input, firstRow, inPhase, quadrature, true);
    filterRows(input, firstRow, endRow, filter, [](int) {});
}

void denoiseComplex(const DenoiseInput& input, float* inPhase, float* quadrature) {
    forEachBand(std::size_t(input.samples.height), 1, [&](std::size_t begin, std::size_t end) {
        denoiseRows(input, int(begin), int(end), inPhase, quadrature);
    });
}

void denoiseRowByRow(const DenoiseInput& input,
                     const std::function<void(int, const float*, const float*)>& rowDone) {
    const std::size_t width = std::size_t(input.samples.width);
    if (input.samples.height <= 0 || width == 0) return;
    std::vector<float> inPhase(width), quadrature(width);
    BandFilter filter(input, 0, inPhase.data(), quadrature.data(), false);
    // The filter has read the row's samples for its ring (radius rows
    // ahead) and the noise's sums (kNoiseRadius rows ahead) before; the
    // row's own I and Q it reads last, in finishRow.
    filterRows(input, 0, input.samples.height, filter,
               [&](int y) { rowDone(y, inPhase.data(), quadrature.data()); });
}

}  // namespace tandrel
