// Reads a TOML file (the station file, the job file it names) for the station.
#pragma once

#include <string>

// toml++'s internal checks are turned off: in a debug build its asserts
// abort on some malformed documents that its parser then reports as an
// error, and in a release build clang turns the same checks into assumptions
// the input can break. Neither: the parser's own error is what the operator
// gets. Every station file that uses toml++ includes it through this header,
// so all of them see the library built the same way.
#include <toml++/impl/preprocessor.h>
#undef TOML_ASSERT
#undef TOML_ASSERT_ASSUME
#define TOML_ASSERT(expr) static_cast<void>(0)
#define TOML_ASSERT_ASSUME(expr) static_cast<void>(0)
#include <toml++/toml.h>

// Parses PATH into *pRoot. On a fault, *pLine is the line it is on (0 when
// the file cannot be read) and *pError says what is wrong. Text that is not
// UTF-8 is refused before the TOML reader sees it.
bool ReadTomlFile(const std::string& path, toml::table* pRoot, int* pLine, std::string* pError);
