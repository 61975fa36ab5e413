/*
 * Keeps one sounder's survey settings in SurveyInfo.ini in the settings folder, through a
 * QSettings object in plainIniFormat that each CSurveyData owns and syncs on destruction.
 * LoadSurvey reads the "Common" group and the given process group into the public fields, replaces
 * names unusable in paths by fallbacks, tidies the previous-survey list and derives a grid size
 * when none is stored. SaveSurvey writes the fields back, leaving rejected names in the file as
 * they were; the first LoadSurvey of the process calls it once.
 */
#include "SurveyDb/SurveyData.h"

#include "Platform/Paths.h"
#include "SurveyDb/PlainIni.h"
#include "SurveyDb/StringHelpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QSet>
#include <QtDebug>

#include <atomic>
#include <mutex>

namespace {

// Shared by all objects and threads: exchange(true) returns false to exactly one caller, so only
// the first LoadSurvey of the process saves.
std::atomic<bool> gSaved{false};

const char* const kDefaultRawRoot = "C:/qeldata/raw/";
const char* const kDefaultGridRoot = "C:/qeldata/grids/";
const char* const kDefaultCommon = "C:/qeldata/common/";

// The name before the first ':': "S1:7" gives "S1", and an entry without ':' is its own name.
QString namePart(const QString& entry) { return entry.section(':', 0, 0); }

QString hostPath(const QString& path) {
  return QString::fromStdString(platform::mapWindowsPath(path.toStdString()));
}

// "Fallback_" + group as one path component: the group comes from the process
// name on the command line, so separators and NUL in it become '_' (logged
// once per group).
QString fallbackSurvey(const QString& group) {
  QString name = "Fallback_" + group;
  bool changed = false;
  for (QChar& c : name) {
    if (c == '/' || c == '\\' || c == QChar(0)) {
      c = '_';
      changed = true;
    }
  }
  // The prefix already keeps the name from being empty, "." or ".."; the mutex guards the set of
  // groups already warned about, which every thread shares.
  if (changed) {
    static std::mutex mutex;
    static QSet<QString> logged;
    std::lock_guard<std::mutex> lock(mutex);
    if (!logged.contains(group)) {
      logged.insert(group);
      qWarning().noquote() << "SurveyInfo.ini: process group unusable as a folder name; fallback survey" << name;
    }
  }
  return name;
}

}  // namespace

CSurveyData::CSurveyData()
    : m_settings(new QSettings(GetProgramDataPath() + "/SurveyInfo.ini", plainIniFormat())) {}

CSurveyData::~CSurveyData() {
  m_settings->sync();
  delete m_settings;
}

bool CSurveyData::IsSafePathPart(const QString& name) {
  return !name.isEmpty() && name != "." && name != ".." && !name.contains('/') && !name.contains('\\') &&
         !name.contains(QChar(0));
}

bool CSurveyData::LoadSurvey(const QString& group) {
  // sync also reloads the file, so values another process wrote since this object last read are
  // seen.
  m_settings->sync();
  m_group = group;

  m_settings->beginGroup("Common");
  RawDataRoot = m_settings->value("RawDataRoot", kDefaultRawRoot).toString();
  NumGridCells = m_settings->value("NumGridCells", 512).toInt();
  m_settings->endGroup();

  m_settings->beginGroup(group);
  const QString fallback = fallbackSurvey(group);
  CurrentSurvey = m_settings->value("CurrentSurvey", fallback).toString();
  Projection = m_settings->value("Projection", "Mercator").toString();
  GridSize = m_settings->value("GridSize", 0).toInt();
  Comment = m_settings->value("Comment", "").toString();
  PreviousSurveys = m_settings->value("PreviousSurveys", QStringList()).toStringList();

  // The survey and projection names become folder and file names.
  m_surveyRejected = !IsSafePathPart(CurrentSurvey);
  if (m_surveyRejected) {
    qWarning().noquote() << "SurveyInfo.ini: unusable CurrentSurvey" << CurrentSurvey << "in" << group
                         << "skipped";
    CurrentSurvey = fallback;
  }
  m_projectionRejected = !IsSafePathPart(Projection);
  if (m_projectionRejected) {
    qWarning().noquote() << "SurveyInfo.ini: unusable Projection" << Projection << "in" << group << "skipped";
    Projection = "Mercator";
  }

  // Tidy the previous surveys: one entry per name, "name:line", in name order.
  PreviousSurveys.removeDuplicates();
  QMap<QString, int> lines;
  for (const QString& entry : PreviousSurveys) {
    const QStringList parts = entry.split(':', Qt::SkipEmptyParts);
    if (parts.isEmpty()) continue;
    int line = 0;
    if (parts.size() == 2) {
      bool ok = false;
      line = parts[1].toInt(&ok, 10);
      if (!ok) line = 0;
    }
    lines[parts[0]] = line;
  }
  PreviousSurveys.clear();
  for (auto it = lines.constBegin(); it != lines.constEnd(); ++it)
    PreviousSurveys << it.key() + ':' + QString::number(it.value());  // a name may hold "%1"

  CurrLine = m_settings->value("CurrLine", 0).toInt();
  m_settings->endGroup();

  // The current survey's entry takes the line just read: with CurrentSurvey "S1" and CurrLine 7,
  // "S1:3" becomes "S1:7".
  if (!group.isEmpty() && !PreviousSurveys.isEmpty()) {
    for (QString& entry : PreviousSurveys)
      if (namePart(entry) == CurrentSurvey) entry = namePart(entry) + ":" + QString::number(CurrLine);
    PreviousSurveys.removeDuplicates();
  }

  if (GridSize == 0) {
    struct Family {
      const char* prefix;
      const char* key;
      int size;
    };
    static const Family families[] = {{"ZQ50", "Common/CellSize50", 100},
                                      {"ZQ60", "Common/CellSize60", 500},
                                      {"ZQ70", "Common/CellSize70", 1000},
                                      {"ZQ80", "Common/CellSize80", 5000}};
    // With no GridSize stored, the first family whose prefix starts the group (case-sensitive)
    // gives the size from its Common key or its default, so "ZQ60_101" without CellSize60 gets
    // 500; any other group gets 100.
    GridSize = 100;
    for (const Family& f : families) {
      if (group.startsWith(f.prefix, Qt::CaseSensitive)) {
        GridSize = m_settings->value(f.key, f.size).toInt();
        break;
      }
    }
  }

  if (!gSaved.exchange(true)) SaveSurvey();
  return true;
}

