// The ELF image reader: 32- and 64-bit little-endian files. What is written
// is what a conversion of the file into a flat image or Intel HEX would
// write: the bytes of every section that is allocated (SHF_ALLOC) and holds
// bytes in the file (not SHT_NOBITS), placed at its load address - the
// physical address of the PT_LOAD segment that holds it, moved by the
// section's place in that segment. Whatever else a segment's file bytes hold
// (the ELF and program headers the linker put at the start of the first
// one, padding between sections) is not written. A file without section
// headers is read by its segments instead: the file-backed part (p_filesz
// bytes from p_offset) of each PT_LOAD program header, at its physical
// address p_paddr. The rest of a segment's memory size (zero-filled data) is
// in no file and is never written. Every field is read through bounds checks
// against the file's size. The layout constants are our own, so the reader
// builds where the platform has no ELF header file.
#include "image/readers.h"

namespace {

constexpr uint8_t kClass32 = 1;
constexpr uint8_t kClass64 = 2;
constexpr uint8_t kLittleEndian = 1;
constexpr uint8_t kBigEndian = 2;
constexpr size_t kIdentSize = 16;
constexpr size_t kClassAt = 4;
constexpr size_t kDataAt = 5;
constexpr uint32_t kPtLoad = 1;
constexpr uint32_t kPtTls = 7;
// e_phnum's mark for "the count is elsewhere" (in section header 0).
constexpr uint16_t kPhnumElsewhere = 0xFFFF;
constexpr uint32_t kShtNull = 0;
constexpr uint32_t kShtNobits = 8;
constexpr uint64_t kShfAlloc = 0x2;
constexpr uint64_t kShfTls = 0x400;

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
    size_t shoffAt;  // e_shoff (a word)
    size_t shentsizeAt;
    size_t shnumAt;
    size_t shstrndxAt;
    size_t shdrSize;
    size_t shFlagsAt;  // sh_flags, sh_addr, sh_offset, sh_size: words
    size_t shAddrAt;
    size_t shOffsetAt;
    size_t shSizeAt;
};

constexpr ElfLayout kElf32 = {52, 28, 42, 44, 4, 32, 4, 8, 12, 16, 20, 32, 46, 48, 50, 40, 8, 12, 16, 20};
constexpr ElfLayout kElf64 = {64, 32, 54, 56, 8, 56, 8, 16, 24, 32, 40, 40, 58, 60, 62, 64, 8, 16, 24, 32};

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

// One program header, as the readers need it.
struct Segment {
    uint64_t index = 0;
    uint32_t type = 0;
    uint64_t offset = 0;
    uint64_t vaddr = 0;
    uint64_t paddr = 0;
    uint64_t filesz = 0;
    uint64_t memsz = 0;
};

// One section header, as the readers need it.
struct Section {
    uint64_t index = 0;
    uint32_t type = 0;
    uint64_t flags = 0;
    uint64_t addr = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    std::string name;  // empty when the file has no usable name table
};

// "section 3 (.data)", or "section 3" without a name.
std::string SectionPlace(const Section& section)
{
    std::string place = ImageText("section %llu", Ull(section.index));
    if (!section.name.empty()) {
        place += " (" + section.name + ")";
    }
    return place;
}

// The name at offset in the string table section, when it lies whole in the
// file and is printable; empty otherwise.
std::string NameAt(const uint8_t* pData, size_t size, const Section* pTable, uint64_t offset)
{
    if (pTable == nullptr || pTable->offset > size || pTable->size > size - pTable->offset || offset >= pTable->size) {
        return std::string();
    }
    const uint8_t* p = pData + pTable->offset + offset;
    const uint8_t* end = pData + pTable->offset + pTable->size;
    std::string name;
    for (; p < end && *p != 0 && name.size() < 64; ++p) {
        if (*p < 0x20 || *p > 0x7E) {
            return std::string();
        }
        name += static_cast<char>(*p);
    }
    return name;
}

