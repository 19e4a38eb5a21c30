// The text formats, one row a line: "%g" values separated by ',' (txt,
// dlm), and "%.17g" ones (asc, csv); the exact "%g" formatting they need fast.
#include "writers.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace tandrel {

namespace {

// How a text format lays out its values.
struct TextLayout {
    char* (*format)(char* out, float value);
    std::size_t maxField;  // the longest text `format` makes
    char separator;        // between two values of a row
    bool separatorLast;    // also after a row's last value
};

// "-1.17549e-38" is the longest "%g" of a float: 12 characters.
constexpr TextLayout kPlainText{formatG, 12, ',', false};

// "%.17g", as printf prints the value promoted to double (C locale), which
// is what to_chars gives for that precision; "-1.4012984643248171e-45" is
// the longest: 23 characters.
char* formatG17(char* out, float value) {
    return std::to_chars(out, out + 24, static_cast<double>(value), std::chars_format::general, 17)
        .ptr;
}
constexpr TextLayout kAsciiText{formatG17, 23, ' ', true};
constexpr TextLayout kCsvText{formatG17, 23, ',', false};

class TextRows : public RowWriter {
  public:
    // Rows are gathered up to this many bytes before a write: a row is a few
    // kilobytes, and the stream's own buffer of a block passed most of them
    // on in two writes each.
    static constexpr std::size_t kGathered = 256 << 10;
    TextRows(int width, const TextLayout& layout, std::FILE* out)
        : width_(static_cast<std::size_t>(width)),
          layout_(layout),
          rowMax_(width_ * (layout.maxField + 1) + 1),
          out_(out) {
        text_.reserve(kGathered + rowMax_);
    }
    void write(const float* rows, std::size_t rowCount) override {
        for (std::size_t y = 0; y < rowCount && !std::ferror(out_); ++y) {
            const float* row = rows + y * width_;
            const std::size_t start = text_.size();
            text_.resize(start + rowMax_);
            char* end = text_.data() + start;
            for (std::size_t x = 0; x < width_; ++x) {
                end = layout_.format(end, row[x]);
                if (x + 1 < width_ || layout_.separatorLast) *end++ = layout_.separator;
            }
            *end++ = '\n';
            text_.resize(static_cast<std::size_t>(end - text_.data()));
            if (text_.size() >= kGathered) pass();
        }
    }
    void finish() override { pass(); }

  private:
    void pass() {
        if (!text_.empty()) std::fwrite(text_.data(), 1, text_.size(), out_);
        text_.clear();
    }

    std::size_t width_;
    TextLayout layout_;
    std::size_t rowMax_;
    std::vector<char> text_;
    std::FILE* out_;
};

}  // namespace

std::unique_ptr<RowWriter> textRows(int width, int, const MapInfo&, std::FILE* out) {
    return std::make_unique<TextRows>(width, kPlainText, out);
}

// CImg's ASCII format: the size as "W H 1 1", then one row a line.
std::unique_ptr<RowWriter> asciiRows(int width, int height, const MapInfo&, std::FILE* out) {
    std::fprintf(out, "%u %u %u %u\n", unsigned(width), unsigned(height), 1u, 1u);
    return std::make_unique<TextRows>(width, kAsciiText, out);
}

std::unique_ptr<RowWriter> csvRows(int width, int, const MapInfo&, std::FILE* out) {
    return std::make_unique<TextRows>(width, kCsvText, out);
}

void writeText(const Image& map, const MapInfo& info, std::FILE* out) {
    writeWhole(textRows, map, info, out);
}
void writeAscii(const Image& map, const MapInfo& info, std::FILE* out) {
    writeWhole(asciiRows, map, info, out);
}
void writeCsv(const Image& map, const MapInfo& info, std::FILE* out) {
    writeWhole(csvRows, map, info, out);
}

