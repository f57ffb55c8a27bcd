// The engine's multipart parser fed as a slow client sends: whatever the size
// of the pieces, the same form, and work in proportion to the bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/server/multipart_testing.h"

namespace server {
namespace {

using testing::ParseMultipart;

std::string Part(const std::string& boundary, const std::string& headers, const std::string& data) {
  return "--" + boundary + "\r\n" + headers + "\r\n" + data + "\r\n";
}

// The form as text, to compare parses: values, then files with their data.
std::string Describe(const base::Result<MultipartForm>& form) {
  if (!form) return "error: " + form.error().message();
  std::string out;
  for (const auto& [k, v] : form->values) out += "value " + k + "=" + std::to_string(v.size()) + ":" + v + "\n";
  for (const FormFile& f : form->files) {
    auto all = f.ReadAll();
    out += "file " + f.field + " " + f.filename + " " + f.content_type + " " + (all ? *all : "?") + "\n";
  }
  return out;
}

TEST(MultipartTest, EverySplitGivesTheSameFormWithWorkInProportion) {
  const std::string b = "----tl" + std::string(60, 'q');
  const std::string near = "\r\n--" + b.substr(0, b.size() - 1);  // a delimiter but for its last byte
  std::string cr_header = "Content-Disposition: form-data; name=\"h\"\r\nX-Pad: ";
  cr_header += std::string(15000, '\r') + "\r\n";
  struct Case {
    std::string name, body, want;  // want: the start of Describe()
  };
  const std::vector<Case> cases = {
      {"values and a file",
       "preamble\r\n" + Part(b, "Content-Disposition: form-data; name=\"a\"\r\n", "one") +
           Part(b, "Content-Disposition: form-data; name=\"f\"; filename=\"x.pem\"\r\nContent-Type: text/plain\r\n",
                "-----BEGIN-----\r\n\r\n--") +
           Part(b, "", "no name, skipped") + "--" + b + "--\r\nepilogue",
       "value a=3:one\nfile f x.pem text/plain -----BEGIN-----\r\n\r\n--\n"},
      // The reported case: part headers holding long runs of CR bytes.
      {"header of 15,000 CR bytes",
       Part(b, cr_header, "v1") + Part(b, cr_header, "v2") + Part(b, cr_header, "v3") + Part(b, cr_header, "v4") +
           "--" + b + "--",
       "value h=2:v1\n"},
      {"header of 70,000 CR bytes", Part(b, "X: " + std::string(70000, '\r') + "\r\n", "v") + "--" + b + "--",
       "error: multipart: message too large"},
      // Data that nearly holds the delimiter over and over.
      {"near delimiters", [&] {
         std::string data;
         while (data.size() < 64000) data += near;
         return Part(b, "Content-Disposition: form-data; name=\"n\"\r\n", data) + "--" + b + "--";
       }(),
       "value n=64"},
      {"no closing delimiter", Part(b, "Content-Disposition: form-data; name=\"a\"\r\n", std::string(64000, '\r')),
       "error: multipart: NextPart: malformed multipart body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string whole = Describe(ParseMultipart(b, c.body, c.body.size()).form);
    EXPECT_TRUE(whole.starts_with(c.want)) << whole.substr(0, 200);
    for (std::size_t piece : {1, 2, 3, 7, 64, 4096}) {
      SCOPED_TRACE(piece);
      auto run = ParseMultipart(b, c.body, piece);
      EXPECT_TRUE(Describe(run.form) == whole) << Describe(run.form).substr(0, 200);
      // Each byte is looked at a few times at most, never once per piece.
      EXPECT_LE(run.examined, 5 * c.body.size()) << run.examined;
    }
  }
}

}  // namespace
}  // namespace server
