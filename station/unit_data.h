// The unit data of one board: the bytes of the station file's fields for its
// serial number, chip number and date, and the Intel HEX image that places
// them at their byte address (so the write needs no sector alignment).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "station_file.h"

// A serial format is text with exactly one conversion of the number: %u, %d,
// %x or %X, with an optional 0 or - flag and a width ("SN%08u"); %% is a
// percent sign. False with the reason otherwise.
bool CheckSerialFormat(const std::string& format, std::string* pError);
// The serial number in a format CheckSerialFormat accepted.
std::string FormatSerial(const std::string& format, uint64_t serial);

struct UnitValues {
    uint64_t serial = 0;
    std::string chipNumber;  // as the board reported it ("0x30230")
    time_t when = 0;
};

// The block's bytes, field after field. False when a value does not fit its
// field (a text longer than its size, a number larger than its bytes, a chip
// number the board did not report).
bool BuildUnitData(const UnitDataBlock& block, const UnitValues& values, std::vector<uint8_t>* pBytes,
                   std::string* pError);

// What a board's unit-data area held when it came in: the bytes from the
// block's address to the end of its serial field.
struct StoredSerial {
    bool erased = false;   // every byte 0xFF, or every byte 0x00
    bool decoded = false;  // the serial field holds a number in the field's form
    uint64_t serial = 0;
    std::string shown;     // for messages: the number as the format writes it, or the field's text quoted
};
StoredSerial DecodeStoredSerial(const UnitDataBlock& block, const std::vector<uint8_t>& bytes);

// Intel HEX text of bytes at address: extended linear address records, data
// records of 16 bytes, the end-of-file record; CR LF line ends.
std::string IntelHex(uint32_t address, const std::vector<uint8_t>& bytes);

// CRC-32 (the one of zip and Ethernet: reflected 0xEDB88320, initial and
// final value 0xFFFFFFFF) of a file's bytes. False when it cannot be read.
bool FileCrc32(const std::string& path, uint32_t* pCrc);
