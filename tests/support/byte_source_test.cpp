// The two byte sources a write reads from: the same bytes, the same CRC and
// the same refusals whether they lie in a file region or in memory.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/file_data.h"
#include "common/output_capture.h"
#include "common/pattern.h"
#include "common/temp_dir.h"
#include "support/byte_source.h"
#include "support/crc.h"
#include "support/zolk_file.h"
#include "support_fixture.h"

namespace {

// 5000 bytes at offset 300 of a 6000-byte file: a region that neither starts
// nor ends on a chunk, read in the write's chunk sizes.
constexpr uint64_t kOffset = 300;
constexpr uint64_t kSize = 5000;

// A seek, then a read from there.
const uint8_t* ReadAt(ByteSource& source, uint64_t offset, uint32_t size)
{
    return source.Seek(offset) ? source.Read(size) : nullptr;
}

class ByteSourceTest : public SupportTest {
protected:
    void SetUp() override
    {
        SupportTest::SetUp();
        m_file = Pattern(6000, 41);
        m_region.assign(m_file.begin() + kOffset, m_file.begin() + kOffset + kSize);
        m_path = (m_dir.Path() / "region.bin").string();
        WriteAll(m_path, m_file);
    }

    // Both sources over the same 5000 bytes, by name.
    struct Made {
        std::unique_ptr<ZOLKFile> file;
        std::unique_ptr<FileRegionSource> region;
        std::unique_ptr<MemorySource> memory;
        ByteSource* source = nullptr;
    };
    Made Make(const std::string& kind)
    {
        Made made;
        if (kind == "file") {
            made.file = std::make_unique<ZOLKFile>(m_path.c_str(), "rb");
            made.region = std::make_unique<FileRegionSource>(*made.file, kOffset, kSize);
            made.source = made.region.get();
        } else {
            made.memory = std::make_unique<MemorySource>(m_region.data(), kSize, "app.hex at 0x1000");
            made.source = made.memory.get();
        }
        return made;
    }

    TempDir m_dir{"zolk_byte_source"};
    std::vector<uint8_t> m_file;
    std::vector<uint8_t> m_region;
    std::string m_path;
};

TEST_F(ByteSourceTest, ChunksCrcAndSeeksGiveTheRegionsBytes)
{
    for (const std::string kind : {"file", "memory"}) {
        SCOPED_TRACE(kind);
        Made made = Make(kind);
        ByteSource& source = *made.source;
        EXPECT_EQ(source.Size(), kSize);
        EXPECT_EQ(source.Name(), kind == "file" ? m_path : "app.hex at 0x1000");

        // The CRC covers the region only and leaves the source at its start.
        EXPECT_EQ(source.Crc(), CalcCRC(m_region.data(), kSize, 0));
        std::vector<uint8_t> got;
        for (uint32_t chunk : {2048u, 2048u, 904u}) {
            const uint8_t* data = source.Read(chunk);
            ASSERT_NE(data, nullptr);
            got.insert(got.end(), data, data + chunk);
        }
        EXPECT_EQ(got, m_region);

        // A seek goes back to any place in the region (a verify reads the
        // source again from its start).
        const uint8_t* again = ReadAt(source, 2048, 16);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(again, again + 16),
                  std::vector<uint8_t>(m_region.begin() + 2048, m_region.begin() + 2064));
    }
}

TEST_F(ByteSourceTest, MemoryRefusesReadsPastItsEnd)
{
    MemorySource source(m_region.data(), kSize, "app.hex at 0x1000");
    const struct {
        uint64_t seek;
        uint32_t read;
        const char* message;  // empty: the read succeeds
    } cases[] = {
        {kSize - 4, 4, ""},
        {kSize - 4, 5, "app.hex at 0x1000 holds 5000 bytes - 5 bytes at byte 4996 run past its end\n"},
        {kSize, 0, ""},
        {kSize + 1, 1, "app.hex at 0x1000 holds 5000 bytes - no byte 5001\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        OutputCapture capture;
        const uint8_t* data = ReadAt(source, c.seek, c.read);
        const std::string out = capture.Out();
        if (c.message[0] == '\0') {
            EXPECT_NE(data, nullptr);
            EXPECT_EQ(out, "");
        } else {
            EXPECT_EQ(data, nullptr);
            EXPECT_NE(out.find(c.message), std::string::npos) << out;
        }
    }
}

// A file that shrank after its region was checked (here: a region that runs
// past the file's end) ends the read with the file's own message instead of
// handing on stale buffer bytes.
TEST_F(ByteSourceTest, FileThatShrankEndsTheRead)
{
    ZOLKFile file(m_path.c_str(), "rb");
    FileRegionSource source(file, kOffset, kSize + 1000);
    OutputCapture capture;
    EXPECT_EQ(ReadAt(source, 5200, 2048), nullptr);
    const std::string out = capture.Out();
    EXPECT_NE(out.find("Failed to read file - readSize : 500, requestSize : 2048"), std::string::npos) << out;
}

}  // namespace
