// tandrel-calibrate: wall captures at known distances to a calibration file.
#include "tandrel/commands/commands.hpp"

int main(int argc, char** argv) {
    return tandrel::runProgram(tandrel::kCalibrateCommand, argc, argv);
}
