// Reading a calibration file: the same header checks as a frame before any
// image is allocated, then every field, each refused in one line when it is
// missing, out of range, or from a newer layout.
#include "tandrel/input/calibration_file.hpp"
#include "tandrel/family/constants.hpp"

#include "core_pixels.hpp"
#include "tandrel/input/frame_file.hpp"
#include "tandrel/input/header_checks.hpp"
#include "tandrel/family/failure.hpp"

#include <ImfChannelList.h>
#include <ImfDoubleAttribute.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfFloatAttribute.h>
#include <ImfIntAttribute.h>

#include <nettle/sha2.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>

namespace tandrel {

namespace {

// The largest whole-hertz value a channel name may carry: far above any
// modulation frequency, far below where a float of it stops being whole.
constexpr std::uint64_t kMostHertz = 100000000000ULL;

// Accepts plain decimal digits without a leading zero, so a frequency has a single spelling and
// std::to_string rebuilds the channel name it came from. "0", "+5" and "1e6" are refused. Twelve
// digits at most keep the running value far from overflowing 64 bits before it is compared with
// the limit.
std::optional<std::uint64_t> hertzOf(const std::string& text) {
    if (text.empty() || text.size() > 12 || text[0] == '0') return {};
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return {};
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > kMostHertz) return {};
    return value;
}

// The lookup gives null both when the attribute is absent and when it has another type, so a float
// attribute under this name is refused like a missing one. The value is read after failFile, which
// therefore has to throw.
double finiteDouble(const std::string& path, const Imf::Header& header, const std::string& name) {
    const auto* attribute = header.findTypedAttribute<Imf::DoubleAttribute>(name);
    if (!attribute)
        failFile(path, "not a calibration tandrel can use: no double attribute " + name);
    if (!std::isfinite(attribute->value())) failFile(path, "attribute " + name + " is not finite");
    return attribute->value();
}

constexpr double kTwoPi = 6.283185307179586;

// Without a branch per value, so that the loop runs on vector lanes: an
// infinity or NaN has every exponent bit set.
TANDREL_WIDER_VECTORS bool allFinite(const float* values, std::size_t count) {
    // Flags are ORed together and tested once after the loop instead of leaving early; zero values
    // count as finite.
    std::uint32_t bad = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const auto bits = std::bit_cast<std::uint32_t>(values[i]);
        bad |= static_cast<std::uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
    }
    return bad == 0;
}

// Every finite value within a whole turn of zero, without a branch per value.
TANDREL_WIDER_VECTORS bool allWithinTurn(const float* values, std::size_t count) {
    std::uint32_t bad = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // NaN compares false and would pass here, which is why readCalibration runs allFinite
        // first. As a float 2 pi rounds slightly up, to about 6.2831855, so a stored offset of
        // exactly one turn is still accepted.
        bad |= static_cast<std::uint32_t>(std::fabs(values[i]) > float(kTwoPi));
    }
    return bad == 0;
}

// The SHA-256 of a file's bytes, taken from the reads that decode it: the
// bytes that continue what is hashed so far are hashed as they come (the
// header and the blocks are read in the file's order), and whatever no read
// continued is read again at the end. So the file is read once, and the
// digest is of the bytes decoded.
class HashAsRead final : public ReadObserver {
  public:
    HashAsRead() { sha256_init(&context_); }

    // Keeps the hash a strict prefix of the file. A read that starts beyond the prefix is skipped,
    // since hashing across a gap would give the wrong digest, and finish picks it up later; one
    // that ends within the prefix brings nothing new.
    void bytesRead(const void* bytes, std::uint64_t count, std::uint64_t offset) override {
        const std::lock_guard lock(mutex_);  // blocks may be decoded on several threads
        if (offset > hashed_ || offset + count <= hashed_) return;
        // A read may overlap what is already hashed. With hashed_ at 100, a read of 50 bytes at
        // offset 80 adds its last 30, starting 20 bytes into the buffer.
        sha256_update(&context_, offset + count - hashed_,
                      static_cast<const std::uint8_t*>(bytes) + (hashed_ - offset));
        hashed_ = offset + count;
    }

