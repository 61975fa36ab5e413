#pragma once
// An XML document of "TOKEN" elements that takes partial updates token by
// token. A token is known by the text of its first "ID" child; its other
// child elements are its values, replaced one by one by name.

#include <QDomDocument>
#include <QDomElement>
#include <QString>

class CDomDocument : public QDomDocument {
 public:
  using QDomDocument::QDomDocument;

  // Merges the tokens of an XML text into this document (a null document
  // takes the text whole). False with the parser's error text and position
  // when the text does not parse, and false when sanitize is set and the
  // text's tokens fail sanitizeCheck; the document is then unchanged.
  bool mergeContent(const QString& xml, QString* errorMsg, int* errorLine, int* errorColumn, bool sanitize);
  // Replaces or adds the child elements of the token with this id by those of the given token.
  void mergeToken(const QDomElement& token, const QString& id);
  // The first token whose id equals id (ignoring case); when none, a copy of
  // the given token appended beside the last token. Null when the document
  // has no token or the given token is null.
  QDomElement findOrAddToken(const QString& id, const QDomElement& token);
  // Every token has an id, no line breaks in its values and no nested tokens.
  bool sanitizeCheck() const;
  // The node as text (indent 1) inside a scratch root "MyRoot".
  static QString nodeToString(const QDomNode& node);
};
