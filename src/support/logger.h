// Console logger: every message of the program goes through LogMessage, by
// LOG_HERE (or LOG_IN, LOG_AT, LOG_MSG) below.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

enum LogLevel : int {
    LOG_ERROR = 1,    // attribute 12, bright red
    LOG_SUCCESS = 2,  // attribute 10, bright green
    LOG_INFO = 3,     // attribute 9, bright blue
    LOG_DETAIL = 5,   // attribute 7, light grey
    LOG_BARE = 9,     // attribute 7, no scope tag
};

// A message that can repeat without end (the same failure of a port
// operation, the boot ROM's reset prompt) is printed at most this often in
// a row.
inline constexpr int kMaxRepeatedMessages = 3;

// Console attribute of a message level.
uint16_t LogLevelAttribute(int level);

class ZOLKLogger {
    static constexpr char kLogScope[] = "ZOLKLogger";  // LOG_HERE's tags

public:
    static ZOLKLogger* GetInstance();

    // printf-style; the level is accepted and ignored. Writes to standard
    // output and, with saving on, appends to the log file.
    void Print(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Print with an argument list (the message text of LOG_MSG).
    void VPrint(int level, const char* format, va_list args) __attribute__((format(printf, 3, 0)));
    // Text as it is, without tag or colour, on another stream than the
    // messages' (the command-line scanner's refusals go to standard error);
    // with saving on it is appended to the log file like any message.
    void PrintOn(FILE* stream, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void PrintTimeStamp(int level);
    int PrintCurTime();
    ZOLKLogger* SetSaveLog(bool flag);
    ZOLKLogger* SetTimeStamp(bool flag);
    ZOLKLogger* SetDebug(bool flag);
    bool IsDebug() const { return m_bDebug == 1; }
    // Where messages go: standard output, or standard error for the lines
    // that must stay out of a listing piped elsewhere (the banner of
    // --list-ports). Messages on standard error carry no colour.
    void SetOutput(FILE* stream) { m_output = stream; }
    FILE* Output() const { return m_output; }

    // The elapsed-time text for a number of milliseconds: "[mm:ss:cc]".
    static std::string FormatTimeStamp(int32_t elapsedMs);
    const char* GetLogFileName() const { return m_szLogFileName.c_str(); }
    // The system's reason of the last failure to save the log ("Not a
    // directory"); empty when there was none.
    const std::string& GetLogFailureReason() const { return m_logFailureReason; }
    // The error messages printed last, without their tags and line ends: the
    // last error and those printed right before it with nothing else between
    // them ("Failed open port(X)" with its "Reason : ..."), one per line; a
    // line printed again right after itself is kept once. Empty until an
    // error is printed.
    const std::string& LastErrorText() const { return m_lastError; }
    // Error messages printed so far.
    uint64_t ErrorCount() const { return m_errorCount; }
    // Notes the text of a message that was printed (LogMessage does).
    void NoteMessage(int level, const std::string& text);
    // The date line of PrintCurTime for a local time: "yy/mm/dd-hh:mm:ss".
    static std::string FormatDateTime(const std::tm& localTime);
    // Back to the state of a new process: no saving, no time stamps, no
    // debug, standard output, no error noted.
    void Reset();

private:
    ZOLKLogger();
    void UpdateTimeStamp();
    void MakeLogFileName();
    static void GetCurTimeString(std::string& out);
    void AppendToLogFile(const char* text, size_t length);
    void VPrintOn(FILE* stream, const char* format, va_list args) __attribute__((format(printf, 3, 0)));

    uint8_t m_bDebug = 0;
    uint8_t m_bSaveLog = 0;
    uint8_t m_bTimeStamp = 0;
    FILE* m_pLogFile = nullptr;
    int32_t m_startClock = 0;
    char m_szTimeStamp[14] = {};
    std::string m_szLogFileName;
    bool m_bWarnedLogFile = false;  // one console warning when the file fails
    std::string m_logFailureReason;
    std::string m_lastError;
    bool m_lastWasError = false;
    FILE* m_output = stdout;
    uint64_t m_errorCount = 0;
};

// Steps of the message pattern, in order: clear a drawn progress line, set the
// level's attribute, time stamp, scope tag (unless LOG_BARE), the message,
// attribute 7, redraw an active progress bar.
void LogMessage(int level, const char* tagFormat, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// LOG_MSG(level, "[Scope::Method:%d] ", "text %s\n", args...): a message
// behind a tag given as it is, only for the documented messages whose tag
// names another function than the one that prints them (the verdict's
// "[main:%d] "); every other message takes LOG_HERE's tag.
#define LOG_MSG(level, tag, ...) LogMessage((level), (tag), __LINE__, __VA_ARGS__)

// A message behind the tag of the function it is printed in:
// "[Class::Method:line] " in a member function of a class that names itself
// in kLogScope, "[Function:line] " elsewhere (the kLogScope below, empty).
//   LOG_HERE(LOG_ERROR, "Failed to open %s\n", name);
#define LOG_HERE(level, ...) LogMessageIn((level), kLogScope, __func__, __LINE__, __VA_ARGS__)
void LogMessageIn(int level, const char* scope, const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
// The scope of LOG_HERE's tag outside the classes that name their own
// (static constexpr char kLogScope[] = "ZOLK_QEX";).
inline constexpr char kLogScope[] = "";

// LOG_HERE with a scope known only at run time: the bodies the two protocol
// classes share are tagged with the class of the object ("ProtocolFW").
#define LOG_IN(scope, level, ...) LogMessageIn((level), (scope), __func__, __LINE__, __VA_ARGS__)

// Where a message is printed on behalf of an operation: the operation's own
// tag and the line in it that asked for the message. A helper that prints a
// message which belongs to its caller's operation (the serial port's "not
// open" check) takes the caller's LOG_PLACE.
struct LogPlace {
    const char* scope;
    const char* function;
    int line;
};
#define LOG_PLACE (LogPlace{kLogScope, __func__, __LINE__})
#define LOG_AT(place, level, ...) LogMessageIn((level), (place).scope, (place).function, (place).line, __VA_ARGS__)
