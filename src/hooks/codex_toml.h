// The Qelt server in the codex client's TOML configuration, read and taken out by the file's own
// statements rather than by substrings: a table header in any quoting ([mcp_servers."qelt"]), a
// dotted key (qelt.command = ... under [mcp_servers]) or an inline table all count, a commented-out
// header does not, and taking the server out takes its sub-tables ([mcp_servers.qelt.env]) with it
// and leaves every other byte of the file as it was.
//
// Pure functions over strings; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qelt::hooks {

// One statement of a TOML file: a blank or comment line, a table header, a key/value pair (with its
// value, which may run over several lines), or a line this reader does not understand.
struct TomlStatement {
  enum class Kind { Blank, Comment, Table, ArrayTable, KeyValue, Other };
  Kind kind = Kind::Other;
  std::vector<std::string> path;  // a header's table, or a key/value's full key (table + key)
  size_t start = 0, end = 0;      // its bytes, the line break included; the statements tile the text
  std::string_view value;         // a key/value's value text
};

std::vector<TomlStatement> ScanToml(std::string_view text);

// Whether the text defines the table mcp_servers.qelt (or anything below it) in any form.
bool CodexServerDefined(std::string_view text);

// Whether mcp_servers is a value of its own (an inline table, most likely): a [mcp_servers.qelt]
// table cannot then be added without making the file invalid.
bool CodexServersInline(std::string_view text);

// The text without the Qelt server: every table whose header names mcp_servers.qelt or a table below
// it (with the blank lines just above the header; comment and blank lines that end the table stay
// with what follows), and every key/value whose full key lies below mcp_servers.qelt. Nothing when
// there is no such statement.
std::optional<std::string> RemoveCodexServer(std::string_view text);

}  // namespace qelt::hooks
