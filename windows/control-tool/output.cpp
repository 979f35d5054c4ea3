// Console output and the UTF-8 conversions of the tool's texts.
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

std::string Utf8(const WCHAR* Text, size_t Units)
{
    size_t Length = 0;
    while (Length < Units && Text[Length] != u'\0')
        ++Length;
    if (Length == 0)
        return {};
    const int Bytes = WideCharToMultiByte(CP_UTF8, 0, Text, int(Length), nullptr, 0, nullptr, nullptr);
    if (Bytes <= 0)
        return {};
    std::string Out(size_t(Bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, Text, int(Length), Out.data(), Bytes, nullptr, nullptr);
    return Out;
}

std::string Utf8(const std::u16string& Text) { return Utf8(Text.data(), Text.size()); }

size_t Utf8CutLength(const std::string& Text, size_t Limit)
{
    if (Text.size() <= Limit)
        return Text.size();
    // Step back from the limit over continuation bytes to the start of the
    // character that straddles it.
    size_t Length = Limit;
    while (Length > 0 && (static_cast<unsigned char>(Text[Length]) & 0xC0) == 0x80)
        --Length;
    return Length;
}
