#pragma once

// Options that Python names with a string: the value a name stands for,
// refused with ValueError when it stands for none, and the names as a tuple.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <pybind11/pybind11.h>

namespace halvane::core {

// The value paired with `name` in `choices`; any other name is refused with
// `refusal`.
template <typename E, std::size_t N>
E chosen(const std::string& name, const std::pair<std::string_view, E> (&choices)[N], const char* refusal) {
    for (const auto& [text, value] : choices)
        if (text == name) return value;
    throw pybind11::value_error(refusal);
}

// "'a', 'b' or 'c'": the names an option takes, for its error message.
template <std::size_t N>
std::string one_of(const std::array<std::string_view, N>& names) {
    std::string text;
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0) text += i + 1 == N ? " or " : ", ";
        text += '\'';
        text += names[i];
        text += '\'';
    }
    return text;
}

// The enum value named `name` (the names are in the enum's order); any
// other name is refused with "<option> must be 'a', 'b' or 'c'".
template <typename E, std::size_t N>
E named(const std::array<std::string_view, N>& names, const std::string& name, const char* option) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == name) return static_cast<E>(i);
    throw pybind11::value_error(std::string(option) + " must be " + one_of(names));
}

// The names as a Python tuple.
template <std::size_t N>
pybind11::tuple names_of(const std::array<std::string_view, N>& names) {
    pybind11::tuple out(N);
    for (std::size_t i = 0; i < N; ++i) out[i] = pybind11::str(names[i].data(), names[i].size());
    return out;
}

}  // namespace halvane::core
