// Image files that carry the addresses of their bytes (Intel HEX, S-record,
// ELF) read into pieces of bytes at addresses. One reader per format behind
// one entry point; the format is told by the file's content, not its name.
// The rest of the tool sees only the pieces.
//
// Detection: a file that starts with the ELF magic is ELF. Otherwise the
// first line that is not blank decides (blank lines, CR-LF and a UTF-8 byte
// order mark are allowed before it): ':' and at least 10 hexadecimal digits
// (an even number, nothing else on the line) is Intel HEX; 'S', a digit and
// at least 8 hexadecimal digits is S-record. The checksum plays no part in
// the detection, so a text image with a damaged first record is refused as
// that format, not written as raw bytes. Anything else is a raw binary.
// Once a file is read as HEX or S-record, every line must be a valid record
// of that kind up to the end record, which must be there (a file cut short is
// refused); only blank lines may follow it.
//
// Places in messages: "line N" (counted from 1) in the text formats,
// "segment N" (the index of the program header, from 0) in ELF.
//
// The readers refuse bytes at addresses of 4 GiB and above: every piece they
// return lies wholly below 0x100000000. What the caller subtracts
// (--image-base) and whether the pieces fit the storage is the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class ImageFormat {
    Auto,  // tell by content: ELF magic; all-text Intel HEX or S-record; else raw
    Bin,   // a raw binary: one piece at address 0 (the file as it is)
    Hex,   // Intel HEX
    Srec,  // Motorola S-record
    Elf,   // ELF, 32- or 64-bit little-endian, PT_LOAD segments
};

// "bin", "hex", "srec", "elf" (the --format values) and back.
bool ParseImageFormat(const char* pName, ImageFormat* pFormat);
const char* ImageFormatName(ImageFormat format);

// A run of bytes that the image holds at consecutive addresses.
struct ImagePiece {
    uint64_t address = 0;
    std::vector<uint8_t> bytes;
};

struct ImageData {
    ImageFormat format = ImageFormat::Bin;  // the format that was read
    // Sorted by address; pieces that touch or overlap with equal bytes are
    // merged, so no two pieces touch. Empty for an image that holds no bytes.
    std::vector<ImagePiece> pieces;
    // Notes a reader leaves for --debug (a start-address record it ignored).
    std::vector<std::string> notes;
};

// The bytes all the pieces hold.
uint64_t TotalBytes(const std::vector<ImagePiece>& pieces);

// What the content looks like. Auto is never returned: a file that is no
// image of a known kind is Bin.
// It looks at no more than the first kImageDetectBytes + 1 bytes, so a caller
// may pass just the head of a large file.
inline constexpr size_t kImageDetectBytes = 4096;
ImageFormat DetectImageFormat(const uint8_t* pData, size_t size);
// DetectImageFormat on the head of the file at pPath (the rest is not read);
// a file that cannot be read fails with the OS reason in *pError.
bool DetectImageFileFormat(const char* pPath, ImageFormat* pFormat, std::string* pError);

// Reads an image from memory. format Auto detects it. On failure returns
// false and sets *pError to a message that names the line (text formats) or
// the header/segment (ELF) and what is wrong, e.g.
// "line 7: checksum 0x3C, expected 0x3D", or for overlaps with different
// bytes "bytes at 0x1000 (line 3) and 0x1000 (line 9) overlap with different
// values". Bin gives one piece at address 0 holding all bytes (none for an
// empty input).
bool ReadImage(const uint8_t* pData, size_t size, ImageFormat format, ImageData* pImage,
               std::string* pError);

// Reads the file at pPath and then as ReadImage; a file that cannot be read
// fails with the OS reason in *pError.
bool ReadImageFile(const char* pPath, ImageFormat format, ImageData* pImage, std::string* pError);
