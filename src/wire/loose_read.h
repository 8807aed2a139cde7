#pragma once
// The loose reading rules of the wire: a report or payload value of the wrong kind reads as
// the empty value of the kind asked for, never as an error.
#include <string>
#include <vector>

#include "common/json.h"

namespace tarn::wire {

// A JSON string as sent; anything else reads as "".
std::string looseString(const json::value* v);
// A number truncated toward zero (clamped to the 64-bit range); absent or not a number
// reads as 1.
long long looseInteger(const json::value* v);
// The boolean true, or a string that is "true" in any casing once trimmed.
bool looseBool(const json::value* v);
// The non-blank string elements of an array, trimmed; others skipped.
std::vector<std::string> looseStrings(const json::value* v);

}  // namespace tarn::wire
