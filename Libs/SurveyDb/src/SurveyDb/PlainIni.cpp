#include "SurveyDb/PlainIni.h"

#include <QByteArray>
#include <QIODevice>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTextCodec>
#include <QVariant>

// A value that IniFormat would build from its text ("@Variant(...)" and
// "@DateTime(...)" from Qt's binary stream, "@Rect(...)", "@Size(...)" and
// "@Point(...)" from numbers): here it reads as that text and is written back
// as it was, so that a file rewritten here keeps what other programs stored.
struct PlainIniVerbatim {
  QString text;
};
Q_DECLARE_METATYPE(PlainIniVerbatim)

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

// ---------------------------------------------------------------------------
// Reading

// The next logical line from pos: its start and length and the position of
// its first '=' outside quotes (-1 when none). Blank lines and lines starting
// with ';' are skipped; quotes and a backslash before a line end continue the
// line.
bool nextLine(const QByteArray& data, int& pos, int& start, int& length, int& equals) {
  const int size = data.size();
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  bool inQuotes = false;
  equals = -1;
  start = pos;
  while (start < size && space(data.at(start))) ++start;
  int i = start;
  while (i < size) {
    const char ch = data.at(i++);
    if (ch == '=') {
      if (!inQuotes && equals == -1) equals = i - 1;
    } else if (ch == '\n' || ch == '\r') {
      if (i == start + 1) {
        ++start;
      } else if (!inQuotes) {
        --i;
        break;
      }
    } else if (ch == '\\') {
      if (i < size) {
        const char next = data.at(i++);
        if (i < size) {
          const char after = data.at(i);
          if ((next == '\n' && after == '\r') || (next == '\r' && after == '\n')) ++i;
        }
      }
    } else if (ch == '"') {
      inQuotes = !inQuotes;
    } else if (ch == ';') {
      if (i == start + 1) {  // a comment line
        while (i < size && data.at(i) != '\n' && data.at(i) != '\r') ++i;
        while (i < size && space(data.at(i))) ++i;
        start = i;
      } else if (!inQuotes) {
        --i;
        break;
      }
    }
  }
  pos = i;
  length = i - start;
  return length > 0;
}

// A key or section name: "\" is "/", "%XX" and "%UXXXX" are characters.
QString unescapedKey(const QByteArray& key) {
  QString result;
  int i = 0;
  const int to = key.size();
  while (i < to) {
    const uchar ch = static_cast<uchar>(key.at(i));
    if (ch == '\\') {
      result += QLatin1Char('/');
      ++i;
      continue;
    }
    if (ch != '%' || i == to - 1) {
      result += QLatin1Char(static_cast<char>(ch));
      ++i;
      continue;
    }
    int digits = 2;
    int first = i + 1;
    if (key.at(first) == 'U') {
      ++first;
      digits = 4;
    }
    bool ok = false;
    const int code = first + digits <= to ? key.mid(first, digits).toInt(&ok, 16) : 0;
    if (!ok) {
      result += QLatin1Char('%');
      ++i;
      continue;
    }
    result += QChar(static_cast<ushort>(code));
    i = first + digits;
  }
  return result;
}

void chopTrailingSpaces(QString& s, int limit) {
  int n = s.size();
  while (n > limit && (s.at(n - 1) == QLatin1Char(' ') || s.at(n - 1) == QLatin1Char('\t'))) --n;
  s.truncate(n);
}

bool hexDigit(char c, int& v) {
  if (c >= '0' && c <= '9') v = c - '0';
  else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  else return false;
  return true;
}

