/*
 * Builds Intel HEX, S-record and ELF test images from address-tagged blocks, and writes text files
 * byte for byte. HexRecord and SrecRecord each frame one record: they lay out the bytes, append a
 * checksum and render uppercase hex. PutLe stores little-endian fields into a buffer that must
 * already be large enough. BuildElf first sizes the buffer for the ELF and program headers. It
 * then appends each segment's bytes and fills in that segment's program header, and finally, if
 * asked, appends section data and section headers and patches their fields into the ELF header.
 */
#include "common/image_builder.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace {

// The record is the count, a big-endian 16-bit offset, the type, the data and a checksum. The
// checksum makes all the bytes sum to 0 mod 256: for the end record the sum is 1, so the checksum
// is 0xFF and the line is ":00000001FF".
std::string HexRecord(uint8_t type, uint16_t offset, const uint8_t* data, size_t count, const char* lineEnd)
{
    // The count is narrowed to one byte, so callers must keep it at 255 or below.
    std::vector<uint8_t> record = {static_cast<uint8_t>(count), static_cast<uint8_t>(offset >> 8),
                                   static_cast<uint8_t>(offset), type};
    record.insert(record.end(), data, data + count);
    unsigned sum = 0;
    for (uint8_t b : record) {
        sum += b;
    }
    // When the low byte of the sum is 0, 0x100 narrows to a checksum of 0.
    record.push_back(static_cast<uint8_t>(0x100 - (sum & 0xFF)));
    std::string line = ":";
    char digits[3];
    for (uint8_t b : record) {
        snprintf(digits, sizeof digits, "%02X", b);
        line += digits;
    }
    return line + lineEnd;
}

// The count byte covers the address, the data and the checksum, hence +1. The checksum is the
// one's complement of the sum's low byte: an S5 record for 3 records is 03 00 03, sums to 6 and
// renders as "S5030003F9".
std::string SrecRecord(int type, uint32_t address, size_t addressBytes, const uint8_t* data, size_t count)
{
    std::vector<uint8_t> record = {static_cast<uint8_t>(addressBytes + count + 1)};
    // Emits the address most significant byte first, in exactly addressBytes bytes.
    for (size_t i = addressBytes; i > 0; --i) {
        record.push_back(static_cast<uint8_t>(address >> (8 * (i - 1))));
    }
    record.insert(record.end(), data, data + count);
    unsigned sum = 0;
    for (uint8_t b : record) {
        sum += b;
    }
    record.push_back(static_cast<uint8_t>(~sum));
    std::string line = "S" + std::to_string(type);
    char digits[3];
    for (uint8_t b : record) {
        snprintf(digits, sizeof digits, "%02X", b);
        line += digits;
    }
    return line + "\n";
}

