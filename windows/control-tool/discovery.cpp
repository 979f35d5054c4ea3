// Receiver discovery until DNS-SD browsing and resolution are available
// here: nothing is found, and the tool says so as it would when nothing
// answers.
#include "tsrctl.h"

int CommandList()
{
    PrintErr("浏览 %s 失败（错误 %ld）\n", "_tessora._udp.local", static_cast<long>(ERROR_NOT_SUPPORTED));
    return 1;
}

int ResolveReceiverByName(const std::u16string& Name, ResolvedReceiver* Out)
{
    *Out = {};
    PrintErr("没有找到接收端「%s」：tsrctl list 看看有哪些（名字要完全一致）\n", Utf8(Name).c_str());
    return 1;
}
