// tandrel-unwrap: one scene at two or three modulation frequencies in, its
// unwrapped depth (with amplitude, intensity, residual and validity) out.
#include "tandrel/commands/commands.hpp"

int main(int argc, char** argv) { return tandrel::runProgram(tandrel::kUnwrapCommand, argc, argv); }
