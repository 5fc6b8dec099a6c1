// The file calls of os_file.h on POSIX.
#include "support/os_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
// Stores the system's text only when the caller asked for a reason; callers pass errno copied
// right after the failing call, before anything else could change it.
void SetReason(std::string* reason, int error)
{
    if (reason != nullptr) {
        *reason = ErrnoText(error);
    }
}
}  // namespace

std::string ErrnoText(int error)
{
    return std::strerror(error);
}

unsigned long ProcessId()
{
    return static_cast<unsigned long>(getpid());
}

FILE* CreateNewFile(const char* path, std::string* reason, bool* exists)
{
    if (exists != nullptr) {
        *exists = false;
    }
    // O_CREAT with O_EXCL makes open fail with EEXIST when anything at all exists at path, so an
    // existing file is never opened or truncated; the 0666 mode is further narrowed by the umask.
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int error = errno;
        if (exists != nullptr) {
            *exists = error == EEXIST;
        }
        SetReason(reason, error);
        return nullptr;
    }
    FILE* stream = fdopen(fd, "wb");
    if (stream == nullptr) {
        const int error = errno;
        // The file was just created by this call, so it is removed again and a retry does not find
        // it existing.
        close(fd);
        unlink(path);
        SetReason(reason, error);
    }
    return stream;
}

bool SyncFile(FILE* stream, std::string* reason)
{
    // fflush moves the stdio buffer into the kernel first; fsync alone would miss what is still
    // buffered in the stream.
    if (std::fflush(stream) != 0) {
        SetReason(reason, errno);
        return false;
    }
    // A descriptor that cannot be synced (a pipe, a terminal) has nothing
    // on a disk to lose.
    if (fsync(fileno(stream)) != 0 && errno != EINVAL && errno != EROFS) {
        SetReason(reason, errno);
        return false;
    }
    return true;
}

bool RenameOver(const char* from, const char* to, std::string* reason)
{
    if (std::rename(from, to) != 0) {
        SetReason(reason, errno);
        return false;
    }
    return true;
}

bool SyncDirectory(const char* directory, std::string* reason)
{
    const int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        SetReason(reason, errno);
        return false;
    }
    // EINVAL and EROFS count as success, as in SyncFile: such a directory has nothing to push to a
    // device.
    const bool ok = fsync(fd) == 0 || errno == EINVAL || errno == EROFS;
    if (!ok) {
        SetReason(reason, errno);
    }
    // The reason is taken before close, which could otherwise overwrite errno.
    close(fd);
    return ok;
}

bool MayWriteFile(const char* path)
{
    struct stat status {};
    if (stat(path, &status) != 0) {
        return true;  // nothing there to protect
    }
    // Checked before access because access reports write permission for root even on a file with
    // no write bits.
    if ((status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
        return false;
    }
    // Only EACCES and EROFS count as refusal; any other failure of access lets the later write
    // report its own error.
    return access(path, W_OK) == 0 || (errno != EACCES && errno != EROFS);
}

bool SameFileIdentity(const char* first, const char* second)
{
    struct stat a {};
    struct stat b {};
    // stat follows links, so a link and its target compare equal; device and inode together name
    // one file.
    return stat(first, &a) == 0 && stat(second, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
