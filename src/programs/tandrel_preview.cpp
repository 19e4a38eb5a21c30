// tandrel-preview: the maps of one run drawn into one PNG picture.
#include "tandrel/commands/commands.hpp"

int main(int argc, char** argv) {
    return tandrel::runProgram(tandrel::kPreviewCommand, argc, argv);
}
