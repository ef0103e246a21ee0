// The web app's files compiled into the binary (assets/ and docs/), looked up by their path
// inside the web folder ("assets/index.html").
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace qelt::web {

// The embedded file of that name, or nothing.
std::optional<std::string_view> embeddedFile(std::string_view name);

// The names of every embedded file.
std::vector<std::string_view> embeddedNames();

// The Content-Type Go's mime table gives for a file name's extension, "" when unknown.
std::string_view mimeTypeByExtension(std::string_view name);

}  // namespace qelt::web
