// What discovery needs of the rest of tsrctl, for running it inside the
// test: its output, captured per stream.
#include "tool_output.h"

#include "tsrctl.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

std::mutex g_Lock;
std::string g_Out, g_Err;

void Append(std::string& To, const char* Format, va_list Args)
{
    std::string Text(1024, '\0');
    const int N = std::vsnprintf(Text.data(), Text.size(), Format, Args);
    if (N <= 0)
        return;
    Text.resize(size_t(N) < Text.size() ? size_t(N) : Text.size() - 1);
    std::lock_guard<std::mutex> L(g_Lock);
    To += Text;
}

} // namespace

void PrintOut(const char* Format, ...)
{
    va_list Args;
    va_start(Args, Format);
    Append(g_Out, Format, Args);
    va_end(Args);
}

void PrintErr(const char* Format, ...)
{
    va_list Args;
    va_start(Args, Format);
    Append(g_Err, Format, Args);
    va_end(Args);
}


namespace tsrtest {

ToolOutput TakeToolOutput()
{
    std::lock_guard<std::mutex> L(g_Lock);
    ToolOutput O{g_Out, g_Err};
    g_Out.clear();
    g_Err.clear();
    return O;
}

} // namespace tsrtest
