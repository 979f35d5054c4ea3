#pragma once
// What parsing a command line came to, and how a program reports it: kept
// apart from the parser itself so that code which only looks at the outcome
// does not compile the parser.
#include <cstdio>
#include <string>

namespace tshost::cli {

constexpr int ExitOk = 0;
constexpr int ExitUsage = 2;

struct Parsed {
    enum class What { Run, Help, Version, Usage } Outcome = What::Run;
    std::string Text; // the usage text, the version line or the reason
    bool Ok() const { return Outcome == What::Run; }
};

// A usage error: the reason on standard error, and the status to exit with.
inline int UsageError(const std::string& Program, const std::string& Why)
{
    std::fprintf(stderr, "%s: %s\n(%s --help lists the options)\n", Program.c_str(), Why.c_str(), Program.c_str());
    return ExitUsage;
}

// Prints what Parse found; the status to exit with, or -1 when the program
// goes on.
inline int Report(const std::string& Program, const Parsed& P)
{
    switch (P.Outcome) {
    case Parsed::What::Run:
        return -1;
    case Parsed::What::Help:
    case Parsed::What::Version:
        std::fputs(P.Text.c_str(), stdout);
        return ExitOk;
    case Parsed::What::Usage:
        break;
    }
    return UsageError(Program, P.Text);
}

} // namespace tshost::cli
