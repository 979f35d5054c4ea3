#pragma once
// What the command lines of our own programs have in common: "--opt value"
// and "--opt=value", --help on standard output with status 0, --version, a
// repeated option's last value counting, and a usage error named on standard
// error with status 2.
#include <tshost/cli_outcome.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace tshost::cli {

// Sets the conventions on a program's parser; Version is the release.
inline void Conventions(CLI::App& App, const std::string& Version)
{
    App.set_version_flag("--version", App.get_name() + " " + Version);
    App.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    App.get_formatter()->column_width(26);
}

// Thrown by an option's own check: the message is the whole sentence
// (CLI11 would put the option's name before a ValidationError's).
[[noreturn]] inline void Refuse(const std::string& Message)
{
    throw CLI::ConversionError(Message);
}

// A flag written "--flag=value" is a mistake, not a way to turn it off.
inline CLI::Option* NoValue(CLI::Option* Flag)
{
    const std::string Name = Flag->get_name();
    Flag->check(CLI::Validator(
        [Name](std::string& V) -> std::string {
            if (!V.empty() && V != "true")
                Refuse(Name + " takes no value");
            return {};
        },
        ""));
    return Flag;
}

// Checks each value of Opt: Why returns the whole sentence of a refusal, or
// nothing.
inline CLI::Option* Check(CLI::Option* Opt, std::function<std::string(const std::string&)> Why)
{
    Opt->check(CLI::Validator(
        [Why](std::string& V) -> std::string {
            if (std::string Reason = Why(V); !Reason.empty())
                Refuse(Reason);
            return {};
        },
        ""));
    return Opt;
}

// Parses Args (without the program's name).
inline Parsed Parse(CLI::App& App, std::vector<std::string> Args)
{
    std::reverse(Args.begin(), Args.end()); // CLI11 takes them last first
    try {
        App.parse(Args);
        return {};
    } catch (const CLI::CallForHelp&) {
        return {Parsed::What::Help, App.help()};
    } catch (const CLI::CallForAllHelp&) {
        return {Parsed::What::Help, App.help("", CLI::AppFormatMode::All)};
    } catch (const CLI::CallForVersion& E) {
        return {Parsed::What::Version, std::string(E.what()) + "\n"};
    } catch (const CLI::ExtrasError&) {
        const std::vector<std::string> Left = App.remaining();
        const std::string First = Left.empty() ? std::string() : Left.front();
        if (!First.empty() && First[0] == '-')
            return {Parsed::What::Usage, "unknown option \"" + First + "\""};
        return {Parsed::What::Usage, App.get_name() + " takes no argument \"" + First + "\""};
    } catch (const CLI::ArgumentMismatch& E) {
        // "--opt: 1 required TEXT missing" says in its own words that the
        // value is missing.
        const std::string What = E.what();
        const size_t Colon = What.find(':');
        if (Colon != std::string::npos && What.find("missing") != std::string::npos)
            return {Parsed::What::Usage, What.substr(0, Colon) + " needs a value"};
        return {Parsed::What::Usage, What};
    } catch (const CLI::ParseError& E) {
        return {Parsed::What::Usage, E.what()};
    }
}

inline int ParseMain(CLI::App& App, int argc, char** argv)
{
    return Report(App.get_name(), Parse(App, std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc)));
}

} // namespace tshost::cli
