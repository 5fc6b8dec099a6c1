// Watches that a path still names the file opened at the start: a record
// file deleted (a cleanup script, a mistaken rm) or replaced by another
// while the station writes into the one it opened must not go unnoticed.
#pragma once

#include <cstdint>
#include <string>

class FileWatch {
public:
    FileWatch() = default;
    ~FileWatch();
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

    // Opens path to watch it; false with the reason.
    bool Open(const std::string& path, std::string* pError);
    // Empty while path names the opened file; else what became of it
    // ("deleted", "replaced by another file"). Empty before Open.
    std::string Change() const;

private:
    intptr_t m_handle = -1;  // the opened file: a descriptor, or a Windows handle
    std::string m_path;
    uint64_t m_device = 0;
    uint64_t m_inode = 0;
};
