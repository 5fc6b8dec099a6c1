/*
 * Parses test JSON into the ordered Json type, turning a parse exception or an unreadable file
 * into false with a reason, and builds the schema paths under ZOLK_SOURCE_DIR.
 */
#include "common/json_check.h"

#include <fstream>
#include <sstream>

bool ReadJson(const std::string& text, Json* out, std::string* error)
{
    try {
        *out = Json::parse(text);
    } catch (const Json::exception& e) {
        *error = e.what();
        return false;
    }
    return true;
}

bool ReadJsonFile(const std::string& path, Json* out, std::string* error)
{
    // Binary mode hands the parser the file's bytes unchanged.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read " + path;
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return ReadJson(text.str(), out, error);
}

std::string ReportSchema()
{
    return std::string(ZOLK_SOURCE_DIR) + "/docs/report.schema.json";
}

std::string EventsSchema()
{
    return std::string(ZOLK_SOURCE_DIR) + "/docs/events.schema.json";
}

