// The run of a slot on Windows: zolk_qex.exe started with CreateProcessW in
// a process group of its own (so that the console's Ctrl-C reaches only the
// station, which passes a Ctrl-Break on to each run) and in a Job Object
// that ends it when the station's handle to the job closes: a station that
// is killed takes its runs along.
//
// The event pipe and the go pipe reach zolk_qex.exe as its C run-time
// descriptors 3 and 4 (the run-time's inherited-descriptor block in
// STARTUPINFO's lpReserved2), so that --events fd:3 and --hold fd:4 read
// them as on POSIX. Only these handles and the log file's are inherited: an
// explicit handle list (PROC_THREAD_ATTRIBUTE_HANDLE_LIST).
//
// The loop's wait: one reader thread per run blocks in ReadFile on the
// event pipe and hands what it read to the loop, which it wakes
// (WakeStation); no thread polls. Anonymous pipes cannot be read overlapped,
// and a thread per run is at most one per slot.
#include "worker_win32.h"

#include <cstring>
#include <mutex>
#include <thread>

#include "station_os.h"
#include "worker.h"

namespace {

constexpr size_t kMaxLine = 1 << 20;

WorkerWin32Calls g_calls = RealWorkerWin32Calls();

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

std::string ErrorText(DWORD error)
{
    char buffer[512] = "";
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, buffer,
                                   sizeof buffer, nullptr);
    std::string text(buffer, n);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
        text.pop_back();
    }
    return text.empty() ? "system error " + std::to_string(error) : text;
}

// One argument as the C run-time splits a command line: quoted when it has
// blanks or quotes, a quote and the backslashes before it escaped.
void AppendQuoted(std::wstring* pLine, const std::wstring& arg)
{
    if (!pLine->empty()) {
        pLine->push_back(L' ');
    }
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        pLine->append(arg);
        return;
    }
    pLine->push_back(L'"');
    size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            pLine->append(backslashes * 2 + 1, L'\\');
        } else {
            pLine->append(backslashes, L'\\');
        }
        backslashes = 0;
        pLine->push_back(c);
    }
    pLine->append(backslashes * 2, L'\\');
    pLine->push_back(L'"');
}

// The C run-time's block of inherited descriptors: their count, a flag byte
// each, then their handles (unaligned).
std::vector<BYTE> DescriptorBlock(const std::vector<std::pair<HANDLE, BYTE>>& fds)
{
    const int count = static_cast<int>(fds.size());
    std::vector<BYTE> block(sizeof(int) + fds.size() * (1 + sizeof(HANDLE)));
    std::memcpy(block.data(), &count, sizeof count);
    for (size_t i = 0; i < fds.size(); ++i) {
        block[sizeof(int) + i] = fds[i].second;
        std::memcpy(block.data() + sizeof(int) + fds.size() + i * sizeof(HANDLE), &fds[i].first, sizeof(HANDLE));
    }
    return block;
}

// The run-time's descriptor flags: open, a pipe, a device.
constexpr BYTE kFdOpen = 0x01;
constexpr BYTE kFdPipe = 0x08;
constexpr BYTE kFdDevice = 0x40;

HANDLE Inheritable(HANDLE h)
{
    SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    return h;
}

void CloseIf(HANDLE* pHandle)
{
    if (*pHandle != nullptr && *pHandle != INVALID_HANDLE_VALUE) {
        CloseHandle(*pHandle);
    }
    *pHandle = nullptr;
}

}  // namespace

const WorkerWin32Calls& RealWorkerWin32Calls()
{
    static const WorkerWin32Calls real{&::CreateProcessW,           &::CreateJobObjectW,   &::SetInformationJobObject,
                                       &::AssignProcessToJobObject, &::TerminateJobObject, &::GenerateConsoleCtrlEvent,
                                       &::ResumeThread};
    return real;
}

WorkerWin32Calls SetWorkerWin32Calls(const WorkerWin32Calls& calls)
{
    const WorkerWin32Calls before = g_calls;
    g_calls = calls;
    return before;
}

