// Item kinds from file names and file names from kinds.

#include "LumarixConnector/EdgeTypes.h"

#include <gtest/gtest.h>

namespace {

TEST(EdgeTypes, TableHoldsThePatternedKindsWithThePlaceholder) {
  const auto table = makeEdgeTypeTable();
  // The table holds 22 kinds, UNKNOWN among them; the kinds from EDGE_TERRAIN to EDGE_SHIPTRACK
  // have no pattern and are recognised by their extension, as the cases below show.
  EXPECT_EQ(table.size(), 22);
  EXPECT_EQ(table.value(EDGE_UNKNOWN), "UNKNOWN.txt");
  EXPECT_EQ(table.value(EDGE_MAIN_APP), "edgeMainApp_SOUNDER_NAME.dat");
  EXPECT_EQ(table.value(EDGE_BOAT_TELNET), "edgeBoatTelnet_SOUNDER_NAME.xml");
  for (int id = EDGE_TERRAIN; id <= EDGE_SHIPTRACK; ++id) EXPECT_FALSE(table.contains(id)) << id;
}

TEST(EdgeTypes, EveryPatternedNameGivesItsKindAndSounderBack) {
  const auto table = makeEdgeTypeTable();
  for (auto it = table.cbegin(); it != table.cend(); ++it) {
    // UNKNOWN is skipped because its pattern has no SOUNDER_NAME to fill.
    if (it.key() == EDGE_UNKNOWN) continue;
    // SOUNDER_NAME in the pattern is replaced by the sounder, and reading the name back must give
    // both the kind and the sounder.
    const QString name = edgeFileName(table, it.key(), "ZQ60_101");
    QString sounder;
    EXPECT_EQ(edgeTypeFromFileName(table, name, sounder), it.key()) << name.toStdString();
    EXPECT_EQ(sounder, "ZQ60_101");
  }
}

TEST(EdgeTypes, KindsFromMarksAndOddNames) {
  const auto table = makeEdgeTypeTable();
  struct Case {
    const char* name;
    int id;
    const char* sounder;
  } cases[] = {
      {"edgeMainApp_ZQ60_101.dat", EDGE_MAIN_APP, "ZQ60_101"},
      {"x_y.asciiplan", EDGE_ASCII_PLAN, ""},
      {"t.tiff", EDGE_TERRAIN, ""},
      {"grid.7z", EDGE_XYZ_7Z, ""},
      {"noextension", EDGE_UNKNOWN, ""},
      {"edgeMainApp_.dat", EDGE_UNKNOWN, ""},
      {"edgeMainApp_ZQ60", EDGE_UNKNOWN, "ZQ60"},
      // The sounder text also occurs in the prefix or the extension: only its own place counts.
      {"edgeMainApp_edge.dat", EDGE_MAIN_APP, "edge"},
      {"edgeMainApp_dat.dat", EDGE_MAIN_APP, "dat"},
      {"edgePUBIST_at.xml", EDGE_PU_BIST, "at"},
      {"EDGEMAINAPP_X.dat", EDGE_UNKNOWN, "X"},  // case counts
  };
  // The sounder is taken from after the prefix even when no kind is found, as "edgeMainApp_ZQ60"
  // without an extension shows; an empty sounder gives UNKNOWN.
  for (const Case& c : cases) {
    QString sounder;
    EXPECT_EQ(edgeTypeFromFileName(table, c.name, sounder), c.id) << c.name;
    EXPECT_EQ(sounder, c.sounder) << c.name;
  }
}

TEST(EdgeTypes, FileNameNeedsASounderAndAPattern) {
  const auto table = makeEdgeTypeTable();
  EXPECT_EQ(edgeFileName(table, EDGE_MAIN_APP, "ZQ60_101"), "edgeMainApp_ZQ60_101.dat");
  // An empty sounder, a kind without a pattern, or an id not in the table gives an empty name.
  EXPECT_EQ(edgeFileName(table, EDGE_MAIN_APP, ""), "");
  EXPECT_EQ(edgeFileName(table, EDGE_TERRAIN, "ZQ60_101"), "");
  EXPECT_EQ(edgeFileName(table, 99, "ZQ60_101"), "");
}

}  // namespace
