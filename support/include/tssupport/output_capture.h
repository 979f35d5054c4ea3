#pragma once
// What the tool's own functions write to standard output and standard
// error, captured in the test's process by pointing both descriptors at
// temporary files while the object lives.
#include <cstdio>
#include <string>
#include <unistd.h>

namespace tsrctltest {

class OutputCapture {
public:
    OutputCapture()
    {
        std::fflush(stdout);
        std::fflush(stderr);
        for (int i = 0; i < 2; ++i) {
            m_Files[i] = std::tmpfile();
            m_Saved[i] = ::dup(Fd(i));
            ::dup2(::fileno(m_Files[i]), Fd(i));
        }
    }
    ~OutputCapture()
    {
        Restore();
        for (auto* F : m_Files)
            if (F != nullptr)
                std::fclose(F);
    }
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // Ends the capture; the bytes written to each stream.
    std::string Out() { return Take(0); }
    std::string Err() { return Take(1); }

private:
    static int Fd(int i) { return i == 0 ? STDOUT_FILENO : STDERR_FILENO; }
    void Restore()
    {
        for (int i = 0; i < 2; ++i)
            if (m_Saved[i] >= 0) {
                ::dup2(m_Saved[i], Fd(i));
                ::close(m_Saved[i]);
                m_Saved[i] = -1;
            }
    }
    std::string Take(int i)
    {
        Restore();
        if (m_Files[i] == nullptr)
            return {};
        std::string Text;
        std::rewind(m_Files[i]);
        char Buffer[4096];
        size_t Got;
        while ((Got = std::fread(Buffer, 1, sizeof(Buffer), m_Files[i])) > 0)
            Text.append(Buffer, Got);
        std::fclose(m_Files[i]);
        m_Files[i] = nullptr;
        return Text;
    }

    std::FILE* m_Files[2] = {nullptr, nullptr};
    int m_Saved[2] = {-1, -1};
};

} // namespace tsrctltest
