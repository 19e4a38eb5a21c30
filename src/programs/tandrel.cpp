// tandrel: four raw ToF phase frames in, intensity/amplitude/phase/depth maps out.
#include "tandrel/commands/commands.hpp"

int main(int argc, char** argv) {
    return tandrel::runProgram(tandrel::kTandrelCommand, argc, argv);
}