    // Hashes the rest of `file` (its observer no longer) and gives the digest.
    std::string finish(const FrameFile& file) {
        // A small block on the stack: the file is in the page cache by now,
        // and a fresh megabyte would cost more to clear than the extra reads.
        std::uint8_t block[1 << 16];
        // Continues from the end of the prefix, so bytes hashed during decoding are not read
        // again. No lock is taken: finish must run after the decoding threads are done.
        while (hashed_ < static_cast<std::uint64_t>(file.size())) {
            const std::int64_t got = file.readAt(block, sizeof block, hashed_);
            // A file that has become shorter gives 0 bytes, which without this check would repeat
            // the loop forever.
            if (got <= 0) failFile(file.path(), "read error while hashing the file");
            sha256_update(&context_, static_cast<std::size_t>(got), block);
            // Advances by what was actually read, which may be less than a full block.
            hashed_ += static_cast<std::uint64_t>(got);
        }
        std::uint8_t digest[SHA256_DIGEST_SIZE];
        // nettle resets the context after giving the digest while hashed_ stays at the end, so
        // finish is good for one call.
        sha256_digest(&context_, sizeof digest, digest);
        static constexpr char kHex[] = "0123456789abcdef";
        std::string hex;
        for (const std::uint8_t byte : digest) {
            // High half first, so the byte 0xa3 becomes "a3".
            hex += kHex[byte >> 4];
            hex += kHex[byte & 15];
        }
        return hex;
    }

  private:
    sha256_ctx context_{};
    std::mutex mutex_;
    // The file's bytes from 0 up to this offset are in context_. Both change together, under
    // mutex_ while reads may come from several threads.
    std::uint64_t hashed_ = 0;
};

// Fills the camera and one entry per channel in `calibration.frequencies`, leaving the pixel
// offsets empty; readCalibration sizes and reads those afterwards. The channel list decides which
// frequencies exist, and the attributes are then looked up by each channel's hertz.
void readFields(const std::string& path, const Imf::Header& header, Calibration& calibration) {
    namespace field = calibration_field;
    // The version is judged before any other field, so a newer layout is reported as newer and not
    // as a file with missing attributes.
    const auto* version = header.findTypedAttribute<Imf::IntAttribute>(field::kVersion);
    if (!version)
        failFile(path, std::string("not a tandrel calibration file (no ") + field::kVersion + ")");
    if (version->value() > kCalibrationVersion) {
        failFile(path, "calibration version " + std::to_string(version->value()) +
                           " is newer than this tandrel reads (" +
                           std::to_string(kCalibrationVersion) + ")");
    }
    if (version->value() < 1)
        failFile(path, "damaged calibration version " + std::to_string(version->value()));
    Intrinsics& in = calibration.camera.intrinsics;
    // The order of these pointers has to match the order of the names in field::kIntrinsics.
    double* intrinsics[4] = {&in.fx, &in.fy, &in.cx, &in.cy};
    for (int k = 0; k < 4; ++k) *intrinsics[k] = finiteDouble(path, header, field::kIntrinsics[k]);
    for (int k = 0; k < 8; ++k) {
        calibration.camera.distortion.coefficients[std::size_t(k)] =
            finiteDouble(path, header, field::kDistortion[k]);
    }
    const std::string prefix = field::kOffsetChannelPrefix;
    for (auto channel = header.channels().begin(); channel != header.channels().end(); ++channel) {
        const std::string name = channel.name();
        // The prefix is tested first, so substr starts within the name. A name without the prefix
        // ends up like one with a bad number, and an extra channel makes the whole file unusable
        // rather than being ignored.
        const std::optional<std::uint64_t> hertz =
            name.starts_with(prefix) ? hertzOf(name.substr(prefix.size())) : std::nullopt;
        if (!hertz) {
            failFile(path, "channel \"" + name + "\" is not " + prefix + "<whole hertz>");
        }
        if (channel.channel().type != Imf::FLOAT)
            failFile(path, "channel \"" + name + "\" is not float");
        FrequencyCalibration frequency;
        frequency.hertz = *hertz;
        frequency.globalOffset =
            finiteDouble(path, header, frequencyField(*hertz, field::kGlobalOffset));
        const std::string harmonicsName = frequencyField(*hertz, field::kHarmonics);
        const auto* harmonics = header.findTypedAttribute<Imf::IntAttribute>(harmonicsName);
        if (!harmonics)
            failFile(path, "not a calibration tandrel can use: no int attribute " + harmonicsName);
        // Bounded before the loop below, so a damaged count cannot drive a long run of lookups. 0
        // is valid and leaves both lists empty.
        if (harmonics->value() < 0 || harmonics->value() > kMostHarmonics) {
            failFile(path, harmonicsName + " is " + std::to_string(harmonics->value()) + " (0 to " +
                               std::to_string(kMostHarmonics) + ")");
        }
        // Attribute names count harmonics from 1 and the lists from 0, so harmonic k sits at index
        // k - 1. Both lists grow together; calibrationValueProblem relies on their equal length.
        for (int k = 1; k <= harmonics->value(); ++k) {
            frequency.cosine.push_back(finiteDouble(
                path, header, frequencyField(*hertz, field::kCosine + std::to_string(k))));
            frequency.sine.push_back(finiteDouble(
                path, header, frequencyField(*hertz, field::kSine + std::to_string(k))));
        }
        const std::string coefficientName = frequencyField(*hertz, field::kTemperatureCoefficient);
        const std::string referenceName = frequencyField(*hertz, field::kReferenceTemperature);
        // find looks at the name alone, whatever the type. An attribute of the wrong type thus
        // counts as present and is refused by finiteDouble below, instead of the temperature term
        // being dropped silently.
        const bool hasCoefficient = header.find(coefficientName) != header.end();
        const bool hasReference = header.find(referenceName) != header.end();
        // Having neither is fine and leaves the term unset; one alone is refused, and the message
        // names the absent one.
        if (hasCoefficient != hasReference) {
            failFile(path, (hasCoefficient ? referenceName : coefficientName) +
                               " is missing (the temperature "
                               "term needs both)");
        }
        if (hasCoefficient) {
            frequency.temperature = TemperatureTerm{finiteDouble(path, header, coefficientName),
                                                    finiteDouble(path, header, referenceName)};
        }
        calibration.frequencies.push_back(std::move(frequency));
    }
    if (calibration.frequencies.empty()) failFile(path, "the calibration holds no frequency");
    // Channels come sorted by name, not by value.
    std::sort(calibration.frequencies.begin(), calibration.frequencies.end(),
              [](const FrequencyCalibration& a, const FrequencyCalibration& b) {
                  // As text 100000000 sorts before 20000000; by value it comes after. The pixel
                  // reader rebuilds its channel names from hertz, so reordering here does not mix
                  // up the images.
                  return a.hertz < b.hertz;
              });
}

}  // namespace

