// The manual pages, the README and the bash completion against the option
// tables of the programs, so that none of them falls behind an option.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <cctype>
#include <vector>

#include "common/file_data.h"
#include "common/pty_pair.h"
#include "common/temp_dir.h"
#include "run/args.h"
#include "sim_server.h"

namespace {

// Joins the path to ZOLK_SOURCE_DIR, so every document is read from the source tree and not from
// the build folder.
std::string ReadSource(const std::string& relative)
{
    return ReadText(std::string(ZOLK_SOURCE_DIR) + "/" + relative);
}

// A manual page as its reader sees the words: roff's minus escapes and font
// changes dropped.
std::string ManText(const std::string& roff)
{
    // Font escapes go first, then minus escapes: "\fB\-\-size\fR" becomes "\-\-size" and then
    // "--size", which Mentions can find as a word.
    std::string text = std::regex_replace(roff, std::regex(R"(\\f[BIRP])"), "");
    return std::regex_replace(text, std::regex(R"(\\-)"), "-");
}

// The option as a word of its own: "-s" is not found in "--size", nor
// "--size" in "--sector-size".
bool Mentions(const std::string& text, const std::string& option)
{
    // Letters, digits and '-' count as part of an option name, so a match flanked by any of them
    // is not a whole word. "-s" inside "--size" fails because the character before it is '-', and
    // "--size" at the start of "--size-limit" fails because '-' follows it.
    const auto partOfName = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; };
    // The search restarts one character past each hit, so a first occurrence that is part of a
    // longer name does not hide a later standalone one.
    for (size_t at = text.find(option); at != std::string::npos; at = text.find(option, at + 1)) {
        const bool startsWord = at == 0 || !partOfName(text[at - 1]);
        const size_t end = at + option.size();
        const bool endsWord = end == text.size() || !partOfName(text[end]);
        if (startsWord && endsWord) {
            return true;
        }
    }
    return false;
}

// qex_sim's long options as its usage text names them, each checked to be
// one its parser takes.
std::vector<std::string> SimOptionNames()
{
    // The std::set drops repeated mentions in the usage text and sorts the names before they are
    // checked against the parser.
    const std::string usage = SimUsage();
    std::set<std::string> names;
    const std::regex option(R"(--[a-z][a-z-]*)");
    for (auto it = std::sregex_iterator(usage.begin(), usage.end(), option); it != std::sregex_iterator(); ++it) {
        names.insert(it->str());
    }
    std::vector<std::string> accepted;
    for (const std::string& name : names) {
        std::string arg = name;
        // Each name is given the value "1" so an option that needs an argument still parses. Any
        // result other than an "unknown option" error, including an error about the value, counts
        // as accepted.
        std::string value = "1";
        // The option string is copied into arg so that data() gives the writable char* that argv
        // needs. The argument count of 3 matches these three entries.
        char* argv[] = {const_cast<char*>("qex_sim"), arg.data(), value.data()};
        SimOptions options;
        std::string error;
        if (ParseSimOptions(3, argv, &options, &error) != SimParse::Error ||
            error.find("unknown option") == std::string::npos) {
            accepted.push_back(name);
        }
    }
    return accepted;
}

// Says how one documentation source is checked: manPage sends the text through ManText first, and
// longOptionsOnly skips options that do not start with "--".
struct Document {
    const char* path;
    bool manPage;
    bool longOptionsOnly;  // the completion offers the long names
};

}  // namespace

TEST(Documentation, EveryOptionOfZolkQexIsDocumented)
{
    const std::vector<std::string> options = AcceptedOptions();
    // The lower bound keeps an empty or cut-short option list from passing every check without
    // testing anything.
    ASSERT_GT(options.size(), 20u);
    const Document documents[] = {
        {"man/zolk_qex.1", true, false},
        {"README.md", false, false},
        {"completion/zolk_qex", false, true},
    };
    for (const Document& doc : documents) {
        // The README's help block and the options guide together.
        const std::string source = ReadSource(doc.path) + (std::string(doc.path) == "README.md" ? ReadSource("docs/options.md") : "");
        ASSERT_FALSE(source.empty()) << doc.path;
        const std::string text = doc.manPage ? ManText(source) : source;
        for (const std::string& option : options) {
            // A prefix test: rfind at position 0 only matches when the option starts with "--".
            if (doc.longOptionsOnly && option.rfind("--", 0) != 0) {
                continue;
            }
            EXPECT_TRUE(Mentions(text, option)) << option << " is missing from " << doc.path;
        }
    }
}

