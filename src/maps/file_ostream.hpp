// The caller's stream as OpenEXR's output stream, for the EXR writers (a
// private header of src/maps/). A failed write throws here and also stays
// recorded in the stream, so that a failure the library swallows (it cannot
// throw while finishing a file) still reaches ferror.
#pragma once

#include <ImfIO.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include <sys/types.h>

namespace tandrel {

class FileOStream : public Imf::OStream {
  public:
    FileOStream(std::FILE* out, const char* name) : Imf::OStream(name), out_(out) {}

    void write(const char c[], int n) override {
        if (abandoned_) return;
        if (std::fwrite(c, 1, static_cast<std::size_t>(n), out_) != static_cast<std::size_t>(n)) {
            throw std::runtime_error(std::string("write failed: ") + std::strerror(errno));
        }
    }

    uint64_t tellp() override {
        if (abandoned_) return 0;
        const off_t position = ::ftello(out_);
        if (position < 0)
            throw std::runtime_error(std::string("tell failed: ") + std::strerror(errno));
        return static_cast<uint64_t>(position);
    }

    void seekp(uint64_t position) override {
        if (abandoned_) return;
        if (::fseeko(out_, static_cast<off_t>(position), SEEK_SET) != 0) {
            throw std::runtime_error(std::string("seek failed: ") + std::strerror(errno));
        }
    }

    // A file given up before its end (its temporary goes): what the
    // library still writes while it is destroyed goes nowhere and cannot
    // fail, as nothing may throw then.
    void abandon() { abandoned_ = true; }

  private:
    std::FILE* out_;
    bool abandoned_ = false;
};

}  // namespace tandrel
