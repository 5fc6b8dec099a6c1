// Checks of the run's files over real temporary files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/output_capture.h"
#include "common/pty_pair.h"
#include "common/temp_dir.h"
#include "target/file_check.h"

namespace fs = std::filesystem;

namespace {

// The tag of a refusal names the check that printed it.
const std::regex kCheckTag(
    R"((^|\n)\[(CheckRunFiles|CheckInputFile|CheckDumpFile|CheckReportFile|CheckFilesAgainstPort|CheckEventsFile):\d+\] )");

// Every test gets a fresh directory holding ten entries, or eleven when a symlink can be made.
// These are regular files of set sizes, an empty file, a directory, a read-only file and a FIFO.
// The tests count the entries after each case to prove the checks create nothing.
class FileChecks : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.Made());
        Make("img.bin", 100, 'I');
        Make("empty.bin", 0, 0);
        Make("plain", 10, 'P');  // a regular file used as if it were a directory
        Make("existing.bin", 33, 'E');
        // hsm_ok holds exactly kHsmImageOffset + kHsmImageSize bytes, the least an HSM source
        // needs. hsm_short holds one byte less: 73727 against the 73728 that the messages name.
        Make("hsm_ok.bin", kHsmImageOffset + kHsmImageSize, 'H');
        Make("hsm_short.bin", kHsmImageOffset + kHsmImageSize - 1, 'h');
        Make("zolk.bin", 40, 'Z');
        fs::create_directory(m_dir / "adir");
        // Output paths no run may write into: a file made read-only, a FIFO
        // (whose open would wait for a reader).
        Make("readonly.bin", 12, 'R');
        // Only the read bits remain, so the dump and report checks must refuse this file because
        // of its permissions.
        fs::permissions(m_dir / "readonly.bin", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
        // Links need privileges on some systems: the cases that use one are
        // skipped there.
        std::error_code ec;
        fs::create_symlink(m_dir / "img.bin", m_dir / "link.bin", ec);
        // Without a link, the expected entry count drops to ten, and the link cases are skipped
        // through Runnable.
        m_haveLink = !ec;
    }

    // A case can run here: its link exists, and its device files too.
    bool Runnable(const std::string& path) const
    {
        // The link is matched by name, so the case that dumps into link.bin is skipped when no
        // link could be made.
        if (path.find("link.bin") != std::string::npos) {
            return m_haveLink;
        }
        // Device paths such as /dev/full are not present on every system, so a case that names a
        // missing one is skipped instead of failing.
        if (path.rfind("/dev/", 0) == 0) {
            std::error_code ec;
            return fs::exists(path, ec);
        }
        return true;
    }

    void Make(const std::string& name, size_t size, char fill)
    {
        // A size of zero gives the empty file. The stream closes at the end of scope, so the size
        // is on disk before any check runs.
        std::ofstream out(m_dir / name, std::ios::binary);
        out << std::string(size, fill);
    }

    std::string Path(const std::string& name) const { return (m_dir / name).string(); }

    // Keeps the strings alive for the char* fields of the record.
    char* Keep(const std::string& text)
    {
        // Each string is held by its own unique_ptr, so its buffer does not move when the vector
        // grows. The pointers handed out therefore stay valid for the whole test.
        m_keep.push_back(std::make_unique<std::string>(text));
        return m_keep.back()->data();
    }

    // A null argument means the option was not given. Every given path is copied into storage the
    // fixture owns.
    RunFiles Args(const char* write, const char* dump, const char* hsm = nullptr, const char* zolk = nullptr)
    {
        RunFiles args;
        args.write = write != nullptr ? Keep(write) : nullptr;
        args.dump = dump != nullptr ? Keep(dump) : nullptr;
        args.hsm = hsm != nullptr ? Keep(hsm) : nullptr;
        args.zolk = zolk != nullptr ? Keep(zolk) : nullptr;
        return args;
    }

    TempDir m_dir{"zolk_filecheck"};
    bool m_haveLink = false;
    std::vector<std::unique_ptr<std::string>> m_keep;
};

