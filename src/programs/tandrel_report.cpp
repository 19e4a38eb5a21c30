// tandrel-report: tandrel-batch's logs as one page with a thumbnail per item.
#include "tandrel/commands/commands.hpp"

int main(int argc, char** argv) { return tandrel::runProgram(tandrel::kReportCommand, argc, argv); }
