/*
 * Replaces each {name} placeholder in every argument with its value; all other text, including
 * braces around names not in values, is copied unchanged.
 */
#include "command.h"

std::vector<std::string> FillPlaceholders(const std::vector<std::string>& argv,
                                          const std::vector<std::pair<std::string, std::string>>& values)
{
    std::vector<std::string> filled;
    for (const std::string& arg : argv) {
        std::string out;
        size_t i = 0;
        while (i < arg.size()) {
            bool replaced = false;
            if (arg[i] == '{') {
                for (const auto& [name, value] : values) {
                    // Names are tried in the order of values, and the first one followed by its
                    // closing brace wins: for "{serial}" with the name serial, the value replaces
                    // all eight characters.
                    if (arg.compare(i + 1, name.size(), name) == 0 && i + 1 + name.size() < arg.size() &&
                        arg[i + 1 + name.size()] == '}') {
                        out += value;
                        i += name.size() + 2;
                        replaced = true;
                        break;
                    }
                }
            }
            if (!replaced) {
                out += arg[i++];
            }
        }
        filled.push_back(out);
    }
    return filled;
}
