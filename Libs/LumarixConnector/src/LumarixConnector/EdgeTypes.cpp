#include "LumarixConnector/EdgeTypes.h"

const QString SOUNDER_NAME = QStringLiteral("SOUNDER_NAME");

namespace {

QHash<int, QString> buildEdgeTypeTable() {
  static const struct {
    int id;
    const char* pattern;
  } kPatterns[] = {
      {EDGE_UNKNOWN, "UNKNOWN.txt"},
      {EDGE_NUM_DISP_BRQ, "edgeNumDispBrqEx_%1.dat"},
      {EDGE_NUM_DISP_PAVR, "edgeNumDispPavrEx_%1.dat"},
      {EDGE_MAIN_APP, "edgeMainApp_%1.dat"},
      {EDGE_MAIN_APP_31, "edgeMainApp31_%1.dat"},
      {EDGE_MAIN_CONFIG, "edgeMainConfig_%1.dat"},
      {EDGE_ZQ_RT, "edgeZQRT_%1.dat"},
      {EDGE_ZQ_POS, "edgeZQPos_%1.dat"},
      {EDGE_VQEL_WEB, "edgeVQELWEBv_%1.dat"},
      {EDGE_SIDESCAN, "edgeSidescan_%1.dat"},
      {EDGE_WCOL, "edgeWcol_%1.dat"},
      {EDGE_PING_DISP, "edgePingDisp_%1.dat"},
      {EDGE_ZQ_EXEC, "edgeZqExec_%1.dat"},
      {EDGE_DEPTH_TAIL, "edgeDepthTail_%1.dat"},
      {EDGE_COPY_PARAMS, "edgeCopyParams_%1.dat"},
      {EDGE_LAND_TELNET, "edgeLandTelnet_%1.dat"},
      {EDGE_PU_BROADCAST, "edgePUBroadcast_%1.dat"},
      {EDGE_PU_STATUS, "edgePUStatus_%1.dat"},
      {EDGE_PU_FULL_XML, "edgePUFullXml_%1.xml"},
      {EDGE_PU_UPDATE_XML, "edgePUUpdateXml_%1.xml"},
      {EDGE_PU_BIST, "edgePUBIST_%1.xml"},
      {EDGE_BOAT_TELNET, "edgeBoatTelnet_%1.xml"},
  };
  QHash<int, QString> table;
  table.reserve(int(sizeof kPatterns / sizeof kPatterns[0]));
  for (const auto& row : kPatterns) {
    QString pattern = QString::fromLatin1(row.pattern);
    table.insert(row.id, pattern.replace(QLatin1String("%1"), SOUNDER_NAME));
  }
  return table;
}

}  // namespace

QHash<int, QString> makeEdgeTypeTable() {
  // Built once: every item sent and every alert looks its kind up here. Kept
  // for the process's life, as alerts may still be raised while it exits.
  static const QHash<int, QString>* const table = new QHash<int, QString>(buildEdgeTypeTable());
  return *table;
}

EdgeMessageType edgeTypeFromFileName(const QHash<int, QString>& table, const QString& fileName, QString& sounder) {
  if (fileName.contains(QLatin1String(".asciiplan"))) return EDGE_ASCII_PLAN;
  const int underscore = fileName.indexOf(QLatin1Char('_'));
  if (underscore < 0) {
    if (fileName.contains(QLatin1String(".tiff"))) return EDGE_TERRAIN;
    if (fileName.contains(QLatin1String(".7z"))) return EDGE_XYZ_7Z;
    return EDGE_UNKNOWN;
  }
  // The sounder runs from after the first "_" to the next "." (or the end).
  const int start = underscore + 1;
  int end = fileName.indexOf(QLatin1Char('.'), start);
  if (end < 0) end = fileName.size();
  sounder = fileName.mid(start, end - start);
  if (sounder.isEmpty()) return EDGE_UNKNOWN;
  // Only the sounder's own place is replaced: the same text may occur in the
  // prefix or the extension.
  const QString pattern = fileName.left(start) + SOUNDER_NAME + fileName.mid(end);
  for (auto it = table.cbegin(); it != table.cend(); ++it)
    if (it.value() == pattern) return static_cast<EdgeMessageType>(it.key());
  return EDGE_UNKNOWN;
}

QString edgeFileName(const QHash<int, QString>& table, int id, const QString& sounder) {
  if (sounder.isEmpty()) return QString();
  QString name = table.value(id);
  return name.replace(SOUNDER_NAME, sounder);
}
