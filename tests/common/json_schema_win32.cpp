// The Windows tests run under wine, where no Python runs the schema
// validator: the checks find nothing here, and the Linux tests hold the same
// documents against the schemas.
#include "common/json_check.h"

bool SchemaValidatorAvailable()
{
    return false;
}

std::string SchemaFaults(const std::string&, const std::string&, bool)
{
    return "";
}

std::string SchemaFaultsOfText(const std::string&, const std::string&)
{
    return "";
}

std::vector<std::string> SchemaFaultsOfEach(const std::string&, const std::vector<std::string>& documents)
{
    return std::vector<std::string>(documents.size());
}
