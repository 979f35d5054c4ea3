/*
 * Builds a CLI11 App for tsrplay that writes straight into PlayOptions, then checks the
 * combinations that CLI11's own constraints do not cover. Parse errors, help and version go
 * through tshost::cli::Report, and combination errors through Usage. Either way their status is
 * returned. Only when every check passes does the function return -1, meaning there is something
 * to play.
 */
#include "playoptions.h"

#include <tshost/cli.h>

#include <string>
#include <vector>

#ifndef TESSORA_VERSION
#error "the build says which release this is"
#endif

namespace tshost::tools {

namespace {

// Its value becomes ParsePlay's exit status unchanged.
int Usage(const std::string& Why)
{
    return tshost::cli::UsageError("tsrplay", Why);
}

} // namespace

int ParsePlay(int Argc, const char* const* Argv, PlayOptions& Out)
{
    CLI::App App{"Plays audio files or a generated signal into the machine's speaker, through the host's audio "
                 "engine. Shared mode (the default) mixes with other programs in the speaker's format; "
                 "--exclusive sends the file's own format unchanged.",
                 "tsrplay"};
    tshost::cli::Conventions(App, TESSORA_VERSION);
    App.add_option("FILE", Out.Paths,
                   "audio files played one after another: WAV (PCM, float, extensible, RF64), W64, FLAC, AIFF and "
                   "whatever else libsndfile reads, or DSF (sent as DoP); - reads standard input");
    auto* Tone = App.add_option("--tone", Out.ToneHz, "a sine at HZ instead of files")
                     ->type_name("HZ")
                     ->check(CLI::Range(1.0, 400000.0));
    auto* Level = App.add_option("--level", Out.LevelDb, "the tone's level in dB below full scale (default -6)")
                      ->type_name("DB")
                      ->check(CLI::Range(-120.0, 0.0));
    bool WantSilence = false, WantDop = false;
    auto* Silence = App.add_flag("--silence", WantSilence, "digital silence instead of files");
    auto* Dop = App.add_flag("--dop-test", WantDop, "a DSD test signal sent as DoP instead of files");
    auto* Seconds = App.add_option("--seconds", Out.Seconds, "length of a generated signal (default 5)")
                        ->type_name("N")
                        ->check(CLI::Range(0.001, 86400.0));
    auto* Rate = App.add_option("--rate", Out.Rate, "rate of a generated signal in exclusive mode (default 48000)")
                     ->type_name("HZ")
                     ->check(CLI::Range(8000u, 768000u));
    auto* Bits = App.add_option("--bits", Out.Bits, "sample width of a generated signal in exclusive mode (default 24)")
                     ->type_name("N")
                     ->check(CLI::IsMember({16u, 24u, 32u}));
    App.add_flag("--exclusive", Out.Exclusive, "play the file's own format instead of the speaker's shared format");
    App.add_flag("--quiet", Out.Quiet, "no progress line");
    auto* Root = App.add_option("--root", Out.Root, "the machine's root folder (default: $TESSORA_ROOT)")->type_name("DIR");
    // These pairwise excludes make parsing fail when more than one generated signal is named.
    // --level without --tone fails as well.
    Tone->excludes(Silence)->excludes(Dop);
    Silence->excludes(Dop);
    Level->needs(Tone);

    // Drops the program's name when Argc gives one.
    const std::vector<std::string> Args(Argv + (Argc > 0 ? 1 : 0), Argv + Argc);
    // A status of 0 or more means parsing already settled the run (help, version or a parse
    // error).
    if (const int Status = tshost::cli::Report("tsrplay", tshost::cli::Parse(App, Args)); Status >= 0)
        return Status;

    // The excludes above keep this at 0 or 1, so it only tells whether a generated signal was
    // asked for.
    const int Generated = int(Tone->count() > 0) + int(WantSilence) + int(WantDop);
    if (Generated > 0 && !Out.Paths.empty())
        return Usage("Play files or a generated signal, not both.");
    if (Generated == 0 && Out.Paths.empty())
        return Usage("Name a file to play (- for standard input), or --tone HZ, --silence or --dop-test.");
    // Checked in this order. With no generated signal it falls through to Files.
    Out.Signal = *Tone ? PlayOptions::What::Tone
                       : WantSilence ? PlayOptions::What::Silence
                                     : WantDop ? PlayOptions::What::DopTest : PlayOptions::What::Files;
    // An option object tests true once given. "--tone 440 --rate 96000" without --exclusive is
    // refused here.
    if ((*Rate || *Bits) && (Out.Signal == PlayOptions::What::Files || !Out.Exclusive))
        return Usage("--rate and --bits set a generated signal's format in exclusive mode.");
    if (*Seconds && Out.Signal == PlayOptions::What::Files)
        return Usage("--seconds is for generated signals; a file plays to its end.");
    // Catches "--root" given an empty folder.
    if (*Root && Out.Root.empty())
        return Usage("--root needs a folder.");
    return -1;
}

} // namespace tshost::tools
