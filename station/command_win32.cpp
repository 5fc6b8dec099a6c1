// The Windows station runs no commands per board yet: a command is
// refused when it would start, and the record keeps why (status -1).
#include "command.h"

BoardCommand::~BoardCommand() = default;

bool BoardCommand::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::string* pError)
{
    (void)argv;
    (void)env;
    *pError = "commands per board are not run by the Windows station";
    return false;
}

void BoardCommand::ReadOutput() {}

bool BoardCommand::Reap()
{
    return true;
}

void BoardCommand::Kill() {}
