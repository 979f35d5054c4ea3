/*
 * Declares tsrtrace's options on a CLI11 App, each with a check run by tshost::cli::Check that
 * returns an empty string to accept or a message to refuse. Event names must match the fixed
 * Events list exactly. The provider must be the driver's, by name or identifier, in any case.
 * ParseTrace wires this into a fresh App with the shared conventions and returns cli::Parse's
 * outcome. DeclareTrace can also be used alone to put the same options on another App.
 */
#include "traceoptions.h"

#include <tshost/cli.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>

namespace tshost::tools {

namespace {

// Every event the driver's provider writes; a test holds this list to the
// driver's own source.
constexpr std::array<std::string_view, 35> Events = {
    "FormatRefused",      "ProposedFormat2",   "Format",           "NotificationBuffer", "WritePacket",
    "QueueFull",          "PacketCount",       "PresentationPosition", "SetState",       "StreamSummary",
    "ClockStart",         "SilenceFill",       "PacketStart",      "Notify",             "NetDriverInit",
    "NetReceiver",        "NetIdentity",       "NetStart",         "NetStop",            "NetReceiverSet",
    "NetIdentityReload",  "NetIdentityRetried", "NetFormatsChanged", "NetStreamQueueFull", "NetStreamBegin",
    "NetStreamEnd",       "NetSocketFailed",   "NetSocketOpen",    "NetSocketClosed",    "NetCaps",
    "NetStatus",          "NetStreamDone",     "NetReceiverChanged", "NetThreadPriority", "NetSocketBroken",
};

// Compares case-insensitively, one character at a time. Converting through unsigned char keeps
// negative char values out of tolower.
bool SameText(std::string_view A, std::string_view B)
{
    return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

// A view of the static list, valid for the whole run.
std::span<const std::string_view> DriverEvents()
{
    return Events;
}

void DeclareTrace(CLI::App& App, TraceOptions& Out)
{
    App.add_flag("--json", Out.Json, "one JSON object a line instead of text");
    cli::NoValue(App.get_option("--json"));
    // Each --event takes exactly one name, and TakeAll keeps every repetition in Out.Events.
    cli::Check(App.add_option("--event", Out.Events, "print only this event (repeatable; --list-events names them)")
                   ->type_name("NAME")
                   ->expected(1)
                   ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll),
               [](const std::string& V) {
                   // The match is exact and case-sensitive, unlike the provider's.
                   if (std::find(Events.begin(), Events.end(), V) != Events.end())
                       return std::string();
                   return "unknown event \"" + V + "\" (tsrtrace --list-events names them)";
               });
    cli::NoValue(App.add_flag("--list-events", Out.ListEvents, "print the names of the driver's events and exit"));
    cli::Check(App.add_option("--seconds", Out.Seconds, "stop after N seconds (default: when interrupted)")
                   ->type_name("N"),
               [](const std::string& V) {
                   char* End = nullptr;
                   // Empty text becomes NaN, and the comparison below refuses NaN. "1e3" passes as
                   // 1000; "5s" stops strtod early and is refused. An infinite result fails the
                   // upper bound.
                   const double S = V.empty() ? NAN : std::strtod(V.c_str(), &End);
                   if (V.empty() || *End != '\0' || !(S > 0 && S <= 86400))
                       return "--seconds needs a length in seconds above 0 and at most 86400 (got \"" + V + "\")";
                   return std::string();
               });
    cli::Check(App.add_option("--provider", Out.Provider,
                              "the provider, by name or {GUID} (default and only one known: Tessora.Driver)")
                   ->type_name("NAME"),
               [](const std::string& V) {
                   // The events are the driver's: another provider's would
                   // be neither named nor printed right.
                   if (SameText(V, DriverProvider) || SameText(V, DriverProviderId) ||
                       SameText("{" + V + "}", DriverProviderId))
                       return std::string();
                   return "unknown provider \"" + V + "\" (tsrtrace knows " + std::string(DriverProvider) + ", " +
                          std::string(DriverProviderId) + ")";
               });
    cli::Check(App.add_option("--root", Out.Root, "the machine root (default: $TESSORA_ROOT, else the default root)")
                   ->type_name("DIR"),
               [](const std::string& V) { return V.empty() ? std::string("--root needs a folder") : std::string(); });
}

// Out is filled while parsing, so on success it holds every option given on top of its defaults.
cli::Parsed ParseTrace(const std::vector<std::string>& Args, TraceOptions& Out)
{
    CLI::App App("Prints the driver's trace events until interrupted or for N seconds. Times are seconds since the\n"
                 "session began; the first line gives the wall-clock time it began.",
                 "tsrtrace");
    cli::Conventions(App, TESSORA_VERSION);
    DeclareTrace(App, Out);
    return cli::Parse(App, Args);
}

} // namespace tshost::tools
