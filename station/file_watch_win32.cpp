/*
 * Windows side of FileWatch. Open keeps a handle that lets others read, write, rename and delete
 * the file, and it records the volume serial number and the 64-bit file index as the file's
 * identity. Change opens the path again just to look, and compares that file's identity with the
 * recorded one. It then asks the kept handle for its link count, so a path that still resolves
 * while the watched file has no name left counts as deleted.
 */
#include "file_watch.h"

#include <windows.h>

namespace {

// Converts UTF-8 to UTF-16 for the wide Windows calls. With -1 as the length, n counts the
// terminating zero, and the resize drops it: "ab" gives n 3, a buffer of 3 and a result of length
// 2. When conversion fails (n 0), the one-character buffer shrinks to an empty string.
std::wstring Wide(const std::string& text)
{
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring wide(n > 0 ? static_cast<size_t>(n) : 1, L'\0');
    if (n > 0) {
        MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), n);
    }
    wide.resize(wide.size() - 1);
    return wide;
}

// Opened for nothing but a look: others may read, write, rename and delete it.
HANDLE OpenToLook(const std::string& path)
{
    return CreateFileW(Wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

FileWatch::~FileWatch()
{
    if (m_handle >= 0) {
        CloseHandle(reinterpret_cast<HANDLE>(m_handle));
    }
}

bool FileWatch::Open(const std::string& path, std::string* pError)
{
    HANDLE h = OpenToLook(path);
    BY_HANDLE_FILE_INFORMATION info{};
    // Both the open and the identity read must succeed. A handle without information is closed,
    // and a failed Open keeps the earlier watch untouched.
    if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &info)) {
        *pError = "cannot open " + path + " (error " + std::to_string(GetLastError()) + ")";
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
        }
        return false;
    }
    // The earlier handle is replaced only after success, so Open may be called again on a watch
    // that is already open.
    if (m_handle >= 0) {
        CloseHandle(reinterpret_cast<HANDLE>(m_handle));
    }
    m_handle = reinterpret_cast<intptr_t>(h);
    m_path = path;
    m_device = info.dwVolumeSerialNumber;
    // The two index halves form one 64-bit number, which Change compares the same way.
    m_inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

std::string FileWatch::Change() const
{
    if (m_handle < 0) {
        return {};
    }
    HANDLE named = OpenToLook(m_path);
    // Only a not-found error on the file or its folder counts as deleted. Any other error, such as
    // access denied, is reported with its number.
    if (named == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                   ? "deleted"
                   : "not to be found (error " + std::to_string(error) + ")";
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = GetFileInformationByHandle(named, &info) != 0;
    CloseHandle(named);
    // When the look-up handle gives no information, the identity comparison is skipped and only
    // the link count below decides.
    if (known && (info.dwVolumeSerialNumber != m_device ||
                  ((static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow) != m_inode)) {
        return "replaced by another file";
    }
    // Same path and same identity can still hide a deletion: a link count of zero on the kept
    // handle means the file has no name left.
    BY_HANDLE_FILE_INFORMATION opened{};
    if (GetFileInformationByHandle(reinterpret_cast<HANDLE>(m_handle), &opened) &&
        opened.nNumberOfLinks == 0) {
        return "deleted";
    }
    return {};
}
