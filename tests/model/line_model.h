// The reversed order as plainly as it can be said: split into text segments and break runs
// (maximal runs of CR and LF), reverse their order, join. Shared by the native and Windows tests.
#pragma once

#include <string>
#include <vector>

inline bool ModelIsBreak(char c)
{
    return c == '\r' || c == '\n';
}

inline std::string ModelReversed(const std::string &bytes)
{
    std::vector<std::string> segments;
    for (size_t i = 0; i < bytes.size();) {
        size_t j = i;
        while (j < bytes.size() && ModelIsBreak(bytes[j]) == ModelIsBreak(bytes[i]))
            j++;
        segments.push_back(bytes.substr(i, j - i));
        i = j;
    }
    std::string out;
    for (size_t k = segments.size(); k-- > 0;)
        out += segments[k];
    return out;
}
