// Console output: PrintOut and PrintErr write UTF-8 to a file or pipe and
// UTF-16 to a console.
#include "tsrctl.h"

#include <cstdarg>
#include <cstdio>

namespace {

constexpr int OutputBufferBytes = 1024;

void PrintTo(DWORD Which, const char* Format, va_list Arguments)
{
    char Text[OutputBufferBytes];
    const int Length = std::vsnprintf(Text, sizeof(Text), Format, Arguments);
    if (Length <= 0)
        return;
    const DWORD Bytes = Length >= OutputBufferBytes ? DWORD(OutputBufferBytes - 1) : DWORD(Length);

    const HANDLE Out = GetStdHandle(Which);
    if (Out == INVALID_HANDLE_VALUE || Out == nullptr)
        return;
    DWORD Written = 0;
    DWORD Mode = 0;
    if (GetConsoleMode(Out, &Mode)) {
        // A console shows UTF-16 correctly whatever its code page.
        WCHAR Wide[OutputBufferBytes];
        const int Units = MultiByteToWideChar(CP_UTF8, 0, Text, int(Bytes), Wide, OutputBufferBytes);
        if (Units > 0)
            WriteConsoleW(Out, Wide, DWORD(Units), &Written, nullptr);
        return;
    }
    WriteFile(Out, Text, Bytes, &Written, nullptr);
}

} // namespace

void PrintOut(const char* Format, ...)
{
    va_list Arguments;
    va_start(Arguments, Format);
    PrintTo(STD_OUTPUT_HANDLE, Format, Arguments);
    va_end(Arguments);
}

void PrintErr(const char* Format, ...)
{
    va_list Arguments;
    va_start(Arguments, Format);
    PrintTo(STD_ERROR_HANDLE, Format, Arguments);
    va_end(Arguments);
}
