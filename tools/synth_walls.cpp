// synth-walls: frames of a camera with known systematic errors, for
// calibrating and for checking a calibration. Flat walls facing the camera
// at known distances (with a manifest tandrel-calibrate reads) and a scene
// of steps, all through the same errors, with the truth written beside them.
#include "tandrel/maps/calibration_writer.hpp"
#include "tandrel/family/constants.hpp"
#include "tandrel/geometry/geometry.hpp"
#include "tandrel/family/output_set.hpp"

#include <ImfChannelList.h>
#include <ImfFloatAttribute.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfOutputFile.h>
#include <half.h>

#include "step_scene.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.141592653589793;

// The defaults quoted in this text are repeated by hand from the initialisers in Options, so a
// change to one needs the same change in the other.
const char* const kUsage = R"(Usage: synth-walls [OPTIONS] OUTDIR

Writes OpenEXR frames (channel Y) of a camera whose phase carries known errors:
  phase = 4*pi*f*r/c + g + o(pixel) + sum_k a_k cos(k * true phase) + drift*(T - Tref)
  F_k   = B + A*cos(phase + k*pi/2),  A = 400*rho/r^2,  B = 50 + A   (frame units)
r the radial distance along each pixel's ray of a pinhole camera. Errors are
given in metres of depth and injected as phase at each frequency.

Files in OUTDIR:
  wall<i>_<hz>_<k>.exr   walls facing the camera (rho = 1) at --walls distances
  walls.txt              manifest: "<distance m> <hertz> <f0> <f1> <f2> <f3>" per line
  steps_<hz>_<k>.exr     --scene bands (default): six vertical bands from 0.6
                         to 4.6 m, rho alternating 1 and 0.5; --scene steps:
                         synth-frames' step scene (a tilted wall, a sphere, two
                         boxes, each pixel the mean of 4x4 sub-samples, each
                         sub-sample through the errors of its own range)
  steps_range.raw        its true radial range, float32 metres, W*H row by row
                         (steps: of the pixel's centre)
  steps_edge.raw         --scene steps: 1 where the pixel's sub-samples span
                         more than 10 cm, else 0 (float32)
  range_per_metre.raw    the radial range of a wall at 1 m, float32, W*H
  truth.exr              the calibration that undoes the injected errors
                         (tandrel-calibrate's format)

Options:
  --size WxH             frame size (default 64x48)
  --fov DEG              horizontal field of view (default 60)
  --frequencies F[,F..]  whole hertz (default 20000000)
  --walls N              wall distances, evenly from --near to --far (default 12)
  --near M --far M       (default 0.5 and 5)
  --offset M             global offset (default 0.05)
  --pixel-rms M          RMS of the per-pixel offset pattern (default 0.01)
  --wiggle K:M[,K:M..]   cosine harmonics of the true phase (default 4:0.02,8:0.005;
                         none for no wiggling)
  --drift M              metres per degree C (default 0)
  --reference C          temperature the offsets hold at (default 25)
  --temperature C        the frames' temperature, stored as tandrel:temperature
  --noise SIGMA          Gaussian noise per sample (default 0)
  --seed N               seed of the fixed pattern and the noise (default 1)
  --noise-seed N         another seed for the noise alone: fresh captures of
                         the same camera
  --type float|half      (default float)
  --scene bands|steps    the scene beside the walls (default bands)
  --help                 print this help and exit
)";

// Leaves through std::exit rather than by throwing, so callers need no return after it and the
// catch at the end of main never sees it.
[[noreturn]] void fail(const std::string& why) {
    std::cerr << "synth-walls: " << why << "\n";
    std::exit(1);
}

// from_chars ignores the locale and stops at the first character it can't use, so the end pointer
// is compared with the end of the text: "12abc" fails instead of reading as 12. It also accepts
// "inf" and "nan", which is why the finite check is needed.
double number(const std::string& text, const std::string& what) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() ||
        !std::isfinite(value)) {
        fail("bad " + what + " '" + text + "'");
    }
    return value;
}

// Empty pieces are kept and there is at least one part: "20,,30" gives "20", "" and "30", and an
// empty text gives one empty string. Callers rely on number() to reject the empty ones.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1) {
        parts.push_back(text.substr(start, at - start));
    }
    parts.push_back(text.substr(start));
    return parts;
}