// A value: quotes, escapes ("\n", "\x41", "\101", ...), and unquoted commas
// that make it a list. The bytes are Latin-1, or UTF-8 with the codec.
// Returns whether it is a list.
bool unescapedValue(const QByteArray& str, int from, int to, QString& text, QStringList& list, QTextCodec* codec) {
  static const char escapes[][2] = {{'a', '\a'}, {'b', '\b'}, {'f', '\f'},  {'n', '\n'},  {'r', '\r'}, {'t', '\t'},
                                    {'v', '\v'}, {'"', '"'},  {'?', '?'},   {'\'', '\''}, {'\\', '\\'}};
  bool isList = false;
  bool inQuotes = false;
  bool quoted = false;
  int i = from;
  auto skipSpaces = [&] {
    while (i < to && (str.at(i) == ' ' || str.at(i) == '\t')) ++i;
  };
  skipSpaces();
  int chopLimit = text.size();
  while (i < to) {
    const char ch = str.at(i);
    if (ch == '\\') {
      ++i;
      if (i >= to) break;
      const char e = str.at(i++);
      bool simple = false;
      for (const auto& code : escapes) {
        if (e == code[0]) {
          text += QLatin1Char(code[1]);
          simple = true;
          break;
        }
      }
      if (simple) {
        chopLimit = text.size();
        continue;
      }
      int v = 0;
      if (e == 'x' && i < to && hexDigit(str.at(i), v)) {
        uint code = 0;
        while (i < to && hexDigit(str.at(i), v)) {
          code = (code * 16 + static_cast<uint>(v)) & 0xFFFF;  // one UTF-16 unit, as IniFormat keeps it
          ++i;
        }
        text += QChar(static_cast<ushort>(code));
      } else if (e >= '0' && e <= '7') {
        uint code = static_cast<uint>(e - '0');
        while (i < to && str.at(i) >= '0' && str.at(i) <= '7') {
          code = (code * 8 + static_cast<uint>(str.at(i) - '0')) & 0xFFFF;
          ++i;
        }
        text += QChar(static_cast<ushort>(code));
      } else if (e == '\n' || e == '\r') {
        if (i < to && (str.at(i) == '\n' || str.at(i) == '\r') && str.at(i) != e) ++i;
      }  // any other escaped character is dropped
      chopLimit = text.size();
    } else if (ch == '"') {
      ++i;
      quoted = true;
      inQuotes = !inQuotes;
      if (!inQuotes) {
        skipSpaces();
        chopLimit = text.size();
      }
    } else if (ch == ',' && !inQuotes) {
      if (!quoted) chopTrailingSpaces(text, chopLimit);
      isList = true;
      list.append(text);
      text.clear();
      quoted = false;
      ++i;
      skipSpaces();
      chopLimit = 0;
    } else {
      int j = i + 1;
      while (j < to && str.at(j) != '\\' && str.at(j) != '"' && (str.at(j) != ',' || inQuotes)) ++j;
      text += codec != nullptr ? codec->toUnicode(str.constData() + i, j - i)
                               : QString::fromLatin1(str.constData() + i, j - i);
      i = j;
    }
  }
  if (!quoted) chopTrailingSpaces(text, chopLimit);
  if (isList) list.append(text);
  return isList;
}

// The value of one string as IniFormat gives it, without building anything
// from it: a string, a byte array ("@ByteArray(...)"), nothing ("@Invalid()")
// or a verbatim text.
QVariant textValue(const QString& s) {
  if (!s.startsWith(QLatin1Char('@'))) return s;
  if (s.endsWith(QLatin1Char(')'))) {
    if (s.startsWith(QLatin1String("@ByteArray("))) return s.mid(11, s.size() - 12).toLatin1();
    if (s.startsWith(QLatin1String("@String("))) return s.mid(8, s.size() - 9);
    for (const char* built : {"@Variant(", "@DateTime(", "@Rect(", "@Size(", "@Point("})
      if (s.startsWith(QLatin1String(built))) return QVariant::fromValue(PlainIniVerbatim{s});
    if (s == QLatin1String("@Invalid()")) return QVariant();
  }
  if (s.startsWith(QLatin1String("@@"))) return s.mid(1);
  return s;
}

// A list as IniFormat gives it: strings ("@@" for a leading "@"), or, when an
// item starts with a single "@", each item's own value.
QVariant listValue(const QStringList& items) {
  QStringList strings = items;
  for (QString& item : strings) {
    if (!item.startsWith(QLatin1Char('@'))) continue;
    if (!item.startsWith(QLatin1String("@@"))) {
      QVariantList values;
      for (const QString& each : items) values << textValue(each);
      return values;
    }
    item.remove(0, 1);
  }
  return strings;
}

bool readPlainIni(QIODevice& device, QSettings::SettingsMap& map) {
  QByteArray data = device.readAll();
  QTextCodec* codec = nullptr;
  if (data.startsWith("\xEF\xBB\xBF")) {
    data.remove(0, 3);
    codec = QTextCodec::codecForName("UTF-8");
  }
  QString section;
  int pos = 0, start = 0, length = 0, equals = 0;
  while (nextLine(data, pos, start, length, equals)) {
    if (data.at(start) == '[') {
      const int close = data.indexOf(']', start);
      QByteArray name;
      if (close == -1 || close >= start + length) {
        name = data.mid(start + 1, length - 1);
      } else {
        name = data.mid(start + 1, close - start - 1);
      }
      name = name.trimmed();
      if (name.compare("general", Qt::CaseInsensitive) == 0) {
        section.clear();
      } else {
        section = name.compare("%general", Qt::CaseInsensitive) == 0 ? QString::fromLatin1(name.mid(1))
                                                                      : unescapedKey(name);
        section += QLatin1Char('/');
      }
      continue;
    }
    if (equals == -1) continue;
    int keyEnd = equals;
    while (keyEnd > start && (data.at(keyEnd - 1) == ' ' || data.at(keyEnd - 1) == '\t')) --keyEnd;
    const QString key = section + unescapedKey(data.mid(start, keyEnd - start));
    QString text;
    QStringList list;
    if (unescapedValue(data, equals + 1, start + length, text, list, codec)) {
      map.insert(key, listValue(list));
    } else {
      map.insert(key, textValue(text));
    }
  }
  // Lines that cannot be read are skipped and the rest is kept, as IniFormat
  // does (a false here would make QSettings drop the whole file).
  return true;
}

