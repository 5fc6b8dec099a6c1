/*
 * Builds and reads back the bytes of a board's unit-data block, and writes them out as Intel HEX.
 * BuildUnitData walks the block's fields in order and appends each value in one of two forms: a
 * little-endian number of a fixed byte count, or text padded with zeros to its size. Serial
 * numbers are formatted with a printf-like serial format. DecodeStoredSerial goes the other way
 * for the serial field of bytes read from a board, parsing the text with the same format and
 * checking that it formats back to the same text. IntelHex and FileCrc32 serve the image that is
 * written and its check.
 */
#include "unit_data.h"

#include <cstdio>
#include <fstream>

namespace {

// The conversion of a serial format: where it starts and ends, and its parts.
struct Conversion {
    // begin and end bound the conversion in the format, from the percent sign to one past its kind
    // letter, so the text around it can be kept.
    size_t begin = 0;
    size_t end = 0;
    char flag = 0;   // 0, '0' or '-'
    int width = 0;
    char kind = 0;   // 'u', 'd', 'x', 'X'
};

// Scans for percent signs: "%%" is skipped as a literal, and every other one must be a whole
// conversion. More than one conversion, or none, is refused after the scan; pConv holds the last
// one found. For "SN%08u" it gives begin 2, flag '0', width 8, kind 'u' and end 6.
bool ParseSerialFormat(const std::string& format, Conversion* pConv, std::string* pError)
{
    int found = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            ++i;
            continue;
        }
        Conversion c;
        c.begin = i;
        size_t j = i + 1;
        if (j < format.size() && (format[j] == '0' || format[j] == '-')) {
            c.flag = format[j++];
        }
        while (j < format.size() && format[j] >= '0' && format[j] <= '9' && c.width < 100) {
            c.width = c.width * 10 + (format[j++] - '0');
        }
        if (j >= format.size() || (format[j] != 'u' && format[j] != 'd' && format[j] != 'x' && format[j] != 'X')) {
            *pError = "the serial format \"" + format + "\" may hold one %u, %d, %x or %X (with a 0 or - flag and a "
                      "width below 100) and %% for a percent sign";
            return false;
        }
        c.kind = format[j];
        c.end = j + 1;
        *pConv = c;
        ++found;
        i = j;
    }
    if (found != 1) {
        *pError = "the serial format \"" + format + "\" must hold exactly one %u, %d, %x or %X for the number";
        return false;
    }
    return true;
}

// Turns each "%%" into one percent sign, as printf prints the literal parts around the conversion.
std::string Unescape(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') {
            ++i;
        }
    }
    return out;
}

// Writes the low byte first: 0x1234 in 2 bytes gives 34 12, and 0x10000 in 2 bytes fails. The
// range check is skipped for 8 bytes, where every uint64_t fits and a shift by 64 would not be
// defined.
bool PutNumber(uint64_t value, uint32_t bytes, const char* what, std::vector<uint8_t>* pOut, std::string* pError)
{
    if (bytes < 8 && value >> (8 * bytes) != 0) {
        *pError = std::string(what) + " " + std::to_string(value) + " does not fit in " + std::to_string(bytes) +
                  " bytes";
        return false;
    }
    for (uint32_t i = 0; i < bytes; ++i) {
        pOut->push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
    return true;
}

// A size of 0 means the text takes exactly its own length. Otherwise zeros fill it up to size, so
// "AB" in 4 bytes is 'A' 'B' 00 00.
bool PutText(const std::string& text, uint32_t size, const char* what, std::vector<uint8_t>* pOut,
             std::string* pError)
{
    if (size != 0 && text.size() > size) {
        *pError = std::string(what) + " \"" + text + "\" is longer than its " + std::to_string(size) + " bytes";
        return false;
    }
    pOut->insert(pOut->end(), text.begin(), text.end());
    pOut->insert(pOut->end(), size == 0 ? 0 : size - text.size(), 0);
    return true;
}

// Table-driven CRC over n bytes; the table is built on the first call and kept. The caller
// supplies the start value and applies the final inversion, so calls can be chained over chunks.
uint32_t Crc32Update(uint32_t crc, const uint8_t* p, size_t n)
{
    static uint32_t table[256];
    static bool made = false;
    if (!made) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            table[i] = c;
        }
        made = true;
    }
    for (size_t i = 0; i < n; ++i) {
        crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    }
    return crc;
}

}  // namespace