// Whether a section with file bytes lies in the segment: its file bytes in
// the segment's, and its addresses in the segment's memory.
bool InSegment(const Section& section, const Segment& segment)
{
    return section.offset >= segment.offset && section.offset - segment.offset <= segment.filesz &&
           section.size <= segment.filesz - (section.offset - segment.offset) && section.addr >= segment.vaddr &&
           section.addr - segment.vaddr <= segment.memsz &&
           section.size <= segment.memsz - (section.addr - segment.vaddr);
}

// The sections with file bytes that are loaded, at their load addresses.
bool ReadSections(const uint8_t* pData, size_t size, const ElfLayout& layout, const std::vector<Segment>& segments,
                  ImageSpans* pSpans, std::vector<std::string>* pNotes, std::string* pError)
{
    const uint64_t shoff = Field(pData, layout.shoffAt, layout.wordSize);
    const uint64_t shentsize = Field(pData, layout.shentsizeAt, 2);
    uint64_t shnum = Field(pData, layout.shnumAt, 2);
    uint64_t shstrndx = Field(pData, layout.shstrndxAt, 2);
    if (shentsize < layout.shdrSize) {
        *pError = ImageText("ELF header: section header size %llu, a %d-bit one needs %llu", Ull(shentsize),
                            layout.wordSize == 4 ? 32 : 64, Ull(layout.shdrSize));
        return false;
    }
    if (shoff > size || layout.shdrSize > size - shoff) {
        *pError = ImageText("ELF header: the section headers at offset 0x%llX lie past the end of the file (%llu "
                            "bytes)",
                            Ull(shoff), Ull(size));
        return false;
    }
    // Counts that do not fit their 16-bit fields are in section header 0.
    if (shnum == 0) {
        shnum = Field(pData + shoff, layout.shSizeAt, layout.wordSize);
    }
    if (shstrndx == 0xFFFF) {
        shstrndx = Field(pData + shoff, layout.shSizeAt + layout.wordSize, 4);  // sh_link
    }
    if (shnum > (size - shoff) / shentsize) {
        *pError = ImageText("ELF header: %llu section headers at offset 0x%llX run past the end of the file (%llu "
                            "bytes)",
                            Ull(shnum), Ull(shoff), Ull(size));
        return false;
    }
    std::vector<Section> sections(static_cast<size_t>(shnum));
    std::vector<uint64_t> nameOffsets(sections.size());
    for (uint64_t index = 0; index < shnum; ++index) {
        const uint8_t* shdr = pData + shoff + index * shentsize;
        Section& section = sections[static_cast<size_t>(index)];
        section.index = index;
        section.type = static_cast<uint32_t>(Field(shdr, 4, 4));
        section.flags = Field(shdr, layout.shFlagsAt, layout.wordSize);
        section.addr = Field(shdr, layout.shAddrAt, layout.wordSize);
        section.offset = Field(shdr, layout.shOffsetAt, layout.wordSize);
        section.size = Field(shdr, layout.shSizeAt, layout.wordSize);
        nameOffsets[static_cast<size_t>(index)] = Field(shdr, 0, 4);
    }
    const Section* names = shstrndx != 0 && shstrndx < shnum ? &sections[static_cast<size_t>(shstrndx)] : nullptr;
    for (size_t i = 0; i < sections.size(); ++i) {
        sections[i].name = NameAt(pData, size, names, nameOffsets[i]);
    }
    for (const Section& section : sections) {
        if ((section.flags & kShfAlloc) == 0 || section.type == kShtNull || section.type == kShtNobits ||
            section.size == 0) {
            continue;
        }
        if (section.offset > size || section.size > size - section.offset) {
            *pError = ImageText("%s: 0x%llX bytes at offset 0x%llX run past the end of the file (0x%llX bytes)",
                                SectionPlace(section).c_str(), Ull(section.size), Ull(section.offset), Ull(size));
            return false;
        }
        // The segment that holds it gives its load address; a thread-local
        // section's is its PT_TLS segment.
        const uint32_t holder = (section.flags & kShfTls) != 0 ? kPtTls : kPtLoad;
        const Segment* segment = nullptr;
        for (const Segment& candidate : segments) {
            if (candidate.type == holder && InSegment(section, candidate)) {
                segment = &candidate;
                break;
            }
        }
        uint64_t load = section.addr;
        if (segment == nullptr) {
            pNotes->push_back(ImageText("%s: in no loadable segment - written at its address 0x%llX",
                                        SectionPlace(section).c_str(), Ull(section.addr)));
        } else {
            // By its place in the segment's file bytes: a segment may pack
            // sections of several addresses into one run of load addresses.
            const uint64_t place = section.offset - segment->offset;
            load = segment->paddr > UINT64_MAX - place ? UINT64_MAX : segment->paddr + place;
            if (load != section.addr) {
                pNotes->push_back(ImageText("%s: written at its load address 0x%llX (segment %llu), not its "
                                            "address 0x%llX",
                                            SectionPlace(section).c_str(), Ull(load), Ull(segment->index),
                                            Ull(section.addr)));
            }
        }
        if (load >= (uint64_t{1} << 32) || section.size > (uint64_t{1} << 32) - load) {
            *pError = ImageText("%s: bytes at 0x%llX..0x%llX lie beyond the 32-bit address space",
                                SectionPlace(section).c_str(), Ull(load), Ull(load + section.size - 1));
            return false;
        }
        pSpans->Add(load, pData + section.offset, static_cast<size_t>(section.size), section.index);
    }
    return true;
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
    std::vector<Segment> segments;
    for (uint64_t index = 0; index < phnum; ++index) {
        const uint8_t* phdr = pData + phoff + index * phentsize;
        Segment segment;
        segment.index = index;
        segment.type = static_cast<uint32_t>(Field(phdr, 0, 4));
        segment.offset = Field(phdr, layout.pOffsetAt, layout.wordSize);
        segment.vaddr = Field(phdr, layout.pVaddrAt, layout.wordSize);
        segment.paddr = Field(phdr, layout.pPaddrAt, layout.wordSize);
        segment.filesz = Field(phdr, layout.pFileszAt, layout.wordSize);
        segment.memsz = Field(phdr, layout.pMemszAt, layout.wordSize);
        if (segment.type != kPtLoad && segment.type != kPtTls) {
            continue;
        }
        if (segment.offset > size || segment.filesz > size - segment.offset) {
            *pError = ImageText("segment %llu: 0x%llX file bytes at offset 0x%llX run past the end of the file "
                                "(0x%llX bytes)",
                                Ull(index), Ull(segment.filesz), Ull(segment.offset), Ull(size));
            return false;
        }
        if (segment.filesz > segment.memsz) {
            *pError = ImageText("segment %llu: file size 0x%llX is larger than its memory size 0x%llX", Ull(index),
                                Ull(segment.filesz), Ull(segment.memsz));
            return false;
        }
        segments.push_back(segment);
    }
    if (Field(pData, layout.shoffAt, layout.wordSize) != 0) {
        pSpans->originKind = "section";
        return ReadSections(pData, size, layout, segments, pSpans, pNotes, pError);
    }
    pNotes->push_back("no section headers: the file bytes of each PT_LOAD segment are written whole");
    for (const Segment& segment : segments) {
        if (segment.type != kPtLoad) {
            continue;
        }
        if (segment.vaddr != segment.paddr && segment.filesz > 0) {
            pNotes->push_back(ImageText("segment %llu: written at its physical address 0x%llX, not its virtual "
                                        "address 0x%llX",
                                        Ull(segment.index), Ull(segment.paddr), Ull(segment.vaddr)));
        }
        if (segment.memsz > segment.filesz) {
            pNotes->push_back(ImageText("segment %llu: 0x%llX bytes of memory past its 0x%llX file bytes not written",
                                        Ull(segment.index), Ull(segment.memsz - segment.filesz), Ull(segment.filesz)));
        }
        pSpans->Add(segment.paddr, pData + segment.offset, static_cast<size_t>(segment.filesz), segment.index);
    }
    return true;
}
