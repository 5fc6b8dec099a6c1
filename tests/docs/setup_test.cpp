// The configure-time check of the package builds: a machine without the
// programs a package needs stops at once, naming the Debian packages to
// install, instead of failing after the whole build or making a package
// without dependencies.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "common/temp_dir.h"

namespace {

struct CheckResult {
    int status = -1;
    std::string output;
};

// cmake -P cmake/package_tools.cmake for the tools, searched only in dir.
CheckResult CheckTools(const std::string& tools, const std::string& dir)
{
    const std::string command = std::string("'") + ZOLK_CMAKE_COMMAND + "' '-DZOLK_TOOLS=" + tools +
                                "' '-DZOLK_TOOL_PATH=" + dir + "' -P '" + ZOLK_SOURCE_DIR +
                                "/cmake/package_tools.cmake' 2>&1";
    CheckResult result;
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr) {
        return result;
    }
    char line[512];
    while (std::fgets(line, sizeof(line), out) != nullptr) {
        result.output += line;
    }
    const int status = pclose(out);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

void MakeProgram(const std::string& path)
{
    std::ofstream(path) << "#!/bin/sh\n";
    chmod(path.c_str(), 0755);
}

}  // namespace

TEST(PackageTools, MissingProgramsStopTheConfigureNamingTheirPackages)
{
    TempDir dir("zolk_package_tools");
    ASSERT_TRUE(dir.Made());
    const std::string tools = "dpkg-shlibdeps:dpkg-dev;file:file";
    const struct {
        const char* name;
        std::vector<std::string> present;
        int status;
        const char* message;  // null: none
    } cases[] = {
        {"none of them", {}, 1, "apt-get install -y --no-install-recommends dpkg-dev file"},
        {"file only", {"file"}, 1, "apt-get install -y --no-install-recommends dpkg-dev\n"},
        {"both", {"file", "dpkg-shlibdeps"}, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& program : c.present) {
            MakeProgram((dir.Path() / program).string());
        }
        const CheckResult r = CheckTools(tools, dir.String());
        EXPECT_EQ(r.status, c.status) << r.output;
        if (c.message != nullptr) {
            EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        } else {
            EXPECT_EQ(r.output, "");
        }
    }
}
