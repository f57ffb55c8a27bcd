// Random texts over an alphabet.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace randstr {

// The default alphabet: ASCII digits, then lower-case, then upper-case letters.
inline constexpr std::string_view kDefLetters = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// A random text of n characters over kDefLetters.
std::string String(std::size_t n);

// A random text of n characters over the code points of alphabet (UTF-8;
// each invalid byte counts as U+FFFD). Each character is drawn from 4 random
// bytes read big-endian modulo the alphabet's size. A failing random source
// ends the process. alphabet must not be empty (std::invalid_argument).
std::string String(std::size_t n, std::string_view alphabet);

}  // namespace randstr