// Lengths and errors are held in metres here, whatever the frequency; Renderer::errorsAt turns
// them into radians.
struct Options {
    int width = 64, height = 48;
    double fov = 60;
    std::vector<std::uint64_t> hertz{20000000};
    int walls = 12;
    double near = 0.5, far = 5;
    double offset = 0.05, pixelRms = 0.01;
    // Pairs of harmonic number and amplitude in metres. The harmonic counts from 1.
    std::vector<std::pair<int, double>> wiggle{{4, 0.02}, {8, 0.005}};
    double drift = 0, reference = 25;
    // Left empty, the frames carry no temperature attribute and no drift is injected, as if they
    // were taken at the reference temperature.
    std::optional<double> temperature;
    double noise = 0;
    std::uint32_t seed = 1;
    // Falls back to seed when empty.
    std::optional<std::uint32_t> noiseSeed;
    bool half = false;
    bool steps = false;
    std::filesystem::path out;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Moves i on to the option's value, so each branch may call it only once. The value is
        // taken as it stands, so a negative number such as "--offset -0.02" is not mistaken for an
        // option.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--help") {
            std::cout << kUsage;
            std::exit(0);
        } else if (arg == "--size") {
            const auto parts = split(value(), 'x');
            if (parts.size() != 2) fail("bad --size");
            // The fraction is dropped before the range check, so 64.9 counts as 64.
            o.width = int(number(parts[0], "--size"));
            o.height = int(number(parts[1], "--size"));
            if (o.width < 1 || o.height < 1 || o.width > 8192 || o.height > 8192)
                fail("bad --size");
        } else if (arg == "--fov") {
            o.fov = number(value(), arg);
        } else if (arg == "--frequencies") {
            // The list replaces the default instead of adding to it. If the option is given twice,
            // the last one holds.
            o.hertz.clear();
            for (const std::string& part : split(value(), ',')) {
                const double hertz = number(part, arg);
                // Whole hertz up to 1e11 are exact in a double, so the cast below loses nothing,
                // and the number later appears unchanged in file names and in the manifest.
                if (hertz < 1 || hertz != std::floor(hertz) || hertz > 1e11)
                    fail("bad --frequencies");
                o.hertz.push_back(std::uint64_t(hertz));
            }
        } else if (arg == "--walls") {
            o.walls = int(number(value(), arg));
            if (o.walls < 1 || o.walls > 1000) fail("bad --walls");
        } else if (arg == "--near") {
            o.near = number(value(), arg);
        } else if (arg == "--far") {
            o.far = number(value(), arg);
        } else if (arg == "--offset") {
            o.offset = number(value(), arg);
        } else if (arg == "--pixel-rms") {
            o.pixelRms = number(value(), arg);
        } else if (arg == "--wiggle") {
            o.wiggle.clear();
            const std::string list = value();
            // "none" leaves the list empty, which makes errorsAt return no harmonics at all.
            if (list != "none") {
                for (const std::string& part : split(list, ',')) {
                    const auto pair = split(part, ':');
                    if (pair.size() != 2) fail("bad --wiggle");
                    const int k = int(number(pair[0], arg));
                    // Harmonic k is stored at index k - 1 in errorsAt, so 0 would index before the
                    // start. The upper bound is the one set by the tandrel constants.
                    if (k < 1 || k > tandrel::kMostHarmonics) fail("bad --wiggle harmonic");
                    o.wiggle.push_back({k, number(pair[1], arg)});
                }
            }
        } else if (arg == "--drift") {
            o.drift = number(value(), arg);
        } else if (arg == "--reference") {
            o.reference = number(value(), arg);
        } else if (arg == "--temperature") {
            o.temperature = number(value(), arg);
        } else if (arg == "--noise") {
            o.noise = number(value(), arg);
        } else if (arg == "--seed") {
            o.seed = std::uint32_t(number(value(), arg));
        } else if (arg == "--noise-seed") {
            o.noiseSeed = std::uint32_t(number(value(), arg));
        } else if (arg == "--scene") {
            const std::string scene = value();
            if (scene != "bands" && scene != "steps") fail("bad --scene");
            o.steps = scene == "steps";
        } else if (arg == "--type") {
            const std::string type = value();
            if (type != "float" && type != "half") fail("bad --type");
            o.half = type == "half";
        } else if (!arg.empty() && arg[0] == '-') {
            fail("unknown option " + arg);
        } else if (o.out.empty()) {
            o.out = arg;
        } else {
            fail("one output folder");
        }
    }
    if (o.out.empty()) fail("no output folder (see --help)");
    return o;
}

