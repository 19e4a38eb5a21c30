// tandrel-batch: many conversions from a manifest, in parallel, resumable.
#include "tandrel/commands/commands.hpp"

int main(int argc, char** argv) { return tandrel::runProgram(tandrel::batchCommand(), argc, argv); }
