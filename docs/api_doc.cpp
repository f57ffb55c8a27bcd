/*
 * Builds a Swagger 2.0 JSON document from a list of routes, and hands out an embedded viewer page.
 * OpenAPIDocument keeps only the operations under kBasePath and rewrites ':name' and '*name'
 * segments into '{name}' path parameters through SwaggerPath. It tags each operation by its first
 * segment and files it under its path and lower-cased method. Every operation points at one shared
 * response definition. ordered_json keeps keys in insertion order, so the output follows the
 * operation list and the literals.
 */
#include "docs/api_doc.h"

#include <nlohmann/json.hpp>

namespace embedded {
std::string_view api_doc_viewer();
}

namespace docs {

namespace {

using json = nlohmann::ordered_json;

// "/ssh/search/:key_id" → "/ssh/search/{key_id}", with its path parameters.
std::string SwaggerPath(std::string_view path, json* parameters) {
  // Each pass takes one segment from a '/' up to the next '/', searching from start+1 so the
  // segment's own leading '/' is skipped. For example, "/ssh/search/:key_id" splits into "/ssh",
  // "/search" and "/:key_id", and the last one becomes "/{key_id}" plus one parameter.
  std::string out;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t slash = path.find('/', start + 1);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(start, slash - start);  // "/name"
    if (seg.size() > 1 && (seg[1] == ':' || seg[1] == '*')) {
      std::string name(seg.substr(2));
      out += "/{" + name + "}";
      parameters->push_back({{"type", "string"}, {"description", name}, {"name", name}, {"in", "path"}, {"required", true}});
    } else {
      out += seg;
    }
    start = slash;
  }
  return out;
}

std::string Lower(std::string s) {
  // The cast to unsigned char keeps bytes above 127 valid input for tolower.
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

}  // namespace

std::string OpenAPIDocument(const std::vector<Operation>& operations) {
  json paths = json::object();
  const std::string_view base = kBasePath;
  for (const auto& op : operations) {
    std::string_view full = op.path;
    // Operations outside the base path are left out of the document.
    if (!full.starts_with(base)) continue;
    std::string_view rel = full.substr(base.size());
    json parameters = json::array();
    const std::string path = SwaggerPath(rel, &parameters);
    // The first segment names the area, which groups operations in the viewer.
    std::string tag(rel.substr(1, rel.find('/', 1) == std::string_view::npos ? std::string_view::npos : rel.find('/', 1) - 1));
    json item = {
        {"description", op.login ? "Needs a logged-in session (cookie \"Tessellock\"); answers code 1101 otherwise."
                                 : "Open: needs no login."},
        {"produces", json::array({"application/json"})},
        {"tags", json::array({tag})},
        {"summary", op.handler},
        {"operationId", op.handler},
    };
    // The parameters key is added only when the path has parameters.
    if (!parameters.empty()) item["parameters"] = parameters;
    item["responses"] = {{"200", {{"description", "OK"}, {"schema", {{"$ref", "#/definitions/internal.ServiceResponse"}}}}}};
    // Methods on the same path share one path item; a repeated path and method replaces the
    // earlier entry.
    paths[path][Lower(op.method)] = std::move(item);
  }
  json doc = {
      {"swagger", "2.0"},
      {"info",
       {{"description", "The local HTTP/JSON API of Tessellock, the back end of the desktop certificate manager."},
        {"title", "Tessellock API"},
        {"contact", json::object()},
        {"version", "1.0"}}},
      {"basePath", kBasePath},
      {"paths", std::move(paths)},
      {"definitions",
       {{"internal.ServiceResponse",
         {{"type", "object"},
          {"properties",
           {{"code", {{"type", "integer"}, {"description", "result code; 0 for success with data"}}},
            {"data", {{"type", "object"}, {"description", "the payload, or the success text of codes 200 to 299"}}},
            {"error", {{"type", "string"}, {"description", "the failure text"}}}}}}}}},
  };
  // The document is pretty-printed with four-space indentation.
  return doc.dump(4);
}

std::string_view ViewerPage() { return embedded::api_doc_viewer(); }

}  // namespace docs
