/*
 * Tests the job-file reader ReadJobFile against TOML jobs written into a temporary "jobs" folder.
 * A table of good jobs is compared step by step through a one-line Summary of each JobStep. A
 * table of bad jobs is compared by exact error text, and the shipped example job must also read.
 * SetUp moves into a fresh temporary working directory and fills it with the files the jobs name,
 * so relative paths resolve there. Native turns "jobs/" in expected text into the platform's form
 * before each comparison.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/case_name.h"
#include "common/file_data.h"
#include "common/image_builder.h"
#include "common/pattern.h"
#include "common/temp_dir.h"
#include "run/job_file.h"

namespace {

// A file name in the folder "jobs" as the reader joins it: with the
// platform's separator ("jobs/" here, "jobs\\" on Windows).
std::string Native(const std::string& text)
{
    // Appending an empty component yields "jobs" plus the trailing separator; it is built once
    // because it is static.
    static const std::string kJobs = (std::filesystem::path("jobs") / "").string();
    std::string out;
    for (size_t i = 0; i < text.size();) {
        // Only the literal "jobs/" is swapped; other slashes stay as written, so "jobs/out/x.bin"
        // becomes "jobs\\out/x.bin" on Windows.
        if (text.compare(i, 5, "jobs/") == 0) {
            out += kJobs;
            i += 5;
        } else {
            out += text[i++];
        }
    }
    return out;
}

// One line per step, for readable comparisons: the kind, the file, where it
// goes (storage window or bank), the format, and the line of its [[step]].
std::string Summary(const JobStep& step)
{
    // Indexed by the kind's numeric value, so this order has to match JobStepKind's; the dump kind
    // prints as "read", the word the job file uses.
    static const char* const kKinds[] = {"low-format", "write", "verify", "read"};
    std::string text = kKinds[static_cast<int>(step.kind)];
    if (step.kind != JobStepKind::LowFormat) {
        char where[160];
        // An empty storage means the step goes by bank. Otherwise addr and size print in bytes:
        // addr = 128 and size = 64 with 512-byte sectors give "snor 0x10000+0x8000", and an
        // omitted size prints as 0.
        if (step.storage.empty()) {
            snprintf(where, sizeof where, " bank %u", step.bank);
        } else {
            snprintf(where, sizeof where, " %s 0x%llX+0x%llX", step.storage.c_str(),
                     static_cast<unsigned long long>(step.addr), static_cast<unsigned long long>(step.size));
        }
        text += " " + step.file + where;
        // Dumps carry no format, so only the other kinds print one.
        if (step.kind != JobStepKind::Dump) {
            text += std::string(" ") + ImageFormatName(step.format);
        }
        // A zero base is left out, so an image-base of 0 looks the same as none here.
        if (step.imageBase != 0) {
            snprintf(where, sizeof where, " base 0x%llX", static_cast<unsigned long long>(step.imageBase));
            text += where;
        }
        if (step.verify) {
            text += " verify";
        }
    }
    // The trailing number is the line of the step's [[step]] header: 4 in EveryKindOfStep, after a
    // comment, sector-size and a blank line.
    return text + " :" + std::to_string(step.line);
}

// The job's folder "jobs" under a temporary working directory, with the
// files the jobs name. Paths in a job are relative to its folder, so the
// steps' files come back as "jobs/...".
class JobFileTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Taken before the assert so TearDown can restore it even when SetUp stops early.
        m_previous = std::filesystem::current_path();
        ASSERT_TRUE(m_dir.Made());
        // Working inside the temporary folder keeps "jobs/..." paths relative, so job.path and the
        // error texts are the same on every run.
        std::filesystem::current_path(m_dir.Path());
        std::filesystem::create_directories("jobs/out");
        // Sizes feed the expected text: raw.bin's 1000 bytes at 0x200 end at 0x5E7 (0x200 + 1000 -
        // 1), and app.bin is 3000 bytes.
        WriteAll("jobs/raw.bin", LcgBytes(1000, 1));
        WriteAll("jobs/app.bin", LcgBytes(3000, 2));
        // Two pieces: 0x10000000..0x100000FF and 0x10001000..0x1000103F.
        WriteText("jobs/app.hex", BuildIntelHex({{0x10000000, LcgBytes(256, 3)}, {0x10001000, LcgBytes(64, 4)}}));
        // boot.srec starts at address 0 and app.elf holds one piece at 0x20000; both are placed by
        // their own addresses.
        WriteText("jobs/boot.srec", BuildSrec({{0x0, LcgBytes(512, 5)}}));
        WriteAll("jobs/app.elf", BuildElf({{0x20000, LcgBytes(128, 6)}}));
        // bad.hex is the damaged image refused in DamagedImage by the checksum of its second
        // record; empty.hex is the image with no bytes; notes.txt is text that is no image.
        WriteText("jobs/bad.hex", ":0400000001020304F2\n:0400040005060708DF\n:00000001FF\n");
        WriteText("jobs/empty.hex", ":00000001FF\n");
        WriteText("jobs/notes.txt", "flash me\n");
    }
    // Returns the process to the directory it started in, so the tests that follow do not run
    // inside this temporary one.
    void TearDown() override { std::filesystem::current_path(m_previous); }

    // Every table case goes through this fixed name, which is why errors start with
    // "jobs/job.toml" and step files resolve against "jobs".
    bool Read(const std::string& text, JobFile* pJob, std::string* pError)
    {
        WriteText("jobs/job.toml", text);
        return ReadJobFile("jobs/job.toml", pJob, pError);
    }

    std::filesystem::path m_previous;
    TempDir m_dir{"zolk_job"};
};

// One accepted job: its text, the sector size it should yield, and each step's Summary written
// with "/" separators.
struct GoodJob {
    const char* name;
    const char* text;
    uint64_t sectorSize;
    std::vector<std::string> steps;
};

// Lets gtest print a case by its name rather than as raw bytes.
void PrintTo(const GoodJob& c, std::ostream* os)
{
    *os << c.name;
}

// In WritesThatDoNotOverlap, raw.bin (1000 bytes) sits at snor 0x0..0x3E7 and again at addr 3,
// which is 0x600..0x9E7. Based at 0x0FFFFC18, app.hex puts its pieces at 0x3E8..0x4E7, in the gap,
// and 0x13E8..0x1427, past the end. The eflash window of size 2 ends at 0x3FF, so the write at
// addr 2 only touches it at 0x400.
const GoodJob kGoodJobs[] = {
    {"EveryKindOfStep",
     R"(# a board's whole job
sector-size = 512

[[step]]
low-format = true

[[step]]
write = "app.hex"
storage = "eflash"
image-base = "0x10000000"
verify = true

[[step]]
write = "app.bin"
bank = 1

[[step]]
write = "raw.bin"
storage = "snor"
addr = 128
size = 64

[[step]]
verify = "raw.bin"
storage = "snor"
addr = 128

[[step]]
read = "out/dump.bin"
bank = 0

[[step]]
read = "out/window.bin"
storage = "eflash"
addr = "0x10"
size = 2
)",
     512,
     {"low-format :4", "write jobs/app.hex eflash 0x0+0x0 hex base 0x10000000 verify :7",
      "write jobs/app.bin bank 1 bin :13", "write jobs/raw.bin snor 0x10000+0x8000 bin :17",
      "verify jobs/raw.bin snor 0x10000+0x0 bin :23", "read jobs/out/dump.bin bank 0 :28",
      "read jobs/out/window.bin eflash 0x2000+0x400 :32"}},
    {"SectorSize4096AsAString",
     "sector-size = \"4096\"\n[[step]]\nwrite = \"raw.bin\"\nstorage = \"eflash\"\naddr = \"0x10\"\nsize = \"8\"\n",
     4096, {"write jobs/raw.bin eflash 0x10000+0x8000 bin :2"}},
    // A raw file by bank may look like an image; format = "bin" says it is not.
    {"FormatBinReadsAnImageRaw", "[[step]]\nwrite = \"app.hex\"\nbank = 0\nformat = \"bin\"\n", 512,
     {"write jobs/app.hex bank 0 bin :1"}},
    // Text that is no image is written raw only when format = "bin" says so.
    {"FormatBinWritesText", "[[step]]\nwrite = \"notes.txt\"\nstorage = \"snor\"\nformat = \"bin\"\n", 512,
     {"write jobs/notes.txt snor 0x0+0x0 bin :1"}},
    {"SRecordElfAndForcedFormats",
     "[[step]]\nwrite = \"boot.srec\"\nstorage = \"snor\"\n\n[[step]]\nverify = \"app.elf\"\nstorage = \"snor\"\n"
     "format = \"elf\"\n\n[[step]]\nwrite = \"app.elf\"\nstorage = \"eflash\"\nverify = false\n",
     512,
     {"write jobs/boot.srec snor 0x0+0x0 srec :1", "verify jobs/app.elf snor 0x0+0x0 elf :5",
      "write jobs/app.elf eflash 0x0+0x0 elf :10"}},
    // Writes that touch, the same range in the other storage, and an image
    // whose pieces go into the gaps between raw writes are all fine.
    {"WritesThatDoNotOverlap",
     "[[step]]\nwrite = \"raw.bin\"\nstorage = \"eflash\"\nsize = 2\n"
     "[[step]]\nwrite = \"raw.bin\"\nstorage = \"eflash\"\naddr = 2\n"
     "[[step]]\nwrite = \"raw.bin\"\nstorage = \"snor\"\n"
     "[[step]]\nwrite = \"app.hex\"\nstorage = \"snor\"\nimage-base = 0x0FFFFC18\n"
     "[[step]]\nwrite = \"raw.bin\"\nstorage = \"snor\"\naddr = 3\n"
     "[[step]]\nwrite = \"app.bin\"\nbank = 0\n[[step]]\nwrite = \"app.bin\"\nbank = 1\n",
     512,
     {"write jobs/raw.bin eflash 0x0+0x400 bin :1", "write jobs/raw.bin eflash 0x400+0x0 bin :5",
      "write jobs/raw.bin snor 0x0+0x0 bin :9", "write jobs/app.hex snor 0x0+0x0 hex base 0xFFFFC18 :12",
      "write jobs/raw.bin snor 0x600+0x0 bin :16", "write jobs/app.bin bank 0 bin :20",
      "write jobs/app.bin bank 1 bin :23"}},
};

// Joins the folder fixture with a GoodJob parameter.
class GoodJobTest : public JobFileTest, public testing::WithParamInterface<GoodJob> {};

TEST_P(GoodJobTest, ReadsTheSteps)
{
    const GoodJob& c = GetParam();
    JobFile job;
    std::string error;
    // The reader's error is streamed so that a refusal shows why.
    ASSERT_TRUE(Read(c.text, &job, &error)) << error;
    // The path comes back as given, not made absolute.
    EXPECT_EQ(job.path, "jobs/job.toml");
    EXPECT_EQ(job.sectorSize, c.sectorSize);
    std::vector<std::string> steps;
    std::vector<std::string> expected;
    for (const JobStep& step : job.steps) {
        steps.push_back(Summary(step));
    }
    // Expected lines pass through Native so that "jobs/" matches the separator the reader joined
    // with.
    for (const std::string& step : c.steps) {
        expected.push_back(Native(step));
    }
    // Comparing whole vectors shows every differing step at once and catches extra or missing
    // steps.
    EXPECT_EQ(steps, expected);
}

// One test per table entry.
INSTANTIATE_TEST_SUITE_P(Table, GoodJobTest, testing::ValuesIn(kGoodJobs), CaseName());

// One refused job and the exact error it must bring.
struct BadJob {
    const char* name;
    const char* text;
    const char* error;  // after "jobs/job.toml"
};

void PrintTo(const BadJob& c, std::ostream* os)
{
    *os << c.name;
}

// Line numbers point at the key at fault, or at the [[step]] header for checks over a whole step
// or several steps. With 512-byte sectors, 0x800000 sectors in AddressPast32Bits are 0x100000000
// bytes, one past 32 bits. Addr 0x7FFFFF is 0xFFFFFE00, and two more sectors pass 2^32. In
// ImagePieceOverlapsARawWrite, raw.bin at addr 8 spans 0x1000..0x13E7, and app.hex based at
// 0x0FFFF000 lands at 0x1000. The verify between them is not counted as a write.
const BadJob kBadJobs[] = {
    // The file as a whole.
    {"Empty", "", ": the job has no steps (add [[step]] tables)"},
    {"OnlyTheSectorSize", "sector-size = 4096\n", ": the job has no steps (add [[step]] tables)"},
    {"NotToml", "[[step]]\nwrite = \"raw.bin\"\nbank = 0\nbank = 1\n",
     ":4: Error while parsing key-value pair: cannot redefine existing integer 'bank'"},
    // An assert inside the TOML library once ended the program here.
    {"LineEndInATableHeader", "[\nstep]]\n",
     ":1: Error while parsing key: expected bare key starting character or string delimiter, saw '\\n'"},
    // Text the TOML library must never see, and letters where only a space
    // or a comment may follow (the library's whitespace table once had holes
    // for U+00A1..U+0499 and U+FC06..U+FEFE).
    {"NotUtf8", "[[step]]\nlow-format = true # caf\xe9\n", ":2: not UTF-8 text"},
    {"LetterAfterAValue", "[[step]]\nlow-format = true \xc3\xa9\n",
     ":2: Error while parsing key-value pair: expected a comment or whitespace, saw '\xc3\xa9'"},
    {"PresentationFormAfterAValue", "[[step]]\nlow-format = true\xef\xb3\xbf\n",
     ":2: Error while parsing boolean: expected value-terminator, saw '\xef\xb3\xbf'"},
    {"UnknownTopKey", "sector-size = 512\nport = 3\n[[step]]\nlow-format = true\n",
     ":2: unknown key \"port\" (the job's keys are sector-size and [[step]] tables)"},
    {"StepIsNotATable", "step = 5\n", ":1: step must be a list of tables, each begun by [[step]]"},
    {"SectorSizeOfNoDevice", "sector-size = 1024\n[[step]]\nlow-format = true\n",
     ":1: sector-size must be 512 or 4096, not 1024"},

    // The keys of a step and their types.
    {"UnknownStepKey", "[[step]]\nwrite = \"raw.bin\"\nstorage = \"snor\"\nadress = 4\n",
     ":4: unknown key \"adress\" (a step's keys are low-format, write, verify, read, storage, bank, addr, size, "
     "format and image-base)"},
    {"FileNameNotAString", "[[step]]\nwrite = 5\nbank = 0\n", ":2: write must be a file name (a string)"},
    {"VerifyNeitherFileNorFlag", "[[step]]\nverify = 1\nbank = 0\n",
     ":2: verify must be a file name (a string) or, on a write, true"},
    {"LowFormatFalse", "[[step]]\nlow-format = false\n", ":2: low-format must be true (leave it out otherwise)"},
    {"StepDoesNothing", "[[step]]\nstorage = \"snor\"\n",
     ":1: the step does nothing: give it one of low-format, write, verify or read"},
    {"StepDoesTwoThings", "[[step]]\nwrite = \"raw.bin\"\nread = \"out/x.bin\"\nbank = 0\n",
     ":1: a step does one thing, this one has both write and read"},
    {"KeyOfAnotherKind", "[[step]]\nlow-format = true\nstorage = \"snor\"\n",
     ":3: storage does not apply to a low-format step"},
    {"VerifyFlagOnARead", "[[step]]\nread = \"out/x.bin\"\nbank = 0\nverify = true\n",
     ":4: verify does not apply to a read step"},
    {"FormatOnARead", "[[step]]\nread = \"out/x.bin\"\nbank = 0\nformat = \"hex\"\n",
     ":4: format does not apply to a read step"},
    {"NumberOfTheWrongType", "[[step]]\nwrite = \"raw.bin\"\nstorage = \"snor\"\naddr = true\n",
     ":4: addr must be a number (an integer or a string like \"0x80\")"},
    {"NumberTextThatIsNoNumber", "[[step]]\nwrite = \"raw.bin\"\nstorage = \"snor\"\naddr = \"0x\"\n",
     ":4: addr \"0x\" is not a number (decimal or 0x hexadecimal)"},
    {"NumberTextWithALeadingZero", "[[step]]\nwrite = \"raw.bin\"\nstorage = \"snor\"\naddr = \"0100\"\n",
     ":4: addr \"0100\" is not a number (decimal or 0x hexadecimal) - 0100 reads as octal 64: write 100 or 0x64"},
    {"NegativeNumber", "[[step]]\nwrite = \"raw.bin\"\nstorage = \"snor\"\nsize = -1\n",
     ":4: size -1 is negative"},

    // Where a step goes.
    {"NoStorageOrBank", "[[step]]\nwrite = \"raw.bin\"\n", ":1: write needs storage or bank"},
    {"StorageAndBank", "[[step]]\nwrite = \"raw.bin\"\nstorage = \"snor\"\nbank = 0\n",
     ":4: storage and bank together: give one (a bank covers its eflash and snor parts as the bank table gives "
     "them)"},
    {"NoSuchBank", "[[step]]\nread = \"out/x.bin\"\nbank = 2\n", ":3: bank must be 0 or 1, not 2"},
    {"NoSuchStorage", "[[step]]\nread = \"out/x.bin\"\nstorage = \"flash\"\nsize = 1\n",
     ":3: storage must be eflash or snor, not \"flash\""},
    {"WindowOnABank", "[[step]]\nwrite = \"raw.bin\"\nbank = 0\naddr = 4\n",
     ":4: addr needs storage: a bank is placed by the bank table"},
    {"WindowReadWithoutSize", "[[step]]\nread = \"out/x.bin\"\nstorage = \"snor\"\naddr = 4\n",
     ":1: a read by storage needs its size (sectors)"},
    {"SizeZero", "[[step]]\nwrite = \"raw.bin\"\nstorage = \"snor\"\nsize = 0\n",
     ":4: size must be at least 1 sector (leave it out for the whole file)"},
    {"AddressPast32Bits", "[[step]]\nwrite = \"raw.bin\"\nstorage = \"snor\"\naddr = 0x800000\n",
     ":4: addr 8388608 sectors of 512 bytes does not fit in 32 bits"},
    {"WindowEndPast32Bits", "[[step]]\nread = \"out/x.bin\"\nstorage = \"snor\"\naddr = 0x7FFFFF\nsize = 2\n",
     ":1: addr + size runs past the 32-bit address space"},
    {"FileEndPast32Bits", "[[step]]\nwrite = \"raw.bin\"\nstorage = \"snor\"\naddr = 0x7FFFFF\n",
     ":1: jobs/raw.bin (1000 bytes) at 0xFFFFFE00 runs past the 32-bit address space"},

    // The files.
    {"FileToWriteMissing", "[[step]]\nwrite = \"nothing.bin\"\nbank = 0\n",
     ":2: cannot open jobs/nothing.bin: No such file or directory"},
    // At the line that names the file, wherever it stands in the step.
    {"FileToVerifyMissingAfterOtherKeys", "[[step]]\nstorage = \"snor\"\n\n# the data\nverify = \"gone.bin\"\n",
     ":5: cannot open jobs/gone.bin: No such file or directory"},
    {"TextThatIsNoImage", "[[step]]\nwrite = \"notes.txt\"\nstorage = \"snor\"\n",
     ":2: jobs/notes.txt: the file is text, but no line at its start is an Intel HEX or S-record record, and text "
     "is not written as raw bytes unless format = \"bin\" says so"},
    {"FileToVerifyIsAFolder", "[[step]]\nverify = \"out\"\nstorage = \"snor\"\n", ":2: jobs/out is a folder"},
    {"DumpIntoAFolder", "[[step]]\nread = \"out\"\nbank = 1\n", ":2: jobs/out is a folder"},
    {"DumpIntoAMissingFolder", "[[step]]\nread = \"none/x.bin\"\nbank = 1\n",
     ":2: the folder of jobs/none/x.bin does not exist"},
    {"TwoDumpsIntoOneFile", "[[step]]\nread = \"out/x.bin\"\nbank = 1\n[[step]]\nread = \"out/../out/x.bin\"\nbank = 0\n",
     ":5: the read at line 2 already dumps into jobs/out/../out/x.bin"},

    // Images.
    {"ImageByBank", "[[step]]\nwrite = \"app.hex\"\nbank = 0\n",
     ":1: jobs/app.hex is an Intel HEX image with addresses; a bank places the file by the bank table, not by "
     "address (give storage instead of bank)"},
    {"ForcedImageByBank", "[[step]]\nverify = \"raw.bin\"\nbank = 0\nformat = \"elf\"\n",
     ":1: jobs/raw.bin is an ELF image with addresses; a bank places the file by the bank table, not by address "
     "(give storage instead of bank)"},
    {"WindowOnAnImage", "[[step]]\nwrite = \"boot.srec\"\nstorage = \"snor\"\naddr = 8\n",
     ":4: addr does not apply to an S-record image: its addresses place it (image-base moves them)"},
    {"ImageBaseOnARawFile", "[[step]]\nwrite = \"raw.bin\"\nstorage = \"snor\"\nimage-base = 0x100\n",
     ":4: image-base applies to an image file with addresses; jobs/raw.bin is read as a raw file"},
    {"ImageBelowItsBase", "[[step]]\nwrite = \"app.hex\"\nstorage = \"eflash\"\nimage-base = \"0x10000001\"\n",
     ":1: jobs/app.hex has bytes at 0x10000000, below image-base 0x10000001"},
    {"ImageBaseOver32Bits", "[[step]]\nwrite = \"app.hex\"\nstorage = \"eflash\"\nimage-base = 0x100000000\n",
     ":4: image-base 4294967296 is larger than 4294967295"},
    {"UnknownFormat", "[[step]]\nwrite = \"app.hex\"\nstorage = \"eflash\"\nformat = \"ihex\"\n",
     ":4: format must be bin, hex, srec or elf, not \"ihex\""},
    {"DamagedImage", "[[step]]\nverify = \"bad.hex\"\nstorage = \"eflash\"\n",
     ":2: jobs/bad.hex: line 2: checksum 0xDF, expected 0xDE"},
    {"ImageWithNoBytes", "[[step]]\nwrite = \"empty.hex\"\nstorage = \"eflash\"\n",
     ":2: jobs/empty.hex holds no bytes to write"},

    // Writes that meet.
    {"RawWritesOverlap",
     "[[step]]\nwrite = \"raw.bin\"\nstorage = \"snor\"\naddr = 1\n[[step]]\nwrite = \"app.bin\"\nstorage = "
     "\"snor\"\naddr = 2\nsize = 1\n",
     ":5: the write of jobs/app.bin (snor 0x400..0x5FF) overlaps the write at line 1 (snor 0x200..0x5E7)"},
    {"ImagePieceOverlapsARawWrite",
     "[[step]]\nwrite = \"raw.bin\"\nstorage = \"eflash\"\naddr = 8\n[[step]]\nverify = \"app.hex\"\nstorage = "
     "\"eflash\"\nimage-base = 0x10000000\n[[step]]\nwrite = \"app.hex\"\nstorage = \"eflash\"\nimage-base = "
     "0x0FFFF000\n",
     ":9: the write of jobs/app.hex (eflash 0x1000..0x10FF) overlaps the write at line 1 (eflash 0x1000..0x13E7)"},
    {"BankWrittenTwice", "[[step]]\nwrite = \"raw.bin\"\nbank = 1\n[[step]]\nwrite = \"app.bin\"\nbank = 1\n",
     ":4: bank 1 is written twice (also at line 1)"},
};

// Joins the folder fixture with a BadJob parameter.
class BadJobTest : public JobFileTest, public testing::WithParamInterface<BadJob> {};

TEST_P(BadJobTest, IsRefusedWithItsLine)
{
    const BadJob& c = GetParam();
    JobFile job;
    std::string error;
    // Only the result and the error are checked; whatever the reader left in job on failure is
    // not.
    EXPECT_FALSE(Read(c.text, &job, &error));
    // The prefix is not passed through Native because the reader names the job by the path Read
    // gave it. Native still rewrites the "jobs/" inside messages, as in "cannot open
    // jobs/nothing.bin".
    EXPECT_EQ(error, "jobs/job.toml" + Native(c.error));
}

INSTANTIATE_TEST_SUITE_P(Table, BadJobTest, testing::ValuesIn(kBadJobs), CaseName());

TEST_F(JobFileTest, JobFileThatCannotBeRead)
{
    JobFile job;
    std::string error;
    // A job path that does not exist is refused with the path and the system's message, and no
    // line number.
    EXPECT_FALSE(ReadJobFile("jobs/none.toml", &job, &error));
    EXPECT_EQ(error, "jobs/none.toml: No such file or directory");
    // A folder given as the job is refused with a message of its own.
    EXPECT_FALSE(ReadJobFile("jobs", &job, &error));
    EXPECT_EQ(error, "jobs: is a folder, not a job file");
}

// The example shipped for users stays a job the reader takes.
TEST_F(JobFileTest, ShippedExampleReads)
{
    // Written first because the reader opens the file of each step it checks, as
    // FileToWriteMissing shows.
    WriteText("jobs/boot.hex", BuildIntelHex({{0x10000000, LcgBytes(4096, 7)}, {0x10002000, LcgBytes(100, 8)}}));
    WriteAll("jobs/data.bin", LcgBytes(32768, 9));
    // Copied into jobs so that its relative file names resolve against the files just written.
    std::filesystem::copy_file(std::filesystem::path(ZOLK_SOURCE_DIR) / "docs" / "example-job.toml",
                               "jobs/example-job.toml");
    JobFile job;
    std::string error;
    ASSERT_TRUE(ReadJobFile("jobs/example-job.toml", &job, &error)) << error;
    std::vector<std::string> kinds;
    for (const JobStep& step : job.steps) {
        // The text before the first space of a Summary is the step's kind.
        kinds.push_back(Summary(step).substr(0, Summary(step).find(' ')));
    }
    // Pins the example's step kinds in order, so an edit to the example that drops or reorders a
    // step fails here.
    EXPECT_EQ(kinds, (std::vector<std::string>{"low-format", "write", "write", "write", "verify", "read"}));
    // The guide to job files shows it whole.
    const std::string example = ReadText("jobs/example-job.toml");
    // Requires the example's exact text to appear in the guide, so the two must change together.
    EXPECT_NE(ReadText(std::filesystem::path(ZOLK_SOURCE_DIR) / "docs" / "images-and-jobs.md").find(example),
              std::string::npos);
}

}  // namespace
