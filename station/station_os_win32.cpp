// The station's ties to Windows: the console's stop events, the loop's
// wake-up event, the console's size, the station file's lock.
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "screen.h"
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

// The table on a console: drawn from the row that was the window's top
// when it began, in the console's own attributes.
struct ConsoleTable {
    bool active = false;
    SHORT top = 0;
    WORD plain = FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE;
    CONSOLE_CURSOR_INFO cursor{};
    SHORT drawn = 0;  // rows the last drawing used
};
ConsoleTable g_table;

// The attributes of the colours screen.cpp asks for (the SGR codes it
// writes), on the console's own background.
WORD Attributes(const std::string& sgr)
{
    const WORD background = g_table.plain & 0xF0;
    if (sgr == "1;32") {
        return background | FOREGROUND_GREEN | FOREGROUND_INTENSITY;
    }
    if (sgr == "1;31") {
        return background | FOREGROUND_RED | FOREGROUND_INTENSITY;
    }
    if (sgr == "33") {
        return background | FOREGROUND_RED | FOREGROUND_GREEN;
    }
    if (sgr == "36") {
        return background | FOREGROUND_GREEN | FOREGROUND_BLUE;
    }
    return g_table.plain;
}

// Writes one line of the table at row y and clears the rest of the row.
void DrawRow(HANDLE console, SHORT y, SHORT width, const std::string& line)
{
    SetConsoleCursorPosition(console, COORD{0, y});
    SHORT x = 0;
    size_t at = 0;
    while (at < line.size()) {
        const size_t escape = line.find("\x1b[", at);
        const size_t end = escape == std::string::npos ? line.size() : escape;
        if (end > at) {
            DWORD written = 0;
            WriteConsoleA(console, line.data() + at, static_cast<DWORD>(end - at), &written, nullptr);
            x = static_cast<SHORT>(x + static_cast<SHORT>(end - at));
        }
        if (escape == std::string::npos) {
            break;
        }
        const size_t m = line.find('m', escape);
        if (m == std::string::npos) {
            break;
        }
        SetConsoleTextAttribute(console, Attributes(line.substr(escape + 2, m - escape - 2)));
        at = m + 1;
    }
    SetConsoleTextAttribute(console, g_table.plain);
    if (x < width) {
        DWORD done = 0;
        FillConsoleOutputCharacterA(console, ' ', static_cast<DWORD>(width - x), COORD{x, y}, &done);
        FillConsoleOutputAttribute(console, g_table.plain, static_cast<DWORD>(width - x), COORD{x, y}, &done);
    }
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
    // A console is drawn through its own calls; a terminal that is no
    // console (wine's Unix terminal without its console) takes the escape
    // sequences.
    const HANDLE h = HandleOf(out);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    return GetConsoleScreenBufferInfo(h, &info) || GetFileType(h) == FILE_TYPE_CHAR;
}

void BeginScreen(FILE* out)
{
    const HANDLE console = HandleOf(out);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(console, &info)) {
        fputs("\x1b[?25l\x1b[2J", out);
        return;
    }
    g_table.active = true;
    g_table.top = info.srWindow.Top;
    g_table.plain = info.wAttributes;
    g_table.drawn = 0;
    GetConsoleCursorInfo(console, &g_table.cursor);
    CONSOLE_CURSOR_INFO hidden = g_table.cursor;
    hidden.bVisible = FALSE;
    SetConsoleCursorInfo(console, &hidden);
    const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.srWindow.Bottom - info.srWindow.Top + 1);
    DWORD done = 0;
    FillConsoleOutputCharacterA(console, ' ', cells, COORD{0, g_table.top}, &done);
    FillConsoleOutputAttribute(console, g_table.plain, cells, COORD{0, g_table.top}, &done);
}

void DrawScreen(FILE* out, const std::vector<std::string>& lines)
{
    const HANDLE console = HandleOf(out);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!g_table.active || !GetConsoleScreenBufferInfo(console, &info)) {
        fputs(RedrawText(lines).c_str(), out);
        fflush(out);
        return;
    }
    fflush(out);
    const SHORT width = info.dwSize.X;
    SHORT y = g_table.top;
    for (const std::string& line : lines) {
        if (y >= info.dwSize.Y) {
            break;
        }
        DrawRow(console, y++, width, line);
    }
    // Rows the last drawing used below this one's end.
    for (SHORT old = static_cast<SHORT>(g_table.top + g_table.drawn); y < old && y < info.dwSize.Y; ++y) {
        DrawRow(console, y, width, "");
    }
    g_table.drawn = static_cast<SHORT>(lines.size());
}

void EndScreen(FILE* out)
{
    if (!g_table.active) {
        fputs("\x1b[?25h", out);
        return;
    }
    const HANDLE console = HandleOf(out);
    SetConsoleCursorPosition(console, COORD{0, static_cast<SHORT>(g_table.top + g_table.drawn)});
    SetConsoleCursorInfo(console, &g_table.cursor);
    g_table.active = false;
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