TEST_F(FileChecks, RunFiles)
{
    struct Case {
        const char* what;
        std::string write;  // empty: no -w
        std::string dump;   // empty: no -r
        std::string hsm;
        std::string zolk;
        bool ok;
        std::string message;  // must appear in the output
    };
    const std::string img = Path("img.bin");
    // A dump that is the write, HSM or ZOLK file is refused whichever path reaches it: a plain
    // name, a path through adir/.., or a link. An existing file or a device is accepted as a dump
    // at check time, but an existing read-only file or a FIFO is not.
    const Case cases[] = {
        {"nothing to check", "", "", "", "", true, ""},
        {"write file fine", img, "", "", "", true, ""},
        {"write file missing", Path("nope.bin"), "", "", "", false,
         "Write file " + Path("nope.bin") + " cannot be opened - No such file or directory\n"},
        {"write file a directory", Path("adir"), "", "", "", false, "Write file " + Path("adir") + " is a directory"},
        {"write file empty", Path("empty.bin"), "", "", "", false, "Write file " + Path("empty.bin") + " is empty"},
        {"write file /dev/null", "/dev/null", "", "", "", false, "is not a regular file"},
        {"new dump file", img, Path("out.bin"), "", "", true, ""},
        {"existing dump file", img, Path("existing.bin"), "", "", true, ""},
        {"dump into /dev/full", img, "/dev/full", "", "", true, ""},
        // The reason is the system's own text, which differs between systems.
        {"dump under a missing directory", img, Path("nodir/out.bin"), "", "", false,
         "Dump file " + Path("nodir/out.bin") + " cannot be created - "},
        {"dump under a regular file", img, Path("plain/out.bin"), "", "", false,
         "Dump file " + Path("plain/out.bin") + " cannot be created - "},
        {"dump is a directory", img, Path("adir"), "", "", false, "Dump file " + Path("adir") + " is a directory"},
        {"dump over a read-only file", img, Path("readonly.bin"), "", "", false,
         "Dump file " + Path("readonly.bin") + " is read-only, and is not replaced\n"},
        {"dump into a FIFO", img, Path("fifo"), "", "", false,
         "Dump file " + Path("fifo") + " is a named pipe (FIFO), not a file\n"},
        {"dump is the write file", img, img, "", "", false, "is the same file as the write file " + img},
        {"dump is the write file by another path", img, Path("adir/../img.bin"), "", "", false,
         "same file as the write file"},
        {"dump is a link to the write file", img, Path("link.bin"), "", "", false, "same file as the write file"},
        {"dump is the HSM file", img, Path("hsm_ok.bin"), Path("hsm_ok.bin"), "", false,
         "same file as the HSM file"},
        {"dump is the ZOLK file by another path", "", Path("zolk.bin"), "", Path("adir/../zolk.bin"), false,
         "same file as the ZOLK file"},
        {"dump differs from all three", img, Path("out.bin"), Path("hsm_ok.bin"), Path("zolk.bin"), true, ""},
        {"ZOLK file missing", "", "", "", Path("fw.bin"), false,
         "ZOLK firmware file " + Path("fw.bin") + " cannot be opened - No such file or directory\n"},
        {"ZOLK file empty", "", "", "", Path("empty.bin"), false,
         "ZOLK firmware file " + Path("empty.bin") + " is empty\n"},
        {"HSM file one byte short", "", "", Path("hsm_short.bin"), "", false,
         "HSM file " + Path("hsm_short.bin") + " holds 73727 bytes, less than the 73728 bytes needed\n"},
        {"HSM file a directory", "", "", Path("adir"), "", false, "HSM file " + Path("adir") + " is a directory"},
    };
    for (const Case& c : cases) {
        // Only the write and dump paths are tested for runnability, because no HSM or ZOLK path in
        // these cases uses a link or a device.
        if (!Runnable(c.write) || !Runnable(c.dump)) {
            continue;
        }
        // An empty string in a case becomes a null pointer, which is the same as leaving the
        // option out.
        RunFiles args = Args(c.write.empty() ? nullptr : c.write.c_str(), c.dump.empty() ? nullptr : c.dump.c_str(),
                             c.hsm.empty() ? nullptr : c.hsm.c_str(), c.zolk.empty() ? nullptr : c.zolk.c_str());
        OutputCapture cap;
        const bool ok = CheckRunFiles(args);
        const std::string printed = cap.Out();
        EXPECT_EQ(ok, c.ok) << c.what << ": " << printed;
        // An accepted case leaves the output empty. A refusal must carry the tag of the check that
        // printed it and must contain the case's text somewhere in the output.
        if (c.message.empty()) {
            EXPECT_EQ(printed, "") << c.what;
        } else {
            EXPECT_TRUE(std::regex_search(printed, kCheckTag)) << c.what << ": " << printed;
            EXPECT_NE(printed.find(c.message), std::string::npos) << c.what << ": " << printed;
        }
        // Checking leaves no trace: nothing created, truncated or removed.
        EXPECT_EQ(std::distance(fs::directory_iterator(m_dir.Path()), fs::directory_iterator()),
                  m_haveLink ? 11 : 10)
            << c.what;
        // The unchanged sizes show that no file the checks opened was truncated. The absence of
        // out.bin, nodir and fw.bin shows that no named output or directory was created, even for
        // accepted dumps.
        EXPECT_EQ(fs::file_size(Path("existing.bin")), 33u) << c.what;
        EXPECT_EQ(fs::file_size(img), 100u) << c.what;
        EXPECT_FALSE(fs::exists(Path("out.bin"))) << c.what;
        EXPECT_FALSE(fs::exists(Path("nodir"))) << c.what;
        EXPECT_FALSE(fs::exists(Path("fw.bin"))) << c.what;
    }
}

