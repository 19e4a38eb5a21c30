// tandrel-calibrate's run: every file is read and checked before the fit,
// and the calibration, its table and its plot are written together or not
// at all.
#include "tandrel/calibration/calibrate_run.hpp"

#include "tandrel/demod/phase_correction.hpp"
#include "tandrel/maps/calibration_writer.hpp"
#include "tandrel/maps/camera_file.hpp"
#include "tandrel/family/constants.hpp"
#include "tandrel/demod/demod.hpp"
#include "tandrel/family/failure.hpp"
#include "tandrel/family/output_set.hpp"
#include "tandrel/input/frames.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tandrel {

namespace {

// Parsing must consume the whole word: eof() is set only when the number runs to the end of the
// text, so "1.5m" is refused while "1.5" passes. The classic locale keeps the decimal point a dot
// whatever the global locale is. Zero and negative values pass here; the caller sets the range.
std::optional<double> distanceOf(const std::string& text) {
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    double value = 0;
    if (!(in >> value) || !in.eof() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Digits only, so "2e7", "+5" and "20.0" are refused, and a leading zero rules out "0" as well as
// "007". The limit of 12 digits keeps the value at or below 999999999999, so the multiplication
// cannot overflow 64 bits.
std::optional<std::uint64_t> hertzOf(const std::string& text) {
    if (text.empty() || text.size() > 12 || text[0] == '0') return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + std::uint64_t(c - '0');
    }
    return value;
}

// snprintf cuts the text at 47 characters, so a huge value loses its tail instead of overrunning
// the buffer.
std::string fixed(double value, int decimals) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Relies on lines, captures and result.captures being parallel: index i is the same wall in all
// three.
std::string reportTable(const CalibrateSettings& settings, const std::vector<ManifestLine>& lines,
                        const std::vector<WallCapture>& captures, const FitResult& result) {
    std::string table = "# tandrel-calibrate: " + settings.manifestPath + "\n";
    table +=
        "# range error = measured - true range, over each wall's pixels; before and after the correction\n";
    table +=
        "line  distance_m      hertz  pixels  bias_before_mm  rms_before_mm  bias_after_mm  rms_after_mm  status\n";
    for (std::size_t i = 0; i < captures.size(); ++i) {
        const CaptureFit& fit = result.captures[i];
        char row[256];
        // Each number becomes text first so that it can be padded to its column; the temporaries
        // live until the call ends. Errors go from metres to millimetres here: a bias of 0.00123
        // prints as 1.23.
        std::snprintf(
            row, sizeof row, "%4zu  %10s  %9llu  %6zu  %14s  %13s  %13s  %12s  ",
            lines[i].lineNumber, fixed(lines[i].distance, 4).c_str(),
            static_cast<unsigned long long>(lines[i].hertz), fit.pixels,
            fixed(fit.biasBefore * 1000, 2).c_str(), fixed(fit.rmsBefore * 1000, 2).c_str(),
            fixed(fit.biasAfter * 1000, 2).c_str(), fixed(fit.rmsAfter * 1000, 2).c_str());
        table += row;
        // Appended outside the row buffer, because the reason has no fixed length.
        table += captures[i].problem.empty() ? "used" : "left out: " + captures[i].problem;
        table += "\n";
    }
    return table;
}

// Bias before (red) and after (blue) against distance, one point per
// capture; captures left out drawn as black crosses at their bias before.
std::string reportPlot(const std::vector<ManifestLine>& lines,
                       const std::vector<WallCapture>& captures, const FitResult& result,
                       const std::string& path) {
    constexpr int kWidth = 900, kHeight = 520, kLeft = 80, kRight = 20, kTop = 40, kBottom = 60;
    cimg_library::CImg<unsigned char> plot(kWidth, kHeight, 1, 3, 255);
    const unsigned char black[3] = {0, 0, 0}, grey[3] = {200, 200, 200}, red[3] = {210, 40, 40},
                        blue[3] = {30, 80, 220};
    // The x limits start inverted so that the first capture replaces both. ymax starts at 1 mm,
    // which keeps the scale from becoming zero when the biases are all zero.
    double xmin = 1e300, xmax = -1e300, ymax = 1e-3;
    for (std::size_t i = 0; i < captures.size(); ++i) {
        xmin = std::min(xmin, lines[i].distance);
        xmax = std::max(xmax, lines[i].distance);
        ymax = std::max({ymax, std::abs(result.captures[i].biasBefore),
                         std::abs(result.captures[i].biasAfter)});
    }
    // With a single distance the x range would be empty and px would divide by zero; widening it
    // by 1 m puts the points on the left edge.
    if (!(xmax > xmin)) xmax = xmin + 1;
    // Leaves 10 % of headroom, so the largest bias stays off the frame. The axis labels below use
    // this enlarged value.
    ymax *= 1.1;
    // Maps metres to columns 80 to 880. With walls from 1 m to 5 m, a wall at 3 m lands at 80 +
    // 0.5 * 800 = 480.
    const auto px = [&](double x) {
        return kLeft + int((x - xmin) / (xmax - xmin) * (kWidth - kLeft - kRight));
    };
    // Image rows grow downwards, hence ymax - y. Rows run from 40 for +ymax to 460 for -ymax, and
    // zero error falls at 40 + 210 = 250.
    const auto py = [&](double y) {
        return kTop + int((ymax - y) / (2 * ymax) * (kHeight - kTop - kBottom));
    };
    plot.draw_line(kLeft, py(0), kWidth - kRight, py(0), grey);
    // Giving a line pattern makes CImg draw the outline instead of a filled rectangle, which would
    // hide the zero line drawn just before.
    plot.draw_rectangle(kLeft, kTop, kWidth - kRight, kHeight - kBottom, black, 1.0f, ~0U);
    plot.draw_text(
        kLeft, 10,
        "range error per wall (mean over its pixels): red before, blue after the calibration",
        black, 0, 1.0f, 16);
    plot.draw_text(4, kTop - 4, "%+.1f mm", black, 0, 1.0f, 13, ymax * 1000);
    plot.draw_text(4, py(0) - 6, "0 mm", black, 0, 1.0f, 13);
    plot.draw_text(4, kHeight - kBottom - 8, "%+.1f mm", black, 0, 1.0f, 13, -ymax * 1000);
    plot.draw_text(kLeft, kHeight - kBottom + 8, "%.2f m", black, 0, 1.0f, 13, xmin);
    plot.draw_text(kWidth - kRight - 60, kHeight - kBottom + 8, "%.2f m", black, 0, 1.0f, 13, xmax);
    plot.draw_text(kWidth / 2 - 80, kHeight - 24, "wall distance along the axis", black, 0, 1.0f,
                   13);
    for (std::size_t i = 0; i < captures.size(); ++i) {
        const int x = px(lines[i].distance);
        const CaptureFit& fit = result.captures[i];
        if (!captures[i].problem.empty()) {
            const int y = py(fit.biasBefore);
            plot.draw_line(x - 6, y - 6, x + 6, y + 6, black)
                .draw_line(x - 6, y + 6, x + 6, y - 6, black);
            continue;
        }
        // Blue is drawn second, so it covers red where the correction changed the bias by less
        // than a pixel.
        plot.draw_circle(x, py(fit.biasBefore), 4, red);
        plot.draw_circle(x, py(fit.biasAfter), 4, blue);
    }
    char* buffer = nullptr;
    std::size_t size = 0;
    // The PNG is encoded in memory, so the caller gets plain bytes to write like the table.
    std::FILE* memory = open_memstream(&buffer, &size);
    if (memory == nullptr) failFile(path, "out of memory");
    bool encoded = true;
    // The exception is turned into a flag so that the stream is still closed and its buffer freed
    // before the failure is reported.
    try {
        plot.save_png(memory);
    } catch (const cimg_library::CImgException&) {
        encoded = false;
    }
    // buffer and size are dependable only after the stream is flushed or closed, so this comes
    // before the copy. The buffer belongs to the caller of open_memstream and is released with
    // free().
    std::fclose(memory);
    std::string bytes = encoded ? std::string(buffer, size) : std::string();
    std::free(buffer);
    if (!encoded) failFile(path, "cannot encode the plot as PNG");
    return bytes;
}

// The stream comes from the set and is not closed here; path also names the file in the error.
void writeBytes(OutputSet& set, const std::string& path, const std::string& bytes) {
    std::FILE* out = set.add(path);
    if (std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size())
        failFile(path, std::strerror(errno));
}

}  // namespace

// Returns one entry per capture line, in file order, and checks the text alone: frame files are
// not opened here. The result is not empty, which calibrate and reportPlot rely on.
std::vector<ManifestLine> readWallManifest(const std::string& manifestPath,
                                           std::size_t frameCount) {
    std::ifstream in(manifestPath);
    // A failed ifstream need not set errno, so "no such file" stands in when it is 0.
    if (!in) failFile(manifestPath, std::strerror(errno != 0 ? errno : ENOENT));
    const std::filesystem::path folder = std::filesystem::path(manifestPath).parent_path();
    std::vector<ManifestLine> lines;
    std::string text;
    // Counts blank and comment lines too, so the number in a message matches the line in the file.
    for (std::size_t number = 1; std::getline(in, text); ++number) {
        if (number > 100000) failFile(manifestPath, "more than 100000 lines");
        const std::string where = manifestPath + ":" + std::to_string(number);
        std::istringstream words(text);
        std::vector<std::string> fields;
        for (std::string word; words >> word;) fields.push_back(word);
        // The empty test must come first, since fields[0] does not exist on a blank line. A '#'
        // counts as a comment only at the start of the first word; later in a line it is an
        // ordinary field.
        if (fields.empty() || fields[0][0] == '#') continue;
        // With four phase shifts a line needs 2 + 4 = 6 fields, so a path containing a space is
        // counted as two and fails here.
        if (fields.size() != 2 + frameCount) {
            std::string expected = "<distance m> <whole hertz>";
            for (std::size_t k = 0; k < frameCount; ++k)
                expected += " <f" + std::to_string(k) + ">";
            failFile(where,
                     "expected " + expected + ", got " + std::to_string(fields.size()) + " fields");
        }
        ManifestLine line;
        line.lineNumber = number;
        const std::optional<double> distance = distanceOf(fields[0]);
        if (!distance || !(*distance > 0))
            failFile(where, "distance '" + fields[0] + "' is not a number of metres above 0");
        line.distance = *distance;
        const std::optional<std::uint64_t> hertz = hertzOf(fields[1]);
        // hertzOf lets 12 digits through; this lowers the limit to 100000000000.
        if (!hertz || *hertz > 100000000000ULL)
            failFile(where, "frequency '" + fields[1] + "' is not whole hertz");
        line.hertz = *hertz;
        for (std::size_t k = 0; k < frameCount; ++k) {
            // Relative frame paths are taken from the manifest's folder, not the working
            // directory: "a.png" in "walls/list.txt" becomes "walls/a.png". The folder is empty
            // when the manifest path has no directory part.
            const std::filesystem::path frame(fields[2 + k]);
            line.frames.push_back(
                frame.is_absolute() || folder.empty() ? frame.string() : (folder / frame).string());
        }
        lines.push_back(std::move(line));
    }
    // getline stops the same way at the end of the file and on a read error. Without this test a
    // half-read manifest would pass as a complete one.
    if (in.bad()) failFile(manifestPath, "read error");
    if (lines.empty()) failFile(manifestPath, "no wall captures");
    return lines;
}

// Runs in a fixed order: manifest, camera, one exposure per line, fit, check of the result,
// output. The frame size is known only from the exposures, so the camera model and ray table wait
// for the loop to end.
void calibrate(const CalibrateSettings& settings, std::string_view program,
               std::ostream& warnings) {
    const PhaseShifts& shifts = settings.source.shifts;
    const std::vector<ManifestLine> lines = readWallManifest(settings.manifestPath, shifts.count());
    const RunCamera camera(settings.camera);
    // An existing calibration's drift terms are kept: walls at one
    // temperature cannot measure them.
    std::optional<LoadedCalibration> previous;
    if (camera.file() && camera.file()->kind == kCalibrationCameraKind) {
        previous = readCalibration(settings.camera.filePath, false);
    }

    // Every line adds one capture, including saturated ones, so that captures[i] keeps matching
    // lines[i].
    std::vector<WallCapture> captures;
    int width = 0, height = 0;
    for (const ManifestLine& line : lines) {
        Exposure exposure = readShiftedExposure(line.frames, shifts, settings.source,
                                                settings.selection, program, warnings);
        const Image& first = exposure.frames[0];
        // The first capture fixes the size for the run, because a single ray table serves all the
        // walls.
        if (captures.empty()) {
            width = first.width();
            height = first.height();
        } else if (first.width() != width || first.height() != height) {
            failFile(line.frames[0], "frames are " + std::to_string(first.width()) + "x" +
                                         std::to_string(first.height()) +
                                         ", the first capture's are " + std::to_string(width) +
                                         "x" + std::to_string(height));
        }
        WallCapture capture;
        capture.distance = line.distance;
        capture.hertz = line.hertz;
        if (settings.saturation) {
            // One flag per pixel, set when any of its frames reaches the limit. Without a
            // saturation setting the mask stays empty.
            capture.excluded.assign(first.size(), 0);
            for (const Image& samples : exposure.frames) {
                for (std::size_t p = 0; p < samples.size(); ++p) {
                    if (samples.data()[p] >= *settings.saturation) capture.excluded[p] = 1;
                }
            }
            const auto saturated = std::count(capture.excluded.begin(), capture.excluded.end(), 1);
            // A share exactly at the limit is still accepted. Above it the capture is marked, not
            // dropped: 250 of 1000 pixels would read "saturated (25.0 % of the pixels)".
            if (double(saturated) > kMostSaturatedShare * double(first.size())) {
                capture.problem = "saturated (" +
                                  fixed(100.0 * double(saturated) / double(first.size()), 1) +
                                  " % of the pixels)";
            }
        }
        // Moves the frames away, so `first` and the saturation count must not be used after this.
        // The float can round the frequency (20000001 becomes 20000000), while capture.hertz keeps
        // the exact integer.
        MapSet maps = computeShiftMaps(std::move(exposure.frames), canonicalShifts(shifts),
                                       float(line.hertz));
        // Copied out because maps ends with this iteration.
        capture.phase.assign(maps.phase.data(), maps.phase.data() + maps.phase.size());
        capture.amplitude.assign(maps.amplitude.data(),
                                 maps.amplitude.data() + maps.amplitude.size());
        captures.push_back(std::move(capture));
    }
    const CameraModel model = camera.over(width, height);
    const RayTable rays = buildRayTable(model, width, height);
    FitSettings fitSettings = settings.fit;
    fitSettings.subject = settings.manifestPath;
    const FitResult result = fitCalibration(captures, rays, fitSettings);
    for (std::size_t i = 0; i < captures.size(); ++i) {
        if (!captures[i].problem.empty()) {
            printWarning(warnings, program,
                         settings.manifestPath + ":" + std::to_string(lines[i].lineNumber),
                         "left out: " + captures[i].problem);
        }
    }

    Calibration calibration;
    calibration.width = width;
    calibration.height = height;
    calibration.camera = model;
    calibration.frequencies = result.frequencies;
    if (previous) {
        // Matched by frequency; one that the previous calibration lacks keeps the temperature
        // terms that came with the fit result.
        for (FrequencyCalibration& frequency : calibration.frequencies) {
            if (const FrequencyCalibration* old =
                    findHertz(previous->calibration, frequency.hertz)) {
                frequency.temperature = old->temperature;
            }
        }
    }

    // Never a file that every reader refuses.
    if (const std::string problem = calibrationValueProblem(calibration); !problem.empty()) {
        failFile(settings.manifestPath, "the fit cannot be used: " + problem +
                                            " (capture more distances, or give fewer --harmonics)");
    }
    // Created only after the fit has been checked, so an unusable fit ends the run before any
    // output is added. All three files share this set, and commit() comes last: a failure while
    // writing any of them skips it.
    OutputSet set(settings.sync);
    writeCalibration(calibration, set.add(settings.outputPath));
    writeBytes(set, settings.reportBase + ".txt", reportTable(settings, lines, captures, result));
    const std::string plotPath = settings.reportBase + ".png";
    writeBytes(set, plotPath, reportPlot(lines, captures, result, plotPath));
    set.commit();
}

}  // namespace tandrel
