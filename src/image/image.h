// Image files that carry the addresses of their bytes (Intel HEX, S-record,
// ELF) read into pieces of bytes at addresses. One reader per format behind
// one entry point; the format is told by the file's content and its name.
// The rest of the tool sees only the pieces.
//
// Detection, in this order:
//  - a file that starts with the ELF magic is ELF;
//  - a first line that is not blank, is text (see below) and starts like a
//    record (':' for Intel HEX; 'S' and a digit for S-record, leading blanks
//    allowed) says the format, whatever follows; in a file that is all text
//    whose first line starts like neither, the first such line further on
//    decides (a damaged first line is then the reader's refusal, naming
//    line 1);
//  - a name that says what the file is (.hex .ihex .ihx .h86: Intel HEX;
//    .srec .s19 .s28 .s37 .mot: S-record; .elf .axf: ELF, any case) is read
//    as that format, whatever the content;
//  - other text is Text, which is refused: a text file is never written as
//    raw bytes unless the format is given as bin;
//  - anything else is a raw binary.
// Text: no NUL or other control byte but tab, line ends, form feed and the
// end-of-file mark 0x1A, and bytes above 0x7F only as UTF-8 (a byte order
// mark may start it). The checksum plays no part in the detection.
// Once a file is read as HEX or S-record, every line must be a valid record
// of that kind up to the end record, which must be there (a file cut short is
// refused); only blank lines may follow it.
//
// ELF: the bytes of the sections that are allocated and hold file bytes, each
// at its load address (the physical address of the PT_LOAD segment that holds
// it, moved by the section's place in that segment); only a file without
// section headers is read by its PT_LOAD segments' file bytes.
//
// Places in messages: "line N" (counted from 1) in the text formats,
// "section N" or "segment N" (the index of the header, from 0) in ELF.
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
    Elf,   // ELF, 32- or 64-bit little-endian
    // Detection only: text that is no image file of a known kind. Reading
    // it fails; --format bin writes such a file as it is.
    Text,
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

// What the content and the file name (may be null) say the file is (see the
// top of this file). Auto is never returned.
// It looks at no more than the first kImageDetectBytes + 1 bytes, so a caller
// may pass just the head of a large file.
inline constexpr size_t kImageDetectBytes = 4096;
ImageFormat DetectImageFormat(const uint8_t* pData, size_t size, const char* pName = nullptr);
// The format a file name says (Auto when it says none).
ImageFormat FormatOfName(const char* pName);
// DetectImageFormat on the head of the file at pPath and its name (the rest
// is not read); a file that cannot be read fails with the OS reason in
// *pError.
bool DetectImageFileFormat(const char* pPath, ImageFormat* pFormat, std::string* pError);
// Why a file detected as Text is not written, for the messages (the caller
// adds how to write it all the same).
extern const char* const kTextNotImage;

// Reads an image from memory. format Auto detects it by content alone (Text
// fails with kTextNotImage). On failure returns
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
