// The survey settings file ("SurveyInfo.ini") as the survey system may have
// left it, loaded by CSurveyData for a sounder's group:
// - the survey and projection names that become folder and file names are
//   safe path parts; the previous surveys are "name:line" entries, one per name;
//   the grid path ends in the survey's name;
// - what the settings write back (SaveSurvey) loads to the same values when
//   written and loaded once more: a load and save changes nothing further.
// The group is the one of the process name (chosen by the input's size).
#include "FuzzSupport.h"

#include "SurveyDb/SurveyData.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <QSet>

#include <cstdint>
#include <string>

namespace {

const char* const kGroups[] = {"ZQ60_101", "ZQ50C_7", "ZQ80_12", "ZQ70_3"};

struct Loaded {
  QString survey, projection, comment, rawRoot;
  QStringList previous;
  int32_t line = 0, gridSize = 0, cells = 0;
  bool operator==(const Loaded& o) const {
    return survey == o.survey && projection == o.projection && comment == o.comment && rawRoot == o.rawRoot &&
           previous == o.previous && line == o.line && gridSize == o.gridSize && cells == o.cells;
  }
};

Loaded load(const QString& group, bool save) {
  CSurveyData s;
  fuzz::check(s.LoadSurvey(group));
  fuzz::check(CSurveyData::IsSafePathPart(s.GetCurrentSurvey()) && CSurveyData::IsSafePathPart(s.GetProjection()));
  fuzz::check(s.GetSurveyGridPath().endsWith("/" + s.GetCurrentSurvey()));
  QSet<QString> names;
  for (const QString& entry : s.PreviousSurveys) {
    fuzz::check(entry.count(':') == 1);
    const QString name = entry.section(':', 0, 0);
    bool number = false;
    entry.section(':', 1).toInt(&number);
    fuzz::check(!name.isEmpty() && number && !names.contains(name));
    names.insert(name);
  }
  Loaded l{s.CurrentSurvey, s.Projection, s.Comment, s.RawDataRoot, s.PreviousSurveys,
           s.CurrLine,      s.GridSize,   s.NumGridCells};
  if (save) fuzz::check(s.SaveSurvey());
  return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::setUp();
  static const std::string path = fuzz::dataFolder() + "SurveyInfo.ini";
  // The first load of a process saves: done once here, so that every input
  // is loaded alike.
  static const bool firstLoad = [] {
    CSurveyData s;
    return s.LoadSurvey(kGroups[0]);
  }();
  (void)firstLoad;

  fuzz::writeFile(path, data, size);
  // A time of its own for each input: the settings notice the new content
  // even when size and time would otherwise be those of the last one.
  static int64_t tick = 1000000000;
  const timespec times[2] = {{++tick, 0}, {tick, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);

  const QString group = QString::fromLatin1(kGroups[size % (sizeof kGroups / sizeof kGroups[0])]);
  load(group, true);
  const Loaded second = load(group, true);
  fuzz::check(load(group, false) == second);
  return 0;
}