// The correction inverts the wiggling by a fixed-point iteration, which
// converges (and keeps the output's range) only where the wiggling is a
// contraction: |w'(x)| <= sum k (|cos_k| + |sin_k|) < 1.
std::string calibrationValueProblem(const Calibration& calibration) {
    // The stream's six significant digits keep a small value readable, where std::to_string would
    // print 0.0000004 as 0.000000.
    const auto number = [](double value) {
        std::ostringstream text;
        text << value;
        return text.str();
    };
    for (const FrequencyCalibration& frequency : calibration.frequencies) {
        const std::string at = " at " + std::to_string(frequency.hertz) + " Hz";
        // Written as a negation so that NaN is refused too: this function also has to hold for a
        // calibration whose values did not pass through finiteDouble.
        if (!(std::fabs(frequency.globalOffset) <= kTwoPi)) {
            return "the global offset" + at + " is " + number(frequency.globalOffset) +
                   " rad, beyond a turn (+-2 pi)";
        }
        // Harmonic k changes k times as fast as the first, hence the weight. With cos 0.1 and sin
        // 0.05 for the first and 0.2 and 0.1 for the second, the slope is 0.15 + 2 * 0.3 = 0.75
        // and passes.
        double slope = 0;
        for (std::size_t k = 0; k < frequency.cosine.size(); ++k) {
            slope +=
                double(k + 1) * (std::fabs(frequency.cosine[k]) + std::fabs(frequency.sine[k]));
        }
        // A sum of exactly 1 is refused along with larger ones and NaN, since the iteration needs
        // a strict contraction.
        if (!(slope < 1)) {
            return "the wiggling" + at + " cannot be undone: the sum of k (|cos_k| + |sin_k|) is " +
                   number(slope) + ", not below 1";
        }
    }
    const CameraModel& camera = calibration.camera;
    const Intrinsics& in = camera.intrinsics;
    if (!(in.fx > 0) || !(in.fy > 0)) return "focal lengths must be above 0";
    const double width = calibration.width, height = calibration.height;
    // The principal point may lie up to one image size outside on either side: for a width of 640,
    // cx may run from -640 to 1280. Width and height are held as doubles, so doubling them cannot
    // overflow an int.
    if (in.cx < -width || in.cx > 2 * width || in.cy < -height || in.cy > 2 * height) {
        return "the principal point (" + number(in.cx) + ", " + number(in.cy) +
               ") lies more than the image's size outside its " +
               std::to_string(calibration.width) + "x" + std::to_string(calibration.height) +
               " pixels";
    }
    // The centre is taken in doubles and may fall between pixels, at 319.5 for a width of 640.
    if (!undistortPixel(camera, (width - 1) / 2, (height - 1) / 2)) {
        return "the lens model gives the image's centre pixel no ray";
    }
    // An empty string means that no problem was found.
    return "";
}

