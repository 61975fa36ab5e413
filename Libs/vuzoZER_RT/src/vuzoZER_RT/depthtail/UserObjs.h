#pragma once
// User objects: GeoJSON features (CQELGeoJSON), a collection of them that is
// saved as one GeoJSON FeatureCollection (CUserObjs), and the user-object
// database "userobjects.sqlite" in the data folder (CUserObjDB). The depth
// tail writes the coverage edge of each raw-data file through them.

#include <QObject>
#include <QString>

#include <cstdint>
#include <utility>
#include <vector>

// One GeoJSON feature.
class CQELGeoJSON {
 public:
  enum GeometryType : int32_t { Point = 0, LineString = 1, Polygon = 2, MultiPoint = 3, NoGeometry = 5 };

  CQELGeoJSON() = default;
  virtual ~CQELGeoJSON() = default;
  CQELGeoJSON(const CQELGeoJSON&) = default;
  CQELGeoJSON& operator=(const CQELGeoJSON&) = default;

  int32_t geometryType = NoGeometry;
  std::vector<float> coordinates;  // x, y alternating (longitude, latitude)
  QString timestamp;
  QString colour;  // marker colour of a Point, stroke colour of a LineString or Polygon
  int32_t COGS_ID = 0;
  std::vector<std::pair<QString, QString>> extraProperties;
};

// The user-object database. The Qt SQL connection "vtgpl" (QSQLITE) is
// registered once per process.
class CUserObjDB : public QObject {
  Q_OBJECT

 public:
  explicit CUserObjDB(QObject* parent = nullptr);

  // The first call registers the connection and opens
  // "<data folder>userobjects.sqlite" when that file exists (it is never
  // created), then turns foreign keys on. Every call returns whether that
  // first attempt opened the database.
  bool open();

  static QString databasePath();
};

class CUserObjs : public QObject {
  Q_OBJECT

 public:
  // Colour texts: dark magenta, cyan, dark cyan. Only the first is written,
  // as the marker colour of MultiPoint features.
  static const char* const kDarkMagenta;  // "#800080"
  static const char* const kCyan;         // "#00ffff"
  static const char* const kDarkCyan;     // "#008080"

  // Opens the database (the result is not used).
  explicit CUserObjs(QObject* parent = nullptr);
  ~CUserObjs() override;

  void add(const CQELGeoJSON& feature);
  // Writes all features as an indented GeoJSON FeatureCollection (object
  // keys in alphabetical order). False, with the file untouched, when the
  // collection is empty; false with the warning "Couldn't open save file."
  // when the file cannot be written. Clears the modified flag on success.
  bool save(const QString& path);
  // The document that save writes.
  QByteArray toGeoJson() const;

  bool modified() const { return m_modified; }
  int featureCount() const { return static_cast<int>(m_features.size()); }

 private:
  QString m_colours[3];
  std::vector<CQELGeoJSON> m_features;
  CUserObjDB m_db;
  bool m_modified = false;
};
