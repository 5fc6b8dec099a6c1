// The entry points of the image readers: format names, detection by content,
// the merge of the readers' spans into pieces, and reading a whole file.
#include "image/image.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "image/readers.h"
#include "support/os_file.h"

namespace {

using SpanReader = bool (*)(const uint8_t* pData, size_t size, ImageSpans* pSpans, std::vector<std::string>* pNotes,
                            std::string* pError);

// The formats: the --format name, the file name endings that say the format
// (any case), the reader and what its places are called. A new format is a
// row here, its reader, and (if its content can tell it) a test in
// DetectImageFormat.
struct FormatEntry {
    ImageFormat format;
    const char* name;
    const char* extensions[6];  // ends at the first null
    SpanReader read;            // null: the bytes as they are (bin)
    const char* originKind;
};

constexpr FormatEntry kFormats[] = {
    {ImageFormat::Bin, "bin", {}, nullptr, "line"},
    {ImageFormat::Hex, "hex", {".hex", ".ihex", ".ihx", ".h86"}, ReadHexSpans, "line"},
    {ImageFormat::Srec, "srec", {".srec", ".s19", ".s28", ".s37", ".mot"}, ReadSrecSpans, "line"},
    {ImageFormat::Elf, "elf", {".elf", ".axf"}, ReadElfSpans, "segment"},
};

const FormatEntry* EntryOf(ImageFormat format)
{
    for (const FormatEntry& entry : kFormats) {
        if (entry.format == format) {
            return &entry;
        }
    }
    return nullptr;
}

bool IsBlank(uint8_t c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

// The format whose records a line starts like (leading blanks skipped), or
// Bin. Only the start counts: a record damaged further on is the reader's to
// refuse, naming its line, instead of a reason to write the file raw.
ImageFormat RecordStart(const uint8_t* line, const uint8_t* end)
{
    while (line < end && IsBlank(*line)) {
        ++line;
    }
    if (line < end && line[0] == ':') {
        return ImageFormat::Hex;
    }
    if (end - line >= 2 && line[0] == 'S' && line[1] >= '0' && line[1] <= '9') {
        return ImageFormat::Srec;
    }
    return ImageFormat::Bin;
}

// Whether the bytes read as text: no control bytes but tab, line ends, form
// feed and 0x1A, and anything above 0x7F a well-formed UTF-8 sequence (one
// cut off at the end of a head counts as text). cut: the bytes are the head
// of a longer file.
bool LooksLikeText(const uint8_t* p, const uint8_t* end, bool cut)
{
    while (p < end) {
        const uint8_t c = *p;
        if (c < 0x80) {
            const bool control = c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f' &&
                                 c != 0x1A;
            if (control || c == 0x7F) {
                return false;
            }
            ++p;
            continue;
        }
        const size_t length = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        if (length == 0) {
            return false;
        }
        for (size_t k = 1; k < length; ++k) {
            if (p + k >= end) {
                return cut;
            }
            if ((p[k] & 0xC0) != 0x80) {
                return false;
            }
        }
        p += length;
    }
    return true;
}

std::string PlaceOf(const ImageSpans& spans, const ImageSpan& span)
{
    return ImageText("%s %llu", spans.originKind, static_cast<unsigned long long>(span.origin));
}

}  // namespace

std::string ImageText(const char* pFormat, ...)
{
    va_list args;
    va_start(args, pFormat);
    char buffer[512];
    const int length = vsnprintf(buffer, sizeof buffer, pFormat, args);
    va_end(args);
    if (length < 0) {
        return std::string();
    }
    return std::string(buffer, std::min(static_cast<size_t>(length), sizeof buffer - 1));
}

void ImageSpans::Add(uint64_t address, const uint8_t* pBytes, size_t size, uint64_t origin)
{
    if (size == 0) {
        return;
    }
    ImageSpan span;
    span.address = address;
    span.offset = pool.size();
    span.size = size;
    span.origin = origin;
    pool.insert(pool.end(), pBytes, pBytes + size);
    spans.push_back(span);
}

bool ParseImageFormat(const char* pName, ImageFormat* pFormat)
{
    if (pName == nullptr) {
        return false;
    }
    for (const FormatEntry& entry : kFormats) {
        if (strcmp(pName, entry.name) == 0) {
            *pFormat = entry.format;
            return true;
        }
    }
    return false;
}

const char* ImageFormatName(ImageFormat format)
{
    const FormatEntry* entry = EntryOf(format);
    return entry != nullptr ? entry->name : "auto";
}

uint64_t TotalBytes(const std::vector<ImagePiece>& pieces)
{
    uint64_t total = 0;
    for (const ImagePiece& piece : pieces) {
        total += piece.bytes.size();
    }
    return total;
}

const char* const kTextNotImage =
    "the file is text, but no line at its start is an Intel HEX or S-record record, and text is not written as raw "
    "bytes";

ImageFormat FormatOfName(const char* pName)
{
    if (pName == nullptr) {
        return ImageFormat::Auto;
    }
    const std::string extension = std::filesystem::path(pName).extension().string();
    for (const FormatEntry& entry : kFormats) {
        for (const char* known : entry.extensions) {
            if (known == nullptr) {
                break;
            }
            if (extension.size() == strlen(known) &&
                std::equal(extension.begin(), extension.end(), known,
                           [](char a, char b) { return tolower(static_cast<unsigned char>(a)) == b; })) {
                return entry.format;
            }
        }
    }
    return ImageFormat::Auto;
}

ImageFormat DetectImageFormat(const uint8_t* pData, size_t size, const char* pName)
{
    if (size >= 4 && pData[0] == 0x7F && pData[1] == 'E' && pData[2] == 'L' && pData[3] == 'F') {
        return ImageFormat::Elf;
    }
    const uint8_t* p = pData;
    const uint8_t* end = pData + std::min(size, kImageDetectBytes);
    const bool cut = size > kImageDetectBytes;
    if (end - p >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
        p += 3;  // a UTF-8 byte order mark, as some editors save text
    }
    const bool text = LooksLikeText(p, end, cut);
    // The first line that is not blank, when it is text (the rest of the file
    // may be damaged); in a text file, else the first line further on that
    // starts like a record.
    while (p < end) {
        const uint8_t* lineEnd = static_cast<const uint8_t*>(memchr(p, '\n', static_cast<size_t>(end - p)));
        if (lineEnd == nullptr) {
            lineEnd = end;
        }
        const uint8_t* last = lineEnd;
        while (last > p && IsBlank(last[-1])) {
            --last;
        }
        if (last > p) {
            const ImageFormat shape = RecordStart(p, last);
            if (shape != ImageFormat::Bin && (text || LooksLikeText(p, lineEnd, cut && lineEnd == end))) {
                return shape;
            }
            if (!text) {
                break;
            }
        }
        p = lineEnd + 1;
    }
    const ImageFormat named = FormatOfName(pName);
    if (named != ImageFormat::Auto) {
        return named;
    }
    return text && size > 0 ? ImageFormat::Text : ImageFormat::Bin;
}

bool MergeSpans(const ImageSpans& spans, std::vector<ImagePiece>* pPieces, std::string* pError)
{
    constexpr uint64_t kAddressSpace = uint64_t{1} << 32;
    for (const ImageSpan& span : spans.spans) {
        if (span.address >= kAddressSpace || span.size > kAddressSpace - span.address) {
            *pError = ImageText("%s: bytes at 0x%llX..0x%llX lie beyond the 32-bit address space",
                                PlaceOf(spans, span).c_str(), static_cast<unsigned long long>(span.address),
                                static_cast<unsigned long long>(span.address + span.size - 1));
            return false;
        }
    }
    std::vector<size_t> order(spans.spans.size());
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    // Stable: of two spans at one address the earlier in the file is named first.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return spans.spans[a].address < spans.spans[b].address; });

    std::vector<ImagePiece> pieces;
    std::vector<size_t> members;  // spans merged into the last piece, by address
    for (const size_t index : order) {
        const ImageSpan& span = spans.spans[index];
        const uint8_t* bytes = spans.pool.data() + span.offset;
        ImagePiece* last = pieces.empty() ? nullptr : &pieces.back();
        const uint64_t lastEnd = last != nullptr ? last->address + last->bytes.size() : 0;
        if (last == nullptr || span.address > lastEnd) {
            pieces.push_back(ImagePiece{span.address, std::vector<uint8_t>(bytes, bytes + span.size)});
            members.assign(1, index);
            continue;
        }
        const uint64_t shared = std::min<uint64_t>(lastEnd - span.address, span.size);
        const uint8_t* held = last->bytes.data() + (span.address - last->address);
        for (uint64_t k = 0; k < shared; ++k) {
            if (held[k] == bytes[k]) {
                continue;
            }
            // The first span of the piece that holds the differing byte.
            const uint64_t at = span.address + k;
            const ImageSpan* other = &span;
            for (const size_t member : members) {
                const ImageSpan& candidate = spans.spans[member];
                if (candidate.address <= at && at - candidate.address < candidate.size) {
                    other = &candidate;
                    break;
                }
            }
            *pError = ImageText("bytes at 0x%llX (%s) and 0x%llX (%s) overlap with different values",
                                static_cast<unsigned long long>(other->address), PlaceOf(spans, *other).c_str(),
                                static_cast<unsigned long long>(span.address), PlaceOf(spans, span).c_str());
            return false;
        }
        if (span.size > shared) {
            last->bytes.insert(last->bytes.end(), bytes + shared, bytes + span.size);
        }
        members.push_back(index);
    }
    *pPieces = std::move(pieces);
    return true;
}

bool ReadImage(const uint8_t* pData, size_t size, ImageFormat format, ImageData* pImage, std::string* pError)
{
    if (format == ImageFormat::Auto) {
        format = DetectImageFormat(pData, size);
    }
    if (format == ImageFormat::Text) {
        *pError = kTextNotImage;
        return false;
    }
    const FormatEntry* entry = EntryOf(format);
    if (entry == nullptr) {
        *pError = "no reader for this format";
        return false;
    }
    ImageData image;
    image.format = format;
    if (entry->read == nullptr) {
        if (size > 0) {
            image.pieces.push_back(ImagePiece{0, std::vector<uint8_t>(pData, pData + size)});
        }
        *pImage = std::move(image);
        return true;
    }
    ImageSpans spans;
    spans.originKind = entry->originKind;
    const bool read = entry->read(pData, size, &spans, &image.notes, pError);
    if (!read || !MergeSpans(spans, &image.pieces, pError)) {
        return false;
    }
    *pImage = std::move(image);
    return true;
}

namespace {

struct FileCloser {
    void operator()(FILE* stream) const { fclose(stream); }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

// Up to limit bytes of the file (all of it for limit 0).
bool ReadFileBytes(const char* pPath, size_t limit, std::vector<uint8_t>* pBytes, std::string* pError)
{
    if (pPath == nullptr) {
        *pError = "no file name";
        return false;
    }
    // A folder opens on POSIX and fails only at the read; on Windows it does
    // not open: one message for both.
    std::error_code ec;
    if (std::filesystem::is_directory(pPath, ec)) {
        *pError = ImageText("cannot read %s: it is a folder", pPath);
        return false;
    }
    errno = 0;
    FileHandle file(fopen(pPath, "rb"));
    if (!file) {
        *pError = ImageText("cannot open %s: %s", pPath, ErrnoText(errno).c_str());
        return false;
    }
    std::vector<uint8_t> bytes;
    uint8_t buffer[65536];
    for (;;) {
        size_t want = sizeof buffer;
        if (limit != 0) {
            want = std::min(want, limit - bytes.size());
            if (want == 0) {
                break;
            }
        }
        errno = 0;
        const size_t got = fread(buffer, 1, want, file.get());
        bytes.insert(bytes.end(), buffer, buffer + got);
        if (got < want) {
            if (ferror(file.get())) {
                *pError = ImageText("cannot read %s: %s", pPath, ErrnoText(errno != 0 ? errno : EIO).c_str());
                return false;
            }
            break;
        }
    }
    *pBytes = std::move(bytes);
    return true;
}

}  // namespace

bool ReadImageFile(const char* pPath, ImageFormat format, ImageData* pImage, std::string* pError)
{
    std::vector<uint8_t> bytes;
    if (!ReadFileBytes(pPath, 0, &bytes, pError)) {
        return false;
    }
    return ReadImage(bytes.data(), bytes.size(), format, pImage, pError);
}

bool DetectImageFileFormat(const char* pPath, ImageFormat* pFormat, std::string* pError)
{
    std::vector<uint8_t> head;
    if (!ReadFileBytes(pPath, kImageDetectBytes + 1, &head, pError)) {
        return false;
    }
    *pFormat = DetectImageFormat(head.data(), head.size(), pPath);
    return true;
}