TEST_F(FileChecks, ReportFile)
{
    struct Case {
        const char* what;
        std::string report;
        bool ok;
        std::string message;  // after "Report file <path> "
    };
    const std::string img = Path("img.bin");
    const std::string dump = Path("out.bin");
    // A report path is refused when it is the dump, write or HSM file by any path, a directory, a
    // read-only file or a FIFO. A new file, an existing file and /dev/null are accepted.
    const Case cases[] = {
        {"new file", Path("run.json"), true, ""},
        {"existing file", Path("existing.bin"), true, ""},
        {"a device", "/dev/null", true, ""},
        {"under a missing directory", Path("nodir/run.json"), false, "cannot be created - "},
        {"a directory", Path("adir"), false, "is a directory, not a file"},
        {"the dump file", dump, false, "is the same file as the dump file " + dump + " - the report would overwrite it"},
        {"the write file by another path", Path("adir/../img.bin"), false, "is the same file as the write file"},
        {"the HSM file", Path("hsm_ok.bin"), false, "is the same file as the HSM file"},
        {"a read-only file", Path("readonly.bin"), false, "is read-only, and is not replaced"},
        {"a FIFO", Path("fifo"), false, "is a named pipe (FIFO), not a file"},
    };
    for (const Case& c : cases) {
        if (!Runnable(c.report)) {
            continue;
        }
        // Every case runs with all four files given, so the report is compared against each of
        // them. The dump out.bin does not exist, yet a report at that path is still matched to it.
        RunFiles args = Args(img.c_str(), dump.c_str(), Path("hsm_ok.bin").c_str(), Path("zolk.bin").c_str());
        args.report = Keep(c.report);
        OutputCapture cap;
        const bool ok = CheckReportFile(args);
        const std::string printed = cap.Out();
        EXPECT_EQ(ok, c.ok) << c.what << ": " << printed;
        if (c.ok) {
            EXPECT_EQ(printed, "") << c.what;
        } else {
            // The user learns that the refusal leaves the run without a report.
            EXPECT_TRUE(std::regex_search(printed, kCheckTag)) << c.what << ": " << printed;
            // The message is checked as one piece: the report path, a space, then the case's
            // reason.
            EXPECT_NE(printed.find("Report file " + c.report + " " + c.message), std::string::npos)
                << c.what << ": " << printed;
            EXPECT_NE(printed.find(" - the run is refused, and no report is written\n"), std::string::npos) << printed;
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(m_dir.Path()), fs::directory_iterator()), m_haveLink ? 11 : 10)
            << c.what;
        EXPECT_EQ(fs::file_size(Path("existing.bin")), 33u) << c.what;
        // The read-only file keeps its 12 bytes, so refusing it left it untouched.
        EXPECT_EQ(fs::file_size(Path("readonly.bin")), 12u) << c.what;
    }
}

