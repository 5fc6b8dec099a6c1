// The text image readers: Intel HEX and Motorola S-record. Both are lines of
// hexadecimal digits with a byte count and a checksum; every line is checked
// and the first fault is reported with its line number. Blank lines are
// skipped, CR-LF and trailing blanks are accepted, and a UTF-8 byte order
// mark before the first line is skipped. A file must end with its end record
// (a truncated file is refused, not written in part); after the end record
// only blank lines may follow.
#include <cstring>

#include "image/readers.h"

namespace {

unsigned long long Ull(uint64_t value)
{
    return static_cast<unsigned long long>(value);
}

// The lines of a text file, one at a time, with their numbers (from 1) and
// without the line end and trailing blanks.
class TextLines {
public:
    TextLines(const uint8_t* pData, size_t size) : m_p(pData), m_end(pData + size)
    {
        if (size >= 3 && pData[0] == 0xEF && pData[1] == 0xBB && pData[2] == 0xBF) {
            m_p += 3;
        }
    }

    // The next line that is not blank; false at the end of the text.
    bool Next(const uint8_t** pLine, size_t* pLength)
    {
        while (m_p < m_end) {
            const uint8_t* start = m_p;
            const uint8_t* lineEnd = static_cast<const uint8_t*>(memchr(m_p, '\n', static_cast<size_t>(m_end - m_p)));
            if (lineEnd == nullptr) {
                lineEnd = m_end;
                m_p = m_end;
            } else {
                m_p = lineEnd + 1;
            }
            ++m_number;
            const uint8_t* last = lineEnd;
            while (last > start && (last[-1] == '\r' || last[-1] == ' ' || last[-1] == '\t')) {
                --last;
            }
            if (last > start) {
                *pLine = start;
                *pLength = static_cast<size_t>(last - start);
                return true;
            }
        }
        return false;
    }