// One frequency's injected errors, in radians.
struct Errors {
    double radiansPerMetre = 0;
    // Includes the drift at the frames' temperature, so it differs from the globalOffset written
    // to the truth whenever drift is injected.
    double constant = 0;  // global offset and drift
    // Element k - 1 is the amplitude of cos(k * true phase).
    std::vector<double> cosine;
};

// Holds the simulated camera: its rays, its fixed pattern and the running noise generator. It
// keeps a reference to the options, so they must outlive it.
class Renderer {
  public:
    explicit Renderer(const Options& options)
        : o_(options),
          rays_(tandrel::buildRayTable(
              {tandrel::intrinsicsFromFieldOfView(options.fov, options.width, options.height), {}},
              options.width, options.height)),
          noise_(options.noiseSeed.value_or(options.seed)) {
        // The fixed pattern: the same in metres at every frequency, mean 0
        // so that the global offset is exactly the one given.
        std::mt19937 random(options.seed ^ 0x5eedu);
        std::normal_distribution<double> normal(0.0, 1.0);
        pattern_.resize(rays_.size());
        double sum = 0, squares = 0;
        // The sum has to be complete before the next loop subtracts the mean.
        for (double& value : pattern_) sum += (value = normal(random));
        for (double& value : pattern_) {
            value -= sum / double(pattern_.size());
            squares += value * value;
        }
        // Rescales to exactly the requested RMS rather than approximately. In a 1x1 frame the
        // single value minus its mean is 0, so squares is 0 and the guard avoids a division by
        // zero; the pattern is then 0.
        const double scale =
            squares > 0 ? options.pixelRms / std::sqrt(squares / pattern_.size()) : 0;
        for (double& value : pattern_) value *= scale;
    }

    // Both write() and the truth in main take their errors from here, which keeps the calibration
    // in step with the frames. One metre of range is 4*pi*f/c radians: about 0.838 at 20 MHz, so
    // the default offset of 0.05 m becomes about 0.042.
    Errors errorsAt(std::uint64_t hertz) const {
        Errors errors;
        errors.radiansPerMetre = 4 * kPi * double(hertz) / tandrel::kSpeedOfLight;
        const double drift = o_.temperature ? o_.drift * (*o_.temperature - o_.reference) : 0.0;
        errors.constant = (o_.offset + drift) * errors.radiansPerMetre;
        int most = 0;
        for (const auto& [k, metres] : o_.wiggle) most = std::max(most, k);
        // Sized by the highest harmonic, with zeros in the gaps. The default 4 and 8 give eight
        // elements, of which only indices 3 and 7 are non-zero.
        errors.cosine.assign(std::size_t(most), 0.0);
        // Assigns rather than adds, so if a harmonic is listed twice the later value holds.
        for (const auto& [k, metres] : o_.wiggle)
            errors.cosine[std::size_t(k - 1)] = metres * errors.radiansPerMetre;
        return errors;
    }

    // Dividing by the z part of the ray turns distance along the optical axis into distance along
    // the ray. Where z is 0.8, a wall at 2 m has a radial range of 2.5 m.
    double radialOfPlane(std::size_t pixel, double z) const { return z / double(rays_.z[pixel]); }
    double pattern(std::size_t pixel) const { return pattern_[pixel]; }

    // The four frames of one exposure of ranges `range` (metres) and
    // reflectances `rho`, `mix` of them per pixel: the pixel's samples are
    // their mean, each through the errors of its own range.
    void write(const std::string& base, std::uint64_t hertz, const std::vector<double>& range,
               const std::vector<double>& rho, std::size_t mix = 1) {
        const Errors errors = errorsAt(hertz);
        // The sub-samples of pixel p lie together at p * mix up to (p + 1) * mix - 1. With mix 16,
        // pixel 2 reads entries 32 to 47.
        const std::size_t count = range.size() / mix;
        std::vector<float> samples[4];
        std::normal_distribution<double> normal(0.0, o_.noise);
        for (std::size_t p = 0; p < count; ++p) {
            double mean[4] = {0, 0, 0, 0};
            for (std::size_t j = p * mix; j < (p + 1) * mix; ++j) {
                const double truePhase = range[j] * errors.radiansPerMetre;
                // The pattern belongs to the pixel, so all its sub-samples share it, while the
                // true phase is each one's own.
                double phase = truePhase + errors.constant + pattern_[p] * errors.radiansPerMetre;
                for (std::size_t k = 0; k < errors.cosine.size(); ++k)
                    phase += errors.cosine[k] * std::cos((k + 1) * truePhase);
                // Reflectance 1 at 2 m gives an amplitude of 100 and a mean level of 150, so at
                // phase 0 frame 0 reads 250 and frame 2 reads 50.
                const double amplitude = 400.0 * rho[j] / (range[j] * range[j]);
                for (int k = 0; k < 4; ++k)
                    mean[k] += 50.0 + amplitude + amplitude * std::cos(phase + k * kPi / 2);
            }
            for (int k = 0; k < 4; ++k) {
                double sample = mean[k] / double(mix);
                // Added after the mean, so sigma applies to the stored sample and isn't reduced by
                // the sub-samples. With no noise nothing is drawn from the generator.
                if (o_.noise > 0) sample += normal(noise_);
                samples[k].push_back(float(sample));
            }
        }
        for (int k = 0; k < 4; ++k) writeFrame(base + "_" + std::to_string(k) + ".exr", samples[k]);
    }

