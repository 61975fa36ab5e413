#pragma once
// Integer settings from outside text: command-line options, environment
// variables and numeric keys of "gui.ini". One reader for all of them, so
// that no setting can overflow or trap the process:
//
//   m_pauseLimitMs = EnvIntSetting("GETIMEOUTSEC", 300, 1, INT_MAX / 1000) * 1000;
//
// A value is a whole decimal number (blanks around it and a sign allowed,
// nothing else). A setting's range leaves out only the values that would
// break what the setting is used for (a zero divisor or step, a product
// that overflows, a wait that never ends); every other value is taken as it
// is, negatives and large values included. A number outside the range,
// however long, is held to the nearest end of it (a very long wait stays a
// long wait), with a warning. Text that is not a number gives the default of an
// environment variable or option, and 0 for a "gui.ini" key (its integer
// value, as the file's readers have always taken it), with a warning. An
// absent or empty environment variable gives the default without a warning.
// Each distinct warning is logged once per process, so a setting read again
// and again does not flood the log.

#include <QString>

#include <string>

class QSettings;

// True, with the value, when `text` is a whole decimal number within
// [min, max].
bool ParseIntInRange(const std::string& text, long long min, long long max, long long& value);

// The setting `name` given as `text` (null: absent). `warning` gets the
// warning text when the value is changed (held to the range) or replaced
// (not a number: `fallback`), and is cleared otherwise; nothing is logged
// here.
int IntSetting(const char* name, const char* text, int fallback, int min, int max, std::string& warning);

// The setting `name` given as `text`, read as scanf's %i (strtol with base
// 0) reads it: blanks, a sign and the digits up to the first other
// character, hexadecimal after "0x" or "0X", octal after another leading 0
// (0 without a digit, and for a null text), held to [min, max] with a
// warning as above.
int LeadingIntSetting(const char* name, const char* text, int min, int max, std::string& warning);

// The environment variable `name`; a warning goes to the Qt warning channel
// (once per distinct text).
int EnvIntSetting(const char* name, int fallback, int min, int max);

// The key `key` of an INI file (in its current group): `fallback` when the
// key is absent; a text that is not a whole number (an empty one included)
// reads as 0 (held to the range); a warning as above, naming the file's key
// as `name` (group and key, for example "DECIMATIONS/RT_DEPTH_ALONG").
int IniIntSetting(const QSettings& settings, const QString& key, const char* name, int fallback, int min, int max);

// Logs the warning through the Qt warning channel unless the same text was
// logged before in this process. For callers that log settings warnings
// themselves, the "once" part is theirs to keep.
void WarnSettingOnce(const std::string& warning);
