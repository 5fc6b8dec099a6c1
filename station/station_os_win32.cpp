// The station's ties to Windows: the console's stop events, the loop's
// wake-up event, the console's size, the station file's lock.
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "station_os.h"
#include "worker_win32.h"

namespace {

// The loop waits on this event; the runs' reader threads and the stop
// handler set it.
HANDLE g_wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
std::atomic<int> g_stops{0};
// Set when the station's loop has ended: a close, log-off or shut-down event
// waits for it (Windows ends the process when the handler returns).
HANDLE g_ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
HANDLE g_lock = INVALID_HANDLE_VALUE;

// Windows ends a process about 5 s after a close event reached it; the
// station takes most of that to stop its runs and record them.
constexpr DWORD kCloseGraceMs = 4500;

}  // namespace

BOOL WINAPI StationConsoleControl(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        ++g_stops;
        SetEvent(g_wake);
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        ++g_stops;
        SetEvent(g_wake);
        WaitForSingleObject(g_ended, kCloseGraceMs);
        return TRUE;
    default:
        return FALSE;
    }
}

namespace {

std::wstring Wide(const std::string& text)
{
    if (text.empty()) {
        return {};
    }
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string Utf8(const std::wstring& text)
{
    if (text.empty()) {
        return {};
    }
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

HANDLE HandleOf(FILE* out)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(out)));
}

}  // namespace

const char* const kZolkQexProgram = "zolk_qex.exe";
const char kPathListSeparator = ';';

bool InstallStationStops(std::string* pError)
{
    if (g_wake == nullptr || g_ended == nullptr) {
        *pError = "cannot make an event object";
        return false;
    }
    ResetEvent(g_ended);
    if (!SetConsoleCtrlHandler(StationConsoleControl, TRUE)) {
        *pError = "cannot take the console's stop events";
        return false;
    }
    return true;
}

void RemoveStationStops()
{
    SetEvent(g_ended);
    SetConsoleCtrlHandler(StationConsoleControl, FALSE);
}

StationNews TakeStationNews()
{
    StationNews news;
    news.stops = g_stops.exchange(0);
    return news;
}

bool WaitForStationWork(const std::vector<Worker*>& /*runs*/, int timeoutMs, std::string* pError)
{
    // The runs' reader threads set g_wake when they read something or their
    // pipe ends.
    if (WaitForSingleObject(g_wake, static_cast<DWORD>(timeoutMs)) == WAIT_FAILED) {
        *pError = "cannot wait: system error " + std::to_string(GetLastError());
        return false;
    }
    return true;
}

void WakeStation()
{
    SetEvent(g_wake);
}

std::string LocalTimeText(const char* format, time_t when)
{
    struct tm local {};
    localtime_s(&local, &when);
    char text[64];
    const size_t n = strftime(text, sizeof text, format, &local);
    return std::string(text, n);
}

std::string StationHostName()
{
    wchar_t name[256] = L"";
    DWORD size = 255;
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size) || size == 0) {
        return "unknown";
    }
    return Utf8(std::wstring(name, size));
}

bool TerminalSize(FILE* out, int* pColumns, int* pRows)
{
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(HandleOf(out), &info)) {
        return false;
    }
    *pColumns = info.srWindow.Right - info.srWindow.Left + 1;
    *pRows = info.srWindow.Bottom - info.srWindow.Top + 1;
    return *pColumns > 0;
}

bool ScreenCapable(FILE* out)
{
    const HANDLE h = HandleOf(out);
    DWORD mode = 0;
    if (GetConsoleMode(h, &mode)) {
        // The table is drawn with escape sequences: a console that does not
        // take them (before Windows 10) gets plain lines.
        return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
               SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING | ENABLE_PROCESSED_OUTPUT);
    }
    // A terminal that is no console (wine's Unix terminal) takes them too.
    return GetFileType(h) == FILE_TYPE_CHAR;
}

bool LockStationFile(const std::string& path, std::string* pError)
{
    g_lock = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (g_lock == INVALID_HANDLE_VALUE) {
        *pError = "cannot lock " + path + ": system error " + std::to_string(GetLastError());
        return false;
    }
    // A byte far past the file's end: a Windows lock keeps others from
    // reading what it covers, and a second station must still read the
    // station file to be told it runs already.
    OVERLAPPED at{};
    at.Offset = 0;
    at.OffsetHigh = 0x7fffffff;
    if (!LockFileEx(g_lock, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD error = GetLastError();
        *pError = error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING
                      ? "another zolk_station runs the station file " + path
                      : "cannot lock " + path + ": system error " + std::to_string(error);
        CloseHandle(g_lock);
        g_lock = INVALID_HANDLE_VALUE;
        return false;
    }
    return true;
}

void UnlockStationFile()
{
    if (g_lock != INVALID_HANDLE_VALUE) {
        CloseHandle(g_lock);
        g_lock = INVALID_HANDLE_VALUE;
    }
}

bool ProgramRunnable(const std::string& path)
{
    const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        errno = ENOENT;
        return false;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        errno = EISDIR;
        return false;
    }
    return true;
}

bool NamesAPath(const std::string& program)
{
    return program.find_first_of("/\\:") != std::string::npos;
}

std::string SignalName(int /*signalNumber*/)
{
    // Windows has no signals: the only run ended from outside is one the
    // station ended.
    return "the station";
}

std::string ProgramFolder()
{
    wchar_t path[MAX_PATH * 4] = L"";
    const DWORD n = GetModuleFileNameW(nullptr, path, sizeof path / sizeof path[0]);
    if (n == 0 || n >= sizeof path / sizeof path[0]) {
        return {};
    }
    return std::filesystem::path(std::wstring(path, n)).parent_path().string();
}

std::string MakeTemporaryFolder()
{
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) {
        return {};
    }
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path dir =
            base / ("zolk_station_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(GetTickCount64() + attempt));
        if (CreateDirectoryW(dir.wstring().c_str(), nullptr)) {
            return dir.string();
        }
    }
    errno = EEXIST;
    return {};
}
