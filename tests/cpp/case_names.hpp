#pragma once
// Names for parametrised cases, so that test lists and failures read "fixed" or
// "m_10_hardware_8" instead of a byte dump of the case.

#include <cctype>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace case_names {

// GoogleTest accepts letters, digits and underscores only: a minus sign becomes "minus", any
// other run of characters one underscore.
inline std::string identifier(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            out += c;
        } else if (c == '-') {
            if (!out.empty() && out.back() != '_') out += '_';
            out += "minus_";
        } else if (!out.empty() && out.back() != '_') {
            out += '_';
        }
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    return out.empty() ? "case" : out;
}

// "m 10, hardware 8" from ("m", 10, "hardware", 8): labels and values alternate.
template <class... Parts>
std::string label(const Parts&... parts) {
    std::ostringstream os;
    int i = 0;
    ((os << (i == 0 ? "" : (i % 2 ? " " : ", ")) << parts, ++i), ...);
    return os.str();
}

// The name generator of cases that can say what they are: `describe(case)` found by
// argument-dependent lookup.
struct Described {
    template <class P>
    std::string operator()(const ::testing::TestParamInfo<P>& info) const {
        return identifier(describe(info.param));
    }
};

} // namespace case_names
