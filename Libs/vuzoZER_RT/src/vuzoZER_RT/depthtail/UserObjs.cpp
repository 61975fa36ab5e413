/*
 * Builds GeoJSON text from a list of features and holds the process's single user-object database
 * connection. CUserObjs collects features through add and serialises them with toGeoJson: one
 * FeatureCollection, with one Feature for each supported geometry. save writes that text to a
 * path. The first CUserObjs constructed opens the database connection, and later ones reuse that
 * outcome.
 */
#include "vuzoZER_RT/depthtail/UserObjs.h"

#include <SurveyDb/StringHelpers.h>

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <mutex>

namespace {

// A named connection, so the user-object database does not take Qt's default connection.
const char kConnectionName[] = "vtgpl";

QJsonArray pair(const std::vector<float>& c, size_t i) {
  return QJsonArray{static_cast<double>(c[i]), static_cast<double>(c[i + 1])};
}

// One array per (x, y) pair; a trailing single value is ignored.
QJsonArray pairs(const std::vector<float>& c) {
  QJsonArray out;
  // Steps by two while a full pair remains: five values give two pairs, and the fifth is dropped.
  for (size_t i = 0; i + 1 < c.size(); i += 2) out.append(pair(c, i));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

CUserObjDB::CUserObjDB(QObject* parent) : QObject(parent) {}

QString CUserObjDB::databasePath() { return GetProgramDataPath() + QStringLiteral("userobjects.sqlite"); }

bool CUserObjDB::open() {
  // call_once adds and opens the connection only once per process. Every later call, from any
  // instance, returns that first outcome, including when the file did not exist at that time.
  static std::once_flag once;
  static bool opened = false;
  std::call_once(once, [] {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QString::fromLatin1(kConnectionName));
    const QString path = databasePath();
    // Without an existing database file the connection is left unopened, so SQLite does not create
    // an empty file at that path.
    if (!QFileInfo::exists(path)) return;
    db.setDatabaseName(path);
    if (db.open()) {
      QSqlQuery query(db);
      query.exec(QStringLiteral("PRAGMA foreign_keys = ON;"));
    }
    opened = db.isOpen();
  });
  return opened;
}

// ---------------------------------------------------------------------------

const char* const CUserObjs::kDarkMagenta = "#800080";
const char* const CUserObjs::kCyan = "#00ffff";
const char* const CUserObjs::kDarkCyan = "#008080";

CUserObjs::CUserObjs(QObject* parent)
    : QObject(parent),
      m_colours{QString::fromLatin1(kDarkMagenta), QString::fromLatin1(kCyan), QString::fromLatin1(kDarkCyan)} {
  m_db.open();
}

CUserObjs::~CUserObjs() = default;

void CUserObjs::add(const CQELGeoJSON& feature) {
  m_features.push_back(feature);
  m_modified = true;
}

QByteArray CUserObjs::toGeoJson() const {
  QJsonArray features;
  for (const CQELGeoJSON& f : m_features) {
    const std::vector<float>& c = f.coordinates;
    QJsonObject geometry;
    QJsonObject properties;
    properties.insert(QStringLiteral("COGS_ID"), QString::number(f.COGS_ID));
    switch (f.geometryType) {
      case CQELGeoJSON::Point:
        geometry.insert(QStringLiteral("type"), QStringLiteral("Point"));
        // A Point uses only the first pair; fewer than two values give empty coordinates.
        geometry.insert(QStringLiteral("coordinates"), c.size() >= 2 ? pair(c, 0) : QJsonArray());
        properties.insert(QStringLiteral("marker-color"), f.colour);
        if (!f.timestamp.isEmpty()) properties.insert(QStringLiteral("timestamp"), f.timestamp);
        break;
      case CQELGeoJSON::LineString:
        geometry.insert(QStringLiteral("type"), QStringLiteral("LineString"));
        geometry.insert(QStringLiteral("coordinates"), pairs(c));
        properties.insert(QStringLiteral("stroke"), f.colour);
        break;
      case CQELGeoJSON::Polygon:
        geometry.insert(QStringLiteral("type"), QStringLiteral("Polygon"));
        // A polygon is written as a single ring: its pairs wrapped in one more array.
        geometry.insert(QStringLiteral("coordinates"), QJsonArray{pairs(c)});
        properties.insert(QStringLiteral("stroke"), f.colour);
        break;
      case CQELGeoJSON::MultiPoint:
        geometry.insert(QStringLiteral("type"), QStringLiteral("MultiPoint"));
        geometry.insert(QStringLiteral("coordinates"), pairs(c));
        // A MultiPoint always takes the instance's first colour, not the feature's own colour.
        properties.insert(QStringLiteral("marker-color"), m_colours[0]);
        if (!f.timestamp.isEmpty()) properties.insert(QStringLiteral("timestamp"), f.timestamp);
        break;
      default:
        qDebug("Unsupported type");
        // An unknown geometry type skips the whole feature, including its extra properties.
        continue;
    }
    // Extra properties are inserted last, so one with the same key replaces the colour or
    // timestamp set above.
    for (const auto& kv : f.extraProperties) properties.insert(kv.first, kv.second);
    QJsonObject feature;
    feature.insert(QStringLiteral("type"), QStringLiteral("Feature"));
    feature.insert(QStringLiteral("geometry"), geometry);
    feature.insert(QStringLiteral("properties"), properties);
    features.append(feature);
  }
  QJsonObject root;
  root.insert(QStringLiteral("type"), QStringLiteral("FeatureCollection"));
  root.insert(QStringLiteral("features"), features);
  return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

bool CUserObjs::save(const QString& path) {
  // Checked before the file is opened: an existing file is not emptied for nothing.
  if (m_features.empty()) return false;
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    qWarning("Couldn't open save file.");
    return false;
  }
  const QByteArray document = toGeoJson();
  // After a short write or a failed flush, m_modified stays set, so the features still count as
  // unsaved.
  if (file.write(document) != document.size() || !file.flush()) {
    qWarning() << "CUserObjs::save: writing" << path << "failed:" << file.errorString();
    return false;
  }
  file.close();
  m_modified = false;
  return true;
}