// Builds the attribute name of one frequency's field: 20000000 and "x" give "tandrel:20000000.x".
std::string frequencyField(std::uint64_t hertz, const std::string& name) {
    return "tandrel:" + std::to_string(hertz) + "." + name;
}

// Works from cheap to costly: header checks, attributes, then allocation and pixels, then the
// checks on values. The digest is completed last, so a refused file is not read to its end just to
// hash it. Each refusal leaves through failFile, so a returned calibration has passed all of these
// checks.
LoadedCalibration readCalibration(const std::string& path, bool withHash) {
    FrameFile file(path);
    std::optional<HashAsRead> hash;
    // Set before checkHeaders so that the header's bytes start the hashed prefix. The hasher holds
    // a mutex and cannot be moved, so it is built in place, and the file gets a plain pointer to
    // it that must be cleared or outlived.
    if (withHash) file.observeReads(&hash.emplace());
    const FileLayout layout = checkHeaders(file);
    // A file marked as multi-part is refused even if it holds a single part.
    if (layout.multiPart || layout.parts.size() != 1)
        failFile(path, "a calibration file has one part");
    const PartLayout& part = layout.parts[0];
    if (part.deep) failFile(path, "deep image: a calibration file is flat");
    for (const ChannelLayout& channel : part.channels) {
        // A subsampled channel stores fewer values than the window has pixels, while each offset
        // image needs one per pixel.
        if (channel.xSampling != 1 || channel.ySampling != 1) {
            failFile(path, "channel \"" + channel.name + "\" is subsampled");
        }
    }

    LoadedCalibration loaded;
    Calibration& calibration = loaded.calibration;
    // Declared outside the try block so that the handler below can still ask whether a read ran
    // past the end of the file.
    FrameStream stream(file);
    bool decoded = false;
    try {
        Imf::InputFile input(stream);
        const Imf::Header& header = input.header();
        const Imath::Box2i window = header.dataWindow();
        readFields(path, header, calibration);
        // The header checks bounded the window by the file's size before this.
        calibration.width = window.max.x - window.min.x + 1;
        // Both ends of the data window belong to it: rows 0 to 479 make a height of 480.
        calibration.height = window.max.y - window.min.y + 1;
        // Multiplied as size_t, because the product of two ints could overflow before being
        // widened.
        const std::size_t count = static_cast<std::size_t>(calibration.width) *
                                  static_cast<std::size_t>(calibration.height);
        // The offsets come through the core library, straight into their
        // images and with every block checked, as a frame's pixels do; the
        // C++ reader decodes only what the core library cannot.
        std::vector<std::string> names;
        std::vector<ChannelBuffer> views;
        for (FrequencyCalibration& frequency : calibration.frequencies) {
            frequency.pixelOffset.assign(count, 0.0f);
            names.push_back(calibration_field::kOffsetChannelPrefix +
                            std::to_string(frequency.hertz));
            views.emplace_back(frequency.pixelOffset.data(),
                               static_cast<unsigned>(calibration.width),
                               static_cast<unsigned>(calibration.height), 1, 1, true);
        }
        // Filled in a second loop on purpose: the requests keep pointers into `names` and `views`,
        // and growing either vector after taking them would leave the pointers dangling.
        std::vector<CoreChannelRequest> requests;
        for (std::size_t k = 0; k < names.size(); ++k) {
            requests.push_back({names[k].c_str(), &views[k]});
        }
        try {
            // False means that the pixels still have to come from the C++ reader; damage arrives
            // as an exception instead. The handler takes std::runtime_error alone, so a failed
            // allocation goes on to the out-of-memory handler further down.
            decoded = readPixelsThroughCore(file, 0, requests);
        } catch (const std::runtime_error& e) {
            failFile(path, e.what());
        }
        if (!decoded) {
            Imf::FrameBuffer frameBuffer;
            for (FrequencyCalibration& frequency : calibration.frequencies) {
                // Slice::Make shifts the base pointer by the window's origin, so that the pixel at
                // window.min lands on the first float even when the window does not start at 0, 0.
                frameBuffer.insert(
                    calibration_field::kOffsetChannelPrefix + std::to_string(frequency.hertz),
                    Imf::Slice::Make(Imf::FLOAT, frequency.pixelOffset.data(), window,
                                     sizeof(float),
                                     sizeof(float) * static_cast<std::size_t>(calibration.width)));
            }
            input.setFrameBuffer(frameBuffer);
            input.readPixels(window.min.y, window.max.y);
        }
    } catch (const Failure&) {
        // Already worded for this file, so it passes on unchanged instead of being reworded by the
        // general handler below.
        throw;
    } catch (const std::bad_alloc&) {
        // The size reported is that of all the offset images: 640x480 with two frequencies is
        // 2457600 bytes. It is multiplied in 64 bits.
        failOutOfMemory(path, std::uint64_t(calibration.width) * std::uint64_t(calibration.height) *
                                  calibration.frequencies.size() * sizeof(float));
    } catch (const std::exception& e) {
        // Asked first because a short file also surfaces as some library error, and "truncated"
        // tells the user more than that error's text.
        if (stream.ranPastEnd()) failFile(path, "truncated");
        failFile(path, std::string("damaged calibration file: ") + e.what());
    }
    for (const FrequencyCalibration& frequency : calibration.frequencies) {
        // Finiteness comes before the range, as the range test lets NaN through.
        if (!allFinite(frequency.pixelOffset.data(), frequency.pixelOffset.size())) {
            failFile(path,
                     "phase offset at " + std::to_string(frequency.hertz) + " Hz is not finite");
        }
        if (!allWithinTurn(frequency.pixelOffset.data(), frequency.pixelOffset.size())) {
            failFile(path, "phase offset at " + std::to_string(frequency.hertz) +
                               " Hz is beyond a turn (+-2 pi) at some pixel");
        }
    }
    // Runs after the size is known, since the principal point and the centre pixel are judged
    // against width and height.
    if (const std::string problem = calibrationValueProblem(calibration); !problem.empty()) {
        failFile(path, problem);
    }
    if (hash) {
        // finish reads through the same file. With the observer still attached, those bytes would
        // be hashed once by it and again by finish.
        file.observeReads(nullptr);
        loaded.sha256 = hash->finish(file);
    }
    return loaded;
}

