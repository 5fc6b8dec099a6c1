// The chips of the per-chip forms come from one table, the storage bank
// table (src/target/storage_banks.def). The build and the scripts read it;
// the places that cannot (the presets, the completion, the README) are
// checked against it here, so that a chip added to the table names each of
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <filesystem>
#include <string>
#include <vector>

#include "common/file_data.h"
#include "target/storage.h"

namespace {

std::string ReadSource(const std::string& relative)
{
    return ReadText(std::string(ZOLK_SOURCE_DIR) + "/" + relative);
}

// The README and its guides (docs/*.md), one after the other.
std::string ReadDocumentation()
{
    std::vector<std::filesystem::path> guides;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(ZOLK_SOURCE_DIR) + "/docs")) {
        if (entry.path().extension() == ".md") {
            guides.push_back(entry.path());
        }
    }
    std::sort(guides.begin(), guides.end());
    std::string text = ReadSource("README.md");
    for (const auto& guide : guides) {
        text += "\n" + ReadText(guide.string());
    }
    return text;
}

std::vector<std::string> TableChips()
{
    std::vector<std::string> chips;
    for (uint32_t chip : kPerChipForms) {
        chips.push_back(std::to_string(chip));
    }
    return chips;
}

std::string Joined(const std::vector<std::string>& words)
{
    std::string text;
    for (const std::string& word : words) {
        text += (text.empty() ? "" : " ") + word;
    }
    return text;
}

// Every run of chip names ("chip-30110", "zolk_qex-30110") in text, a run
// being names with nothing but spaces, commas, backticks, "and" or a line
// end between them; the chip numbers of each run, in order.
std::vector<std::vector<std::string>> ChipNameRuns(const std::string& text)
{
    const std::regex name(R"((?:zolk_qex-|chip-)([0-9]{5})\b)");
    const std::regex between(R"(^[\s,`]*(and[\s`]*)?$)");
    std::vector<std::vector<std::string>> runs;
    size_t lastEnd = std::string::npos;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), name); it != std::sregex_iterator(); ++it) {
        const size_t at = static_cast<size_t>(it->position());
        const bool continues =
            lastEnd != std::string::npos && std::regex_match(text.substr(lastEnd, at - lastEnd), between);
        if (!continues) {
            runs.emplace_back();
        }
        runs.back().push_back((*it)[1].str());
        lastEnd = at + static_cast<size_t>(it->length());
    }
    return runs;
}

}  // namespace

// The build and the scripts each read the table with a pattern of their
// own: all three must find the same chips as the tool's own table.
TEST(ChipList, BuildAndScriptsReadTheTable)
{
    const std::string chips = Joined(TableChips());
    ASSERT_FALSE(chips.empty());

    EXPECT_EQ(std::string(ZOLK_BUILD_CHIPS), chips) << "CMakeLists.txt";

    const std::string command = "'" + std::string(ZOLK_SOURCE_DIR) + "/tools/chips.sh'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string listed;
    char buffer[256];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        listed += buffer;
    }
    EXPECT_EQ(pclose(pipe), 0);
    std::istringstream lines(listed);
    std::vector<std::string> words;
    for (std::string line; std::getline(lines, line);) {
        words.push_back(line);
    }
    EXPECT_EQ(Joined(words), chips) << "tools/chips.sh";
}

// Each chip has its configure, build and workflow preset, on Linux and for
// Windows, and no preset names a chip the table does not have.
TEST(ChipList, PresetsOfEveryChip)
{
    const nlohmann::json presets = nlohmann::json::parse(ReadSource("CMakePresets.json"));
    const std::regex name(R"(^(windows-)?chip-([0-9]+)$)");
    for (const char* kind : {"configurePresets", "buildPresets", "workflowPresets"}) {
        std::map<std::string, std::vector<std::string>> chipsOf;  // "" or "windows-" -> chips
        for (const auto& preset : presets.at(kind)) {
            const std::string presetName = preset.at("name").get<std::string>();
            std::smatch m;
            if (!std::regex_match(presetName, m, name)) {
                continue;
            }
            chipsOf[m[1].str()].push_back(m[2].str());
            if (std::string(kind) == "configurePresets") {
                EXPECT_EQ(preset.at("cacheVariables").value("ZOLK_CHIP", ""), m[2].str()) << presetName;
            }
        }
        for (const char* prefix : {"", "windows-"}) {
            EXPECT_EQ(Joined(chipsOf[prefix]), Joined(TableChips())) << kind << " " << prefix << "chip-N";
        }
    }
}

// The completion is registered for every form's command.
TEST(ChipList, CompletionOfEveryForm)
{
    std::vector<std::string> commands = {"zolk_qex"};
    for (const std::string& chip : TableChips()) {
        commands.push_back("zolk_qex-" + chip);
    }
    const std::string script = ReadSource("completion/zolk_qex");
    EXPECT_NE(script.find("\ncomplete -F _zolk_qex " + Joined(commands) + "\n"), std::string::npos);
}

// Every list of forms in the README and its guides names all of them in the
// table's order, and its counts of chips and forms match the table.
TEST(ChipList, ReadmeListsAndCounts)
{
    const std::string readme = ReadDocumentation();
    const std::vector<std::vector<std::string>> runs = ChipNameRuns(readme);
    size_t lists = 0;
    for (const std::vector<std::string>& run : runs) {
        if (run.size() > 1) {
            ++lists;
            EXPECT_EQ(Joined(run), Joined(TableChips()));
        } else {
            const std::vector<std::string> chips = TableChips();
            EXPECT_NE(std::find(chips.begin(), chips.end(), run[0]), chips.end()) << "form " << run[0];
        }
    }
    EXPECT_GE(lists, 2u);

    const std::vector<std::string> numbers = {"zero", "one", "two",   "three",  "four",   "five",  "six",
                                              "seven", "eight", "nine", "ten",  "eleven", "twelve"};
    const std::regex chipCount(R"(\b([a-z]+) (?:per-chip forms|chips)\b)");
    const std::regex formCount(R"(\b(?:all|the) ([a-z]+) (?:`\.exe` )?forms\b)");
    size_t counts = 0;
    for (const auto& [pattern, expected] :
         {std::pair{chipCount, kPerChipForms.size()}, std::pair{formCount, kPerChipForms.size() + 1}}) {
        for (auto it = std::sregex_iterator(readme.begin(), readme.end(), pattern); it != std::sregex_iterator();
             ++it) {
            const auto word = std::find(numbers.begin(), numbers.end(), (*it)[1].str());
            if (word != numbers.end()) {
                ++counts;
                EXPECT_EQ(static_cast<size_t>(word - numbers.begin()), expected) << it->str();
            }
        }
    }
    EXPECT_GE(counts, 2u);
}