// The help in the README is what the general form prints: the usage text and
// the block of this build.
TEST(Documentation, ReadmeShowsTheHelpAsPrinted)
{
    const std::string readme = ReadSource("README.md");
    // The help block is the first fenced block that comes right after the "### Options" heading
    // and one blank line. Any other spacing makes find fail and stops the test.
    const std::string start = "### Options\n\n```\n";
    const size_t from = readme.find(start);
    ASSERT_NE(from, std::string::npos);
    const size_t body = from + start.size();
    // The block ends at the next fence line after its body. The compared text therefore ends with
    // the help's last newline and excludes the fence.
    const size_t end = readme.find("```\n", body);
    ASSERT_NE(end, std::string::npos);
    // Usage text first, then the build block of the general form. The README must hold both, in
    // this order, byte for byte.
    testing::internal::CaptureStdout();
    PrintUsage();
    PrintBuildOptions(BuildForm::General());
    const std::string help = testing::internal::GetCapturedStdout();
    EXPECT_EQ(readme.substr(body, end - body), help);
}

// Examples of output carry the banner's tag as the program prints it.
TEST(Documentation, BannerExamplesCarryTheBannersLine)
{
    // The built binary runs with stderr merged into stdout. Only its first line (up to 511
    // characters) is read, and that line must be the banner.
    FILE* out = popen((std::string("'") + ZOLK_QEX_PATH + "' --help 2>&1").c_str(), "r");
    ASSERT_NE(out, nullptr);
    char line[512] = {};
    const bool read = std::fgets(line, sizeof(line), out) != nullptr;
    pclose(out);
    ASSERT_TRUE(read);
    std::smatch m;
    const std::string first = line;
    // The tag is the run of digits after "main:". Every banner example in the documents must carry
    // this same value.
    ASSERT_TRUE(std::regex_search(first, m, std::regex(R"(^\[main:(\d+)\] ZOLK QEX v)"))) << first;
    const std::string tag = m[1];
    std::vector<std::string> paths = {"README.md", "man/zolk_qex.1"};
    for (const auto& entry : std::filesystem::directory_iterator(std::string(ZOLK_SOURCE_DIR) + "/docs")) {
        if (entry.path().extension() == ".md") {
            paths.push_back("docs/" + entry.path().filename().string());
        }
    }
    for (const std::string& path : paths) {
        const std::string text = ReadSource(path);
        const std::regex banner(R"(\[main:(\d+)\] ZOLK QEX v)");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), banner); it != std::sregex_iterator(); ++it) {
            EXPECT_EQ((*it)[1].str(), tag) << path << ": " << it->str();
        }
    }
}

// The install table names every file installed into the documentation
// folder.
TEST(Documentation, InstallTableNamesTheDocumentationFiles)
{
    const std::string rules = ReadSource("cmake/packaging.cmake");
    const std::string readme = ReadSource("README.md");
    const size_t row = readme.find("| `share/doc/zolk-qex` |");
    ASSERT_NE(row, std::string::npos);
    // Keeps only the README table row for share/doc/zolk-qex, up to the end of its line, so file
    // names elsewhere in the README do not count.
    const std::string tableRow = readme.substr(row, readme.find('\n', row) - row);
    // Only install(FILES ...) calls whose destination is ${doc_dir} count. The file list is
    // everything up to the first ')'.
    const std::regex install(R"(install\(FILES ([^)]*) DESTINATION \$\{doc_dir\}\))");
    // Keeps the last path part: "${CMAKE_SOURCE_DIR}/docs/options.md" gives "options.md", which
    // must appear in backticks in the row.
    const std::regex sourceFile(R"(\$\{CMAKE_SOURCE_DIR\}/(?:[^ /]+/)*([^ /]+))");
    size_t files = 0;
    for (auto it = std::sregex_iterator(rules.begin(), rules.end(), install); it != std::sregex_iterator(); ++it) {
        const std::string list = (*it)[1];
        for (auto f = std::sregex_iterator(list.begin(), list.end(), sourceFile); f != std::sregex_iterator(); ++f) {
            ++files;
            EXPECT_NE(tableRow.find("`" + (*f)[1].str() + "`"), std::string::npos) << (*f)[1] << ": " << tableRow;
        }
    }
    // At least three files must be found, so a change to the install rules that the patterns no
    // longer match cannot pass unnoticed.
    EXPECT_GE(files, 3u);
}