bool CheckSerialFormat(const std::string& format, std::string* pError)
{
    Conversion c;
    return ParseSerialFormat(format, &c, pError);
}

// A format that does not parse falls back to the plain decimal number. The conversion is rebuilt
// with ll so it takes the unsigned long long, and %d is printed as %llu since the serial is
// unsigned. For "SN%08u" and 42 the conversion is "%08llu" and the result is "SN00000042".
std::string FormatSerial(const std::string& format, uint64_t serial)
{
    Conversion c;
    std::string error;
    if (!ParseSerialFormat(format, &c, &error)) {
        return std::to_string(serial);
    }
    char conversion[40];
    snprintf(conversion, sizeof conversion, "%%%s%dll%c", c.flag == 0 ? "" : std::string(1, c.flag).c_str(), c.width,
             c.kind == 'd' ? 'u' : c.kind);
    char number[160];
    snprintf(number, sizeof number, conversion, static_cast<unsigned long long>(serial));
    return Unescape(format.substr(0, c.begin)) + number + Unescape(format.substr(c.end));
}

bool BuildUnitData(const UnitDataBlock& block, const UnitValues& values, std::vector<uint8_t>* pBytes,
                   std::string* pError)
{
    std::vector<uint8_t> out;
    // Each field appends its bytes in block order, so a field's offset is the sum of the sizes
    // before it.
    for (const UnitField& field : block.fields) {
        bool ok = true;
        switch (field.value) {
        case UnitValue::Serial:
            // With a byte count the serial is stored as a binary number; otherwise it is stored as
            // text in the field's format, "%u" when none is given.
            ok = field.bytes != 0 ? PutNumber(values.serial, field.bytes, "the serial number", &out, pError)
                                  : PutText(FormatSerial(field.format.empty() ? "%u" : field.format, values.serial),
                                            field.size, "the serial number", &out, pError);
            break;
        case UnitValue::Chip: {
            if (values.chipNumber.empty()) {
                *pError = "the board did not report its chip number";
                return false;
            }
            if (field.bytes == 0) {
                ok = PutText(values.chipNumber, field.size, "the chip number", &out, pError);
                break;
            }
            size_t used = 0;
            uint64_t number = 0;
            try {
                // Base 0 lets the reported text be decimal, hexadecimal with "0x", or octal with a
                // leading zero, so "0x30230" reads as 0x30230.
                number = std::stoull(values.chipNumber, &used, 0);
            } catch (...) {
                used = 0;
            }
            // Trailing text, as in "12ab", or a value out of range leaves the number unread, and
            // the chip number is refused.
            if (used == 0 || used != values.chipNumber.size()) {
                *pError = "the chip number \"" + values.chipNumber + "\" is not a number";
                return false;
            }
            ok = PutNumber(number, field.bytes, "the chip number", &out, pError);
            break;
        }
        case UnitValue::Date:
            if (field.bytes != 0) {
                ok = PutNumber(static_cast<uint64_t>(values.when), field.bytes, "the date", &out, pError);
            } else {
                // Without a byte count, the date is the time in local time formatted by strftime
                // with the field's format. strftime gives 0, and so an empty text, when the result
                // does not fit in 256 bytes.
                struct tm local {};
                localtime_r(&values.when, &local);
                char text[256];
                const size_t n = strftime(text, sizeof text, field.format.c_str(), &local);
                ok = PutText(std::string(text, n), field.size, "the date", &out, pError);
            }
            break;
        }
        if (!ok) {
            return false;
        }
    }
    // The last byte must lie at or below 0xFFFFFFFF, the highest address an extended linear
    // address record can reach.
    if (block.address + out.size() > 0x100000000ull) {
        *pError = "the unit data ends beyond the 32-bit address space";
        return false;
    }
    *pBytes = std::move(out);
    return true;
}

