// tsrctl: shows and changes the state of the running Tessora driver and
// finds receivers on the local network.
#include "tsrctl.h"

namespace {

void PrintUsage()
{
    // The usage text goes to standard error, with the default port filled into its format.
    PrintErr("用法：tsrctl status\n"
             "      tsrctl list                     列出局域网里的接收端\n"
             "      tsrctl receiver                 显示接收端\n"
             "      tsrctl receiver 名字            按名字选定（见 list），保存并立即生效；要以管理员身份运行\n"
             "      tsrctl receiver IPv4[:端口]      按地址设定（端口缺省 %u），保存并立即生效；要以管理员身份运行\n"
             "      tsrctl name [名字]              显示或设置本机发给接收端的名字（\"\" 恢复为设备名称）；设置要以管理员身份运行\n",
             unsigned(DefaultReceiverPort));
}

enum class Command { Status, Receiver, Name };

} // namespace

int wmain(int argc, WCHAR** argv)
{
    // Every command is a verb plus at most one argument; anything else exits with 2.
    if (argc != 2 && argc != 3) {
        PrintUsage();
        return 2;
    }
    const std::wstring Verb = argv[1];
    // list needs no device, so it runs before OpenControlDevice; "list x" falls through to the
    // usage text.
    if (Verb == L"list" && argc == 2)
        return CommandList();

    Command What;
    // status takes no argument, while receiver and name take zero or one.
    if (Verb == L"status" && argc == 2)
        What = Command::Status;
    else if (Verb == L"receiver")
        What = Command::Receiver;
    else if (Verb == L"name")
        What = Command::Name;
    else {
        PrintUsage();
        return 2;
    }

    // One handle is shared by the chosen command and closed after it, whatever the command
    // returns.
    const HANDLE Device = OpenControlDevice();
    if (Device == INVALID_HANDLE_VALUE) {
        PrintErr("没有找到 Tessora 设备（驱动没装好或设备被禁用了？）\n");
        return 1;
    }
    int Code = 0;
    switch (What) {
    case Command::Status:
        Code = CommandStatus(Device);
        break;
    case Command::Receiver:
        // Without an argument the current value is shown; with one it is set.
        Code = argc == 2 ? CommandReceiverShow(Device) : CommandReceiverSet(Device, argv[2]);
        break;
    case Command::Name:
        Code = argc == 2 ? CommandNameShow(Device) : CommandNameSet(Device, argv[2]);
        break;
    }
    CloseHandle(Device);
    return Code;
}
