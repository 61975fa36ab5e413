#pragma once
// Settings files of the survey system in the text of QSettings::IniFormat,
// read and written with every value as text: a string, or a list of strings
// when the value holds unquoted commas. QSettings::IniFormat decodes values of
// the form "@Variant(...)" (and "@DateTime(...)") from Qt's binary stream, so
// a file from outside could make it build arbitrary objects; a list with a
// count of 2^32 - 1 ends the process with std::bad_alloc. Here such a value,
// and "@Rect(...)", "@Size(...)" and "@Point(...)", reads as the text it is
// (toString()) and is written back as it was read: rewriting a file that
// other programs share (a key added, another changed) keeps their values.
// Everything else reads as IniFormat reads it: sections, escaped keys ("%XX",
// "%UXXXX", "\" for "/"), quoted and escaped values, "@@" for a leading "@",
// "@ByteArray(...)" (a byte array), "@String(...)" and "@Invalid()"; a line
// that cannot be read is skipped and the rest kept (IniFormat also reports a
// format error, this reports none). The text is written as IniFormat writes
// it (sections in name order, "[General]" first), except that a group called
// "general" in another case keeps its case ("[%GenerAl]"; IniFormat writes
// every one as "[%General]", which merges them).
//
//   QSettings settings(path, plainIniFormat());

#include <QSettings>

// Registered on first use (thread-safe).
QSettings::Format plainIniFormat();
