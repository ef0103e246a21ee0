// Edits of an agent client's JSON configuration file in its own text: one member of one object is
// added or taken out, and every other byte of the file (the other servers, their layout, comments,
// trailing commas) stays as the owner wrote it. Some clients read their file as JSON with comments,
// so `//` and `/* */` comments and trailing commas are read as such; anything else that is not JSON
// is refused.
//
// Pure functions over strings; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qelt::hooks {

// One member of an object as it stands in the text.
struct TextMember {
  std::string key;          // decoded
  size_t keyStart = 0;      // the opening quote of the key
  size_t valueStart = 0;    // the first byte of the value
  size_t valueEnd = 0;      // one past the last byte of the value
  size_t commaAfter = std::string_view::npos;  // the comma that follows the value, if any
};

// An object as it stands in the text: its braces and members, in order.
struct TextObject {
  size_t open = 0;   // the "{"
  size_t close = 0;  // the "}"
  std::vector<TextMember> members;
  // The last member named key, or null (a repeated key counts as its last occurrence, as readers
  // of the file take it).
  const TextMember* Find(std::string_view key) const;
};

// The top-level object of a whole file. Text that is empty or blank (comments included) has none:
// the result is an object with open == close == npos. Anything else that is not one object fails
// with the reason and its byte offset.
Result<TextObject> ParseTextObject(std::string_view text);
// The object whose "{" is at pos (a member's value).
Result<TextObject> ParseTextObjectAt(std::string_view text, size_t pos);

// The text with key: value added as the last member of obj. compactValue is compact JSON; it is laid
// out like the object's members (one per line with their indentation, or compact when the object
// is written on one line), with indentUnit per level inside the value.
std::string InsertMember(std::string_view text, const TextObject& obj, std::string_view key,
                         std::string_view compactValue, std::string_view indentUnit);

// The text with obj's member at index i taken out, with its line and the comma that separated it,
// so that taking out a member InsertMember added gives back the text as it was.
std::string RemoveMember(std::string_view text, const TextObject& obj, size_t i);

// The indentation one level adds in this text: that of the top-level object's first member when it
// stands on a line of its own, else two blanks.
std::string IndentUnitOf(std::string_view text, const TextObject& top);

// Whether the text is nothing but one object without members, comments or other text.
bool IsBareEmptyObject(std::string_view text);

}  // namespace qelt::hooks
