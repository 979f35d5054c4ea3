// What discovery needs of the rest of tsrctl, for running it inside the
// test: output captured per stream, and UTF-16 to UTF-8.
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

std::string Utf8(const std::u16string& Text)
{
    std::string Out;
    for (size_t i = 0; i < Text.size(); ++i) {
        char32_t c = Text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < Text.size() && Text[i + 1] >= 0xDC00 && Text[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (Text[++i] - 0xDC00);
        else if (c >= 0xD800 && c < 0xE000)
            c = 0xFFFD;
        if (c < 0x80) {
            Out += char(c);
        } else if (c < 0x800) {
            Out += char(0xC0 | c >> 6);
            Out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            Out += char(0xE0 | c >> 12);
            Out += char(0x80 | (c >> 6 & 0x3F));
            Out += char(0x80 | (c & 0x3F));
        } else {
            Out += char(0xF0 | c >> 18);
            Out += char(0x80 | (c >> 12 & 0x3F));
            Out += char(0x80 | (c >> 6 & 0x3F));
            Out += char(0x80 | (c & 0x3F));
        }
    }
    return Out;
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
