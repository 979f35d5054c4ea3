// The main of the console programs that run on the platform's user mode
// (the product's tools and the platform's probes): they belong to this
// machine, whose root is named by its environment variable and whose host
// listens on its socket there.
#include <tshost/protocol.h>

#include <standin/program.h>

int main(int argc, char** argv)
{
    return standin::win32::StartConsoleProgram(argc, argv, {tshost::MachineRootVariable, tshost::SocketName});
}
