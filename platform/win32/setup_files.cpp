// Paths, folder listings and the Windows directory on the host's files.
#include "setup_paths.h"

#include "win32_private.h"

#include <standin/store.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace standin::win32 {

// Maps Windows-style paths onto the host's files and answers path, Windows-directory and
// directory-listing calls. HostPath converts a wide path to UTF-8 with backslashes turned into
// slashes, and the Windows folder sits under the store's machine root. GetFullPathNameW resolves a
// path by its text against the working directory. FindFirstFileW snapshots the matching names of
// one folder into a FindObject behind a handle; FindNextFileW hands them out in order, stat'ing
// each as it goes, and FindClose takes the handle back.
std::string HostPath(std::wstring_view Path)
{
    std::string out = standin::text::Utf8FromWide(Path);
    for (auto& c : out)
        if (c == '\\')
            c = '/';
    return out;
}

std::string WindowsFolder()
{
    return store::MachineRoot() + "/Windows";
}

std::string InfFolder()
{
    return WindowsFolder() + "/INF";
}

namespace {

// Upper-cases ASCII letters only; other characters compare exactly.
wchar_t Fold(wchar_t C)
{
    return C >= L'a' && C <= L'z' ? wchar_t(C - L'a' + L'A') : C;
}

// '*' any run, '?' one character; letter case ignored.
bool Matches(std::wstring_view Pattern, std::wstring_view Name)
{
    // star is the last '*' seen and mark the name position it absorbs up to; on a mismatch the '*'
    // takes one more character and matching resumes after it. Example: "*.inf" on "a.inf": '.'
    // fails on 'a', so the star absorbs 'a' and ".inf" then matches.
    size_t p = 0, n = 0, star = std::wstring_view::npos, mark = 0;
    while (n < Name.size()) {
        if (p < Pattern.size() && (Pattern[p] == L'?' || Fold(Pattern[p]) == Fold(Name[n]))) {
            ++p;
            ++n;
        } else if (p < Pattern.size() && Pattern[p] == L'*') {
            star = p++;
            mark = n;
        } else if (star != std::wstring_view::npos) {
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    // Trailing stars match an empty rest, so "a*" matches "a".
    while (p < Pattern.size() && Pattern[p] == L'*')
        ++p;
    return p == Pattern.size();
}

class FindObject final : public HandleObject {
public:
    std::string Folder;
    // Matching names captured when the search starts; later changes to the folder are not seen.
    std::vector<std::wstring> Names;
    // Index of the next name FindNextFileW returns; FindFirstFileW has already used index 0.
    size_t Next = 0;
};

// If stat fails the entry still gets its name, with attributes, size and times left zero; anything
// that is not a directory is reported as an archive file.
bool Fill(const FindObject& Find, size_t Index, LPWIN32_FIND_DATAW Data)
{
    std::memset(Data, 0, sizeof(*Data));
    const std::wstring& name = Find.Names[Index];
    struct stat st{};
    if (::stat((Find.Folder + "/" + standin::text::Utf8FromWide(name)).c_str(), &st) == 0) {
        Data->dwFileAttributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
        const uint64_t size = uint64_t(st.st_size);
        Data->nFileSizeHigh = DWORD(size >> 32);
        Data->nFileSizeLow = DWORD(size);
        // 100 ns units since 1601.
        const uint64_t time = (uint64_t(st.st_mtime) + 11644473600ull) * 10000000ull;
        Data->ftLastWriteTime = {DWORD(time), DWORD(time >> 32)};
        Data->ftCreationTime = Data->ftLastAccessTime = Data->ftLastWriteTime;
    }
    // Long names are cut to MAX_PATH - 1 units; the memset above leaves the terminator.
    const size_t units = std::min<size_t>(name.size(), MAX_PATH - 1);
    std::memcpy(Data->cFileName, name.data(), units * sizeof(WCHAR));
    return true;
}

} // namespace

} // namespace standin::win32

using namespace standin::win32;

// On success returns the length without the NUL; when lpBuffer is null or too small, returns the
// needed size including it, as GetWindowsDirectoryW also does.
DWORD WINAPI GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer, LPWSTR* lpFilePart)
{
    if (lpFileName == nullptr || *lpFileName == 0) {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    std::string path = HostPath(lpFileName);
    if (path.front() != '/') {
        std::vector<char> cwd(4096);
        if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return 0;
        }
        path = std::string(cwd.data()) + "/" + path;
    }
    // "." and ".." by the text alone, as Windows resolves them.
    std::vector<std::string> parts;
    size_t at = 0;
    // Empty parts and "." are dropped, and ".." pops the previous part but never goes above the
    // root. Example: "/a/./b/../c/" gives parts a and c, then "/a/c/" because the trailing slash
    // is kept.
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string full;
    for (const auto& p : parts)
        full += "/" + p;
    if (full.empty())
        full = "/";
    if (!path.empty() && path.back() == '/' && full != "/")
        full.push_back('/');
    bool invalid = false;
    const std::wstring wide = standin::text::WideFromUtf8(full, &invalid);
    if (invalid) {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    if (lpBuffer == nullptr || nBufferLength <= wide.size())
        return DWORD(wide.size() + 1);
    std::memcpy(lpBuffer, wide.data(), wide.size() * sizeof(WCHAR));
    lpBuffer[wide.size()] = 0;
    if (lpFilePart != nullptr) {
        // lpFilePart is null when the result ends in a slash.
        const size_t slash = wide.rfind(L'/');
        *lpFilePart = slash + 1 < wide.size() ? lpBuffer + slash + 1 : nullptr;
    }
    return DWORD(wide.size());
}

UINT WINAPI GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize)
{
    const std::wstring folder = standin::text::WideFromUtf8(WindowsFolder());
    if (lpBuffer == nullptr || uSize <= folder.size())
        return UINT(folder.size() + 1);
    std::memcpy(lpBuffer, folder.data(), folder.size() * sizeof(WCHAR));
    lpBuffer[folder.size()] = 0;
    return UINT(folder.size());
}

