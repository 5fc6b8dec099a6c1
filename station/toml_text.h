// Reads a TOML file (the station file, the job file it names) for the station.
#pragma once

#include <string>

#include "text/toml.h"

// Parses PATH into *pRoot. On a fault, *pLine is the line it is on (0 when
// the file cannot be read) and *pError says what is wrong. Text that is not
// UTF-8 is refused before the TOML reader sees it.
bool ReadTomlFile(const std::string& path, toml::table* pRoot, int* pLine, std::string* pError);
