#pragma once
// Kinds of the data items sent to the cloud edge gateway and the file-name
// patterns that identify them.

#include <QHash>
#include <QString>

enum EdgeMessageType : int {
  EDGE_UNKNOWN = 0,
  EDGE_NUM_DISP_BRQ = 1,
  EDGE_NUM_DISP_PAVR = 2,
  EDGE_MAIN_APP = 3,
  EDGE_MAIN_APP_31 = 4,
  EDGE_MAIN_CONFIG = 5,
  EDGE_ZQ_RT = 6,
  EDGE_ZQ_POS = 7,
  EDGE_VQEL_WEB = 8,
  EDGE_SIDESCAN = 9,
  EDGE_WCOL = 10,
  EDGE_PING_DISP = 11,
  EDGE_ZQ_EXEC = 12,
  EDGE_DEPTH_TAIL = 13,
  EDGE_TERRAIN = 14,
  EDGE_TERRAIN_PROP = 15,
  EDGE_TERRAIN_PROJ = 16,
  EDGE_ASCII_PLAN = 17,
  EDGE_ASVP = 18,
  EDGE_XYZ_7Z = 19,
  EDGE_SHIPTRACK = 20,
  EDGE_COPY_PARAMS = 21,
  EDGE_LAND_TELNET = 22,
  EDGE_PU_BROADCAST = 23,
  EDGE_PU_STATUS = 24,
  EDGE_PU_FULL_XML = 25,
  EDGE_PU_UPDATE_XML = 26,
  EDGE_PU_BIST = 27,
  EDGE_BOAT_TELNET = 28,
};

// The placeholder of the sounder in the stored file-name patterns.
extern const QString SOUNDER_NAME;

// Id -> file-name pattern with "SOUNDER_NAME" in place of the sounder, for the
// ids that have a pattern (0 to 13 and 21 to 28). Built once; each call hands
// out a shared copy of it.
QHash<int, QString> makeEdgeTypeTable();

// The kind of an item from its file name (no folder); the sounder part of the
// name is handed back when the name has one.
EdgeMessageType edgeTypeFromFileName(const QHash<int, QString>& table, const QString& fileName, QString& sounder);

// The file name of kind id for a sounder: "" for an empty sounder or an id
// without a pattern.
QString edgeFileName(const QHash<int, QString>& table, int id, const QString& sounder);
