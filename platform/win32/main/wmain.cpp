// A console program's start: the process joins its machine (the machine
// root named in its environment, reached through the socket its owner
// listens on), takes its command line as UTF-16 and runs the program's
// wmain, whose result is the exit status.
#include "../win32_private.h"

#include <standin/store.h>
#include <standin/program.h>
#include <standin/syscall.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

int wmain(int argc, WCHAR** argv);

int standin::win32::StartConsoleProgram(int argc, char** argv, const ProgramMachine& Machine)
{
    // A closed pipe is a failed write for a Windows program, not its end.
    std::signal(SIGPIPE, SIG_IGN);
    if (Machine.RootVariable)
        standin::store::SetMachineRootFromEnvironment(Machine.RootVariable);
    if (Machine.SocketName)
        standin::syscall::SetConnector(standin::syscall::SocketInMachineRoot(Machine.SocketName));

    // Bytes that are not UTF-8 become U+FFFD; the program sees the rest.
    std::vector<std::wstring> args;
    args.reserve(size_t(argc));
    for (int i = 0; i < argc; ++i)
        args.push_back(standin::text::WideFromUtf8(argv[i] ? std::string_view(argv[i]) : std::string_view()));
    std::vector<WCHAR*> pointers;
    for (auto& a : args)
        pointers.push_back(a.data());
    pointers.push_back(nullptr);
    return wmain(argc, pointers.data());
}
