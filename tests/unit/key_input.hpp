// Keys pressed in one frame of the toolkit's recording back end, for the window tests.
#pragma once
#include <initializer_list>

#include "toolkit/toolkit.hpp"

namespace testkeys {

inline toolkit::Input keys(std::initializer_list<toolkit::Key> ks) {
    toolkit::Input in;
    for (toolkit::Key k : ks) in.press(k);
    return in;
}

}  // namespace testkeys
