// commands.h - the tool's commands, one unit each (tools/cmd_*.cpp). A
// command parses its own words with the shared parser (tools/options.h) and
// throws Usage or Failure; main lists them.
#pragma once

namespace qxtool {

struct Command {
    const char* name;
    const char* help;                   // what 'qxpcx NAME --help' prints
    int (*run)(int argc, char** argv);  // the words after the command's name
};

extern const Command kInfoCommand;
extern const Command kExportCommand;
extern const Command kImportCommand;
extern const Command kAddCommand;
extern const Command kDeleteCommand;
extern const Command kSheetCommand;
extern const Command kCompactCommand;
extern const Command kCheckCommand;
extern const Command kRepairCommand;

}  // namespace qxtool
