// The bytes of a library text or byte range as a std::string, the form in
// which tests compare them.
#pragma once

#include <vorn/sh_ptr>
#include <vorn/text>

#include <string>

namespace vorn_test {

inline std::string str(const vorn::ch_range& r) { return std::string(r.begin, r.end); }
inline std::string str(const vorn::sh_ptr<vorn::text>& t) { return std::string(t->buf, t->length); }

}  // namespace vorn_test
