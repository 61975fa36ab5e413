// The XML token tree: token-by-token merging, the sanitise check, the text of a node.

#include "LandEmulator/DomDocument.h"

#include <gtest/gtest.h>

namespace {

// Compact text of a document, for comparisons.
std::string compact(const QDomDocument& doc) { return doc.toString(-1).toStdString(); }

CDomDocument parsed(const char* xml) {
  CDomDocument doc;
  EXPECT_TRUE(doc.setContent(QString::fromUtf8(xml)));
  return doc;
}

const char* const kSettings =
    "<PU><GROUP>"
    "<TOKEN><ID>Gain</ID><TYPE>int</TYPE><VALUE>1</VALUE><UNIT>dB</UNIT></TOKEN>"
    "<TOKEN><ID>Mode</ID><VALUE>auto</VALUE></TOKEN>"
    "</GROUP></PU>";

TEST(DomDocument, TokensMergeByIdAndChildName) {
  CDomDocument doc = parsed(kSettings);
  QString error;
  int line = -1, column = -1;
  // The id matches without case; named children are replaced or added; a new token goes beside the last one.
  ASSERT_TRUE(doc.mergeContent("<UPDATE><TOKEN><ID>gain</ID><VALUE>5</VALUE><MAX>9</MAX></TOKEN>"
                               "<X><TOKEN><ID>Range</ID><VALUE>100</VALUE></TOKEN></X></UPDATE>",
                               &error, &line, &column, true));
  EXPECT_EQ(compact(doc),
            "<PU><GROUP>"
            "<TOKEN><ID>gain</ID><TYPE>int</TYPE><VALUE>5</VALUE><UNIT>dB</UNIT><MAX>9</MAX></TOKEN>"
            "<TOKEN><ID>Mode</ID><VALUE>auto</VALUE></TOKEN>"
            "<TOKEN><ID>Range</ID><VALUE>100</VALUE></TOKEN>"
            "</GROUP></PU>");
  EXPECT_TRUE(error.isEmpty());

  // Merging the same update again changes nothing further.
  const std::string before = compact(doc);
  ASSERT_TRUE(doc.mergeContent("<U><TOKEN><ID>RANGE</ID><VALUE>100</VALUE></TOKEN></U>", &error, &line, &column, true));
  EXPECT_EQ(compact(doc).size(), before.size());
}

TEST(DomDocument, RefusedUpdatesLeaveTheDocument) {
  struct Case {
    const char* xml;
    bool sanitize;
    bool ok;
  } cases[] = {
      {"<U><TOKEN><ID></ID><VALUE>1</VALUE></TOKEN></U>", true, false},        // no id
      {"<U><TOKEN><VALUE>1</VALUE></TOKEN></U>", true, false},                 // no ID child
      {"<U><TOKEN><ID>Gain</ID><VALUE>a\nb</VALUE></TOKEN></U>", true, false},  // line break in a value
      {"<U><TOKEN><ID>Gain</ID><VALUE>a&#13;b</VALUE></TOKEN></U>", true, false},
      {"<U><TOKEN><ID>Gain</ID><TOKEN><ID>Mode</ID></TOKEN></TOKEN></U>", true, false},  // nested token
      {"<U><TOKEN><ID>Gain</ID><VALUE>1</VALUE></TOKEN>", true, false},        // does not parse
      {"<U/>", true, true},                                                    // no token at all
  };
  for (const Case& c : cases) {
    CDomDocument doc = parsed(kSettings);
    const std::string before = compact(doc);
    QString error;
    int line = 0, column = 0;
    EXPECT_EQ(doc.mergeContent(c.xml, &error, &line, &column, c.sanitize), c.ok) << c.xml;
    EXPECT_EQ(compact(doc), before) << c.xml;
  }

  // The parser's error and position come back.
  CDomDocument doc = parsed(kSettings);
  QString error;
  int line = 0, column = 0;
  EXPECT_FALSE(doc.mergeContent("<U>\n<TOKEN></U>", &error, &line, &column, false));
  EXPECT_FALSE(error.isEmpty());
  EXPECT_EQ(line, 2);
  EXPECT_GT(column, 0);

  // Without sanitising, a token without id merges into the first token without id: here a new one.
  EXPECT_TRUE(doc.mergeContent("<U><TOKEN><VALUE>7</VALUE></TOKEN></U>", &error, &line, &column, false));
  EXPECT_EQ(doc.elementsByTagName("TOKEN").size(), 3);
}

TEST(DomDocument, ANullDocumentTakesTheTextWhole) {
  CDomDocument doc;
  ASSERT_TRUE(doc.isNull());
  QString error;
  int line = 0, column = 0;
  ASSERT_TRUE(doc.mergeContent(kSettings, &error, &line, &column, true));
  EXPECT_EQ(compact(doc), kSettings);
}

TEST(DomDocument, FindOrAddToken) {
  CDomDocument doc = parsed(kSettings);
  EXPECT_EQ(doc.findOrAddToken("MODE", QDomElement()).firstChildElement("VALUE").text(), "auto");
  EXPECT_TRUE(doc.findOrAddToken("none", QDomElement()).isNull());

  // A document without tokens has nowhere to add one.
  CDomDocument plain = parsed("<PU><X/></PU>");
  const CDomDocument source = parsed("<U><TOKEN><ID>A</ID></TOKEN></U>");
  const QDomElement token = source.documentElement().firstChildElement("TOKEN");
  EXPECT_TRUE(plain.findOrAddToken("A", token).isNull());
  plain.mergeToken(token, "A");
  EXPECT_EQ(compact(plain), "<PU><X/></PU>");
}

TEST(DomDocument, NodeToStringWrapsTheNodeInAScratchRoot) {
  const CDomDocument doc = parsed(kSettings);
  const QDomElement mode = doc.documentElement().firstChildElement("GROUP").lastChildElement("TOKEN");
  EXPECT_EQ(CDomDocument::nodeToString(mode),
            "<!DOCTYPE err>\n<MyRoot>\n <TOKEN>\n  <ID>Mode</ID>\n  <VALUE>auto</VALUE>\n </TOKEN>\n</MyRoot>\n");
}

}  // namespace
