// What an item's maps say about the exposure, for the batch log, the
// summary and the report: how much of it is valid, its depth range, how
// bright it is.
#pragma once

#include "tandrel/family/statistics.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tandrel {

struct ItemFigures {
    std::optional<double> validShare;  // finite depth / pixels
    // What a user means by valid: finite depth, an amplitude that is not 0
    // (when the item writes one), a valid map that is not 0 (when it does).
    std::optional<double> usableShare;
    std::optional<double> depthP01;  // of the finite depths, in depthUnit
    std::optional<double> depthP50;
    std::optional<double> depthP99;
    std::string depthUnit;                  // what the depth map says ("m", "mm"), or ""
    std::optional<double> amplitudeMedian;  // of the finite amplitudes
    std::optional<double> saturatedShare;   // from a flags map, when the item writes one
    // Share of pixels per reason word of a flags map, when the item writes one.
    std::vector<std::pair<std::string, double>> flagShares;
};

// Figures of a depth map and (optional, null) an amplitude and a valid map
// of `count` pixels.
ItemFigures figuresOfMaps(const float* depth, const float* amplitude, std::size_t count,
                          const float* valid = nullptr);

// The share of pixels with each reason of a flags map set, in the flag
// table's order, and the saturated share among them.
void addFlagShares(ItemFigures& figures, const float* flags, std::size_t count);

// Copies of the maps figures are made of, kept as a program stages them,
// for outputs whose files cannot be read back exactly (pictures, raw).
struct KeptMaps {
    std::vector<float> depth, amplitude, valid, flags;
    std::string depthUnit;
};

// Whether figuresOfOutputs reads `outputs` back: their depth map is in a
// self-describing exact format.
bool readsFiguresBack(const std::vector<std::string>& outputs);

// Figures of the maps among `outputs` ("<base>_depth.<ext>", "<base>_amp.<ext>")
// read back, or of `kept` where the depth map's file cannot be read back;
// empty figures where there is no depth map, or it cannot be read.
ItemFigures figuresOfOutputs(const std::vector<std::string>& outputs,
                             const KeptMaps* kept = nullptr);

// `"valid_share":0.5,"depth_p01":...` with null for what is not known:
// the keys every log record carries, without braces.
std::string figuresJson(const ItemFigures& figures);

}  // namespace tandrel