// ---------------------------------------------------------------------------
// Writing

void escapedKey(const QString& key, QByteArray& out) {
  for (const QChar c : key) {
    const uint ch = c.unicode();
    if (ch == '/') {
      out += '\\';
    } else if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
               ch == '-' || ch == '.') {
      out += static_cast<char>(ch);
    } else if (ch <= 0xFF) {
      out += '%';
      out += kHexDigits[ch / 16];
      out += kHexDigits[ch % 16];
    } else {
      out += "%U";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(ch >> shift) & 0xF];
    }
  }
}

void escapedString(const QString& s, QByteArray& out) {
  bool needsQuotes = false;
  bool escapeNextIfDigit = false;
  const int startPos = out.size();
  for (const QChar c : s) {
    const uint ch = c.unicode();
    if (ch == ';' || ch == ',' || ch == '=') needsQuotes = true;
    if (escapeNextIfDigit && ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'))) {
      out += "\\x" + QByteArray::number(ch, 16);
      continue;
    }
    escapeNextIfDigit = false;
    switch (ch) {
      case '\0': out += "\\0"; escapeNextIfDigit = true; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '"':
      case '\\':
        out += '\\';
        out += static_cast<char>(ch);
        break;
      default:
        if (ch <= 0x1F || ch >= 0x7F) {
          out += "\\x" + QByteArray::number(ch, 16);
          escapeNextIfDigit = true;
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  if (needsQuotes || (startPos < out.size() && (out.at(startPos) == ' ' || out.at(out.size() - 1) == ' '))) {
    out.insert(startPos, '"');
    out += '"';
  }
}

// A value as IniFormat writes it: a verbatim text as it was read, a byte
// array as "@ByteArray(...)", anything else as its text with a leading "@"
// doubled.
QString textOf(const QVariant& v) {
  if (!v.isValid()) return QStringLiteral("@Invalid()");
  if (v.userType() == qMetaTypeId<PlainIniVerbatim>()) return v.value<PlainIniVerbatim>().text;
  if (v.userType() == QMetaType::QByteArray) {
    const QByteArray bytes = v.toByteArray();  // NUL bytes too
    return QLatin1String("@ByteArray(") + QString::fromLatin1(bytes.constData(), bytes.size()) + QLatin1Char(')');
  }
  QString s = v.toString();
  if (s.startsWith(QLatin1Char('@'))) s.prepend(QLatin1Char('@'));
  return s;
}

bool writePlainIni(QIODevice& device, const QSettings::SettingsMap& map) {
  // Keys by section ("" for keys outside any group), in name order.
  QMap<QString, QSettings::SettingsMap> sections;
  for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
    const int slash = it.key().indexOf(QLatin1Char('/'));
    if (slash == -1) sections[QString()].insert(it.key(), it.value());
    else sections[it.key().left(slash)].insert(it.key().mid(slash + 1), it.value());
  }
  QByteArray out;
  for (auto s = sections.constBegin(); s != sections.constEnd(); ++s) {
    QByteArray name;
    escapedKey(s.key(), name);
    if (name.isEmpty()) name = "[General]";
    else if (name.compare("general", Qt::CaseInsensitive) == 0) name = "[%" + name + ']';  // in its own case
    else name = '[' + name + ']';
    if (s != sections.constBegin()) out += '\n';
    out += name + '\n';
    for (auto k = s.value().constBegin(); k != s.value().constEnd(); ++k) {
      escapedKey(k.key(), out);
      out += '=';
      const QVariant& v = k.value();
      if (v.userType() == QMetaType::QStringList ||
          (v.userType() == QMetaType::QVariantList && v.toList().size() != 1)) {
        const QVariantList items = v.toList();
        if (items.isEmpty()) out += "@Invalid()";
        for (int i = 0; i < items.size(); ++i) {
          if (i != 0) out += ", ";
          escapedString(textOf(items.at(i)), out);
        }
      } else {
        escapedString(textOf(v), out);
      }
      out += '\n';
    }
  }
  return device.write(out) == out.size();
}

}  // namespace

QSettings::Format plainIniFormat() {
  static const QSettings::Format format = [] {
    // A verbatim value reads as its text.
    QMetaType::registerConverter<PlainIniVerbatim, QString>([](const PlainIniVerbatim& v) { return v.text; });
    return QSettings::registerFormat("ini", readPlainIni, writePlainIni);
  }();
  return format;
}
