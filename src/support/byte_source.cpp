/*
 * Implements the two byte sources a write reads from. FileRegionSource maps each position to the
 * file offset region start plus position and leaves the reading to the file. MemorySource hands
 * out pointers into the caller's memory, keeps its own position and logs any read or seek past the
 * end. Crc on either leaves the position at the start, ready for the data phase.
 */
#include "support/byte_source.h"

#include <cstdio>
#include <utility>

#include "support/crc.h"
#include "support/logger.h"
#include "support/zolk_file.h"

FileRegionSource::FileRegionSource(ZOLKFile& file, uint64_t offset, uint64_t size)
    : m_file(file), m_offset(offset), m_size(size)
{
}

const uint8_t* FileRegionSource::Read(uint32_t size)
{
    // A file that shrank since its region was checked ends early: the
    // file's read says so.
    uint64_t got = 0;
    const uint8_t* data = m_file.Read(size, &got);
    // A short read is a failure: asking 4096 bytes and getting 1000 gives null.
    return data != nullptr && got == size ? data : nullptr;
}

bool FileRegionSource::Seek(uint64_t offset)
{
    return m_file.IsOpen() && m_file.SetOffset(static_cast<int64_t>(m_offset + offset), SEEK_SET);
}

uint32_t FileRegionSource::Crc()
{
    // An empty region gives 0 without touching the file, since CalcCRCInFile reads a size of 0 as
    // "to the end of the file".
    const uint32_t crc = m_size != 0 ? CalcCRCInFile(&m_file, m_offset, m_size) : 0;
    // The CRC pass moved the file offset, so this puts it back at the region start.
    Seek(0);
    return crc;
}

const std::string& FileRegionSource::Name() const
{
    return m_file.GetName();
}

MemorySource::MemorySource(const uint8_t* data, uint64_t size, std::string name)
    : m_data(data), m_size(size), m_name(std::move(name))
{
}

const uint8_t* MemorySource::Read(uint32_t size)
{
    // Written as a subtraction so a large size cannot overflow m_pos + size. With 100 bytes held,
    // position 90 and a read of 20, 20 > 10, so the read is refused.
    if (size > m_size - m_pos) {
        LOG_HERE(LOG_ERROR, "%s holds %llu bytes - %u bytes at byte %llu run past its end\n",
                 m_name.c_str(), static_cast<unsigned long long>(m_size), size,
                 static_cast<unsigned long long>(m_pos));
        return nullptr;
    }
    const uint8_t* data = m_data + m_pos;
    m_pos += size;
    return data;
}

bool MemorySource::Seek(uint64_t offset)
{
    if (offset > m_size) {
        LOG_HERE(LOG_ERROR, "%s holds %llu bytes - no byte %llu\n", m_name.c_str(),
                 static_cast<unsigned long long>(m_size), static_cast<unsigned long long>(offset));
        return false;
    }
    m_pos = offset;
    return true;
}

uint32_t MemorySource::Crc()
{
    m_pos = 0;
    return CalcCRC(m_data, m_size, 0);
}
