// qel: runs the library's functions on files from the command line.
#include <algorithm>
#include <cstring>
#include <iostream>

#include "commands.h"

namespace qel_tool {

// Holds the command table and picks the command to run. Registration objects in the command files
// add their entries before main starts, and because the table is a static inside this function, it
// is built on first use whatever order those files are initialised in. main sorts it once, then
// help, the demo and the lookup by name all walk the same table.
std::vector<Command>& commands() {
    static std::vector<Command> all;
    return all;
}

}  // namespace qel_tool

namespace {

using namespace qel_tool;

void sort_commands() {
    std::sort(commands().begin(), commands().end(), [](const Command& a, const Command& b) { return a.order < b.order; });
}

void print_help() {
    std::cout << "usage: qel COMMAND [ARGS...]\n\n"
                 "Runs one function of the qel library on files (\"-\" reads standard input).\n\n"
                 "commands:\n";
    for (const Command& c : commands()) {
        std::string head = std::string("  ") + c.name + " " + c.synopsis;
        std::cout << head << "\n      " << c.summary << "\n";
    }
    std::cout << "  demo [DIR]\n      Runs every command on the bundled examples (or those in DIR).\n"
                 "  --help\n      Shows this text.\n";
}

int run_demo(const std::string& dir) {
    int status = 0;
    for (const Command& c : commands()) {
        if (c.demo == nullptr) continue;
        std::cout << "== " << c.name << "\n";
        // A failed demo is noted but doesn't stop the ones after it.
        if (c.demo(dir) != 0) status = 1;
        std::cout << "\n";
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    sort_commands();
    if (argc < 2) {
        print_help();
        // Running with no command is bad usage and gives 2, while asking for help below gives 0.
        return 2;
    }
    const std::string name = argv[1];
    const Args args(argv + 2, argv + argc);
    // These names and demo are tested before the table, so a registered command with such a name
    // would never be reached.
    if (name == "--help" || name == "-h" || name == "help") {
        print_help();
        return 0;
    }
    if (name == "demo") {
        if (args.size() > 1) return usage_error("demo takes at most one directory");
        return run_demo(args.empty() ? QEL_EXAMPLES_DIR : args[0]);
    }
    for (const Command& c : commands()) {
        if (name != c.name) continue;
        // Help is recognised only as the first argument; further along, the same word goes to the
        // command as an ordinary argument.
        if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
            std::cout << "usage: qel " << c.name << " " << c.synopsis << "\n" << c.summary << "\n";
            return 0;
        }
        return c.run(args);
    }
    return usage_error("unknown command '" + name + "'");
}
