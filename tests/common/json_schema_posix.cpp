// The schema check of the Linux tests: python3-jsonschema, run as a
// process on a file of the text.
#include "common/json_check.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/sim_process.h"

namespace {

// One minute for one validator run; a run past it is killed by RunProcess, ends with a nonzero
// code and so reports faults.
const int kValidatorTimeoutMs = 60000;

// A file of the text for the validator; removed with the object.
class TextFile {
public:
    explicit TextFile(const std::string& text)
    {
        // mkstemp replaces the six X with a unique name and creates the file; on failure m_path
        // stays empty, which callers test through Path().
        char path[] = "/tmp/zolk_json_check_XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0) {
            return;
        }
        // Only the name is kept: the descriptor is closed and the text is written through a stream
        // onto the empty file.
        close(fd);
        m_path = path;
        std::ofstream out(m_path, std::ios::binary);
        out << text;
    }
    ~TextFile()
    {
        if (!m_path.empty()) {
            unlink(m_path.c_str());
        }
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

}  // namespace

bool SchemaValidatorAvailable()
{
    return true;
}

std::string SchemaFaults(const std::string& schema, const std::string& path, bool lines)
{
    std::vector<std::string> argv = {"/usr/bin/env", "python3", std::string(ZOLK_SOURCE_DIR) + "/tests/common/check_json.py"};
    if (lines) {
        argv.push_back("--lines");
    }
    argv.push_back(schema);
    argv.push_back(path);
    const ProcessResult r = RunProcess(argv, "", kValidatorTimeoutMs);
    // Exit 0 alone means valid; any output of a passing run is dropped.
    if (r.exitCode == 0) {
        return "";
    }
    const std::string faults = r.out + r.err;
    // A failing run with no output still yields a non-empty fault, so a caller never takes it for
    // valid.
    return faults.empty() ? "the validator ended with " + std::to_string(r.exitCode) : faults;
}

std::string SchemaFaultsOfText(const std::string& schema, const std::string& text)
{
    const TextFile file(text);
    return file.Path().empty() ? "cannot make a file for the validator" : SchemaFaults(schema, file.Path());
}

std::vector<std::string> SchemaFaultsOfEach(const std::string& schema, const std::vector<std::string>& documents)
{
    std::string text;
    for (const std::string& document : documents) {
        // Each document ends with a newline so that line N of the file is documents[N-1], matching
        // the validator's "line N: " prefixes.
        text += document + "\n";
    }
    const TextFile file(text);
    std::vector<std::string> faults(documents.size());
    const std::string all = file.Path().empty() ? "cannot make a file for the validator\n"
                                                : SchemaFaults(schema, file.Path(), true);
    std::istringstream in(all);
    std::string fault;
    while (std::getline(in, fault)) {
        size_t number = 0;
        if (std::sscanf(fault.c_str(), "line %zu:", &number) == 1 && number >= 1 && number <= documents.size()) {
            faults[number - 1] += fault + "\n";
        } else {
            // A fault of no one document (the validator itself failed):
            // every document carries it.
            for (std::string& each : faults) {
                each += fault + "\n";
            }
        }
    }
    return faults;
}
