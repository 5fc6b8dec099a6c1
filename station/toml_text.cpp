/*
 * Reads a whole file as bytes and refuses it unless it is valid UTF-8. It then hands the text to
 * the TOML parser, turning a parse exception into a line number and a message.
 */
#include "toml_text.h"

#include "text/utf8.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>

bool ReadTomlFile(const std::string& path, toml::table* pRoot, int* pLine, std::string* pError)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (!in || !(text << in.rdbuf())) {
        *pLine = 0;
        *pError = "cannot read the file";
        return false;
    }
    const std::string bytes = text.str();
    if (const size_t bad = FirstBadUtf8(bytes); bad != std::string::npos) {
        *pLine = static_cast<int>(std::count(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bad), '\n')) + 1;
        *pError = "not UTF-8 text";
        return false;
    }
    try {
        *pRoot = toml::parse(bytes, path);
    } catch (const toml::parse_error& e) {
        *pLine = static_cast<int>(e.source().begin.line);
        *pError = std::string(e.description());
        return false;
    }
    return true;
}