struct Worker::Os {
    WorkerWin32Calls calls;
    HANDLE process = nullptr;
    HANDLE job = nullptr;
    HANDLE events = nullptr;  // the station's end of the event pipe, read by the thread
    HANDLE hold = nullptr;    // the station's end of the go pipe
    HANDLE stop = nullptr;    // the run's stop event (zolk_qex.exe waits on it)
    std::thread reader;
    std::mutex lock;
    std::string arrived;      // read by the thread, not yet taken by the loop
    bool atEnd = false;       // the pipe's writer is gone
    bool killed = false;      // the station ended the run

    void Read()
    {
        char buf[4096];
        for (;;) {
            DWORD n = 0;
            const BOOL ok = ReadFile(events, buf, sizeof buf, &n, nullptr);
            {
                std::lock_guard<std::mutex> guard(lock);
                if (ok && n > 0) {
                    arrived.append(buf, n);
                    if (arrived.size() > 2 * kMaxLine) {
                        arrived.erase(0, arrived.size() - kMaxLine);
                    }
                } else if (!ok) {
                    atEnd = true;
                }
            }
            WakeStation();
            if (!ok) {
                return;
            }
        }
    }
};

Worker::Worker() = default;

Worker::~Worker()
{
    if (!m_os) {
        return;
    }
    if (m_os->process != nullptr && !m_reaped) {
        // Only when the station itself ends abnormally: the run is not left
        // holding the port.
        m_os->calls.terminateJobObject(m_os->job, 1);
        WaitForSingleObject(m_os->process, 5000);
    }
    CloseIf(&m_os->hold);
    if (m_os->reader.joinable()) {
        // The run has ended: its end of the pipe is closed and the read
        // returns.
        m_os->reader.join();
    }
    CloseIf(&m_os->events);
    CloseIf(&m_os->stop);
    CloseIf(&m_os->process);
    CloseIf(&m_os->job);
}

