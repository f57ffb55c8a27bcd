/*
 * Runs ValidURL over a table of texts covering schemes, relative forms, empty text, bracketed IPv6
 * hosts with userinfo, ports, percent escapes and control bytes, each with the expected result.
 */
#include "internal/services/test_cert.h"

#include <gtest/gtest.h>

namespace services {
namespace {

TEST(ValidURLTest, Table) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"http://127.0.0.1:8080/path?q=1#f", true},
      {"https://user@[::1]:443/", true},
      {"urn:example:thing", true},
      {"mailto:user@example.com", true},
      {"relative/path", true},
      {"/absolute", true},
      {"http://host/a%20b", true},
      {"", true},
      {"://host/", false},
      {"1http://host/", false},     // a scheme starts with a letter
      {"ht tp://host/", false},     // nor holds a blank
      {"http://host:port/", false},
      {"http://[::1/", false},
      {"http://[::1]x/", false},
      {"http://host/a%2", false},
      {"http://host/a%zz", false},
      {"http://host/\n", false},
      {std::string("http://host/\x7f"), false},
  };
  // Each case is checked on its own, and streaming the text names any case that fails.
  for (const auto& c : cases) EXPECT_EQ(ValidURL(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace services