HANDLE WINAPI FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData)
{
    if (lpFileName == nullptr || lpFindFileData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::string path = HostPath(lpFileName);
    const size_t slash = path.rfind('/');
    auto find = std::make_shared<FindObject>();
    // No slash means the working directory; a slash at index 0 means the root.
    find->Folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::wstring pattern = standin::text::WideFromUtf8(slash == std::string::npos ? path : path.substr(slash + 1));
    // A path ending in a slash has no pattern and finds nothing.
    if (pattern.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    DIR* dir = ::opendir(find->Folder.c_str());
    if (dir == nullptr) {
        SetLastError(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // Names that aren't valid UTF-8 are skipped; "." and ".." are listed whenever the pattern
    // matches them.
    while (const dirent* e = ::readdir(dir)) {
        bool invalid = false;
        std::wstring name = standin::text::WideFromUtf8(e->d_name, &invalid);
        if (!invalid && Matches(pattern, name))
            find->Names.push_back(std::move(name));
    }
    ::closedir(dir);
    if (find->Names.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    Fill(*find, 0, lpFindFileData);
    find->Next = 1;
    return standin::InsertHandle(find);
}

BOOL WINAPI FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData)
{
    auto find = ReferenceHandleAs<FindObject>(hFindFile);
    if (!find)
        return Fail(ERROR_INVALID_HANDLE);
    if (lpFindFileData == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    // Past the last captured name, the handle stays open and each further call reports
    // ERROR_NO_MORE_FILES.
    if (find->Next >= find->Names.size())
        return Fail(ERROR_NO_MORE_FILES);
    Fill(*find, find->Next++, lpFindFileData);
    return TRUE;
}

BOOL WINAPI FindClose(HANDLE hFindFile)
{
    if (!standin::TakeHandleAs<FindObject>(hFindFile))
        return Fail(ERROR_INVALID_HANDLE);
    return TRUE;
}
