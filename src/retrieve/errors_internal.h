// Error helpers shared by the retriever's own files.
#pragma once

#include <string>

#include "base/error.h"

namespace qelt::retrieve {

// An error with exactly this text that stays testable for both sentinel and cause (errors::Is).
Error wrapBoth(std::string message, const Error& sentinel, const Error& cause);

}  // namespace qelt::retrieve
