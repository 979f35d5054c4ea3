// tsrplay's own readings of a file: the WAV header check it makes before
// libsndfile reads, and the DSF reader from its headers to its last frame.
// Whatever the bytes, the verdict is a sentence, and nothing is read past
// their end.
#include "dsfsource.h"
#include "filesource.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    // The header check sees the file's start and its whole length.
    const auto Wav = tshost::tools::CheckWavHeader(Data, Size, Size, "input");
    if (!Wav.Ok() && Wav.Message.empty())
        __builtin_trap();

    // The DSF reader over the bytes as a file of exactly that length, and
    // as standard input from a pipe whose first bytes were taken off to
    // tell what it holds (it cannot go back, and its length is unknown).
    for (const bool Stream : {false, true}) {
        if (Size < (Stream ? 5u : 1u))
            return 0;
        const size_t Prefix = Stream ? 4 : 0;
        std::vector<uint8_t> Copy(Data + Prefix, Data + Size);
        std::FILE* File = fmemopen(Copy.data(), Copy.size(), "rb");
        if (File == nullptr)
            return 0;
        std::unique_ptr<tshost::tools::DsfSource> Dsf;
        const auto R = tshost::tools::DsfSource::Open(File, "input", Dsf, Stream ? Data : nullptr, Prefix);
        if (!R.Ok()) {
            if (R.Message.empty())
                __builtin_trap();
            continue;
        }
        // Read it all, in pieces as a stream takes it; a file that promises
        // more than it holds ends early with a reason.
        std::vector<BYTE> Frames(size_t(4096) * Dsf->Format().BlockAlign());
        ULONG64 Got = 0;
        for (ULONG n; (n = Dsf->Read(Frames.data(), 4096)) > 0;)
            Got += n;
        if (Got != Dsf->Frames() && Dsf->Failure().empty())
            __builtin_trap();
    }
    return 0;
}
