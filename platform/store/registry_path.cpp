/*
 * Turns backslash paths into lists of components and resolves them against the key database, one
 * child lookup at a time. Split produces the lists that the other functions take. ResolveAbsolute
 * expects Split's output with Absolute set, checks that it starts with "Registry" and walks the
 * rest from the root row. InSoftwareHive compares folded components, and Join rebuilds a string
 * with one leading backslash per component.
 */
#include "registry_path.h"

namespace standin::store::path {

NTSTATUS Split(std::wstring_view Path, bool Absolute, std::vector<std::wstring>& Parts)
{
    Parts.clear();
    if (Absolute) {
        if (Path.empty() || Path.front() != L'\\')
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
        Path.remove_prefix(1);
    } else if (!Path.empty() && Path.front() == L'\\') {
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    }
    // A bare "\" is an invalid name. An empty relative path gives zero components, which callers
    // take to mean the open key itself.
    if (Path.empty())
        return Absolute ? STATUS_OBJECT_NAME_INVALID : STATUS_SUCCESS;
    for (;;) {
        // For the last component cut is npos, and substr(0, npos) takes the rest of the path.
        size_t cut = Path.find(L'\\');
        std::wstring_view part = Path.substr(0, cut);
        // Key names are at most 255 characters.
        if (part.empty() || part.size() > 255)
            return STATUS_OBJECT_NAME_INVALID;
        Parts.emplace_back(part);
        if (cut == std::wstring_view::npos)
            return STATUS_SUCCESS;
        Path.remove_prefix(cut + 1);
    }
}

bool InSoftwareHive(const std::vector<std::wstring>& Parts)
{
    static const wchar_t* const kHive[] = {L"REGISTRY", L"MACHINE", L"SOFTWARE"};
    if (Parts.size() < 3)
        return false;
    for (size_t i = 0; i < 3; ++i) {
        // Fold upper-cases both sides, so "registry\machine\Software" matches.
        if (db::Fold(Parts[i]) != kHive[i])
            return false;
    }
    return true;
}

NTSTATUS Walk(db::KeyId Start, const std::vector<std::wstring>& Parts, size_t Count, db::KeyId& Key)
{
    db::KeyId current = Start;
    for (size_t i = 0; i < Count; ++i) {
        // current is both the parent and the out-parameter. On a failure, Key is left unwritten.
        // Count may be smaller than Parts.size(), so a caller can stop short of the last
        // component.
        NTSTATUS status = db::FindChild(current, Parts[i], current);
        if (!NT_SUCCESS(status))
            return status;
    }
    Key = current;
    return STATUS_SUCCESS;
}

NTSTATUS ResolveAbsolute(const std::vector<std::wstring>& Parts, db::KeyId& Key)
{
    // Outside \Registry the object namespace holds no keys.
    if (Parts.empty() || db::Fold(Parts[0]) != L"REGISTRY")
        return STATUS_OBJECT_PATH_NOT_FOUND;
    // "Registry" itself is the root row, so only the components after it are walked.
    std::vector<std::wstring> rest(Parts.begin() + 1, Parts.end());
    return Walk(db::kRootKey, rest, rest.size(), Key);
}

std::wstring Join(const std::vector<std::wstring>& Parts)
{
    // An empty list gives an empty string, not "\".
    std::wstring out;
    for (const auto& p : Parts) {
        out += L'\\';
        out += p;
    }
    return out;
}

} // namespace standin::store::path