// Compares sizes alone; the origin of the calibration's data window is not kept, so offsets are
// matched to frames by position within the window.
void checkCalibrationSize(const LoadedCalibration& loaded, const std::string& calibrationPath,
                          int width, int height) {
    const Calibration& calibration = loaded.calibration;
    if (calibration.width != width || calibration.height != height) {
        failFile(calibrationPath, "calibrated for " + std::to_string(calibration.width) + "x" +
                                      std::to_string(calibration.height) + " frames, these are " +
                                      std::to_string(width) + "x" + std::to_string(height));
    }
}

// Takes the temperature from the header without reading pixels. Having no float attribute of that
// name, or one of another type, is not an error and gives nullopt; a value that is present but not
// finite is refused.
std::optional<double> readFrameTemperature(const std::string& framePath) {
    const FrameFile file(framePath);
    checkHeaders(file);
    FrameStream stream(file);
    try {
        Imf::InputFile input(stream);
        const auto* attribute =
            input.header().findTypedAttribute<Imf::FloatAttribute>("tandrel:temperature");
        if (!attribute) return std::nullopt;
        if (!std::isfinite(attribute->value()))
            failFile(framePath, "tandrel:temperature is not finite");
        // Every float is exactly representable as a double, so the value does not change.
        return static_cast<double>(attribute->value());
    } catch (const Failure&) {
        throw;
    } catch (const std::exception& e) {
        failFile(framePath, std::string("damaged header: ") + e.what());
    }
}

}  // namespace tandrel