// The port the run opens is no output file: a dump or report path that is
// the port, by its name or by a link to it, is refused before it opens.
TEST_F(FileChecks, OutputsAgainstThePort)
{
    // The pseudo-terminal's slave path serves as the port name. A link to it checks that a dump
    // reaching the port through a link is also refused.
    PtyPair pty;
    ASSERT_FALSE(pty.SlavePath().empty());
    const std::string port = pty.SlavePath();
    std::error_code ec;
    fs::create_symlink(port, m_dir / "port_link", ec);
    struct Case {
        const char* what;
        std::string dump;
        std::string report;
        bool ok;
        bool reportRefused;
        std::string message;
    };
    // Devices other than the port, such as /dev/null, are accepted. A dump or report that is the
    // port is refused with its own message, and only a refused report sets reportRefused.
    const Case cases[] = {
        {"other files", Path("out.bin"), Path("run.json"), true, false, ""},
        {"a device that is not the port", "/dev/null", "/dev/null", true, false, ""},
        {"dump is the port", port, "", false, false,
         "Dump file " + port + " is the serial port " + port + " - the dump would go into the line\n"},
        {"report is the port", Path("out.bin"), port, false, true,
         "Report file " + port + " is the serial port " + port + " - the run is refused, and no report is written\n"},
        {"dump is a link to the port", Path("port_link"), "", false, false,
         "Dump file " + Path("port_link") + " is the serial port " + port},
    };
    for (const Case& c : cases) {
        // Only the link case is skipped, and only when create_symlink reported an error in ec.
        if (c.dump == Path("port_link") && ec) {
            continue;
        }
        RunFiles args = Args(nullptr, c.dump.empty() ? nullptr : c.dump.c_str());
        // An empty report string leaves the report unset, so those cases check only the dump.
        args.report = c.report.empty() ? nullptr : Keep(c.report);
        bool reportRefused = false;
        OutputCapture cap;
        // reportRefused starts false and stays false when only the dump is refused. It is set in
        // the report case, where the function still returns false.
        const bool ok = CheckFilesAgainstPort(args, port.c_str(), &reportRefused);
        const std::string printed = cap.Out();
        EXPECT_EQ(ok, c.ok) << c.what << ": " << printed;
        EXPECT_EQ(reportRefused, c.reportRefused) << c.what;
        if (c.ok) {
            EXPECT_EQ(printed, "") << c.what;
        } else {
            EXPECT_TRUE(std::regex_search(printed, kCheckTag)) << c.what << ": " << printed;
            EXPECT_NE(printed.find(c.message), std::string::npos) << c.what << ": " << printed;
        }
    }
}

