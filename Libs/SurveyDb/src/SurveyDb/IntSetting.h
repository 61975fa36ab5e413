#pragma once
// Integer settings from outside text: command-line options, environment
// variables and numeric keys of "gui.ini". One reader for all of them, so
// that no setting can overflow or trap the process:
//
//   m_pauseLimitMs = EnvIntSetting("GETIMEOUTSEC", 300, 1, 86400) * 1000;
//
// A value is taken when it is a whole decimal number (blanks around it and a
// sign allowed, nothing else) within the setting's range. Anything else
// ("0" for a setting that must be positive, a negative value, text, a number
// too large for any type) gives the default, with a warning that names the
// setting, the text and the range. An absent or empty setting gives the
// default without a warning. Each distinct warning is logged once per
// process, so a setting read again and again does not flood the log.

#include <QString>

#include <string>

class QSettings;

// True, with the value, when `text` is a whole decimal number within
// [min, max].
bool ParseIntInRange(const std::string& text, long long min, long long max, long long& value);

// The setting `name` given as `text` (null: absent). `warning` gets the
// warning text when the default replaces the value, and is cleared
// otherwise; nothing is logged here.
int IntSetting(const char* name, const char* text, int fallback, int min, int max, std::string& warning);

// The environment variable `name`; a warning goes to the Qt warning channel
// (once per distinct text).
int EnvIntSetting(const char* name, int fallback, int min, int max);

// The key `key` of an INI file (in its current group); a warning as above,
// naming the file's key as `name` (group and key, for example
// "DECIMATIONS/RT_DEPTH_ALONG").
int IniIntSetting(const QSettings& settings, const QString& key, const char* name, int fallback, int min, int max);

// Logs the warning through the Qt warning channel unless the same text was
// logged before in this process. For callers that log settings warnings
// themselves, the "once" part is theirs to keep.
void WarnSettingOnce(const std::string& warning);
