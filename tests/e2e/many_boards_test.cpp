// A production line: eight boards side by side, one zolk_qex per port, all
// started in the same working directory at the same moment. Each board gets
// its own image and holds exactly that afterwards; each run keeps its own
// dump, report and log file.
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "common/json_check.h"
#include "e2e/e2e_fixture.h"

namespace e2e {
namespace {

// Each board is a separate simulator process with its own storage folder, so one board's eflash
// cannot hide another's.
constexpr int kBoards = 8;
// 256 KiB per board; the checks below need eflash and each dump to be at least this large before
// they compare slices.
constexpr size_t kImageSize = 256 * 1024;

TEST(E2EManyBoards, EightBoardsSideBySide)
{
    Fixture fx;
    ASSERT_FALSE(fx.Dir().empty());
    // The simulators stay alive until the test ends, so every pty path remains valid while the
    // runs use it.
    std::vector<std::unique_ptr<SimProcess>> sims;
    std::vector<Bytes> images;
    for (int i = 0; i < kBoards; ++i) {
        const fs::path storage = fx.Dir() / ("board" + std::to_string(i));
        sims.push_back(std::make_unique<SimProcess>(BoardArgs(true, {"--storage-dir", storage.string()})));
        ASSERT_TRUE(sims.back()->Started()) << sims.back()->Error();
        // Seed 100 + i gives every board a different image, so a board that received another run's
        // image fails the comparison below.
        images.push_back(Pattern(kImageSize, 100 + static_cast<uint32_t>(i)));
        fx.MakeFile("image" + std::to_string(i) + ".bin", images.back());
    }

    // Sized before the threads start, so the vector never reallocates and each thread writes only
    // its own slot.
    std::vector<ProcessResult> results(kBoards);
    std::vector<std::thread> runs;
    for (int i = 0; i < kBoards; ++i) {
        // i is captured by value: each thread keeps its own board number, while the rest is shared
        // by reference.
        runs.emplace_back([&, i]() {
            const std::string n = std::to_string(i);
            // env -C runs all eight in the same working directory, so only the number suffix keeps
            // their dump, report and log apart.
            results[i] = RunProcess({"/usr/bin/env", "-C", fx.Work().string(), ZOLK_QEX_PATH, "--port",
                                     sims[i]->PtyPath(), "-w", "image" + n + ".bin", "--bank", "0", "--verify", "-r",
                                     "dump" + n + ".bin", "--report", "run" + n + ".json", "--save-log"},
                                    "", 120000);
        });
    }
    // All runs are joined before any result or file is read.
    for (std::thread& run : runs) {
        run.join();
    }

    for (int i = 0; i < kBoards; ++i) {
        const std::string n = std::to_string(i);
        const ProcessResult& r = results[i];
        EXPECT_EQ(r.exitCode, 0) << "board " << i << "\n" << r.out << r.err;
        const Bytes eflash = ReadAll(fx.Dir() / ("board" + n) / "eflash.bin");
        // Checked before Slice so the slice stays within the file.
        ASSERT_GE(eflash.size(), kImageSize) << i;
        EXPECT_TRUE(Slice(eflash, 0, kImageSize) == images[i]) << "board " << i << " holds another image";
        // Nothing past the image may have been written.
        EXPECT_TRUE(AllErased(eflash, kImageSize, eflash.size() - kImageSize)) << i;
        const Bytes dumped = ReadAll(fx.Work() / ("dump" + n + ".bin"));
        ASSERT_GE(dumped.size(), kImageSize) << i;
        EXPECT_TRUE(Slice(dumped, 0, kImageSize) == images[i]) << "dump " << i;

        Json report;
        std::string error;
        ASSERT_TRUE(ReadJsonFile((fx.Work() / ("run" + n + ".json")).string(), &report, &error)) << i << ": " << error;
        EXPECT_EQ(report["verdict"], "complete") << i;
        // The report must name the board of its own run, not another board that was opened at the
        // same time.
        EXPECT_EQ(report["port"]["device"], sims[i]->PtyPath()) << i;
    }

    // One log file for each run, each holding that run's own port.
    std::vector<std::string> logs;
    // Every entry in the log folder is counted, whatever its name.
    for (const fs::directory_entry& e : fs::directory_iterator(fx.Work() / "log")) {
        logs.push_back(ReadText(e.path()));
    }
    // Exactly eight files, so no run overwrote or shared another run's log.
    ASSERT_EQ(logs.size(), static_cast<size_t>(kBoards));
    for (int i = 0; i < kBoards; ++i) {
        // Each board's port must show up in exactly one log.
        const std::string opened = "Complete open port(" + sims[i]->PtyPath() + ")";
        size_t holding = 0;
        for (const std::string& log : logs) {
            holding += log.find(opened) != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(holding, 1u) << "board " << i;
    }
}

}  // namespace
}  // namespace e2e
