// The cloud connector's file transfer against a loopback HTTP capture server,
// with python3 json/cbor2 as the oracle for what was posted: watched folders,
// collected terrain and transfer files with their quarantine, batches.

#include "LumarixConnector/EdgeConnector.h"
#include "LumarixConnector/LumarixConnector.h"

#include "EdgeTestSupport.h"
#include "SurveyDbFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <map>

using edgetest::spinUntil;

namespace {

class FileTransferFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp.isValid()); }

  QString dir(const QString& relative) {
    const QString path = tmp.path() + "/" + relative;
    QDir().mkpath(path);
    return path;
  }
  static void write(const QString& path, const QByteArray& content) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(content);
  }
  static void setMtime(const QString& path, qint64 seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  // The decoded posts (exactly n) by the name sent.
  std::map<QString, QJsonObject> posts(std::size_t n) {
    std::map<QString, QJsonObject> byName;
    for (const QJsonObject& got : side.posts(n))
      byName[got["SourcePath"].toString() + "/" + got["MessageType"].toString()] = got;
    return byName;
  }
  // Sets the has-error latch of the edge connector with one failed post.
  void latchError() {
    capture.set_reply(500);
    ASSERT_TRUE(edge.sendDataToLumarix("edgeMainApp_A.dat", 0, "", "x"));
    ASSERT_TRUE(spinUntil([&] { return edge.hasError() && side.finished >= 1; }));
    capture.set_reply(200);
  }

  surveydb_fixture::SurveyDb fx{false};  // data folder with "gui.ini"
  QTemporaryDir tmp;
  edgetest::EdgeSide side;
  netpeers::http_capture& capture = side.capture;
  CEdgeConnector& edge = side.edge;
  CLumarixConnector& connector = side.connector;
};

QString hexOf(const QByteArray& bytes) { return QString::fromLatin1(bytes.toHex()); }

// ---- watched folders

TEST_F(FileTransferFixture, NewSevenZipInAnXyzFolderIsSentOnceAndRenamed) {
  const QString folder = dir("survey/Grids/xyz");
  write(folder + "/a.7z", "7z-a");
  write(folder + "/ignored.asvp", "no");  // the folder takes "*.7z" only
  edgetest::Spy transfered(&edge, &CEdgeConnector::edgeFileTransfered);
  connector.pathChanged(folder);

  auto got = posts(1);
  const QJsonObject a = got[folder + "/a.7z"];
  EXPECT_EQ(a["topic"].toString(), "/QELBinary/XYZ7z");
  EXPECT_EQ(a["MessageType"].toString(), "a.7z");
  EXPECT_EQ(a["SourcePath"].toString(), folder);  // a Linux path is a path
  EXPECT_EQ(a["VesselID"].toString(), "V1");
  EXPECT_EQ(a["data_hex"].toString(), hexOf("7z-a"));
  EXPECT_EQ(capture.requests()[0].target, "/edge");
  EXPECT_FALSE(QFileInfo::exists(folder + "/a.7z"));
  EXPECT_TRUE(QFileInfo::exists(folder + "/a_sent.7z"));

  // The renamed file, a file already named "_sent.7z" and an unchanged folder send nothing.
  connector.pathChanged(folder);
  write(folder + "/b_sent.7z", "7z-b");
  connector.pathChanged(folder);
  write(folder + "/c.d.7z", "7z-c");
  connector.pathChanged(folder);
  got = posts(2);
  EXPECT_EQ(got[folder + "/c.d.7z"]["data_hex"].toString(), hexOf("7z-c"));
  EXPECT_TRUE(QFileInfo::exists(folder + "/c_sent.7z"));  // base name up to the first "."
  EXPECT_EQ(transfered.size(), 2);
}

