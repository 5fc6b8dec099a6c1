// The command line of zolk_qex: its parser (the options and the usage
// text: run/options.h; the number readers: run/numbers.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "run/numbers.h"
#include "run/options.h"
#include "run/zolk_args.h"


// form: the build form --help describes in its block "In this build".
bool ParseArgs(int argc, char** argv, ZOLKArgs* args, const BuildForm& form = BuildForm::General());
bool CheckLongOptions(int argc, char** argv);
char* StrDup(const char* text);

// --hold-read STORAGE:ADDRESS:SIZE: eflash or snor, a byte address and a
// size of 1 to kHoldReadMax bytes (numbers as ParseUnsigned reads them).
// False, quiet, for any other text.
constexpr uint32_t kHoldReadMax = 4096;
struct HoldRead {
    std::string storage;
    uint32_t address = 0;
    uint32_t size = 0;
};
bool ParseHoldRead(const char* text, HoldRead* pRead);
