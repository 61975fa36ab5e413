#pragma once
// The survey settings of one sounder in "SurveyInfo.ini" (settings folder):
// current survey, projection, grid cell size, comment, previous surveys with
// their line numbers, and the common data folders. Objects are short-lived:
//   CSurveyData survey;
//   survey.LoadSurvey("ZQ60_101");      // process name without "PAVR_"
//   QString grid = survey.GetSurveyGridPath();
// The first LoadSurvey of the process writes the survey back (SaveSurvey).
// The file is read and written as plain text (plainIniFormat): no value of it
// is decoded as a Qt variant.

#include <QSettings>
#include <QString>
#include <QStringList>

#include <cstdint>

class CSurveyData {
 public:
  CSurveyData();
  virtual ~CSurveyData();
  CSurveyData(const CSurveyData&) = delete;
  CSurveyData& operator=(const CSurveyData&) = delete;

  bool LoadSurvey(const QString& group);
  bool SaveSurvey();
  // Host path of the survey's projection file (copied from "<settings>/proj4/<Projection>.projsetup").
  QString InstallProjectionFile();
  QString GetGridSizeMetres() const;  // "5.00" for 500 cm
  QString GetNumGridCells() const;
  QString GetCurrentSurvey() const { return CurrentSurvey; }
  QString GetProjection() const { return Projection; }
  QString GetCommonDataPath();
  QString GetSurveyGridPath();  // GridDataRoot "/" CurrentSurvey, as the settings write it
  QString GetRawDataRoot();

  // A name that becomes part of a path: no separators, not "." or "..", no NUL, not empty.
  static bool IsSafePathPart(const QString& name);

  int32_t CurrLine = 0;
  QString RawDataRoot;
  QString CurrentSurvey;
  QString Projection;
  QString Comment;
  QStringList PreviousSurveys;
  int32_t GridSize = 0;
  int32_t NumGridCells = 0;

 private:
  QSettings* m_settings;
  QString m_group;
  bool m_surveyRejected = false;
  bool m_projectionRejected = false;
};