TEST_F(FileTransferFixture, FolderKindsAndSizeChanges) {
  const QString tracks = dir("survey/Tracks");
  const QString profiles = dir("survey/svp");
  write(tracks + "/line1.shipstrack", "track-1");
  write(tracks + "/line1.asvp", "not here");
  write(profiles + "/p.asvp", "profile");
  write(profiles + "/x.7z", "not here");
  connector.pathChanged(tracks);
  connector.pathChanged(profiles);
  auto got = posts(2);
  EXPECT_EQ(got[tracks + "/line1.shipstrack"]["topic"].toString(), "/QELBinary/shiptrack");
  EXPECT_EQ(got[profiles + "/p.asvp"]["topic"].toString(), "/QELBinary/asvp");
  EXPECT_TRUE(QFileInfo::exists(profiles + "/x.7z"));

  // Rewritten with the same size: no change. Another size: sent again.
  write(tracks + "/line1.shipstrack", "TRACK-1");
  connector.pathChanged(tracks);
  write(tracks + "/line1.shipstrack", "track-1 longer");
  connector.pathChanged(tracks);
  got = posts(3);
  EXPECT_EQ(got[tracks + "/line1.shipstrack"]["data_hex"].toString(), hexOf("track-1 longer"));
}

TEST_F(FileTransferFixture, AFileIsRenamedOnlyWhenItWasSentAndIsOfferedAgain) {
  const QString folder = dir("XYZ");
  write(folder + "/a.7z", "7z-a");
  // No edge connector: nothing sent, nothing renamed.
  connector.setEdgeConnector(nullptr);
  connector.pathChanged(folder);
  EXPECT_TRUE(QFileInfo::exists(folder + "/a.7z"));

  // A latched network error refuses the send: still not renamed.
  connector.setEdgeConnector(&edge);
  latchError();
  connector.pathChanged(folder);
  EXPECT_TRUE(QFileInfo::exists(folder + "/a.7z"));
  EXPECT_EQ(capture.requests().size(), 1u);

  // Once sends go through, the unchanged folder offers the file again.
  edge.resetHasError();
  connector.pathChanged(folder);
  const auto got = posts(2);
  EXPECT_EQ(got.count(folder + "/a.7z"), 1u);
  EXPECT_TRUE(QFileInfo::exists(folder + "/a_sent.7z"));
}

TEST_F(FileTransferFixture, LinksInAWatchedFolderAreNotRead) {
  const QString outside = dir("outside");
  write(outside + "/secret.7z", "secret");
  const QString folder = dir("xyz");
  ASSERT_TRUE(QFile::link(outside + "/secret.7z", folder + "/evil.7z"));
  connector.pathChanged(folder);
  QCoreApplication::processEvents();
  EXPECT_TRUE(capture.requests().empty());
  EXPECT_TRUE(QFileInfo(folder + "/evil.7z").isSymLink());
  EXPECT_TRUE(QFileInfo::exists(outside + "/secret.7z"));
}