namespace {

// The general format and precision 6, exactly as printf("%g") prints the
// value promoted to double (C locale); the reference for rare cases.
char* formatGExact(char* out, float value) {
    return std::to_chars(out, out + 16, static_cast<double>(value), std::chars_format::general, 6)
        .ptr;
}

// 10^k for k = -40..60, each the double nearest to it.
constexpr int kMinPower = -40;
constexpr double kPowersOfTen[] = {
    1e-40, 1e-39, 1e-38, 1e-37, 1e-36, 1e-35, 1e-34, 1e-33, 1e-32, 1e-31, 1e-30, 1e-29, 1e-28,
    1e-27, 1e-26, 1e-25, 1e-24, 1e-23, 1e-22, 1e-21, 1e-20, 1e-19, 1e-18, 1e-17, 1e-16, 1e-15,
    1e-14, 1e-13, 1e-12, 1e-11, 1e-10, 1e-9,  1e-8,  1e-7,  1e-6,  1e-5,  1e-4,  1e-3,  1e-2,
    1e-1,  1e0,   1e1,   1e2,   1e3,   1e4,   1e5,   1e6,   1e7,   1e8,   1e9,   1e10,  1e11,
    1e12,  1e13,  1e14,  1e15,  1e16,  1e17,  1e18,  1e19,  1e20,  1e21,  1e22,  1e23,  1e24,
    1e25,  1e26,  1e27,  1e28,  1e29,  1e30,  1e31,  1e32,  1e33,  1e34,  1e35,  1e36,  1e37,
    1e38,  1e39,  1e40,  1e41,  1e42,  1e43,  1e44,  1e45,  1e46,  1e47,  1e48,  1e49,  1e50,
    1e51,  1e52,  1e53,  1e54,  1e55,  1e56,  1e57,  1e58,  1e59,  1e60};

double powerOfTen(int k) { return kPowersOfTen[k - kMinPower]; }

char* appendDigits(char* out, const char* digits, int count) {
    std::memcpy(out, digits, static_cast<std::size_t>(count));
    return out + count;
}

}  // namespace

char* formatG(char* out, float value) {
    // A float has 24 significant bits, so |value| * 10^(5 - X) is known in
    // double to far better than 1e-7 of a unit: its nearest integer is the six
    // significant digits printf would print, unless the product lies within
    // that error of a half, where only exact arithmetic can tell (and ties
    // need printf's own rounding). Those rare values, and infinities and NaN,
    // go through to_chars.
    const double magnitude = std::fabs(static_cast<double>(value));
    if (!(magnitude <= std::numeric_limits<double>::max())) return formatGExact(out, value);
    if (std::signbit(value)) *out++ = '-';
    if (magnitude == 0.0) {
        *out++ = '0';
        return out;
    }
    const int binaryExponent =
        static_cast<int>((std::bit_cast<std::uint64_t>(magnitude) >> 52) & 0x7ff) - 1023;
    int exponent = (binaryExponent * 78913) >> 18;  // floor(binaryExponent * log10(2))
    std::uint32_t digits = 0;
    for (;;) {
        const double scaled = magnitude * powerOfTen(5 - exponent);
        const double whole = std::floor(scaled);
        const double fraction = scaled - whole;
        if (std::fabs(fraction - 0.5) < 1e-7) {
            return formatGExact(out - std::signbit(value), value);
        }
        digits = static_cast<std::uint32_t>(whole) + (fraction > 0.5 ? 1 : 0);
        if (digits >= 1000000) {
            if (digits == 1000000 && scaled < 1000000.0) {  // rounded up to the next power
                digits = 100000;
                ++exponent;
                break;
            }
            ++exponent;
        } else if (digits < 100000) {
            --exponent;
        } else {
            break;
        }
    }

    char text[6];
    for (int i = 5; i >= 0; --i) {
        text[i] = static_cast<char>('0' + digits % 10);
        digits /= 10;
    }
    int significant = 6;
    while (significant > 1 && text[significant - 1] == '0') --significant;

    if (exponent < -4 || exponent >= 6) {
        *out++ = text[0];
        if (significant > 1) {
            *out++ = '.';
            out = appendDigits(out, text + 1, significant - 1);
        }
        *out++ = 'e';
        *out++ = exponent < 0 ? '-' : '+';
        const int power = exponent < 0 ? -exponent : exponent;
        *out++ = static_cast<char>('0' + power / 10);
        *out++ = static_cast<char>('0' + power % 10);
    } else if (exponent >= 0) {
        const int integerDigits = exponent + 1;
        out = appendDigits(out, text, integerDigits);
        if (significant > integerDigits) {
            *out++ = '.';
            out = appendDigits(out, text + integerDigits, significant - integerDigits);
        }
    } else {
        *out++ = '0';
        *out++ = '.';
        for (int i = -1; i > exponent; --i) *out++ = '0';
        out = appendDigits(out, text, significant);
    }
    return out;
}

}  // namespace tandrel