// The README and its guides link each other by section: every link to a
// file of the tree names a file that is there, and every #anchor a heading
// of that file (as a Markdown viewer makes anchors: lower case, spaces to
// hyphens, punctuation but - and _ dropped).
TEST(Documentation, LinksBetweenTheGuidesResolve)
{
    namespace fs = std::filesystem;
    const fs::path root = ZOLK_SOURCE_DIR;
    // Builds the anchor set of a Markdown text. "## Build & install" gives "build--install": each
    // space becomes '-', and '&' is dropped.
    auto anchors = [](const std::string& text) {
        std::set<std::string> found;
        std::istringstream in(text);
        bool fence = false;
        for (std::string line; std::getline(in, line);) {
            // A line starting with ``` toggles the fence, so '#' lines inside code blocks, such as
            // shell comments, are never taken as headings.
            if (line.rfind("```", 0) == 0) {
                fence = !fence;
            }
            std::smatch m;
            if (!fence && std::regex_match(line, m, std::regex(R"(#+ (.*))"))) {
                std::string slug;
                for (const char c : m[1].str()) {
                    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
                        slug += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                    } else if (c == ' ') {
                        slug += '-';
                    }
                }
                found.insert(slug);
            }
        }
        return found;
    };
    std::vector<fs::path> documents = {root / "README.md"};
    for (const auto& entry : fs::directory_iterator(root / "docs")) {
        if (entry.path().extension() == ".md") {
            documents.push_back(entry.path());
        }
    }
    size_t links = 0;
    for (const fs::path& document : documents) {
        std::istringstream in(ReadText(document.string()));
        bool fence = false;
        int number = 0;
        for (std::string line; std::getline(in, line);) {
            ++number;
            if (line.rfind("```", 0) == 0) {
                fence = !fence;
            }
            if (fence) {
                continue;
            }
            // A link target runs from "](" to the next ')' and contains no whitespace.
            const std::regex link(R"(\]\(([^)\s]+)\))");
            for (auto it = std::sregex_iterator(line.begin(), line.end(), link); it != std::sregex_iterator(); ++it) {
                const std::string target = (*it)[1];
                // The "http" prefix covers https as well. External links and mail links are
                // neither counted nor checked.
                if (target.rfind("http", 0) == 0 || target.rfind("mailto:", 0) == 0) {
                    continue;
                }
                ++links;
                const size_t hash = target.find('#');
                const std::string file = target.substr(0, hash);
                // An empty file part, as in "#options", points into the same document. Any other
                // target is resolved against the document's own folder.
                const fs::path path = file.empty() ? document : (document.parent_path() / file).lexically_normal();
                const std::string where = document.filename().string() + ":" + std::to_string(number) + ": " + target;
                if (!fs::exists(path)) {
                    ADD_FAILURE() << where << ": no such file";
                    continue;
                }
                // Anchors are checked only for Markdown targets. The slug must equal the text
                // after '#' exactly, including letter case.
                if (hash != std::string::npos && path.extension() == ".md") {
                    EXPECT_EQ(anchors(ReadText(path.string())).count(target.substr(hash + 1)), 1u)
                        << where << ": no such heading";
                }
            }
        }
    }
    // More than twenty internal links must be seen, so a link pattern that stops matching does not
    // pass with no checks.
    EXPECT_GT(links, 20u);
}

TEST(Documentation, EveryOptionOfQexSimIsDocumented)
{
    const std::vector<std::string> options = SimOptionNames();
    ASSERT_GT(options.size(), 20u);
    for (const char* path : {"man/qex_sim.1", "completion/zolk_qex"}) {
        // The completion script also goes through ManText; only \f font codes and \- sequences are
        // changed in it.
        const std::string text = ManText(ReadSource(path));
        for (const std::string& option : options) {
            EXPECT_TRUE(Mentions(text, option)) << option << " is missing from " << path;
        }
    }
}

// The completion as bash runs it: the words of a command line in, the
// candidates out (sorted), in a folder with a few files.
class Completion : public testing::Test {
protected:
    void SetUp() override
    {
        // The folder holds hsm.bin, zolk.rom and a board subfolder. These are the candidates the
        // file-completion cases expect.
        ASSERT_TRUE(m_root.Made());
        m_dir = m_root / "files";
        std::filesystem::create_directory(m_dir);
        std::ofstream(m_dir / "hsm.bin") << "h";
        std::ofstream(m_dir / "zolk.rom") << "z";
        std::filesystem::create_directory(m_dir / "board");
    }

