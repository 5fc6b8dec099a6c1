#include "file_watch.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

FileWatch::~FileWatch()
{
    if (m_handle >= 0) {
        close(static_cast<int>(m_handle));
    }
}

bool FileWatch::Open(const std::string& path, std::string* pError)
{
    struct stat st {};
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &st) != 0) {
        *pError = "cannot open " + path + ": " + strerror(errno);
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    if (m_handle >= 0) {
        close(static_cast<int>(m_handle));
    }
    m_handle = fd;
    m_path = path;
    m_device = static_cast<uint64_t>(st.st_dev);
    m_inode = static_cast<uint64_t>(st.st_ino);
    return true;
}

std::string FileWatch::Change() const
{
    if (m_handle < 0) {
        return {};
    }
    struct stat named {};
    if (stat(m_path.c_str(), &named) != 0) {
        return errno == ENOENT ? "deleted" : std::string("not to be found (") + strerror(errno) + ")";
    }
    if (static_cast<uint64_t>(named.st_dev) != m_device || static_cast<uint64_t>(named.st_ino) != m_inode) {
        return "replaced by another file";
    }
    // The path names the opened file, but the file has no name left (a
    // file system that gave the freed inode number to a new file at once).
    struct stat opened {};
    if (fstat(static_cast<int>(m_handle), &opened) == 0 && opened.st_nlink == 0) {
        return "deleted";
    }
    return {};
}
