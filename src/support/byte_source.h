// Where the bytes of a write come from, in the order they go out: a region
// of a file on disk, or bytes in memory (a piece of an image file). The
// write's data phase reads from one of these and does not care which; the
// mirror of the dump side's ByteSink.
#pragma once

#include <cstdint>
#include <string>

class ZOLKFile;

class ByteSource {
public:
    // Bytes the source holds.
    virtual uint64_t Size() const = 0;
    // The next size bytes from the read position, which then moves past them;
    // null when they cannot all be had (the source has said why). The bytes
    // stay valid until the next Read.
    virtual const uint8_t* Read(uint32_t size) = 0;
    // Moves the read position to offset (0 to Size()); false when it cannot
    // (the source has said why).
    virtual bool Seek(uint64_t offset) = 0;
    // The CRC of all Size() bytes, as the board computes it over what it
    // receives. Leaves the read position at the start.
    virtual uint32_t Crc() = 0;
    // What the bytes are, for messages: the file name, or the image and the
    // piece ("app.hex at 0x1000").
    virtual const std::string& Name() const = 0;

protected:
    ByteSource() = default;
    ~ByteSource() = default;
};

// The bytes [offset, offset + size) of a file the caller has open. Checks
// nothing itself: the caller checks the region against the file first
// (CheckFileRegion), so that a short file is refused before the board is
// told to expect it.
class FileRegionSource final : public ByteSource {
public:
    FileRegionSource(ZOLKFile& file, uint64_t offset, uint64_t size);

    uint64_t Size() const override { return m_size; }
    const uint8_t* Read(uint32_t size) override;
    bool Seek(uint64_t offset) override;
    uint32_t Crc() override;
    const std::string& Name() const override;

private:
    ZOLKFile& m_file;
    uint64_t m_offset;
    uint64_t m_size;
};

// Bytes in memory that outlive the source (a piece of an image held by the
// caller).
class MemorySource final : public ByteSource {
    static constexpr char kLogScope[] = "MemorySource";  // LOG_HERE's tags

public:
    MemorySource(const uint8_t* data, uint64_t size, std::string name);

    uint64_t Size() const override { return m_size; }
    const uint8_t* Read(uint32_t size) override;
    bool Seek(uint64_t offset) override;
    uint32_t Crc() override;
    const std::string& Name() const override { return m_name; }

private:
    const uint8_t* m_data;
    uint64_t m_size;
    uint64_t m_pos = 0;
    std::string m_name;
};
