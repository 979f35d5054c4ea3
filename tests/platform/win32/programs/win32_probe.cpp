// A console program on the user-mode stand-in, for the tests: it does one
// thing its command line names and writes what it saw to standard output.
//   args ...                    each argument's UTF-16 units in hex, a line each
//   print TEXT                  TEXT on standard output the way a console program
//                               does it; "console" or "file" on standard error
//   regset KEY NAME TEXT        create HKLM\KEY and set NAME to TEXT (REG_SZ)
//   regget KEY NAME             read NAME (REG_SZ) from HKLM\KEY
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

void Write(HANDLE Handle, const std::string& Text)
{
    DWORD written = 0;
    WriteFile(Handle, Text.data(), DWORD(Text.size()), &written, nullptr);
}

void Out(const std::string& Text)
{
    Write(GetStdHandle(STD_OUTPUT_HANDLE), Text);
}

std::string Narrow(const WCHAR* Text)
{
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, Text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(size_t(bytes > 0 ? bytes : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, Text, -1, out.data(), bytes, nullptr, nullptr);
    out.resize(out.size() - 1);
    return out;
}

int Args(int argc, WCHAR** argv)
{
    for (int i = 2; i < argc; ++i) {
        std::string line;
        for (const WCHAR* p = argv[i]; *p; ++p) {
            char unit[16];
            std::snprintf(unit, sizeof(unit), "%s%04x", line.empty() ? "" : " ", unsigned(*p));
            line += unit;
        }
        Out(line + "\n");
    }
    return 0;
}

int Print(const WCHAR* Text)
{
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(out, &mode)) {
        DWORD length = 0;
        while (Text[length])
            ++length;
        DWORD written = 0;
        const BOOL ok = WriteConsoleW(out, Text, length, &written, nullptr);
        Write(GetStdHandle(STD_ERROR_HANDLE), ok && written == length ? "console" : "console failed");
    } else {
        Out(Narrow(Text));
        Write(GetStdHandle(STD_ERROR_HANDLE), GetLastError() == ERROR_INVALID_HANDLE ? "file" : "file?");
    }
    return 0;
}

int RegSet(const WCHAR* Key, const WCHAR* Name, const WCHAR* Text)
{
    HKEY key = nullptr;
    DWORD disposition = 0;
    const LSTATUS created =
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, Key, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key,
                        &disposition);
    Out("create " + std::to_string(created) + "\n");
    if (created != ERROR_SUCCESS)
        return 1;
    DWORD units = 0;
    while (Text[units])
        ++units;
    const LSTATUS set = RegSetValueExW(key, Name, 0, REG_SZ, reinterpret_cast<const BYTE*>(Text),
                                       (units + 1) * sizeof(WCHAR));
    Out("set " + std::to_string(set) + "\n");
    RegCloseKey(key);
    return set == ERROR_SUCCESS ? 0 : 1;
}

int RegGet(const WCHAR* Key, const WCHAR* Name)
{
    WCHAR text[64] = {};
    DWORD size = sizeof(text);
    const LSTATUS got = RegGetValueW(HKEY_LOCAL_MACHINE, Key, Name, RRF_RT_REG_SZ, nullptr, text, &size);
    Out("get " + std::to_string(got) + " " + (got == ERROR_SUCCESS ? Narrow(text) : std::string()) + "\n");
    return got == ERROR_SUCCESS ? 0 : 1;
}

bool Is(const WCHAR* Arg, const char* Word)
{
    for (; *Word; ++Arg, ++Word)
        if (*Arg != WCHAR(*Word))
            return false;
    return *Arg == 0;
}

} // namespace

int wmain(int argc, WCHAR** argv)
{
    if (argc >= 2 && Is(argv[1], "args"))
        return Args(argc, argv);
    if (argc == 3 && Is(argv[1], "print"))
        return Print(argv[2]);
    if (argc == 5 && Is(argv[1], "regset"))
        return RegSet(argv[2], argv[3], argv[4]);
    if (argc == 4 && Is(argv[1], "regget"))
        return RegGet(argv[2], argv[3]);
    return 2;
}
