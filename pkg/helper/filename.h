// Names of generated files.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace helper {

// The name of a generated file: the slug of name + "_" + the local time at
// `now` as ten digits (month, day, hour 00-23, minute, second), then the
// extension, with a "." put in front of it unless it is empty or already
// begins with ".".
//
// The slug transliterates the text to ASCII (diacritics dropped, Chinese
// written as its romanised syllables), replaces every character other than
// an ASCII letter, digit or "-" by "-", folds runs of "-" into one, trims "-"
// from both ends and lower-cases the result; so "My Cert" at 5 March
// 09:02:03 with extension "zip" gives "my-cert-0305090203.zip".
std::string GenFileName(std::string_view name, std::string_view ext,
                        std::chrono::system_clock::time_point now);

// GenFileName at the current time.
std::string GenFileName(std::string_view name, std::string_view ext);

// The slug alone, as described above.
std::string Slugify(std::string_view text);

}  // namespace helper