// Writes by index without growing, so out must already hold at + bytes elements.
void PutLe(std::vector<uint8_t>* out, size_t at, uint64_t value, size_t bytes)
{
    for (size_t i = 0; i < bytes; ++i) {
        (*out)[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

}  // namespace

std::string BuildIntelHex(const std::vector<ImageBlock>& blocks, const HexOptions& options)
{
    const char* lineEnd = options.crlf ? "\r\n" : "\n";
    std::string text;
    // Starts at 0, so data below 0x10000 gets no extended record until an address at or above 64
    // KiB appears.
    uint64_t upper = 0;  // the base the last extended address record set
    for (const ImageBlock& block : blocks) {
        size_t done = 0;
        while (done < block.bytes.size()) {
            const uint64_t address = block.address + done;
            // For address 0x12345 this is 0x10000: a linear record carries 0x0001, while a segment
            // record carries 0x1000 (0x10000 >> 4).
            const uint64_t wantUpper = address & ~uint64_t{0xFFFF};
            if (wantUpper != upper) {
                upper = wantUpper;
                const uint16_t value = static_cast<uint16_t>(options.segments ? upper >> 4 : upper >> 16);
                const uint8_t data[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
                text += HexRecord(options.segments ? 0x02 : 0x04, 0, data, 2, lineEnd);
            }
            // Keeps the record inside its 64 KiB window. At 0x1FFF8 only 8 bytes fit, so the next
            // pass starts at 0x20000 and first emits a new extended record.
            const size_t toBoundary = static_cast<size_t>(0x10000 - (address & 0xFFFF));
            const size_t count = std::min({options.recordLength, block.bytes.size() - done, toBoundary});
            text += HexRecord(0x00, static_cast<uint16_t>(address & 0xFFFF), block.bytes.data() + done, count,
                              lineEnd);
            done += count;
        }
    }
    if (options.startAddress) {
        // The start record's data is fixed and does not depend on the blocks.
        const uint8_t start[4] = {0x00, 0x00, 0x01, 0x00};
        text += HexRecord(0x05, 0, start, 4, lineEnd);
    }
    return text + HexRecord(0x01, 0, nullptr, 0, lineEnd);
}

std::string BuildSrec(const std::vector<ImageBlock>& blocks, const SrecOptions& options)
{
    const std::string header = "image";
    // The S0 header uses a 2-byte address of 0 and the text "image" as its data.
    std::string text = SrecRecord(0, 0, 2, reinterpret_cast<const uint8_t*>(header.data()), header.size());
    // Counts only S3 data records, which is the value the S5 record reports.
    size_t records = 0;
    for (const ImageBlock& block : blocks) {
        for (size_t done = 0; done < block.bytes.size();) {
            const size_t count = std::min(options.recordLength, block.bytes.size() - done);
            // Addresses are truncated to 32 bits.
            text += SrecRecord(3, static_cast<uint32_t>(block.address + done), 4, block.bytes.data() + done, count);
            done += count;
            ++records;
        }
    }
    if (options.countRecord) {
        // The count field is 2 bytes, so counts above 0xFFFF keep only their low 16 bits.
        text += SrecRecord(5, static_cast<uint32_t>(records), 2, nullptr, 0);
    }
    return text + SrecRecord(7, options.startAddress, 4, nullptr, 0);
}

std::vector<uint8_t> BuildElf(const std::vector<ImageBlock>& blocks, const ElfOptions& options)
{
    // Any value other than 64 gives a 32-bit file.
    const bool is64 = options.bits == 64;
    const size_t headerSize = is64 ? 64 : 52;
    const size_t phdrSize = is64 ? 56 : 32;
    const size_t word = is64 ? 8 : 4;

    // bytes are the file contents; memsz may be larger, and the difference is memory with no file
    // bytes.
    struct Segment {
        uint32_t type;
        uint64_t paddr;
        const std::vector<uint8_t>* bytes;
        uint64_t memsz;
    };
    std::vector<Segment> segments;
    // Static, so the pointers stored in segments stay valid after this function returns; kNone is
    // empty and gives p_filesz 0.
    static const std::vector<uint8_t> kNote = {4, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 'N', 'O', 'T', 'E'};
    static const std::vector<uint8_t> kNone;
    if (options.noteSegment) {
        segments.push_back({4, 0, &kNote, kNote.size()});  // PT_NOTE
    }
    for (const ImageBlock& block : blocks) {
        segments.push_back({1, block.address, &block.bytes, block.bytes.size() + options.memoryTail});
    }
    if (options.nobitsSize != 0) {
        segments.push_back({1, options.nobitsAddress, &kNone, options.nobitsSize});
    }

    // The headers are preallocated so PutLe can fill them in place; segment bytes are appended
    // after them.
    std::vector<uint8_t> out(headerSize + phdrSize * segments.size(), 0);
    const uint8_t ident[] = {0x7F, 'E', 'L', 'F', static_cast<uint8_t>(is64 ? 2 : 1), 1, 1};
    std::copy(std::begin(ident), std::end(ident), out.begin());
    PutLe(&out, 16, 2, 2);     // e_type: executable
    PutLe(&out, 18, 0x28, 2);  // e_machine
    PutLe(&out, 20, 1, 4);     // e_version
    PutLe(&out, 24, blocks.empty() ? 0 : blocks[0].address, word);  // e_entry
    // e_phoff follows e_entry and is followed by e_shoff. e_flags sits at flagsAt and stays 0. For
    // 32 bits this gives afterEntry 28 and flagsAt 36; for 64 bits it gives 32 and 48.
    const size_t afterEntry = 24 + word;
    PutLe(&out, afterEntry, headerSize, word);  // e_phoff
    const size_t flagsAt = afterEntry + 2 * word;
    PutLe(&out, flagsAt + 4, headerSize, 2);      // e_ehsize
    PutLe(&out, flagsAt + 6, phdrSize, 2);        // e_phentsize
    PutLe(&out, flagsAt + 8, segments.size(), 2); // e_phnum
    // Set even when no section headers are written.
    PutLe(&out, flagsAt + 10, is64 ? 64 : 40, 2); // e_shentsize (no sections)

    struct SectionHeader {
        std::string name;
        uint32_t type;
        uint64_t flags;
        uint64_t addr;
        uint64_t offset;
        uint64_t size;
    };
    // Index 0 is the all-zero null section header.
    std::vector<SectionHeader> sections = {{"", 0, 0, 0, 0, 0}};
    bool firstLoad = true;
    for (size_t i = 0; i < segments.size(); ++i) {
        const Segment& segment = segments[i];
        // Aligns each segment's file offset to 4, which matches the p_align of 4 below.
        while (out.size() % 4 != 0) {
            out.push_back(0);
        }
        const uint64_t dataOffset = out.size();
        // The headers before the first block belong to its segment.
        const bool withHeaders = options.headersInFirstSegment && firstLoad && segment.type == 1;
        // For a 32-bit file with one block at 0x1000, dataOffset is 84. The segment then gets
        // p_offset 0, p_paddr 0xFAC, and a filesz and memsz 84 larger. Only PT_LOAD can take the
        // headers, so a leading PT_NOTE never does.
        const uint64_t lead = withHeaders ? dataOffset : 0;
        // Segments with no file bytes, such as the nobits segment or an empty block, get file
        // offset 0.
        const uint64_t fileOffset = segment.bytes->empty() ? 0 : dataOffset - lead;
        const uint64_t paddr = segment.paddr - lead;
        const size_t at = headerSize + i * phdrSize;
        const uint64_t vaddr = paddr + options.virtualOffset;
        const uint64_t filesz = segment.bytes->size() + lead;
        PutLe(&out, at, segment.type, 4);
        if (is64) {
            PutLe(&out, at + 4, 5, 4);  // p_flags: read, execute
            PutLe(&out, at + 8, fileOffset, 8);
            PutLe(&out, at + 16, vaddr, 8);
            PutLe(&out, at + 24, paddr, 8);
            PutLe(&out, at + 32, filesz, 8);
            PutLe(&out, at + 40, segment.memsz + lead, 8);
            PutLe(&out, at + 48, 4, 8);
        } else {
            PutLe(&out, at + 4, fileOffset, 4);
            PutLe(&out, at + 8, vaddr, 4);
            PutLe(&out, at + 12, paddr, 4);
            PutLe(&out, at + 16, filesz, 4);
            PutLe(&out, at + 20, segment.memsz + lead, 4);
            PutLe(&out, at + 24, 5, 4);
            PutLe(&out, at + 28, 4, 4);
        }
        // Sections use the block's own address, without the lead, plus virtualOffset. Every
        // PT_LOAD without bytes, including an empty block, becomes a .bss.
        if (segment.type == 1) {
            firstLoad = false;
            const uint64_t address = segment.paddr + options.virtualOffset;
            if (!segment.bytes->empty()) {
                sections.push_back({".s" + std::to_string(i), 1, 0x6, address, dataOffset, segment.bytes->size()});
            } else {
                sections.push_back({".bss", 8, 0x3, address, dataOffset, segment.memsz});
            }
        }
        // The note bytes are also written to the file, even though the note gets no section.
        out.insert(out.end(), segment.bytes->begin(), segment.bytes->end());
    }
    // Without sections, e_shoff and e_shnum stay 0.
    if (!options.sections) {
        return out;
    }
    static const std::string kComment = "not allocated: never written";
    // Flags of 0 mean the section is not allocated; its text is appended after the last segment.
    sections.push_back({".comment", 1, 0, 0, out.size(), kComment.size()});
    out.insert(out.end(), kComment.begin(), kComment.end());
    // The table starts with a NUL so offset 0 gives the null section an empty name.
    std::string names(1, '\0');
    std::vector<uint64_t> nameAt;
    // Added before the name loop so its own name enters the table; its offset and size are filled
    // in after.
    sections.push_back({".shstrtab", 3, 0, 0, 0, 0});
    for (const SectionHeader& section : sections) {
        nameAt.push_back(section.name.empty() ? 0 : names.size());
        if (!section.name.empty()) {
            names += section.name + '\0';
        }
    }
    sections.back().offset = out.size();
    sections.back().size = names.size();
    out.insert(out.end(), names.begin(), names.end());
    // Section headers start at an 8-byte-aligned offset.
    while (out.size() % 8 != 0) {
        out.push_back(0);
    }
    const size_t shdrSize = is64 ? 64 : 40;
    const uint64_t shoff = out.size();
    PutLe(&out, afterEntry + word, shoff, word);          // e_shoff
    PutLe(&out, flagsAt + 12, sections.size(), 2);        // e_shnum
    // The name table is the last section, so its index is the count minus 1.
    PutLe(&out, flagsAt + 14, sections.size() - 1, 2);    // e_shstrndx
    // The buffer must grow before PutLe writes the headers; link, info, alignment and entry size
    // stay 0.
    out.resize(out.size() + shdrSize * sections.size(), 0);
    for (size_t i = 0; i < sections.size(); ++i) {
        const SectionHeader& section = sections[i];
        const size_t at = shoff + i * shdrSize;
        PutLe(&out, at, nameAt[i], 4);
        PutLe(&out, at + 4, section.type, 4);
        PutLe(&out, at + 8, section.flags, word);
        PutLe(&out, at + 8 + word, section.addr, word);
        PutLe(&out, at + 8 + 2 * word, section.offset, word);
        PutLe(&out, at + 8 + 3 * word, section.size, word);
    }
    return out;
}

void WriteText(const std::filesystem::path& path, const std::string& text)
{
    // Binary mode keeps "\r\n" and "\n" exactly as built, and trunc replaces any existing
    // contents.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}
