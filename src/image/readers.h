// Shared parts of the image readers (records.cpp: Intel HEX and S-record,
// elf.cpp, and image.cpp, which holds the table of formats). Each reader collects spans: runs of bytes in one byte pool,
// each with its address and the place it came from (a line of a text file or
// a section or program header of an ELF file), so that a fault can name that
// place.
// MergeSpans then turns them into the sorted, merged pieces of ImageData.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image/image.h"

struct ImageSpan {
    uint64_t address = 0;
    size_t offset = 0;  // into ImageSpans::pool
    size_t size = 0;
    uint64_t origin = 0;  // line number, or section or program header index
};

struct ImageSpans {
    const char* originKind = "line";  // "line", "section" or "segment"
    std::vector<uint8_t> pool;
    std::vector<ImageSpan> spans;

    // Adds size bytes at address (nothing for size 0).
    void Add(uint64_t address, const uint8_t* pBytes, size_t size, uint64_t origin);
};

bool ReadHexSpans(const uint8_t* pData, size_t size, ImageSpans* pSpans, std::vector<std::string>* pNotes,
                  std::string* pError);
bool ReadSrecSpans(const uint8_t* pData, size_t size, ImageSpans* pSpans, std::vector<std::string>* pNotes,
                   std::string* pError);
bool ReadElfSpans(const uint8_t* pData, size_t size, ImageSpans* pSpans, std::vector<std::string>* pNotes,
                  std::string* pError);

// Checks that every span lies below 4 GiB, sorts them by address and merges
// the ones that touch or overlap; overlapping bytes must be equal.
bool MergeSpans(const ImageSpans& spans, std::vector<ImagePiece>* pPieces, std::string* pError);

// printf into a std::string, for the messages.
std::string ImageText(const char* pFormat, ...) __attribute__((format(printf, 1, 2)));
