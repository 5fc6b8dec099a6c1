/*
 * Wraps a C stdio stream for host files. Open checks the name and mode and refuses a second open
 * on the same object. It rejects directories, allocates a zero-filled read buffer (size 0 if
 * allocation fails) and measures the size by seeking to the end and rewinding. Read reuses that
 * one buffer, so each call overwrites the previous data. Write, Flush and SetOffset report their
 * failures through the logger. The destructor closes the stream and logs a close that failed.
 */
#include "support/zolk_file.h"

#include <filesystem>
#include <new>
#include <system_error>

#include "support/logger.h"

// 64-bit seek and tell: the C library's long-offset calls are 32 bits wide on
// some hosts, the *64 forms are 64 bits wherever the compiler's C library has
// them (glibc, mingw-w64).
namespace {
bool Seek64(FILE* stream, int64_t offset, int origin)
{
    // Returns true only when fseeko64 reports 0.
    return fseeko64(stream, offset, origin) == 0;
}

int64_t Tell64(FILE* stream)
{
    return ftello64(stream);
}
}  // namespace

ZOLKFile::ZOLKFile() = default;

ZOLKFile::ZOLKFile(const char* pFileName, const char* mode)
{
    if (pFileName != nullptr) {
        // With a null name the object stays unopened, and IsOpen tells the caller.
        Open(pFileName, mode, kDefaultBufferSize);
    }
}

ZOLKFile::~ZOLKFile()
{
    m_buffer.reset();
    m_bufferSize = 0;
    m_name.clear();
    if (m_stream != nullptr) {
        const int result = std::fclose(m_stream);
        m_stream = nullptr;
        if (result != 0) {
            // A failed close is only logged, because a destructor cannot return it.
            LOG_HERE(LOG_ERROR, "Failed to close file - %d\n", result);
        }
    }
    m_size = 0;
}

bool ZOLKFile::Open(const char* pFileName, const char* mode, uint32_t bufferSize)
{
    if (ZOLKLogger::GetInstance()->IsDebug()) {
        LOG_HERE(LOG_DETAIL, "Open file - %s\n", pFileName ? pFileName : "(null)");
    }
    if (pFileName == nullptr) {
        LOG_HERE(LOG_ERROR, "pFileName == NULL\n");
        return false;
    }
    // An object that is already open keeps its stream untouched, and the call fails.
    if (m_stream != nullptr || mode == nullptr) {
        LOG_HERE(LOG_ERROR, "Failed to open file - %s\n", pFileName);
        return false;
    }

    FILE* stream = std::fopen(pFileName, mode);
    // A directory opens for reading on some hosts but holds no data.
    std::error_code ec;
    // The error_code form keeps is_directory from throwing. A directory is closed and handled like
    // a failed fopen.
    if (stream != nullptr && std::filesystem::is_directory(pFileName, ec)) {
        std::fclose(stream);
        stream = nullptr;
    }

    // The name and buffer are set even when the open below fails.
    m_name = pFileName;
    // nothrow plus () gives zeroed bytes or null. With null, m_bufferSize stays 0 and every Read
    // is refused.
    m_buffer.reset(new (std::nothrow) uint8_t[bufferSize]());
    m_bufferSize = m_buffer ? bufferSize : 0;

    if (stream == nullptr) {
        LOG_HERE(LOG_ERROR, "Failed to open file - %s\n", pFileName);
        return false;
    }
    m_stream = stream;

    m_size = 0;
    if (Seek64(m_stream, 0, SEEK_END)) {
        const int64_t end = Tell64(m_stream);
        // A failed seek, or a tell of -1, leaves the size at 0. A 5 GiB file gives 5368709120.
        m_size = end > 0 ? static_cast<uint64_t>(end) : 0;
    }
    // Moves back to byte 0, so the first Read starts at the beginning of the file.
    std::rewind(m_stream);
    return true;
}

uint8_t* ZOLKFile::Read(uint64_t size, uint64_t* pReadSize)
{
    if (pReadSize != nullptr) {
        *pReadSize = 0;
    }
    if (m_stream == nullptr) {
        LOG_HERE(LOG_ERROR, "File is not openned\n");
        return nullptr;
    }
    if (!m_buffer) {
        LOG_HERE(LOG_ERROR, "Read buffer is not allocated - %s\n", m_name.c_str());
        return nullptr;
    }
    // With the default buffer, a request of 131073 bytes fails here and reads nothing.
    if (size > m_bufferSize) {
        LOG_HERE(LOG_ERROR, "Read size is larger than buffer - requestSize : %llu, bufferSize : %u\n",
                 static_cast<unsigned long long>(size), m_bufferSize);
        return nullptr;
    }

    const size_t readSize = std::fread(m_buffer.get(), 1, static_cast<size_t>(size), m_stream);
    // At end of file fewer bytes arrive. The buffer is still returned, and *pReadSize says how
    // many bytes are new. Bytes past that count hold older data.
    if (readSize != size) {
        LOG_HERE(LOG_ERROR, "Failed to read file - readSize : %llu, requestSize : %llu\n",
                 static_cast<unsigned long long>(readSize), static_cast<unsigned long long>(size));
    }
    if (pReadSize != nullptr) {
        *pReadSize = readSize;
    }
    return m_buffer.get();
}

bool ZOLKFile::Write(const void* data, uint64_t size)
{
    if (m_stream == nullptr) {
        LOG_HERE(LOG_ERROR, "File is not openned\n");
        return false;
    }
    // A zero size succeeds even with null data.
    if (size == 0) {
        return true;
    }
    // Null data with a nonzero size counts as 0 bytes written and fails.
    const size_t writeSize = data != nullptr ? std::fwrite(data, 1, static_cast<size_t>(size), m_stream) : 0;
    if (writeSize != size) {
        LOG_HERE(LOG_ERROR, "Failed to write file - writeSize : %llu, requestSize : %llu\n",
                 static_cast<unsigned long long>(writeSize), static_cast<unsigned long long>(size));
        return false;
    }
    return true;
}

// A full disk often shows only here, when the buffered bytes reach the file.
bool ZOLKFile::Flush()
{
    if (m_stream == nullptr) {
        LOG_HERE(LOG_ERROR, "File is not openned\n");
        return false;
    }
    if (std::fflush(m_stream) != 0) {
        LOG_HERE(LOG_ERROR, "Failed to flush file - %s\n", m_name.c_str());
        return false;
    }
    return true;
}

bool ZOLKFile::SetOffset(int64_t offset, int origin)
{
    if (m_stream == nullptr) {
        LOG_HERE(LOG_ERROR, "File is not openned\n");
        return false;
    }
    // origin is SEEK_SET, SEEK_CUR or SEEK_END, passed straight to fseeko64.
    if (!Seek64(m_stream, offset, origin)) {
        LOG_HERE(LOG_ERROR, "Failed to set offset\n");
        return false;
    }
    return true;
}
