/*
 * Merges partial XML updates into a document of TOKEN elements. mergeContent parses the update
 * into a separate document and can vet it with sanitizeCheck; only then does it touch this
 * document. For each update token, findOrAddToken finds the match by its ID text, and mergeToken
 * copies the update token's children over the matching ones. nodeToString serves only the warnings
 * of sanitizeCheck.
 */
#include "LandEmulator/DomDocument.h"

#include <QDebug>
#include <QDomNodeList>

namespace {

const QString kToken = QStringLiteral("TOKEN");
const QString kId = QStringLiteral("ID");

// Either CR or LF counts, so both Unix and Windows line ends are caught.
bool hasLineBreak(const QString& text) {
  return text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r'));
}

}  // namespace

bool CDomDocument::mergeContent(const QString& xml, QString* errorMsg, int* errorLine, int* errorColumn,
                                bool sanitize) {
  // The outputs are reset first, so a caller sees no stale error after a success.
  if (errorMsg) errorMsg->clear();
  if (errorLine) *errorLine = 0;
  if (errorColumn) *errorColumn = 0;
  CDomDocument update;
  // Parsing into update first means that text which fails to parse or to pass the check returns
  // before this document is touched.
  if (!update.setContent(xml, errorMsg, errorLine, errorColumn)) return false;
  if (sanitize && !update.sanitizeCheck()) return false;
  // A null document has nothing to merge into, so it takes the whole text, parsed a second time.
  if (isNull()) return setContent(xml);

  const QDomNodeList tokens = update.elementsByTagName(kToken);
  for (int i = 0; i < tokens.size(); ++i) {
    const QDomElement token = tokens.item(i).toElement();
    // elementsByTagName lists tokens in document order, including nested ones, so with sanitize
    // off a nested token is merged on its own after its parent.
    mergeToken(token, token.firstChildElement(kId).text());
  }
  return true;
}

void CDomDocument::mergeToken(const QDomElement& token, const QString& id) {
  // Example: this document holds TOKEN{ID a, VALUE 1}; the update TOKEN{ID A, VALUE 2, NEW x}
  // matches it ignoring case, so ID becomes A, VALUE becomes 2 and NEW x is appended.
  QDomElement target = findOrAddToken(id, token);
  // Null when this document holds no token at all; the update token is then dropped.
  if (target.isNull()) return;
  const QDomNodeList children = token.childNodes();
  for (int i = 0; i < children.size(); ++i) {
    const QDomNode child = children.item(i);
    // importNode makes a deep copy that belongs to this document, since nodes of the update
    // document cannot be inserted here directly.
    const QDomNode copy = importNode(child, true);
    // Only the first child of that name is replaced; later children of the same name stay as they
    // are.
    const QDomElement existing = target.firstChildElement(child.nodeName());
    if (!existing.isNull())
      target.replaceChild(copy, existing);
    else
      target.appendChild(copy);
  }
}

QDomElement CDomDocument::findOrAddToken(const QString& id, const QDomElement& token) {
  const QDomNodeList tokens = elementsByTagName(kToken);
  QDomElement last;
  // Scans every token; last ends as the final one in document order, and its parent receives any
  // new token.
  for (int i = 0; i < tokens.size(); ++i) {
    last = tokens.item(i).toElement();
    if (last.firstChildElement(kId).text().compare(id, Qt::CaseInsensitive) == 0) return last;
  }
  // With no token here, there is no parent to add the new token to.
  if (token.isNull() || last.isNull()) return QDomElement();
  QDomNode parent = last.parentNode();
  // The copy becomes the last child of the parent that holds the final token.
  return parent.appendChild(importNode(token, true)).toElement();
}

bool CDomDocument::sanitizeCheck() const {
  const QDomNodeList tokens = elementsByTagName(kToken);
  // Returns false at the first fault, after one qDebug warning that names it.
  for (int i = 0; i < tokens.size(); ++i) {
    const QDomElement token = tokens.item(i).toElement();
    const QString id = token.firstChildElement(kId).text();
    if (id.isEmpty()) {
      qDebug() << "CDomDocument::sanitizeCheck - WARNING - token in xml has no ID -" << nodeToString(token);
      return false;
    }
    // Only direct child elements are checked, but text() of each includes all of its descendant
    // text.
    for (QDomElement child = token.firstChildElement(); !child.isNull(); child = child.nextSiblingElement()) {
      if (hasLineBreak(child.tagName())) {
        qDebug() << "CDomDocument::sanitizeCheck - WARNING - token:" << child.tagName() << "contains illigal characters"
                 << nodeToString(child);
        return false;
      }
      if (hasLineBreak(child.text())) {
        qDebug() << "CDomDocument::sanitizeCheck - WARNING - token:" << child.tagName()
                 << "value contains illigal characters" << child.text();
        return false;
      }
    }
    // Searching the token's own descendants finds any TOKEN nested inside it.
    if (!token.elementsByTagName(kToken).isEmpty()) {
      qDebug() << "CDomDocument::sanitizeCheck - WARNING - token:" << id
               << "has more tokens (and might have a bad format)";
      return false;
    }
  }
  return true;
}

QString CDomDocument::nodeToString(const QDomNode& node) {
  // The copy goes into a throwaway document, so printing never changes the node's own document.
  QDomDocument scratch(QStringLiteral("err"));
  QDomElement root = scratch.createElement(QStringLiteral("MyRoot"));
  scratch.appendChild(root);
  root.appendChild(scratch.importNode(node, true));
  return scratch.toString(1);
}