namespace {

// The number of a serial text written with format, or false. The text is the
// field's bytes up to the first zero (the padding).
bool ParseSerialText(const std::string& format, const std::string& text, uint64_t* pSerial)
{
    Conversion c;
    std::string error;
    if (!ParseSerialFormat(format, &c, &error)) {
        return false;
    }
    // The literal text around the conversion must match exactly at both ends; what lies between is
    // the number.
    const std::string prefix = Unescape(format.substr(0, c.begin));
    const std::string suffix = Unescape(format.substr(c.end));
    if (text.size() < prefix.size() + suffix.size() || text.compare(0, prefix.size(), prefix) != 0 ||
        text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return false;
    }
    std::string digits = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
    // A width pads with blanks (left, or right with the - flag).
    const size_t first = digits.find_first_not_of(' ');
    const size_t last = digits.find_last_not_of(' ');
    if (first == std::string::npos) {
        return false;
    }
    digits = digits.substr(first, last - first + 1);
    // Hex digits must have the case of the conversion: %x accepts only a to f, and %X only A to F.
    const bool hex = c.kind == 'x' || c.kind == 'X';
    for (const char d : digits) {
        const bool ok = (d >= '0' && d <= '9') || (c.kind == 'x' && d >= 'a' && d <= 'f') ||
                        (c.kind == 'X' && d >= 'A' && d <= 'F');
        if (!ok) {
            return false;
        }
    }
    // More digits than a uint64_t can hold in that base are refused before conversion. Twenty
    // decimal digits can still exceed the range, which stoull reports by throwing, and the catch
    // turns that into false.
    if (digits.size() > (hex ? 16u : 20u)) {
        return false;
    }
    try {
        size_t used = 0;
        *pSerial = std::stoull(digits, &used, hex ? 16 : 10);
        // Written back, the number must give the same text (no stray zeros
        // where the format has none).
        return used == digits.size() && FormatSerial(format, *pSerial) == text;
    } catch (...) {
        return false;
    }
}

// Quotes the text for a message, writing control and non-ASCII bytes as \xHH so they cannot garble
// the output.
std::string Shown(const std::string& text)
{
    std::string out = "\"";
    for (const char ch : text) {
        const auto u = static_cast<unsigned char>(ch);
        if (u < 0x20 || u >= 0x7F) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02X", u);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

}  // namespace

StoredSerial DecodeStoredSerial(const UnitDataBlock& block, const std::vector<uint8_t>& bytes)
{
    StoredSerial stored;
    // An empty read counts as neither all 0xFF nor all 0x00.
    bool allFF = !bytes.empty();
    bool all00 = !bytes.empty();
    for (const uint8_t b : bytes) {
        allFF = allFF && b == 0xFF;
        all00 = all00 && b == 0x00;
    }
    stored.erased = allFF || all00;
    const UnitField* pField = nullptr;
    // The loop keeps the last serial field in the block.
    for (const UnitField& f : block.fields) {
        if (f.value == UnitValue::Serial) {
            pField = &f;
        }
    }
    // serialOffset is used as the start of the serial field within bytes. Bytes shorter than that
    // leave decoded false and shown empty.
    if (pField == nullptr || bytes.size() < block.serialOffset) {
        return stored;
    }
    const std::vector<uint8_t> field(bytes.begin() + block.serialOffset, bytes.end());
    if (pField->bytes != 0) {
        uint64_t value = 0;
        // Reads the low byte first, as PutNumber wrote it. A short read still yields the bytes
        // present but is not marked decoded.
        for (size_t i = 0; i < field.size() && i < pField->bytes; ++i) {
            value |= static_cast<uint64_t>(field[i]) << (8 * i);
        }
        stored.decoded = field.size() >= pField->bytes;
        stored.serial = value;
        stored.shown = std::to_string(value);
        return stored;
    }
    std::string text;
    // The text stops at the first 0x00, the padding, or at 0xFF, the other byte that counts as
    // erased.
    for (const uint8_t b : field) {
        if (b == 0x00 || b == 0xFF) {
            break;
        }
        text += static_cast<char>(b);
    }
    const std::string format = pField->format.empty() ? "%u" : pField->format;
    // With a size, the whole text up to the padding must read as the serial.
    if (pField->size != 0) {
        stored.decoded = ParseSerialText(format, text, &stored.serial);
    } else {
        // A text without a size runs into the next field: the longest start
        // of it that reads as a number in the format.
        for (size_t n = text.size(); n > 0 && !stored.decoded; --n) {
            stored.decoded = ParseSerialText(format, text.substr(0, n), &stored.serial);
            if (stored.decoded) {
                text.resize(n);
            }
        }
    }
    // A decoded serial is shown as its text; any other text is quoted with escapes.
    stored.shown = stored.decoded ? text : Shown(text);
    return stored;
}

std::string IntelHex(uint32_t address, const std::vector<uint8_t>& bytes)
{
    std::string text;
    // Writes one record: byte count, 16-bit offset, type, data, and a checksum that makes all
    // bytes of the record sum to zero modulo 256. The end-of-file record comes out as
    // ":00000001FF".
    auto record = [&text](uint8_t type, uint16_t offset, const uint8_t* p, size_t n) {
        char buf[16];
        uint8_t sum = static_cast<uint8_t>(n + (offset >> 8) + (offset & 0xFF) + type);
        snprintf(buf, sizeof buf, ":%02X%04X%02X", static_cast<unsigned>(n), offset, type);
        text += buf;
        for (size_t i = 0; i < n; ++i) {
            snprintf(buf, sizeof buf, "%02X", p[i]);
            text += buf;
            sum = static_cast<uint8_t>(sum + p[i]);
        }
        snprintf(buf, sizeof buf, "%02X\r\n", static_cast<uint8_t>(-sum) & 0xFF);
        text += buf;
    };
    // at is 64-bit, so the address after the last byte, up to 0x100000000, does not wrap.
    uint64_t at = address;
    size_t i = 0;
    // No address's upper 16 bits equal this start value, so the first pass always writes an
    // extended linear address record.
    uint32_t upper = 0xFFFFFFFF;
    while (i < bytes.size()) {
        // A new type 04 record, holding the upper 16 bits, is written whenever the next data
        // record starts in another 64 KiB region.
        if ((at >> 16) != upper) {
            upper = static_cast<uint32_t>(at >> 16);
            const uint8_t ela[2] = {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)};
            record(0x04, 0, ela, 2);
        }
        // A record never crosses a 64 KiB boundary: its offset is 16 bits.
        size_t n = std::min<size_t>(16, bytes.size() - i);
        // From 0x0001FFF8 with 16 bytes, one record of 8 bytes ends at 0x1FFFF, then a type 04
        // record for 0x0002 precedes 8 bytes at offset 0.
        n = std::min<size_t>(n, 0x10000 - (at & 0xFFFF));
        record(0x00, static_cast<uint16_t>(at & 0xFFFF), bytes.data() + i, n);
        i += n;
        at += n;
    }
    record(0x01, 0, nullptr, 0);
    return text;
}

bool FileCrc32(const std::string& path, uint32_t* pCrc)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    // Reads in 64 KiB chunks. The last, short read sets the stream's failure state, but gcount
    // still counts its bytes, so they are included. bad() then separates a read error from the end
    // of the file.
    uint32_t crc = 0xFFFFFFFF;
    std::vector<char> buf(1 << 16);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        crc = Crc32Update(crc, reinterpret_cast<const uint8_t*>(buf.data()), static_cast<size_t>(in.gcount()));
    }
    if (in.bad()) {
        return false;
    }
    *pCrc = crc ^ 0xFFFFFFFF;
    return true;
}
