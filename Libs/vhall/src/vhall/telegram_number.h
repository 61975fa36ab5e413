#pragma once
// The numbers in the comma-separated fields of a survey-system telegram
// ("$VTQEL,24,..."), read one way everywhere: the vessel's classifier and the
// land-side relay filter must agree on which telegram a text is, or a text
// that one side reads as 24 passes the other as something else.

#include <cstddef>
#include <string>

namespace vhall {

// The decimal integer at the start of [begin, end), as std::stoi reads it:
// leading white space (blank, tab, LF, CR, FF, VT), an optional sign, then
// digits up to the first other character ("24x" and "24.0" read as 24).
// False, with error "invalid stoi argument", when no digit follows; false,
// with error "stoi argument out of range", when the number does not fit an
// int. Never reads outside the range.
bool read_leading_int(const char* begin, const char* end, int& value, std::string& error);

// Field `index` (0-based) of the comma-separated text [text, text + length):
// false when the text has fewer fields.
bool telegram_field(const char* text, std::size_t length, std::size_t index, const char*& begin, const char*& end);

// The telegram number: the second field of the text, read with
// read_leading_int ("invalid stoi argument" also when there is no second
// field).
bool read_telegram_number(const char* text, std::size_t length, int& number, std::string& error);

}  // namespace vhall
