#pragma once
// What a program's own functions write to standard output and standard
// error, captured in the test's process by pointing both descriptors at
// temporary files while the object lives. Whatever is left untaken when the
// object goes (a failed assertion's message among it) is passed on to the
// real streams.
#include <cstdio>
#include <string>
#include <unistd.h>

namespace tsrtest {

struct CapturedOutput {
    std::string Out;
    std::string Err;
};

class OutputCapture {
public:
    OutputCapture() { Start(); }
    ~OutputCapture()
    {
        Restore();
        const std::string Out = Read(0), Err = Read(1);
        std::fwrite(Out.data(), 1, Out.size(), stdout);
        std::fwrite(Err.data(), 1, Err.size(), stderr);
    }
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // Ends the capture; the bytes written to each stream.
    std::string Out() { return Take(0); }
    std::string Err() { return Take(1); }
    // What both streams got since the capture started or since the last
    // call; the capture goes on.
    CapturedOutput Next()
    {
        Restore();
        CapturedOutput C{Read(0), Read(1)};
        Start();
        return C;
    }

private:
    static int Fd(int i) { return i == 0 ? STDOUT_FILENO : STDERR_FILENO; }
    void Start()
    {
        std::fflush(stdout);
        std::fflush(stderr);
        for (int i = 0; i < 2; ++i) {
            m_Files[i] = std::tmpfile();
            if (m_Files[i] == nullptr)
                continue;
            m_Saved[i] = ::dup(Fd(i));
            ::dup2(::fileno(m_Files[i]), Fd(i));
        }
    }
    void Restore()
    {
        std::fflush(stdout);
        std::fflush(stderr);
        for (int i = 0; i < 2; ++i)
            if (m_Saved[i] >= 0) {
                ::dup2(m_Saved[i], Fd(i));
                ::close(m_Saved[i]);
                m_Saved[i] = -1;
            }
    }
    // The bytes of one stream's file, which is closed.
    std::string Read(int i)
    {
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
    std::string Take(int i)
    {
        Restore();
        return Read(i);
    }

    std::FILE* m_Files[2] = {nullptr, nullptr};
    int m_Saved[2] = {-1, -1};
};

} // namespace tsrtest
