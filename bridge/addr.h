// A data pointer for a vector that is safe to hand on even when the vector
// is empty.
#pragma once

#include <vector>

namespace tolm {

// The first element of `v`, or, for an empty vector, `fake`: a zero-length
// allocation of the element type, made on the first call for that type and
// kept for the life of the process. Nothing may be read through it.
template <typename T>
T* addr(std::vector<T>& v) {
    static T* const fake = new T[0];
    return v.empty() ? fake : v.data();
}

}  // namespace tolm
