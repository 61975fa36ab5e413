#pragma once
// Settings files of the survey system in the text of QSettings::IniFormat,
// read and written with every value as text: a string, or a list of strings
// when the value holds unquoted commas. QSettings::IniFormat decodes values of
// the form "@Variant(...)" (and "@DateTime(...)") from Qt's binary stream, so
// a file from outside could make it build arbitrary objects; a list with a
// count of 2^32 - 1 ends the process with std::bad_alloc. Here such a value
// stays the text it is. Everything else reads as IniFormat reads it: sections,
// escaped keys ("%XX", "%UXXXX", "\" for "/"), quoted and escaped values,
// "@@" for a leading "@", "@ByteArray(...)", "@String(...)" and
// "@Invalid()"; a line that cannot be read is skipped and the rest kept
// (IniFormat also reports a format error, this reports none). The text is
// written as IniFormat writes it (sections in name order, "[General]" first).
//
//   QSettings settings(path, plainIniFormat());

#include <QSettings>

// Registered on first use (thread-safe).
QSettings::Format plainIniFormat();
