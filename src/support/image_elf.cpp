// The ELF image reader: 32- and 64-bit little-endian files. What a loader
// would put into memory is the file-backed part (p_filesz bytes from
// p_offset) of each PT_LOAD program header, at its physical address p_paddr;
// the rest of a segment's memory size (zero-filled data) is not in the file
// and is not written. Sections are not looked at. Every field is read through
// bounds checks against the file's size. The layout constants are our own, so
// the reader builds where the platform has no ELF header file.
#include "support/image_readers.h"

namespace {

constexpr uint8_t kClass32 = 1;
constexpr uint8_t kClass64 = 2;
constexpr uint8_t kLittleEndian = 1;
constexpr uint8_t kBigEndian = 2;
constexpr size_t kIdentSize = 16;
constexpr size_t kClassAt = 4;
constexpr size_t kDataAt = 5;
constexpr uint32_t kPtLoad = 1;
// e_phnum's mark for "the count is elsewhere" (in section header 0).
constexpr uint16_t kPhnumElsewhere = 0xFFFF;

// Where the fields sit in each class.
struct ElfLayout {
    size_t headerSize;  // e_ehsize
    size_t phoffAt;     // e_phoff (4 or 8 bytes)
    size_t phentsizeAt;
    size_t phnumAt;
    size_t wordSize;  // 4 or 8: e_phoff, p_offset, p_paddr, p_filesz, p_memsz
    size_t phdrSize;
    size_t pOffsetAt;
    size_t pVaddrAt;
    size_t pPaddrAt;
    size_t pFileszAt;
    size_t pMemszAt;
};

constexpr ElfLayout kElf32 = {52, 28, 42, 44, 4, 32, 4, 8, 12, 16, 20};
constexpr ElfLayout kElf64 = {64, 32, 54, 56, 8, 56, 8, 16, 24, 32, 40};

// A little-endian field of bytes bytes at at; the caller checked the bounds.
uint64_t Field(const uint8_t* p, size_t at, size_t bytes)
{
    uint64_t value = 0;
    for (size_t i = bytes; i > 0; --i) {
        value = (value << 8) | p[at + i - 1];
    }
    return value;
}

unsigned long long Ull(uint64_t value)
{
    return static_cast<unsigned long long>(value);
}

}  // namespace

bool ReadElfSpans(const uint8_t* pData, size_t size, ImageSpans* pSpans, std::vector<std::string>* pNotes,
                  std::string* pError)
{
    if (size < kIdentSize || pData[0] != 0x7F || pData[1] != 'E' || pData[2] != 'L' || pData[3] != 'F') {
        *pError = size < kIdentSize ? ImageText("ELF header: file too short (%llu bytes)", Ull(size))
                                    : std::string("ELF header: no ELF magic (7F 'E' 'L' 'F') at the start");
        return false;
    }
    const uint8_t elfClass = pData[kClassAt];
    if (elfClass != kClass32 && elfClass != kClass64) {
        *pError = ImageText("ELF header: class %u is neither 32-bit (1) nor 64-bit (2)", elfClass);
        return false;
    }
    if (pData[kDataAt] != kLittleEndian) {
        *pError = pData[kDataAt] == kBigEndian
                      ? std::string("ELF header: big-endian files are not supported")
                      : ImageText("ELF header: byte order %u is neither little- (1) nor big-endian (2)",
                                  pData[kDataAt]);
        return false;
    }
    const ElfLayout& layout = elfClass == kClass32 ? kElf32 : kElf64;
    const int bits = elfClass == kClass32 ? 32 : 64;
    if (size < layout.headerSize) {
        *pError = ImageText("ELF header: file too short for a %d-bit header (%llu bytes, needs %llu)", bits,
                            Ull(size), Ull(layout.headerSize));
        return false;
    }
    const uint64_t phoff = Field(pData, layout.phoffAt, layout.wordSize);
    const uint64_t phentsize = Field(pData, layout.phentsizeAt, 2);
    const uint64_t phnum = Field(pData, layout.phnumAt, 2);
    if (phnum == 0) {
        *pError = "ELF header: no program headers (an object file that is not linked?)";
        return false;
    }
    if (phnum == kPhnumElsewhere) {
        *pError = "ELF header: 65535 or more program headers are not supported";
        return false;
    }
    if (phentsize < layout.phdrSize) {
        *pError = ImageText("ELF header: program header size %llu, a %d-bit one needs %llu", Ull(phentsize),
                            bits, Ull(layout.phdrSize));
        return false;
    }
    // phnum and phentsize are 16-bit: the table's size cannot overflow.
    const uint64_t tableSize = phnum * phentsize;
    if (phoff > size || tableSize > size - phoff) {
        *pError = ImageText("ELF header: %llu program headers at offset 0x%llX run past the end of the file "
                            "(%llu bytes)",
                            Ull(phnum), Ull(phoff), Ull(size));
        return false;
    }
    for (uint64_t index = 0; index < phnum; ++index) {
        const uint8_t* phdr = pData + phoff + index * phentsize;
        if (Field(phdr, 0, 4) != kPtLoad) {
            continue;
        }
        const uint64_t offset = Field(phdr, layout.pOffsetAt, layout.wordSize);
        const uint64_t vaddr = Field(phdr, layout.pVaddrAt, layout.wordSize);
        const uint64_t paddr = Field(phdr, layout.pPaddrAt, layout.wordSize);
        const uint64_t filesz = Field(phdr, layout.pFileszAt, layout.wordSize);
        const uint64_t memsz = Field(phdr, layout.pMemszAt, layout.wordSize);
        if (offset > size || filesz > size - offset) {
            *pError = ImageText("segment %llu: 0x%llX file bytes at offset 0x%llX run past the end of the file "
                                "(0x%llX bytes)",
                                Ull(index), Ull(filesz), Ull(offset), Ull(size));
            return false;
        }
        if (filesz > memsz) {
            *pError = ImageText("segment %llu: file size 0x%llX is larger than its memory size 0x%llX", Ull(index),
                                Ull(filesz), Ull(memsz));
            return false;
        }
        if (vaddr != paddr && filesz > 0) {
            pNotes->push_back(ImageText("segment %llu: written at its physical address 0x%llX, not its virtual "
                                        "address 0x%llX",
                                        Ull(index), Ull(paddr), Ull(vaddr)));
        }
        if (memsz > filesz) {
            pNotes->push_back(ImageText("segment %llu: 0x%llX bytes of memory past its 0x%llX file bytes not written",
                                        Ull(index), Ull(memsz - filesz), Ull(filesz)));
        }
        pSpans->Add(paddr, pData + offset, static_cast<size_t>(filesz), index);
    }
    return true;
}