    // The number of the line Next returned last (after the end: the last line).
    uint64_t Number() const { return m_number == 0 ? 1 : m_number; }

private:
    const uint8_t* m_p;
    const uint8_t* m_end;
    uint64_t m_number = 0;
};

int DigitValue(uint8_t c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string LinePrefix(uint64_t line)
{
    return ImageText("line %llu: ", Ull(line));
}

// Decodes the hexadecimal digits of a record (after its start mark) into
// bytes; at least minDigits of them.
bool DecodeDigits(const uint8_t* p, size_t length, size_t minDigits, uint64_t line, std::vector<uint8_t>* pBytes,
                  std::string* pError)
{
    for (size_t i = 0; i < length; ++i) {
        if (DigitValue(p[i]) < 0) {
            if (p[i] >= 0x21 && p[i] <= 0x7E) {
                *pError = LinePrefix(line) + ImageText("'%c' is not a hexadecimal digit", p[i]);
            } else {
                *pError = LinePrefix(line) + ImageText("byte 0x%02X is not a hexadecimal digit", p[i]);
            }
            return false;
        }
    }
    if (length % 2 != 0) {
        *pError = LinePrefix(line) + ImageText("odd number of hexadecimal digits (%llu)", Ull(length));
        return false;
    }
    if (length < minDigits) {
        *pError = LinePrefix(line) + ImageText("record too short (%llu hexadecimal digits)", Ull(length));
        return false;
    }
    pBytes->resize(length / 2);
    for (size_t i = 0; i < length / 2; ++i) {
        (*pBytes)[i] = static_cast<uint8_t>(DigitValue(p[2 * i]) * 16 + DigitValue(p[2 * i + 1]));
    }
    return true;
}

bool CheckChecksum(uint8_t found, uint8_t expected, uint64_t line, std::string* pError)
{
    if (found != expected) {
        *pError = LinePrefix(line) + ImageText("checksum 0x%02X, expected 0x%02X", found, expected);
        return false;
    }
    return true;
}

bool OnlyBlankLinesLeft(TextLines* pLines, uint64_t endLine, const char* endName, std::string* pError)
{
    const uint8_t* line = nullptr;
    size_t length = 0;
    if (pLines->Next(&line, &length)) {
        *pError = LinePrefix(pLines->Number()) +
                  ImageText("text after the %s (line %llu)", endName, Ull(endLine));
        return false;
    }
    return true;
}

uint32_t BigEndian(const uint8_t* p, size_t count)
{
    uint32_t value = 0;
    for (size_t i = 0; i < count; ++i) {
        value = (value << 8) | p[i];
    }
    return value;
}

}  // namespace

// Intel HEX: ":" count(1) offset(2) type(1) data(count) checksum(1), the
// checksum making the sum of all bytes 0. Type 04 sets the upper 16 bits of
// the address (data then runs on linearly), type 02 a segment base (data
// wraps within its 64 KiB segment); the last of either counts.
bool ReadHexSpans(const uint8_t* pData, size_t size, ImageSpans* pSpans, std::vector<std::string>* pNotes,
                  std::string* pError)
{
    TextLines lines(pData, size);
    const uint8_t* text = nullptr;
    size_t length = 0;
    std::vector<uint8_t> record;
    uint64_t base = 0;
    bool segmented = false;
    while (lines.Next(&text, &length)) {
        const uint64_t line = lines.Number();
        if (text[0] != ':') {
            *pError = LinePrefix(line) + "not an Intel HEX record (no ':' at its start)";
            return false;
        }
        if (!DecodeDigits(text + 1, length - 1, 10, line, &record, pError)) {
            return false;
        }
        const size_t count = record[0];
        if (record.size() != count + 5) {
            *pError = LinePrefix(line) + ImageText("byte count 0x%02llX, but the record holds %llu data bytes",
                                                   Ull(count), Ull(record.size() - 5));
            return false;
        }
        uint8_t sum = 0;
        for (size_t i = 0; i + 1 < record.size(); ++i) {
            sum = static_cast<uint8_t>(sum + record[i]);
        }
        if (!CheckChecksum(record.back(), static_cast<uint8_t>(0x100 - sum), line, pError)) {
            return false;
        }
        const uint32_t offset = BigEndian(&record[1], 2);
        const uint8_t type = record[3];
        const uint8_t* data = &record[4];
        switch (type) {
        case 0x00:
            if (segmented && offset + count > 0x10000) {
                // The part past the segment's end wraps to its start.
                const size_t first = 0x10000 - offset;
                pSpans->Add(base + offset, data, first, line);
                pSpans->Add(base, data + first, count - first, line);
            } else {
                pSpans->Add(base + offset, data, count, line);
            }
            break;
        case 0x01:
            if (count != 0) {
                *pError = LinePrefix(line) +
                          ImageText("end-of-file record with byte count 0x%02llX, expected 0x00", Ull(count));
                return false;
            }
            return OnlyBlankLinesLeft(&lines, line, "end-of-file record", pError);
        case 0x02:
        case 0x04:
            if (count != 2) {
                *pError = LinePrefix(line) + ImageText("extended %s address record needs 2 data bytes, has %llu",
                                                       type == 0x02 ? "segment" : "linear", Ull(count));
                return false;
            }
            segmented = type == 0x02;
            base = uint64_t{BigEndian(data, 2)} << (segmented ? 4 : 16);
            break;
        case 0x03:
        case 0x05:
            if (count != 4) {
                *pError = LinePrefix(line) + ImageText("start %s address record needs 4 data bytes, has %llu",
                                                       type == 0x03 ? "segment" : "linear", Ull(count));
                return false;
            }
            if (type == 0x03) {
                pNotes->push_back(LinePrefix(line) + ImageText("start segment address %04X:%04X ignored",
                                                               BigEndian(data, 2), BigEndian(data + 2, 2)));
            } else {
                pNotes->push_back(LinePrefix(line) +
                                  ImageText("start linear address 0x%08X ignored", BigEndian(data, 4)));
            }
            break;
        default:
            *pError = LinePrefix(line) + ImageText("unknown record type 0x%02X", type);
            return false;
        }
    }
    *pError = LinePrefix(lines.Number()) + "the file ends without an end-of-file record (type 01)";
    return false;
}

// Motorola S-record: "S" type count(1) address(2, 3 or 4) data checksum(1),
// the count covering address, data and checksum, the checksum the ones'
// complement of the sum of count, address and data. S0 is a header (skipped),
// S1/S2/S3 data, S5/S6 the number of data records so far, S7/S8/S9 the end
// with a start address (noted, not used).
bool ReadSrecSpans(const uint8_t* pData, size_t size, ImageSpans* pSpans, std::vector<std::string>* pNotes,
                   std::string* pError)
{
    // Address bytes of each record type; 0 for the reserved S4.
    static constexpr size_t kAddressBytes[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};
    TextLines lines(pData, size);
    const uint8_t* text = nullptr;
    size_t length = 0;
    std::vector<uint8_t> record;
    uint64_t dataRecords = 0;
    while (lines.Next(&text, &length)) {
        const uint64_t line = lines.Number();
        if (text[0] != 'S') {
            *pError = LinePrefix(line) + "not an S-record (no 'S' at its start)";
            return false;
        }
        if (length < 2) {
            *pError = LinePrefix(line) + "record too short (0 hexadecimal digits)";
            return false;
        }
        if (text[1] < '0' || text[1] > '9' || text[1] == '4') {
            if (text[1] >= 0x21 && text[1] <= 0x7E) {
                *pError = LinePrefix(line) + ImageText("unknown record type S%c", text[1]);
            } else {
                *pError = LinePrefix(line) + ImageText("unknown record type S followed by byte 0x%02X", text[1]);
            }
            return false;
        }
        const int type = text[1] - '0';
        if (!DecodeDigits(text + 2, length - 2, 8, line, &record, pError)) {
            return false;
        }
        const size_t count = record[0];
        if (record.size() != count + 1) {
            *pError = LinePrefix(line) +
                      ImageText("byte count 0x%02llX, but %llu bytes follow it", Ull(count), Ull(record.size() - 1));
            return false;
        }
        uint8_t sum = 0;
        for (size_t i = 0; i + 1 < record.size(); ++i) {
            sum = static_cast<uint8_t>(sum + record[i]);
        }
        if (!CheckChecksum(record.back(), static_cast<uint8_t>(~sum), line, pError)) {
            return false;
        }
        const size_t addressBytes = kAddressBytes[type];
        if (count < addressBytes + 1) {
            *pError = LinePrefix(line) + ImageText("S%d record too short for its %llu address bytes", type,
                                                   Ull(addressBytes));
            return false;
        }
        const uint32_t address = BigEndian(&record[1], addressBytes);
        const uint8_t* data = &record[1 + addressBytes];
        const size_t dataSize = count - addressBytes - 1;
        if (type >= 5 && dataSize != 0) {
            *pError = LinePrefix(line) + ImageText("S%d record with data after its %s (byte count 0x%02llX, "
                                                   "expected 0x%02llX)",
                                                   type, type <= 6 ? "count" : "start address", Ull(count),
                                                   Ull(addressBytes + 1));
            return false;
        }
        switch (type) {
        case 0:
            break;
        case 1:
        case 2:
        case 3:
            ++dataRecords;
            pSpans->Add(address, data, dataSize, line);
            break;
        case 5:
        case 6:
            if (address != dataRecords) {
                *pError = LinePrefix(line) + ImageText("record count %u, but %llu data records precede it", address,
                                                       Ull(dataRecords));
                return false;
            }
            break;
        default:
            if (address != 0) {
                pNotes->push_back(LinePrefix(line) + ImageText("start address 0x%X ignored", address));
            }
            return OnlyBlankLinesLeft(&lines, line, "end record", pError);
        }
    }
    *pError = LinePrefix(lines.Number()) + "the file ends without an end record (S7, S8 or S9)";
    return false;
}
