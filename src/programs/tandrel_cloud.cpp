// tandrel-cloud: a radial depth map to a point cloud and a z-depth map.
#include "tandrel/commands/commands.hpp"

int main(int argc, char** argv) { return tandrel::runProgram(tandrel::kCloudCommand, argc, argv); }
