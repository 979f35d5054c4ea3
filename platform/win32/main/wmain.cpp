// A console program's start: the process joins its machine (the machine
// root named in its environment), takes its command line as UTF-16 and runs
// the program's wmain, whose result is the exit status.
#include "../win32_private.h"

#include <standin/store.h>
#include <tshost/protocol.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

int wmain(int argc, WCHAR** argv);

int main(int argc, char** argv)
{
    // A closed pipe is a failed write for a Windows program, not its end.
    std::signal(SIGPIPE, SIG_IGN);
    standin::store::SetMachineRootFromEnvironment(tshost::MachineRootVariable);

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
