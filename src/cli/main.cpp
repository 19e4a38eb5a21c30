// tandrel: four raw ToF phase frames in, intensity/amplitude/phase/depth maps out.
//
// Exit status: 0 done, 1 usage or argument error, 2 any other failure (input
// unreadable, output not written), 128+n when stopped by signal n.
#include "arguments.hpp"
#include "output_file.hpp"
#include "run.hpp"

#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr int kUsageStatus = 1;
constexpr int kFailureStatus = 2;

// One line, whatever the library put in its message.
std::string oneLine(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    // The tool reports every error itself, once, on one line.
    cimg_library::cimg::exception_mode(0);
    try {
        const tandrel::CommandLine line =
            tandrel::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
        switch (line.action) {
        case tandrel::CommandLine::Action::ShowUsage:
            tandrel::printUsage(std::cout);
            return kUsageStatus;
        case tandrel::CommandLine::Action::ShowVersion:
            std::cout << "tandrel " << TANDREL_VERSION << "\n";
            return 0;
        case tandrel::CommandLine::Action::Convert:
            break;
        }
        tandrel::installOutputSignalHandlers();
        tandrel::runConversion(line.settings, std::cerr);
        return 0;
    } catch (const tandrel::ArgumentError& e) {
        std::cerr << "tandrel: " << oneLine(e.what()) << "\n";
        return kUsageStatus;
    } catch (const std::exception& e) {
        std::cerr << "tandrel: " << oneLine(e.what()) << "\n";
        return kFailureStatus;
    }
}
