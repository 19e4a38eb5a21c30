// The programs of the family, each an option table and the work of its
// command line; a program's main only hands its own to runProgram.
#pragma once

#include "tandrel/family/program.hpp"

namespace tandrel {

extern const Command kTandrelCommand;  // src/commands/tandrel_command.cpp
extern const Command kUnwrapCommand;   // src/commands/unwrap_command.cpp
extern const Command kCloudCommand;    // src/commands/cloud_command.cpp
extern const Command kPreviewCommand;  // src/commands/preview_command.cpp
// Made on first use, from the item programs' tables.
const Command& batchCommand();           // src/commands/batch_command.cpp
extern const Command kCalibrateCommand;  // src/commands/calibrate_command.cpp
extern const Command kReportCommand;     // src/commands/report_command.cpp

}  // namespace tandrel