    std::vector<std::string> Complete(const std::vector<std::string>& words)
    {
        // The completion is sourced in the files folder, and COMP_WORDS is set from the words.
        // COMP_CWORD is the last index, so words must not be empty.
        std::string script = "source '" + std::string(ZOLK_SOURCE_DIR) + "/completion/zolk_qex' && cd '" +
                             m_dir.string() + "' && COMP_WORDS=(";
        for (const std::string& word : words) {
            script += "'" + word + "' ";
        }
        // The function name is taken from the output of complete -p: "complete -F _zolk_qex
        // zolk_qex ..." gives "_zolk_qex". It is called with the command, the current word and the
        // previous word, as bash would call it. LC_ALL=C sorts by byte, so "4096" comes before
        // "512".
        script += "); COMP_CWORD=" + std::to_string(words.size() - 1) +
                  "; f=$(complete -p \"${COMP_WORDS[0]}\"); f=${f#*-F }; f=${f%% *};"
                  " \"$f\" \"${COMP_WORDS[0]}\" \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\";"
                  " printf '%s\\n' \"${COMPREPLY[@]}\" | LC_ALL=C sort";
        const std::string path = (m_root / "complete.sh").string();
        std::ofstream(path) << script;
        // --norc and --noprofile keep the user's startup files out. Stderr is merged, so any shell
        // error shows up as an unexpected candidate.
        FILE* out = popen(("bash --norc --noprofile " + path + " 2>&1").c_str(), "r");
        std::vector<std::string> candidates;
        char line[512];
        while (out != nullptr && std::fgets(line, sizeof(line), out) != nullptr) {
            std::string text = line;
            // With an empty COMPREPLY, printf still prints one empty line. Dropping empty lines
            // makes that case come out as no candidates.
            text.erase(text.find_last_not_of('\n') + 1);
            if (!text.empty()) {
                candidates.push_back(text);
            }
        }
        if (out != nullptr) {
            pclose(out);
        }
        return candidates;
    }

    TempDir m_root{"zolk_completion"};
    std::filesystem::path m_dir;  // the working folder of the completion
};

TEST_F(Completion, OptionsValuesFilesAndPorts)
{
    using Words = std::vector<std::string>;
    // bash splits "--form=" at '=', so "=" is a word of its own in these lines. The word after it
    // is the one being completed.
    const struct {
        Words line;
        Words candidates;
    } cases[] = {
        {{"zolk_qex", "--sto"}, {"--storage"}},
        {{"zolk_qex", "--s"}, {"--save-log", "--sector-size", "--size", "--speed", "--storage"}},
        {{"zolk_qex-30230", "--bank", ""}, {"0", "1"}},
        {{"zolk_qex", "-m", "e"}, {"eflash"}},
        {{"zolk_qex", "--storage", ""}, {"eflash", "snor"}},
        {{"zolk_qex", "--sector-size", ""}, {"4096", "512"}},
        {{"zolk_qex", "--hsm", ""}, {"board", "hsm.bin", "zolk.rom"}},
        {{"zolk_qex", "-w", "z"}, {"zolk.rom"}},
        {{"zolk_qex", "--size", ""}, {}},
        {{"zolk_qex", "--port", "a"}, {"auto"}},
        {{"zolk_qex", "--li"}, {"--list-ports"}},
        {{"zolk_qex", "--report", ""}, {"board", "hsm.bin", "zolk.rom"}},
        // zolk_qex refuses --option=value: nothing is offered after "=".
        {{"zolk_qex", "--storage", "=", ""}, {}},
        {{"zolk_qex-30230", "--storage", "=", "s"}, {}},
        {{"zolk_qex", "--hsm", "=", ""}, {}},
        {{"qex_sim", "--form", "=", ""}, {"general", "per-chip"}},
        {{"qex_sim", "--storage-dir", ""}, {"board"}},
        {{"qex_sim", "--nack-"}, {"--nack-chunk", "--nack-format"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Complete(c.line), c.candidates) << testing::PrintToString(c.line);
    }

    // A serial device that exists is offered for --port.
    PtyPair pty;
    // The last character of the device path is dropped, so the device must be offered as a
    // completion of that prefix. Other devices may match too, so only its presence is checked.
    const std::string device = pty.SlavePath();
    const Words ports = Complete({"zolk_qex", "--port", device.substr(0, device.size() - 1)});
    EXPECT_NE(std::find(ports.begin(), ports.end(), device), ports.end()) << testing::PrintToString(ports);
}