bool CSurveyData::SaveSurvey() {
  m_settings->beginGroup("Common");
  m_settings->setValue("RawDataRoot", RawDataRoot);
  // The raw file name layout gets " _ SHIP" only when Common/AppendName is true.
  const bool appendName = m_settings->value("AppendName", false).toBool();
  m_settings->setValue("RawFileNameStructure",
                       QString("CNT _ YEAR MONTH DAY _ HOUR MIN SEC") + (appendName ? " _ SHIP" : ""));
  m_settings->endGroup();

  if (!m_surveyRejected) {
    bool listed = false;
    for (const QString& entry : PreviousSurveys)
      if (namePart(entry) == CurrentSurvey) listed = true;
    // A survey not yet listed is added by its bare name, without a line number.
    if (!listed) PreviousSurveys << CurrentSurvey;
    PreviousSurveys.removeDuplicates();
  }

  // Read before beginGroup(m_group), because inside a group the key would be taken relative to
  // that group.
  const QString gridRoot = m_settings->value("Common/GridDataRoot", kDefaultGridRoot).toString();

  m_settings->beginGroup(m_group);
  // A name that was skipped as unusable is left in the file as the survey system wrote it.
  if (!m_surveyRejected) m_settings->setValue("CurrentSurvey", CurrentSurvey);
  if (!m_projectionRejected) m_settings->setValue("Projection", Projection);
  m_settings->setValue("GridSize", GridSize);
  m_settings->setValue("Comment", Comment);
  if (!PreviousSurveys.isEmpty()) m_settings->setValue("PreviousSurveys", PreviousSurveys);
  if (!m_surveyRejected) {
    m_settings->setValue("RawPath", CurrentSurvey);
    const bool separated = gridRoot.endsWith('/') || gridRoot.endsWith('\\');
    // A separator is added only when the root lacks one: "C:/qeldata/grids/" gives
    // "C:/qeldata/grids/S1", and "D:/g" gives "D:/g/S1".
    m_settings->setValue("GridPath", gridRoot + (separated ? "" : "/") + CurrentSurvey);
  }
  m_settings->setValue("CurrLine", CurrLine);
  m_settings->endGroup();
  m_settings->sync();
  return true;
}

QString CSurveyData::InstallProjectionFile() {
  static const QString projectionFolder = GetProgramDataPath() + "/proj4/";
  // Checked again because the public fields can change after LoadSurvey, and both names go into
  // paths.
  if (!IsSafePathPart(Projection) || !IsSafePathPart(CurrentSurvey)) {
    qWarning().noquote() << "InstallProjectionFile: unusable survey" << CurrentSurvey << "or projection" << Projection
                         << "skipped";
    return QString();
  }
  const QString source = QString("%1/%2.projsetup").arg(projectionFolder, Projection);
  const QString gridRoot = m_settings->value("Common/GridDataRoot", kDefaultGridRoot).toString();
  const QString folder = hostPath(gridRoot + "/" + CurrentSurvey);
  QDir dir(folder);
  // mkpath(".") creates the folder together with any missing parents; on failure the target path
  // is still returned.
  if (!dir.exists() && !dir.mkpath(".")) {
    qCritical().noquote() << "CSurveyData::InstallProjectionFile(): ERROR: cannot create the survey folder" << folder;
    return folder + "/qel_projv6.txt";
  }
  const QString target = folder + "/qel_projv6.txt";
  // An existing target stays. Any other failure leaves the survey without
  // its projection file: the projection reader reports that in turn, and
  // this line says why.
  QFile from(source);
  // QFile::copy does not overwrite, and the exists test keeps an already installed file from being
  // logged as a failure.
  if (!QFileInfo::exists(target) && !from.copy(target))
    qCritical().noquote() << "CSurveyData::InstallProjectionFile(): ERROR: cannot install" << source << "as"
                          << target << ":" << from.errorString();
  return target;
}

// GridSize is in centimetres: 500 gives "5.00", and 125 gives "1.25".
QString CSurveyData::GetGridSizeMetres() const { return QString::number(GridSize / 100.0, 'f', 2); }

QString CSurveyData::GetNumGridCells() const { return QString::number(NumGridCells); }

QString CSurveyData::GetCommonDataPath() {
  return m_settings->value("Common/CommonDataPath", kDefaultCommon).toString();
}

QString CSurveyData::GetSurveyGridPath() {
  return m_settings->value("Common/GridDataRoot", kDefaultGridRoot).toString() + "/" + CurrentSurvey;
}

QString CSurveyData::GetRawDataRoot() {
  // Rereads the root from the file, replacing any value set on the field but not yet saved.
  RawDataRoot = m_settings->value("Common/RawDataRoot", kDefaultRawRoot).toString();
  return RawDataRoot;
}
