// tsrseed: puts the driver on a machine root the way an installed package
// leaves it (the image in the drivers folder, the root device bound to the
// package) and optionally sets the receiver. An internal step for the demo
// and for hand tests until the installer does this through SetupAPI.
#include <standin/machine.h>
#include <standin/store.h>
#include <zwapi.h>

#include <sys/random.h>

#include <cstdio>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

std::u16string Utf16(const std::string& Ascii) { return std::u16string(Ascii.begin(), Ascii.end()); }

int Usage()
{
    std::fprintf(stderr, "usage: tsrseed --root DIR --image FILE [--receiver A.B.C.D:PORT]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string Root, Image, Receiver;
    for (int i = 1; i < argc; ++i) {
        const bool HasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--root") == 0 && HasValue)
            Root = argv[++i];
        else if (std::strcmp(argv[i], "--image") == 0 && HasValue)
            Image = argv[++i];
        else if (std::strcmp(argv[i], "--receiver") == 0 && HasValue)
            Receiver = argv[++i];
        else
            return Usage();
    }
    if (Root.empty() || Image.empty())
        return Usage();
    for (char c : Receiver)
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == ':')) {
            std::fprintf(stderr, "tsrseed: the receiver must be an IPv4 address and a port, like 127.0.0.1:4020.\n");
            return 2;
        }

    namespace fs = std::filesystem;
    standin::store::SetMachineRoot(Root);
    std::error_code Error;
    const fs::path From = Image;
    fs::create_directories(standin::machine::DriversFolder(), Error);
    fs::copy_file(From, standin::machine::DriversFolder() + "/" + From.filename().string(),
                  fs::copy_options::overwrite_existing, Error);
    if (Error) {
        std::fprintf(stderr, "tsrseed: cannot copy %s into the machine root: %s.\n", Image.c_str(),
                     Error.message().c_str());
        return 1;
    }
    if (standin::machine::SeedRootDevice(u"ROOT\\MEDIA\\0000", u"ROOT\\Tessora",
                                         {u"oem0.inf", Utf16(From.filename().string()), u"Tessora"}) != STATUS_SUCCESS) {
        std::fprintf(stderr, "tsrseed: the machine root %s cannot hold the device.\n", Root.c_str());
        return 1;
    }
    // The sender's identity, made once as an installed machine has it: the
    // receiver knows a restarted sender again by it.
    const std::u16string Product = u"\\Registry\\Machine\\SOFTWARE\\Tessora";
    standin::store::Value Existing;
    if (standin::store::QueryValue(Product, u"SenderID", Existing) != STATUS_SUCCESS) {
        uint8_t Id[16];
        if (::getrandom(Id, sizeof(Id), 0) != ssize_t(sizeof(Id)) ||
            standin::store::CreateKeyTree(Product) != STATUS_SUCCESS ||
            standin::store::SetValue(Product, u"SenderID", REG_BINARY, Id, sizeof(Id)) != STATUS_SUCCESS) {
            std::fprintf(stderr, "tsrseed: cannot write the sender's identity.\n");
            return 1;
        }
    }
    if (!Receiver.empty()) {
        const std::u16string Parameters = standin::machine::ServiceKeyPath(u"Tessora") + u"\\Parameters";
        if (standin::store::CreateKeyTree(Parameters) != STATUS_SUCCESS ||
            standin::store::SetString(Parameters, u"Receiver", Utf16(Receiver)) != STATUS_SUCCESS) {
            std::fprintf(stderr, "tsrseed: cannot write the receiver setting.\n");
            return 1;
        }
    }
    return 0;
}
