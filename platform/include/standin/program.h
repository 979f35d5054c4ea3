#pragma once
// A console program's start (not part of the Windows surface): the process
// joins its machine and runs the program's wmain. The program's own main
// names the machine: the environment variable that holds the machine root
// and the socket its owner listens on there.
namespace standin::win32 {

struct ProgramMachine {
    const char* RootVariable = nullptr; // unset or empty: the store's default root
    const char* SocketName = nullptr;   // in the machine root
};

// Returns wmain's result, the program's exit status.
int StartConsoleProgram(int argc, char** argv, const ProgramMachine& Machine);

} // namespace standin::win32