TEST(FileListing, ListingAndChangedEntries) {
  QTemporaryDir tmp;
  for (const char* name : {"b.asvp", "B.asvp", "a.asvp", "c.txt"}) {
    QFile f(tmp.path() + "/" + name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(name);
  }
  QDir(tmp.path()).mkdir("d.asvp");
  const auto listing = CLumarixConnector::listDirectory(tmp.path(), "*.asvp");
  QStringList names;
  for (const auto& e : listing) names << QFileInfo(e.path).fileName();
  EXPECT_EQ(names, QStringList({"B.asvp", "a.asvp", "b.asvp", "d.asvp"}));  // case-sensitive name order
  EXPECT_EQ(listing[1].size, 6);
  EXPECT_GT(listing[0].listedMs, 0);

  QList<tagDirEntry> old = {{tmp.path() + "/a.asvp", 6, 0}, {tmp.path() + "/b.asvp", 5, 0}};
  const auto changed = CLumarixConnector::changedFiles(old, listing);
  QStringList changedNames;
  for (const auto& e : changed) changedNames << QFileInfo(e.path).fileName();
  EXPECT_EQ(changedNames, QStringList({"B.asvp", "b.asvp", "d.asvp"}));
}

// ---- collected files

// The quarantine as the setting gives it: a file is collected again when its
// modification time has moved on by more than the quarantine since it was
// last collected; below 0 even an unchanged file is, a long one waits that long.
TEST_F(FileTransferFixture, QuarantineAsTheSettingGivesIt) {
  const QString terrain = dir("grids/terrain");
  const QString iniPath = QString::fromStdString(fx.dataFolder()) + "gui.ini";
  const qint64 t0 = 1700000000;
  const struct {
    const char* quarantine;
    bool first;                          // collected at t0, never collected before
    bool unchanged, oneLater, dayLater;  // collected again: unchanged, 1 s later, 86402 s after t0
  } cases[] = {{"-1", true, true, true, true},
               {"0", true, false, true, true},
               {"86401", true, false, false, true},
               // Held to INT_MAX: more than any time since 1970 in 32 bits, so never collected.
               {"99999999999", false, false, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quarantine);
    surveydb_fixture::SurveyDb::writeFile(
        iniPath.toStdString(), std::string("[REMOTESETTINGS]\nSENDFILE_QUARANTINE_SEC=") + c.quarantine + "\n");
    const QString image = terrain + "/q" + QString::fromLatin1(c.quarantine) + ".tiff";
    write(image, "II*");
    setMtime(image, t0);
    const auto collected = [&] { return connector.getAllFileData(terrain, "*.tiff", true, false, 0).contains(image); };
    EXPECT_EQ(collected(), c.first);
    EXPECT_EQ(collected(), c.unchanged);
    setMtime(image, t0 + 1);
    EXPECT_EQ(collected(), c.oneLater);
    if (!c.oneLater) {  // not collected at t0 + 1: the day counts from t0
      setMtime(image, t0 + 86402);
      EXPECT_EQ(collected(), c.dayLater);
    }
    QFile::remove(image);
  }
}

TEST_F(FileTransferFixture, QuarantineAndTimesAfter2038) {
  const QString terrain = dir("grids/terrain");
  const QString image = terrain + "/t.tiff";
  write(image, "II*");
  const qint64 t0 = 1700000000;
  setMtime(image, t0);
  const QString iniPath = QString::fromStdString(fx.dataFolder()) + "gui.ini";

  // Never collected: taken, and the quarantine default is written.
  EXPECT_EQ(connector.getAllFileData(terrain, "*.tiff", true, false, 0).keys(), QStringList({image}));
  EXPECT_EQ(QSettings(iniPath, QSettings::IniFormat).value("REMOTESETTINGS/SENDFILE_QUARANTINE_SEC").toInt(), 30);
  // Quarantine 30: modified 20 s after the recorded time, skipped; 31 s after, taken.
  setMtime(image, t0 + 20);
  EXPECT_TRUE(connector.getAllFileData(terrain, "*.tiff", true, false, 0).isEmpty());
  EXPECT_EQ(connector.getAllFileData(terrain, "*.tiff", false, false, 0).size(), 1);  // no quarantine
  setMtime(image, t0 + 20 + 31);
  EXPECT_EQ(connector.getAllFileData(terrain, "*.tiff", true, false, 0).size(), 1);

  // A file never collected whose time lies beyond 2038-01-19 (2^31 + 100 s).
  const QString late = terrain + "/late.tiff";
  write(late, "II*");
  setMtime(late, (qint64(1) << 31) + 100);
  ASSERT_EQ(QFileInfo(late).lastModified().toSecsSinceEpoch(), (qint64(1) << 31) + 100);
  EXPECT_EQ(connector.getAllFileData(terrain, "*.tiff", true, false, 0).keys(), QStringList({late}));

  // Files older than the given minutes are left out.
  EXPECT_TRUE(connector.getAllFileData(terrain, "*.tiff", false, false, 5).keys().contains(late));
  EXPECT_FALSE(connector.getAllFileData(terrain, "*.tiff", false, false, 5).keys().contains(image));
}

TEST_F(FileTransferFixture, TerrainImagesGoWithTheGridIndexAndProjectionInPathOrder) {
  const QString grids = dir("grids");
  const QString terrain = dir("grids/terrain");
  dir("grids/terrain/sub");
  write(terrain + "/b.tiff", "B");
  write(terrain + "/a.tiff", "A");
  write(terrain + "/sub/c.tiff", "C");
  write(terrain + "/notes.txt", "no");
  write(grids + "/GridIndex.properties", "index");
  write(grids + "/qel_projv6.txt", "proj");
  connector.setTerrainFolder(terrain);
  connector.setTransferFolder(dir("grids/transfer"));
  connector.setEnabledKinds({3});
  edgetest::Spy transfered(&edge, &CEdgeConnector::edgeFileTransfered);
  const int counter = CEdgeConnector::terrainCounter();
  connector.transferFileDataInternal();

  QStringList order;
  for (const auto& call : transfered.calls()) order << call[0].toString();
  const auto n = [&](int i) { return QString::number((counter + i) % 512); };
  EXPECT_EQ(order, QStringList({grids + "/GridIndex.properties", grids + "/qel_projv6.txt",
                                terrain + "/a_" + n(0) + ".tiff", terrain + "/b_" + n(1) + ".tiff",
                                terrain + "/sub/c_" + n(2) + ".tiff"}));
  auto got = posts(5);
  EXPECT_EQ(got[grids + "/GridIndex.properties"]["topic"].toString(), "/QELBinary/Terrain_Prop");
  EXPECT_EQ(got[grids + "/qel_projv6.txt"]["topic"].toString(), "/QELBinary/Terrain_Proj");
  EXPECT_EQ(got[terrain + "/sub/c_" + n(2) + ".tiff"]["topic"].toString(), "/QELBinary/Terrain/p" + n(2));
  EXPECT_EQ(got[terrain + "/a_" + n(0) + ".tiff"]["data_hex"].toString(), hexOf("A"));

  // Within the quarantine only the two grid files go again.
  connector.transferFileDataInternal();
  got = posts(7);
  EXPECT_EQ(transfered.size(), 7);
}

TEST_F(FileTransferFixture, TheWalkStaysBelowItsFolder) {
  const QString outside = dir("outside");
  write(outside + "/x.tiff", "outside");
  const QString terrain = dir("grids/terrain");
  write(terrain + "/in.tiff", "inside");
  ASSERT_TRUE(QFile::link(outside, terrain + "/linkdir"));
  ASSERT_TRUE(QFile::link(outside + "/x.tiff", terrain + "/link.tiff"));
  const auto files = connector.getAllFileData(terrain, "*.tiff", false, false, 0);
  EXPECT_EQ(files.keys(), QStringList({terrain + "/in.tiff"}));

  // Through a linked root the files are still found (their real paths lie below it).
  const QString linkedRoot = tmp.path() + "/linkedroot";
  ASSERT_TRUE(QFile::link(terrain, linkedRoot));
  EXPECT_EQ(connector.getAllFileData(linkedRoot, "*.tiff", false, false, 0).keys(),
            QStringList({linkedRoot + "/in.tiff"}));
}

TEST_F(FileTransferFixture, MedianOnlyTakesTheMedianGridsOfTerrainFolders) {
  const QString root = dir("g");
  dir("g/Terrain/zMedian");
  dir("g/terrain/zMean");
  dir("g/other");
  write(root + "/Terrain/zMedian/m.tiff", "m");
  write(root + "/terrain/zMean/n.tiff", "n");
  write(root + "/other/o.tiff", "o");
  EXPECT_EQ(connector.getAllFileData(root, "*.tiff", false, true, 0).keys(),
            QStringList({root + "/Terrain/zMedian/m.tiff", root + "/other/o.tiff"}));
}

TEST_F(FileTransferFixture, BothKindsAreSentAndARefusedFileIsCollectedAgain) {
  const QString transfer = dir("grids/transfer");
  const QString terrain = dir("grids/terrain");
  write(transfer + "/README", "no extension");
  write(terrain + "/t.tiff", "II*");
  connector.setTerrainFolder(terrain);
  connector.setTransferFolder(transfer);
  connector.setEnabledKinds({3, 4, 9});

  latchError();
  connector.transferFileDataInternal();
  EXPECT_EQ(capture.requests().size(), 1u);  // only the failed alert post

  edge.resetHasError();
  edgetest::Spy transfered(&edge, &CEdgeConnector::edgeFileTransfered);
  connector.transferFileDataInternal();
  QStringList names;
  for (const auto& call : transfered.calls()) names << QFileInfo(call[0].toString()).fileName();
  ASSERT_EQ(names.size(), 2);
  EXPECT_TRUE(names[0].startsWith("t_"));
  EXPECT_EQ(names[1], "README");
  posts(3);
}

TEST_F(FileTransferFixture, ACollectionStopsPastItsSizeLimit) {
  const QString transfer = dir("grids/transfer");
  const QString terrain = dir("grids/terrain");
  write(dir("grids") + "/GridIndex.properties", "index");
  for (const char* name : {"a.tiff", "b.tiff", "c.tiff"}) {
    QFile f(terrain + "/" + name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_TRUE(f.resize(26000000));  // sparse
  }
  connector.setTransferFolder(transfer);
  const auto files = connector.getAllFileData(terrain, "*.tiff", true, false, 0);
  ASSERT_EQ(files.size(), 2);  // 52 MB > 51.2 MB: the third and the grid index are left
  for (const auto& content : files) EXPECT_EQ(content.size(), 26000000);
}

// ---- batches

TEST_F(FileTransferFixture, ABatchGoesOutOneFilePerTickInPathOrder) {
  edgetest::Spy transfered(&edge, &CEdgeConnector::edgeFileTransfered);
  connector.startBatch({{"/b/track.shipstrack", "2"}, {"/a/track.shipstrack", "1"}, {"/c/p.asvp", "3"}}, 5);
  ASSERT_TRUE(spinUntil([&] { return !connector.batchTimer()->isActive(); }));
  EXPECT_TRUE(connector.pendingBatch().isEmpty());
  auto got = posts(3);
  EXPECT_EQ(got["/a/track.shipstrack@1:3"]["data_hex"].toString(), hexOf("1"));
  EXPECT_EQ(got["/b/track.shipstrack@2:3"]["data_hex"].toString(), hexOf("2"));
  EXPECT_EQ(got["/c/p.asvp@3:3"]["topic"].toString(), "/QELBinary/asvp");
  EXPECT_EQ(CEdgeConnector::partCounter(), 0);

  // An empty batch only stops the timer.
  connector.batchTimer()->start(1000);
  connector.sendBatch(3);
  EXPECT_FALSE(connector.batchTimer()->isActive());
  EXPECT_EQ(transfered.size(), 3);
}

TEST_F(FileTransferFixture, ARefusedBatchFileStaysForTheNextTick) {
  latchError();
  connector.startBatch({{"/a/one.asvp", "1"}}, 60000);
  connector.sendBatch(1);
  EXPECT_EQ(connector.pendingBatch().size(), 1);
  EXPECT_TRUE(connector.batchTimer()->isActive());
  edge.resetHasError();
  connector.sendBatch(1);
  EXPECT_TRUE(connector.pendingBatch().isEmpty());
  EXPECT_FALSE(connector.batchTimer()->isActive());
  EXPECT_EQ(posts(2).count("/a/one.asvp@1:1"), 1u);
}

}  // namespace