  private:
    void writeFrame(const std::string& name, const std::vector<float>& values) const {
        Imf::Header header(o_.width, o_.height);
        header.compression() = Imf::ZIP_COMPRESSION;
        // Attributes must be in the header before the OutputFile is made, since its constructor
        // writes the header.
        if (o_.temperature)
            header.insert("tandrel:temperature", Imf::FloatAttribute(float(*o_.temperature)));
        header.channels().insert("Y", Imf::Channel(o_.half ? Imf::HALF : Imf::FLOAT));
        // Must live until writePixels, because the frame buffer only points at it. At 0.5 m and
        // reflectance 1 the highest sample is 50 + 2 * 1600 = 3250, well below the largest finite
        // half, 65504.
        std::vector<half> halves(values.begin(), values.end());
        Imf::FrameBuffer buffer;
        if (o_.half) {
            buffer.insert("Y", Imf::Slice(Imf::HALF, reinterpret_cast<char*>(halves.data()),
                                          sizeof(half), sizeof(half) * std::size_t(o_.width)));
        } else {
            // Slice takes a pointer to non-const data because it also serves reading; writing only
            // reads through it, so the cast leaves the values unchanged.
            buffer.insert(
                "Y",
                Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(const_cast<float*>(values.data())),
                           sizeof(float), sizeof(float) * std::size_t(o_.width)));
        }
        Imf::OutputFile file((o_.out / name).c_str(), header);
        file.setFrameBuffer(buffer);
        file.writePixels(o_.height);
    }

    const Options& o_;
    tandrel::RayTable rays_;
    std::vector<double> pattern_;
    std::mt19937 noise_;
};

void writeRaw(const std::filesystem::path& path, const std::vector<float>& values) {
    std::FILE* raw = std::fopen(path.c_str(), "wb");
    // fclose is checked too, since buffered data may reach the disk only then and a full disk can
    // show up there first. Values are stored in the machine's own byte order, without a header.
    if (!raw || std::fwrite(values.data(), sizeof(float), values.size(), raw) != values.size() ||
        std::fclose(raw) != 0) {
        fail("cannot write " + path.string());
    }
}

}  // namespace

