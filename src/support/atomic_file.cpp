#include "support/atomic_file.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "support/logger.h"
#include "support/os_file.h"
#include "support/stop_request.h"

namespace fs = std::filesystem;

namespace {

// Another run (or a crashed one) may hold the first name; a few more are
// tried before the directory counts as unusable.
constexpr int kTemporaryNameTries = 100;

// A link is followed, so that the file it names is replaced and the link
// stays. A dangling link is replaced itself.
std::string FinalPath(const char* path)
{
    std::error_code ec;
    if (fs::is_symlink(path, ec)) {
        const fs::path target = fs::canonical(path, ec);
        if (!ec) {
            return target.string();
        }
    }
    return path;
}

std::string DirectoryOf(const std::string& path)
{
    const fs::path parent = fs::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

std::string TemporaryName(const std::string& finalPath, int attempt)
{
    char suffix[48];
    if (attempt > 0) {
        std::snprintf(suffix, sizeof(suffix), ".%lu.%d.tmp", ProcessId(), attempt);
    } else {
        std::snprintf(suffix, sizeof(suffix), ".%lu.tmp", ProcessId());
    }
    return finalPath + suffix;
}

AtomicFileProbe g_probe = nullptr;

void Probe(const char* point)
{
    if (g_probe != nullptr) {
        g_probe(point);
    }
}

// Creates the temporary file beside finalPath; null with the reason when none
// can be made. Its name is recorded for the stop handlers before it is
// created, so a request that ends the process at once never leaves it behind.
FILE* CreateTemporary(const std::string& finalPath, std::string* temporary, std::string* reason)
{
    const std::string partial = finalPath + ".partial";
    for (int attempt = 0; attempt < kTemporaryNameTries; ++attempt) {
        *temporary = TemporaryName(finalPath, attempt);
        SetFileInProgress(temporary->c_str(), partial.c_str());
        bool exists = false;
        FILE* stream = CreateNewFile(temporary->c_str(), reason, &exists);
        if (stream != nullptr) {
            return stream;
        }
        // Not ours: a handler must not move another run's file.
        SetFileInProgress(nullptr, nullptr);
        if (!exists) {
            return nullptr;
        }
    }
    *reason = "no free name for a temporary file";
    return nullptr;
}

// kDevice: a character device (/dev/null, a terminal), written straight.
// kRefused: what no output goes into (see AtomicFile::Refusal).
enum class Kind { kAbsent, kRegular, kDirectory, kDevice, kRefused };

Kind KindOf(const std::string& path)
{
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (!fs::exists(status)) {
        return Kind::kAbsent;
    }
    if (fs::is_directory(status)) {
        return Kind::kDirectory;
    }
    if (fs::is_regular_file(status)) {
        return MayWriteFile(path.c_str()) ? Kind::kRegular : Kind::kRefused;
    }
    if (fs::is_fifo(status) || fs::is_socket(status) || fs::is_block_file(status)) {
        return Kind::kRefused;
    }
    return Kind::kDevice;
}

}  // namespace

AtomicFile::~AtomicFile()
{
    if (m_state == State::kOpen) {
        Abandon();
    }
}

bool AtomicFile::Open(const char* path)
{
    if (m_state != State::kClosed || path == nullptr || path[0] == '\0') {
        LOG_HERE(LOG_ERROR, "Cannot create %s\n", path != nullptr ? path : "(no name)");
        return false;
    }
    m_path = path;
    m_final = FinalPath(path);
    m_written = 0;
    const Kind kind = KindOf(m_final);
    if (kind == Kind::kDirectory) {
        LOG_HERE(LOG_ERROR, "Cannot create %s - it is a directory\n", path);
        return false;
    }
    if (kind == Kind::kRefused) {
        LOG_HERE(LOG_ERROR, "Cannot create %s - it %s\n", path, Refusal(path).c_str());
        return false;
    }
    std::string reason;
    if (kind == Kind::kDevice) {
        m_device = true;
        m_stream = std::fopen(m_final.c_str(), "wb");
        if (m_stream == nullptr) {
            LOG_HERE(LOG_ERROR, "Cannot open %s - %s\n", path, ErrnoText(errno).c_str());
            return false;
        }
    } else {
        m_replacesFile = kind == Kind::kRegular;
        m_stream = CreateTemporary(m_final, &m_temporary, &reason);
        if (m_stream == nullptr) {
            LOG_HERE(LOG_ERROR, "Cannot create %s - %s\n", path, reason.c_str());
            return false;
        }
        Probe("created");
    }
    m_state = State::kOpen;
    return true;
}

bool AtomicFile::Write(const void* data, uint64_t size)
{
    if (m_state != State::kOpen || m_stream == nullptr) {
        LOG_HERE(LOG_ERROR, "File is not openned\n");
        return false;
    }
    if (size == 0) {
        return true;
    }
    errno = 0;
    const size_t written = data != nullptr ? std::fwrite(data, 1, static_cast<size_t>(size), m_stream) : 0;
    m_written += written;
    if (written != size) {
        LOG_HERE(LOG_ERROR, "Failed to write %s - %s\n", m_path.c_str(),
                 ErrnoText(errno != 0 ? errno : EIO).c_str());
        return false;
    }
    return true;
}

bool AtomicFile::Flush()
{
    if (m_state != State::kOpen || m_stream == nullptr) {
        LOG_HERE(LOG_ERROR, "File is not openned\n");
        return false;
    }
    if (std::fflush(m_stream) != 0) {
        LOG_HERE(LOG_ERROR, "Failed to write %s - %s\n", m_path.c_str(),
                 ErrnoText(errno).c_str());
        return false;
    }
    return true;
}

void AtomicFile::CloseStream()
{
    if (m_stream != nullptr) {
        std::fclose(m_stream);
        m_stream = nullptr;
    }
}

bool AtomicFile::Commit()
{
    if (m_state != State::kOpen || m_stream == nullptr) {
        LOG_HERE(LOG_ERROR, "File is not openned\n");
        return false;
    }
    std::string reason;
    // Until the rename, a failure leaves the temporary file to Abandon.
    if (!SyncFile(m_stream, &reason)) {
        LOG_HERE(LOG_ERROR, "Failed to write %s - %s\n", m_path.c_str(), reason.c_str());
        return false;
    }
    FILE* stream = m_stream;
    m_stream = nullptr;
    if (std::fclose(stream) != 0) {
        LOG_HERE(LOG_ERROR, "Failed to write %s - %s\n", m_path.c_str(),
                 ErrnoText(errno).c_str());
        return false;
    }
    m_state = State::kDone;
    if (m_device) {
        return true;
    }

    // The new file gets the old one's permissions, as an edit in place would.
    std::error_code ec;
    if (m_replacesFile) {
        const fs::perms perms = fs::status(m_final, ec).permissions();
        if (!ec) {
            fs::permissions(m_temporary, perms, ec);
        }
    }
    // From here the data is whole: a failure says where it is. The
    // temporary file stays recorded for the stop handlers until it has its
    // name: a request that ends the process before then keeps it as
    // .partial.
    m_done = Kept{m_written, m_temporary, true};
    Probe("synced");
    const bool renamed = RenameOver(m_temporary.c_str(), m_final.c_str(), &reason);
    Probe("renamed");
    SetFileInProgress(nullptr, nullptr);
    if (!renamed) {
        LOG_HERE(LOG_ERROR,
                 "Cannot replace %s - %s; the whole data (%llu bytes) is kept in %s\n", m_path.c_str(),
                 reason.c_str(), static_cast<unsigned long long>(m_written), m_temporary.c_str());
        return false;
    }
    m_done.path = m_path;
    if (!SyncDirectory(DirectoryOf(m_final).c_str(), &reason)) {
        LOG_HERE(LOG_ERROR,
                 "%s is written, but its directory cannot be synced - %s; it may not survive a power loss\n",
                 m_path.c_str(), reason.c_str());
        return false;
    }
    return true;
}

AtomicFile::Kept AtomicFile::Abandon()
{
    if (m_state == State::kDone) {
        return m_done;
    }
    if (m_state == State::kClosed) {
        return Kept{};
    }
    if (m_stream != nullptr) {
        std::fflush(m_stream);
    }
    CloseStream();
    m_state = State::kDone;
    m_done = Kept{};
    if (m_device) {
        return m_done;
    }
    Probe("closed");
    // The record for the stop handlers goes only once the file has its
    // .partial name or is removed (see SetFileInProgress).
    m_done = KeepAsPartial();
    SetFileInProgress(nullptr, nullptr);
    return m_done;
}

AtomicFile::Kept AtomicFile::KeepAsPartial()
{
    // What the file holds, not what was handed to Write: a full disk keeps
    // less than that.
    std::error_code ec;
    const uintmax_t size = fs::file_size(m_temporary, ec);
    const uint64_t bytes = ec ? m_written : static_cast<uint64_t>(size);
    if (bytes == 0) {
        fs::remove(m_temporary, ec);
        return Kept{};
    }
    const std::string partial = m_final + ".partial";
    std::string reason;
    if (RenameOver(m_temporary.c_str(), partial.c_str(), &reason)) {
        return Kept{bytes, partial, false};
    }
    LOG_HERE(LOG_ERROR, "Cannot rename %s to %s - %s\n", m_temporary.c_str(),
             partial.c_str(), reason.c_str());
    return Kept{bytes, m_temporary, false};
}

bool AtomicFile::CheckCreatable(const char* path, std::string* reason)
{
    std::string local;
    std::string& why = reason != nullptr ? *reason : local;
    if (path == nullptr || path[0] == '\0') {
        why = "no file name";
        return false;
    }
    const std::string finalPath = FinalPath(path);
    switch (KindOf(finalPath)) {
    case Kind::kDirectory:
        why = "it is a directory";
        return false;
    case Kind::kRefused:
        why = "it " + Refusal(path);
        return false;
    case Kind::kDevice:
        return true;  // written straight when the time comes
    case Kind::kAbsent:
    case Kind::kRegular:
        break;
    }
    std::string temporary;
    FILE* stream = CreateTemporary(finalPath, &temporary, &why);
    if (stream == nullptr) {
        return false;
    }
    std::fclose(stream);
    std::error_code ec;
    fs::remove(temporary, ec);
    SetFileInProgress(nullptr, nullptr);
    return true;
}

std::string AtomicFile::Refusal(const char* path)
{
    if (path == nullptr) {
        return std::string();
    }
    const std::string finalPath = FinalPath(path);
    std::error_code ec;
    const fs::file_status status = fs::status(finalPath, ec);
    if (fs::is_regular_file(status)) {
        return MayWriteFile(finalPath.c_str()) ? std::string() : "is read-only, and is not replaced";
    }
    // Opening a FIFO for writing waits for a reader, and nobody reads a
    // socket or block device the way a file is read.
    if (fs::is_fifo(status)) {
        return "is a named pipe (FIFO), not a file";
    }
    if (fs::is_socket(status)) {
        return "is a socket, not a file";
    }
    if (fs::is_block_file(status)) {
        return "is a block device, not a file";
    }
    return std::string();
}

void SetAtomicFileProbe(AtomicFileProbe probe)
{
    g_probe = probe;
}
