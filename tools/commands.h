// Subcommands of the qel tool. Each cmd_<topic>.cpp registers its own with a
// static Registration, so adding a command touches no other file.
#pragma once

#include <string>
#include <vector>

#include "tool_io.h"

namespace qel_tool {

struct Command {
    int order;              // place in the help listing and the demo
    const char* name;
    const char* synopsis;   // the arguments, as shown in the help
    const char* summary;    // one line
    int (*run)(const Args& args);
    // Runs the command on the bundled examples (directory given) and prints
    // what it found; null when the command has no demo.
    int (*demo)(const std::string& examples);
};

std::vector<Command>& commands();

struct Registration {
    explicit Registration(const Command& c) { commands().push_back(c); }
};

}  // namespace qel_tool
