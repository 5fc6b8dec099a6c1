// Image readers against arbitrary bytes, read as detected and as each format
// forced. A reader must neither crash nor read past the input, and what it
// returns must keep the promises of ImageData: pieces sorted, apart, not
// empty, below 4 GiB.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "image/image.h"

namespace {

void Check(const ImageData& image)
{
    uint64_t end = 0;
    bool first = true;
    for (const ImagePiece& piece : image.pieces) {
        if (piece.bytes.empty() || (!first && piece.address <= end) ||
            (image.format != ImageFormat::Bin && piece.address + piece.bytes.size() > (uint64_t{1} << 32))) {
            abort();
        }
        end = piece.address + piece.bytes.size();
        first = false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A copy of exactly size bytes, so that a read past the end shows.
    const std::vector<uint8_t> input(data, data + size);
    for (ImageFormat format :
         {ImageFormat::Auto, ImageFormat::Bin, ImageFormat::Hex, ImageFormat::Srec, ImageFormat::Elf}) {
        ImageData image;
        std::string error;
        if (ReadImage(input.data(), input.size(), format, &image, &error)) {
            Check(image);
        } else if (error.empty()) {
            abort();  // a refusal must say why
        }
    }
    return 0;
}