TEST_F(FileChecks, MandatoryFiles)
{
    struct Case {
        const char* what;
        std::string write;
        std::string hsm;
        std::string zolk;
        bool ok;
        std::vector<std::string> messages;
    };
    // A boot load needs a ZOLK file and an HSM image source. A given HSM file is always the one
    // used, even when it is short and the write file would do. The write file serves only when no
    // HSM file is given, and it is held to the same length.
    const Case cases[] = {
        {"HSM file and ZOLK file", "", Path("hsm_ok.bin"), Path("zolk.bin"), true, {}},
        {"HSM image from the write file", Path("hsm_ok.bin"), "", Path("zolk.bin"), true, {}},
        {"missing ZOLK file", "", Path("hsm_ok.bin"), Path("nope.bin"), false,
         {"[CheckFile:", "Failed to open file - " + Path("nope.bin"),
          "[CheckMandatoryFilesQEX:", "Failed to check file - " + Path("nope.bin")}},
        {"ZOLK file is a directory", "", Path("hsm_ok.bin"), Path("adir"), false,
         {"Failed to check file - " + Path("adir")}},
        {"no HSM source at all", "", "", Path("zolk.bin"), false,
         {"No HSM image source given (--hsm [qex rom], or a write file that holds the HSM image) - a boot "
          "load needs it\n"}},
        {"no ZOLK file given", "", Path("hsm_ok.bin"), "", false,
         {"No ZOLK firmware file given (--zolk [zolk rom]) - a boot load needs it\n"}},
        {"missing HSM file", "", Path("nope.bin"), Path("zolk.bin"), false,
         {"Failed to check file - " + Path("nope.bin")}},
        {"short HSM file", "", Path("hsm_short.bin"), Path("zolk.bin"), false,
         {"HSM image source " + Path("hsm_short.bin") + " holds 73727 bytes"}},
        {"short write file as HSM source", Path("img.bin"), "", Path("zolk.bin"), false,
         {"HSM image source " + Path("img.bin") + " holds 100 bytes"}},
        {"HSM file wins over the write file", Path("img.bin"), Path("hsm_ok.bin"), Path("zolk.bin"), true, {}},
        {"short HSM file beside a long write file", Path("hsm_ok.bin"), Path("hsm_short.bin"), Path("zolk.bin"),
         false, {"HSM image source " + Path("hsm_short.bin")}},
    };
    for (const Case& c : cases) {
        RunFiles args = Args(c.write.empty() ? nullptr : c.write.c_str(), nullptr,
                             c.hsm.empty() ? nullptr : c.hsm.c_str(), c.zolk.empty() ? nullptr : c.zolk.c_str());
        OutputCapture cap;
        const bool ok = CheckMandatoryFilesQEX(args);
        const std::string printed = cap.Out();
        EXPECT_EQ(ok, c.ok) << c.what << ": " << printed;
        // An absent path must be described in words, so no message may show the text (null) in its
        // place.
        EXPECT_EQ(printed.find("(null)"), std::string::npos) << c.what << ": " << printed;
        // Each listed fragment must appear somewhere in the output. A missing ZOLK file is
        // reported by CheckFile and again by CheckMandatoryFilesQEX.
        for (const std::string& message : c.messages) {
            EXPECT_NE(printed.find(message), std::string::npos) << c.what << ": " << printed;
        }
        if (c.ok) {
            EXPECT_EQ(printed, "") << c.what;
        }
    }
}

TEST_F(FileChecks, CheckFileSizes)
{
    struct Case {
        std::string path;
        uint64_t validSize;
        bool ok;
        std::string message;
    };
    // A valid size of 0 accepts a file of any length, such as 0 or 100 bytes. A nonzero size must
    // equal the file's length, so 99 against 100 fails. A missing file fails whatever the size.
    const Case cases[] = {
        {Path("empty.bin"), 0, true, ""},
        {Path("img.bin"), 0, true, ""},
        {Path("img.bin"), 100, true, ""},
        {Path("img.bin"), 99, false, "valid size(99) and actual file size100 are different\n"},
        {Path("nope.bin"), 0, false, "Failed to open file - " + Path("nope.bin") + "\n"},
    };
    for (const Case& c : cases) {
        OutputCapture cap;
        const bool ok = CheckFile(c.path.c_str(), c.validSize);
        const std::string printed = cap.Out();
        EXPECT_EQ(ok, c.ok) << c.path << " " << c.validSize;
        if (c.message.empty()) {
            EXPECT_EQ(printed, "");
        } else {
            EXPECT_NE(printed.find("[CheckFile:"), std::string::npos) << printed;
            EXPECT_NE(printed.find(c.message), std::string::npos) << printed;
        }
    }
}

}  // namespace
