// Image files with addresses for the tests, written from a list of blocks
// without the program's own image readers, so that a fault in a reader cannot
// hide in a file made by the same code.
//
//   const std::vector<ImageBlock> blocks = {{0x1000, bytes}, {0x20000, more}};
//   WriteText(dir / "app.hex", BuildIntelHex(blocks));
//   WriteAll(dir / "app.elf", BuildElf(blocks, ElfOptions{.bits = 64}));
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct ImageBlock {
    uint64_t address = 0;
    std::vector<uint8_t> bytes;
};

struct HexOptions {
    size_t recordLength = 16;  // data bytes per record, 1 to 255
    bool crlf = false;         // CR-LF line ends
    // Extended segment address records (type 02) instead of extended linear
    // ones (type 04): addresses below 1 MiB only.
    bool segments = false;
    bool startAddress = false;  // a start linear address record (type 05) before the end
};

// Data records (type 00), split so that none crosses a 64 KiB boundary, with
// an extended address record wherever the upper address bits change, and the
// end-of-file record.
std::string BuildIntelHex(const std::vector<ImageBlock>& blocks, const HexOptions& options = {});

struct SrecOptions {
    size_t recordLength = 16;  // data bytes per record, 1 to 250
    bool countRecord = true;   // an S5 record with the number of S3 records
    uint32_t startAddress = 0;  // in the S7 end record
};

// An S0 header, S3 data records, an optional S5 count and an S7 end record.
std::string BuildSrec(const std::vector<ImageBlock>& blocks, const SrecOptions& options = {});

struct ElfOptions {
    int bits = 32;  // 32 or 64; little-endian either way
    // p_vaddr = p_paddr + virtualOffset for every segment.
    uint64_t virtualOffset = 0;
    // Zero-filled memory after each block's file bytes (p_memsz - p_filesz).
    uint64_t memoryTail = 0;
    // One more PT_LOAD with no file bytes (p_filesz 0, p_memsz nobitsSize)
    // at nobitsAddress, when nobitsSize is not 0.
    uint64_t nobitsAddress = 0;
    uint64_t nobitsSize = 0;
    // A PT_NOTE program header first, whose bytes must not be written.
    bool noteSegment = false;
    // Section headers: one allocated section with bytes per block (at the
    // block's virtual address), a .bss for the segment without file bytes,
    // a .comment that is not allocated, and the name table.
    bool sections = false;
    // The first PT_LOAD also holds the ELF and program headers before its
    // block, as a linker makes it: it starts at file offset 0, that many
    // bytes below the block's address.
    bool headersInFirstSegment = false;
};

// An executable with one PT_LOAD program header per block (p_paddr = the
// block's address), the program headers right after the ELF header and the
// segments' bytes after them; with sections, the section headers last.
std::vector<uint8_t> BuildElf(const std::vector<ImageBlock>& blocks, const ElfOptions& options = {});

// Writes text into the file as it is (no line end translation).
void WriteText(const std::filesystem::path& path, const std::string& text);