bool Worker::Start(const std::vector<std::string>& argv, const std::string& logPath, std::string* pError)
{
    auto os = std::make_unique<Os>();
    os->calls = g_calls;
    HANDLE eventsWrite = nullptr;
    HANDLE holdRead = nullptr;
    if (!CreatePipe(&os->events, &eventsWrite, nullptr, 0)) {
        *pError = "cannot make a pipe: " + ErrorText(GetLastError());
        return false;
    }
    if (!CreatePipe(&holdRead, &os->hold, nullptr, 0)) {
        *pError = "cannot make a pipe: " + ErrorText(GetLastError());
        CloseIf(&os->events);
        CloseIf(&eventsWrite);
        return false;
    }
    const std::wstring logName = logPath.empty() ? L"NUL" : Wide(logPath);
    HANDLE log = CreateFileW(logName.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE null = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    auto closeChildEnds = [&] {
        CloseIf(&eventsWrite);
        CloseIf(&holdRead);
        CloseIf(&log);
        CloseIf(&null);
    };
    if (log == INVALID_HANDLE_VALUE || null == INVALID_HANDLE_VALUE) {
        *pError = "cannot open the log file " + logPath + ": " + ErrorText(GetLastError());
        closeChildEnds();
        return false;
    }
    HANDLE inherited[] = {Inheritable(null), Inheritable(log), Inheritable(eventsWrite), Inheritable(holdRead)};

    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<BYTE> attributeMemory(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeMemory.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size) ||
        !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                   nullptr, nullptr)) {
        *pError = "cannot start a process: " + ErrorText(GetLastError());
        closeChildEnds();
        return false;
    }
    std::vector<BYTE> descriptors = DescriptorBlock({{null, kFdOpen | kFdDevice},
                                                     {log, kFdOpen},
                                                     {log, kFdOpen},
                                                     {eventsWrite, kFdOpen | kFdPipe},
                                                     {holdRead, kFdOpen | kFdPipe}});
    STARTUPINFOEXW info{};
    info.StartupInfo.cb = sizeof info;
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = null;
    info.StartupInfo.hStdOutput = log;
    info.StartupInfo.hStdError = log;
    info.StartupInfo.cbReserved2 = static_cast<WORD>(descriptors.size());
    info.StartupInfo.lpReserved2 = descriptors.data();
    info.lpAttributeList = attributes;

    std::wstring commandLine;
    for (const std::string& arg : argv) {
        AppendQuoted(&commandLine, Wide(arg));
    }
    os->job = os->calls.createJobObject(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (os->job == nullptr ||
        !os->calls.setInformationJobObject(os->job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        *pError = "cannot make a job object for the run: " + ErrorText(GetLastError());
        DeleteProcThreadAttributeList(attributes);
        closeChildEnds();
        return false;
    }
    PROCESS_INFORMATION process{};
    // Suspended until it is in the job: nothing it starts escapes the job.
    const BOOL started = os->calls.createProcess(
        nullptr, commandLine.data(), nullptr, nullptr, TRUE,
        CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
        &info.StartupInfo, &process);
    const DWORD startError = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    closeChildEnds();
    if (!started) {
        *pError = "cannot run " + argv[0] + ": " + ErrorText(startError);
        return false;
    }
    if (!os->calls.assignProcessToJobObject(os->job, process.hProcess)) {
        *pError = "cannot put the run in its job object: " + ErrorText(GetLastError());
        TerminateProcess(process.hProcess, 1);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        return false;
    }
    // zolk_qex.exe takes a set of this event as Ctrl-Break; made before it
    // runs, so that no request is lost while it starts.
    const std::wstring stopName = L"Local\\zolk_qex.stop." + std::to_wstring(process.dwProcessId);
    os->stop = CreateEventW(nullptr, FALSE, FALSE, stopName.c_str());
    os->calls.resumeThread(process.hThread);
    CloseHandle(process.hThread);
    os->process = process.hProcess;
    m_pid = static_cast<int>(process.dwProcessId);
    m_fd = 0;
    Os* raw = os.get();
    os->reader = std::thread([raw] { raw->Read(); });
    m_os = std::move(os);
    return true;
}

bool Worker::Release()
{
    if (!m_os || m_os->hold == nullptr) {
        return false;
    }
    const char go = 'g';
    DWORD written = 0;
    const BOOL ok = WriteFile(m_os->hold, &go, 1, &written, nullptr);
    CloseIf(&m_os->hold);
    return ok && written == 1;
}

void Worker::Refuse()
{
    // The pipe closed without its byte: the held run ends writing nothing.
    if (m_os) {
        CloseIf(&m_os->hold);
    }
}

bool Worker::ReadLines(std::vector<std::string>* pLines)
{
    if (m_fd < 0 || !m_os) {
        return false;
    }
    bool atEnd = false;
    {
        std::lock_guard<std::mutex> guard(m_os->lock);
        m_partial.append(m_os->arrived);
        m_os->arrived.clear();
        atEnd = m_os->atEnd;
    }
    size_t start = 0;
    for (size_t nl = m_partial.find('\n'); nl != std::string::npos; nl = m_partial.find('\n', start)) {
        std::string line = m_partial.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        pLines->push_back(line);
        start = nl + 1;
    }
    m_partial.erase(0, start);
    if (m_partial.size() > kMaxLine) {
        m_partial.clear();
    }
    if (!atEnd) {
        return true;
    }
    if (!m_partial.empty()) {
        pLines->push_back(m_partial);
        m_partial.clear();
    }
    m_fd = -1;
    return false;
}

bool Worker::Reap()
{
    if (m_reaped || !m_os || m_os->process == nullptr) {
        return m_reaped;
    }
    if (WaitForSingleObject(m_os->process, 0) != WAIT_OBJECT_0) {
        return false;
    }
    DWORD code = 0;
    GetExitCodeProcess(m_os->process, &code);
    m_reaped = true;
    if (m_os->killed) {
        m_signal = 9;
    } else {
        m_exitCode = static_cast<int>(code & 0xff) == static_cast<int>(code) ? static_cast<int>(code) : 255;
    }
    return true;
}

void Worker::Stop(bool atOnce)
{
    if (!m_os || m_reaped || m_os->process == nullptr) {
        return;
    }
    // Ctrl-Break to the run's process group: zolk_qex.exe takes it as a stop
    // request, finishes the board's step at its safe point and ends; a
    // second one ends it at once. A station without a console to share with
    // its runs (output to a file, wine) cannot send it: the run's stop event
    // says the same. Only a run reached by neither is ended at once.
    if (!atOnce && (m_os->calls.generateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(m_pid)) ||
                    (m_os->stop != nullptr && SetEvent(m_os->stop)))) {
        return;
    }
    m_os->killed = true;
    m_os->calls.terminateJobObject(m_os->job, 1);
}

void Worker::SendSignal(int signalNumber)
{
    Stop(signalNumber == 9);
}