int main(int argc, char** argv) try {
    const Options o = parse(argc, argv);
    std::filesystem::create_directories(o.out);
    Renderer renderer(o);
    const std::size_t count = std::size_t(o.width) * std::size_t(o.height);
    const std::vector<double> fullReflectance(count, 1.0);

    std::ofstream manifest(o.out / "walls.txt");
    for (int i = 0; i < o.walls; ++i) {
        // The defaults give steps of 4.5 / 11, about 0.41 m, with the last wall exactly at the far
        // distance. A single wall stands at near, which also avoids dividing by zero.
        const double distance =
            o.walls == 1 ? o.near : o.near + (o.far - o.near) * i / (o.walls - 1);
        std::vector<double> range(count);
        for (std::size_t p = 0; p < count; ++p) range[p] = renderer.radialOfPlane(p, distance);
        for (std::uint64_t hertz : o.hertz) {
            const std::string base = "wall" + std::to_string(i) + "_" + std::to_string(hertz);
            renderer.write(base, hertz, range, fullReflectance);
            char text[64];
            // Seventeen significant digits let the reader recover the same double. The distance is
            // along the optical axis, not the radial range the samples were made from.
            std::snprintf(text, sizeof text, "%.17g %llu", distance,
                          static_cast<unsigned long long>(hertz));
            manifest << text;
            for (int k = 0; k < 4; ++k) manifest << " " << base << "_" << k << ".exr";
            manifest << "\n";
        }
    }

    std::vector<double> range, rho;
    std::vector<float> rangeFloat(count);
    std::size_t mix = 1;
    if (o.steps) {
        mix = step_scene::kSubSamples;
        std::vector<float> edge(count);
        for (int y = 0; y < o.height; ++y) {
            for (int x = 0; x < o.width; ++x) {
                const std::size_t p = std::size_t(y) * o.width + x;
                // Taken at the pixel's centre, so at an edge it is the range of one surface, while
                // the frames blend the samples of several.
                rangeFloat[p] = float(step_scene::at(x + 0.5, y + 0.5, o.width, o.height).depth);
                double least = 1e300, greatest = -1e300;
                for (int j = 0; j < step_scene::kSubSamples; ++j) {
                    const step_scene::Point point =
                        step_scene::subSample(x, y, j, o.width, o.height);
                    // The push order, pixels row by row with sub-samples innermost, is the layout
                    // write() expects for this mix.
                    range.push_back(point.depth);
                    rho.push_back(point.albedo);
                    least = std::min(least, point.depth);
                    greatest = std::max(greatest, point.depth);
                }
                // Marks pixels whose sub-samples differ by more than 0.1 m, where the blended
                // phase need not match any one range.
                edge[p] = greatest - least > 0.1 ? 1.0f : 0.0f;
            }
        }
        writeRaw(o.out / "steps_edge.raw", edge);
    } else {
        // Six vertical bands, nearest on the left.
        range.resize(count);
        rho.resize(count);
        for (int y = 0; y < o.height; ++y) {
            for (int x = 0; x < o.width; ++x) {
                const std::size_t p = std::size_t(y) * o.width + x;
                // At width 64, columns 0 to 10 fall in band 0 and column 11 starts band 1, since
                // 11 * 6 / 64 is 1. The bands stand at 0.6, 1.4, 2.2, 3.0, 3.8 and 4.6 m.
                const int band = std::min(5, x * 6 / o.width);
                range[p] = renderer.radialOfPlane(p, 0.6 + 0.8 * band);
                rho[p] = band % 2 == 0 ? 1.0 : 0.5;
                rangeFloat[p] = float(range[p]);
            }
        }
    }
    for (std::uint64_t hertz : o.hertz)
        renderer.write("steps_" + std::to_string(hertz), hertz, range, rho, mix);
    writeRaw(o.out / "steps_range.raw", rangeFloat);

    std::vector<float> perMetre(count);
    // The radial range of a facing wall grows in proportion to its distance, so multiplying this
    // map by a distance gives that wall's range.
    for (std::size_t p = 0; p < count; ++p) perMetre[p] = float(renderer.radialOfPlane(p, 1.0));
    writeRaw(o.out / "range_per_metre.raw", perMetre);

    tandrel::Calibration truth;
    truth.width = o.width;
    truth.height = o.height;
    // Uses the same call and arguments as the Renderer's rays, so the truth describes the camera
    // that made the frames.
    truth.camera.intrinsics = tandrel::intrinsicsFromFieldOfView(o.fov, o.width, o.height);
    for (std::uint64_t hertz : o.hertz) {
        const Errors errors = renderer.errorsAt(hertz);
        tandrel::FrequencyCalibration frequency;
        frequency.hertz = hertz;
        // Leaves the drift out: it goes into the temperature term below, and counting it here too
        // would correct it twice.
        frequency.globalOffset = o.offset * errors.radiansPerMetre;
        for (std::size_t p = 0; p < count; ++p) {
            frequency.pixelOffset.push_back(float(renderer.pattern(p) * errors.radiansPerMetre));
        }
        frequency.cosine = errors.cosine;
        // Only cosines are injected, so the sine terms are zero, kept at the same length as the
        // cosines.
        frequency.sine.assign(errors.cosine.size(), 0.0);
        // Depends on the drift alone, not on whether a temperature was given, because the drift
        // belongs to the camera. At 0.001 m per degree, frames at 35 with reference 25 carry 0.01
        // m of extra offset.
        if (o.drift != 0)
            frequency.temperature =
                tandrel::TemperatureTerm{o.drift * errors.radiansPerMetre, o.reference};
        truth.frequencies.push_back(frequency);
    }
    tandrel::OutputSet set;
    tandrel::writeCalibration(truth, set.add((o.out / "truth.exr").string()));
    // Reached only if writeCalibration didn't throw; an exception goes to the handler below and
    // ends with exit status 1.
    set.commit();
    return 0;
} catch (const std::exception& e) {
    fail(e.what());
}
