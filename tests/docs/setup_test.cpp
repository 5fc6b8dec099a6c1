// The configure step on a machine that lacks part of the build: a missing
// program of the package builds or a missing library stops it at once,
// naming the Debian package to install, instead of failing after the whole
// build, making a package without dependencies or printing CMake's own
// "Could NOT find X".
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "common/temp_dir.h"

namespace {

struct CheckResult {
    int status = -1;
    std::string output;
};

CheckResult RunCommand(const std::string& command)
{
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

// cmake -P cmake/package_tools.cmake for the tools, searched only in dir.
CheckResult CheckTools(const std::string& tools, const std::string& dir)
{
    return RunCommand(std::string("'") + ZOLK_CMAKE_COMMAND + "' '-DZOLK_TOOLS=" + tools + "' '-DZOLK_TOOL_PATH=" + dir +
               "' -P '" + ZOLK_SOURCE_DIR + "/cmake/package_tools.cmake' 2>&1");
}

// CMake's message text without the line breaks and the indent it adds.
std::string Unwrapped(const std::string& text)
{
    std::string out;
    bool space = false;
    for (char c : text) {
        if (c == ' ' || c == '\n') {
            space = !out.empty();
            continue;
        }
        if (space) {
            out += ' ';
            space = false;
        }
        out += c;
    }
    return out;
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

// Each library of the build hidden in turn from the project's own configure
// step (with the tests and the station): the error names the Debian package
// that brings it. One tree for all cases, so the compiler is probed once.
TEST(PackageTools, MissingLibrariesStopTheConfigureNamingTheirPackages)
{
    TempDir dir("zolk_configure");
    ASSERT_TRUE(dir.Made());
    // toml++ is taken header-only (its headers' folder, the second case).
    const std::vector<std::string> packages = {"SQLite3", "PostgreSQL", "nlohmann_json", "GTest", "PkgConfig"};
    const struct {
        const char* hidden;      // a CMake package, or the headers' folder
        const char* extra;       // further options
        const char* message;
    } cases[] = {
        {"/usr/include", "", "nlohmann/json.hpp not found: install the Debian package nlohmann-json3-dev"},
        {"/usr/include", "-DZOLK_NLOHMANN_JSON_DIR=/usr/include",
         "toml++/toml.h not found: install the Debian package libtomlplusplus-dev"},
        {"SQLite3", "", "SQLite3 not found: install the Debian package libsqlite3-dev"},
        {"PostgreSQL", "", "PostgreSQL not found: install the Debian package libpq-dev"},
        {"nlohmann_json", "", "nlohmann_json not found: install the Debian package nlohmann-json3-dev"},
        {"GTest", "", "GTest not found: install the Debian package libgtest-dev"},
        {"PkgConfig", "", "PkgConfig not found: install the Debian package pkg-config"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string hidden = c.hidden;
        std::string command = std::string("'") + ZOLK_CMAKE_COMMAND + "' -S '" + ZOLK_SOURCE_DIR + "' -B '" +
                              dir.String() + "' -DZOLK_BUILD_TESTS=ON -DZOLK_BUILD_STATION=ON" +
                              " -U ZOLK_NLOHMANN_JSON_DIR -U ZOLK_TOMLPP_INCLUDE '-DCMAKE_IGNORE_PATH=" +
                              (hidden[0] == '/' ? hidden : "") + "' " + c.extra;
        for (const std::string& package : packages) {
            command += " -DCMAKE_DISABLE_FIND_PACKAGE_" + package + "=" + (package == hidden ? "ON" : "OFF");
        }
        const CheckResult r = RunCommand(command + " 2>&1");
        EXPECT_NE(r.status, 0) << r.output;
        // The first error is the one that names the package (a later one
        // would come after CMake's own).
        const size_t first = r.output.find("CMake Error");
        ASSERT_NE(first, std::string::npos) << r.output;
        const std::string text = Unwrapped(r.output.substr(first, r.output.find("CMake Error", first + 1) - first));
        EXPECT_NE(text.find(c.message), std::string::npos) << r.output;
        EXPECT_NE(text.find("apt-get install -y --no-install-recommends"), std::string::npos) << r.output;
    }
}
