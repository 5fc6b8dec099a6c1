// Job file reader against arbitrary text: the input is written to job.toml
// in a scratch folder that holds a raw file, an image file and a folder the
// steps may name, and read. The reader must neither crash nor leave a
// refusal without its message.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "run/job_file.h"

namespace {

std::filesystem::path g_folder;

void RemoveFolder()
{
    std::error_code ec;
    std::filesystem::remove_all(g_folder, ec);
}

void Write(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "zolk_fuzz_job_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        abort();
    }
    g_folder = pattern;
    atexit(RemoveFolder);
    Write(g_folder / "a.bin", std::string(600, 'x'));
    Write(g_folder / "a.hex", ":0400000001020304F2\n:020000040800F2\n:0400000001020304F2\n:00000001FF\n");
    std::filesystem::create_directory(g_folder / "out");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::filesystem::path job = g_folder / "job.toml";
    Write(job, std::string(reinterpret_cast<const char*>(data), size));
    JobFile file;
    std::string error;
    if (!ReadJobFile(job.string().c_str(), &file, &error) && error.empty()) {
        abort();
    }
    return 0;
}
