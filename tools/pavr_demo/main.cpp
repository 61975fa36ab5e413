// pavr_demo: the data handler's main job on a self-contained set-up.
//
//   pavr_demo [--count N] [--rate HZ] [--heads single|dual|mixed] [--timeout S]
//
// Makes its own data folder, survey database (process "PAVR_ZQ60_101" with a
// few tokens), projection, geoid model and predicted tide; reads the database
// through ODBC; starts a synthetic sounder on an ephemeral loopback port and
// wires the built libraries as the process does: one shared I/O context runs
// the TCP datagram client and the ping-frame server; the datagram callback
// drops datagrams without '#', queues a copy of every other one for the
// processing thread and converts each "#MRZ" into ping frames for the server's
// clients; the processing thread computes the depths of every ping with
// projection, tide and geoid; a local client reads and decodes the frames.
// Prints one line per ping and a summary; exits 0 when everything flowed.

// oneTBB before any Qt header.
#include <tbb/concurrent_queue.h>

#include "Platform/Paths.h"
#include "Platform/SurveyDbSetup.h"
#include "SurveyDb/DBoperations.h"
#include "SurveyDb/GetToken.h"
#include "SurveyDb/Messages.h"
#include "SurveyDb/SurveyData.h"
#include "SurveyDbFixture.h"
#include "log_capture/log_capture.h"
#include "netpeers/netpeers.h"
#include "pusocktcp/tcp_client.h"
#include "pusocktcp/tcp_server.h"
#include "vhall/dgm_header.h"
#include "vhall/memstream.h"
#include "vhall/partition_assembler.h"
#include "vhall/ping_frame.h"
#include "vhall/ping_input_buffer.h"
#include "vhall/udp_ports.h"
#include "vhall_source/vhall_source.h"
#include "vuzoZER_RT/Geoid.h"
#include "vuzoZER_RT/Projection.h"
#include "vuzoZER_RT/Tide.h"
#include "vuzoZER_RT/makeDepths.h"
#include "zq-ping-message.pb.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <google/protobuf/stubs/common.h>
#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Used both for the process rows in the database and to look up its sounder identity.
const char* const kProcessName = "PAVR_ZQ60_101";
// The section of SurveyInfo.ini that holds the current survey and its projection name; LoadSurvey
// is given the same name.
const char* const kSurveyGroup = "ZQ60_101";  // the process name without "PAVR_"
const char* const kSurveyName = "DemoSurvey";
// Nine characters: the processing thread ends on any queued item whose size is nine.
const char* const kStopItem = "#########";

// ---------------------------------------------------------------------------
// Options

struct options {
    // parse accepts 1 to 65535 and drops any fraction.
    std::size_t count = 20;
    double rate_hz = 10.0;
    vhall_source::head_mode heads = vhall_source::head_mode::mixed;
    double timeout_s = 0;  // 0: from count and rate
};

// Exit status 2 marks a usage error, apart from the 1 for a failed run.
int usage()
{
    std::fprintf(stderr, "usage: pavr_demo [--count N] [--rate HZ] [--heads single|dual|mixed] [--timeout S]\n");
    return 2;
}

// Every option takes one value, so an option at the end with no value fails. Values other than the
// head mode must be whole non-negative numbers; "--count 2.7" gives 2, "--rate 0" is accepted and
// "--count 0" is not. Unknown options fail, and a repeated option overrides the earlier one.
bool parse(int argc, char** argv, options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        if (i + 1 >= argc)
            return false;
        const std::string arg = argv[++i];
        if (opt == "--heads") {
            if (arg == "single")
                o.heads = vhall_source::head_mode::single;
            else if (arg == "dual")
                o.heads = vhall_source::head_mode::dual;
            else if (arg == "mixed")
                o.heads = vhall_source::head_mode::mixed;
            else
                return false;
            continue;
        }
        char* end = nullptr;
        const double v = std::strtod(arg.c_str(), &end);
        // !(v >= 0) also rejects NaN, which a plain v < 0 would let through.
        if (end == arg.c_str() || *end != '\0' || !(v >= 0))
            return false;
        if (opt == "--count" && v >= 1 && v <= 65535)
            o.count = static_cast<std::size_t>(v);
        else if (opt == "--rate" && v <= 1000)
            o.rate_hz = v;
        else if (opt == "--timeout" && v <= 3600)
            o.timeout_s = v;
        else
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// The survey set-up: files in the data folder as the survey system leaves them.

// Predicted tide: hourly values of a semi-diurnal curve around the stream's time.
constexpr int kTideHoursBefore = 3;
constexpr int kTideHoursAfter = 4;

// Rounded to centimetres as the file writes it, so expected_tide_m interpolates the very values
// the file holds. Hour 0 gives 1.20; hour 1 gives 1.20 + 0.60·sin(0.506) ≈ 1.49.
double predicted_tide_m(int hour_index)
{
    const double v = 1.20 + 0.60 * std::sin(2.0 * 3.14159265358979323846 * hour_index / 12.42);
    return std::round(v * 100.0) / 100.0;
}

// Whole seconds, floored to the start of the hour: 9000 s gives 7200.
std::int64_t hour_floor_s(std::int64_t time_ns) { return (time_ns / 1000000000LL) / 3600 * 3600; }

// Eight lines, from three hours before the hour that holds the stream's start to four hours after
// it. Each line is a UTC time "YYYYMMDDhhmmss" followed by a value in metres.
std::string predicted_tide_file(const vhall_source::source_config& cfg)
{
    std::string text = "( Predicted tide )\n";
    const std::int64_t base = hour_floor_s(cfg.start_time_ns);
    for (int h = -kTideHoursBefore; h <= kTideHoursAfter; ++h) {
        const std::time_t t = static_cast<std::time_t>(base + h * 3600);
        std::tm tm{};
        gmtime_r(&t, &tm);
        char line[64];
        std::snprintf(line, sizeof line, "%04d%02d%02d%02d%02d%02d %.2f\n", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, predicted_tide_m(h));
        text += line;
    }
    return text;
}

// The tide the file gives for a time, interpolated here on its own (metres).
double expected_tide_m(const vhall_source::source_config& cfg, std::int64_t time_ns)
{
    const std::int64_t base = hour_floor_s(cfg.start_time_ns);
    // Nanoseconds are cut to milliseconds, then taken as hours since the file's base hour. 5400 s
    // after the base gives 1.5, so h is 1 and f is 0.5, and the result lies halfway between 1.49
    // and 1.71, at 1.60.
    const double hours = (static_cast<double>(time_ns / 1000000LL) / 1000.0 - static_cast<double>(base)) / 3600.0;
    const int h = static_cast<int>(std::floor(hours));
    const double f = hours - h;
    return predicted_tide_m(h) + (predicted_tide_m(h + 1) - predicted_tide_m(h)) * f;
}

// Geoid model: two cross lines 1.5 km apart across the survey line, the
// undulation and the vertical reference rising from the first to the second.
constexpr double kGeoid1 = 35.20, kGeoid2 = 35.40, kVref1 = 0.50, kVref2 = 0.60;

std::string geoid_model_file(const vhall_source::survey_line& line)
{
    std::string text;
    // Each row holds an along-track offset in metres, the undulation and the vertical reference.
    // Each cross line gets two stations, 800 m to either side of the track.
    const double lines[2][3] = {{-500.0, kGeoid1, kVref1}, {1000.0, kGeoid2, kVref2}};
    for (const auto& l : lines) {
        int type = 1;
        for (double across : {-800.0, 800.0}) {
            double lat = 0, lon = 0;
            line.offset(l[0], across, lat, lon);
            char station[128];
            // The station type counts 1 and 2 again on each cross line.
            std::snprintf(station, sizeof station, "%d %.8f %.8f %.3f %.3f\n", type++, lat, lon, l[1], l[2]);
            text += station;
        }
    }
    return text;
}

// The root logger goes to stderr at WARN. main configures log4cplus from the file written from
// this text.
const char* const kLogConfig =
    "log4cplus.rootLogger=WARN, STDERR\n"
    "log4cplus.appender.STDERR=log4cplus::ConsoleAppender\n"
    "log4cplus.appender.STDERR.logToStdErr=true\n"
    "log4cplus.appender.STDERR.layout=log4cplus::PatternLayout\n"
    "log4cplus.appender.STDERR.layout.ConversionPattern=%-5p %c - %m%n\n";

void write_survey(surveydb_fixture::SurveyDb& fx, const vhall_source::source_config& cfg)
{
    // Database rows: version, the process and its sounder, tokens.
    fx.exec("INSERT INTO qel_version(current_version, current_versionname) VALUES(?, ?)", {4, "4.2 demo survey"});
    // The process row and its parameters; the "-name" argument carries the process name.
    fx.addProcess(101, kProcessName, 7, 60, 101);
    fx.addProcessParameters(101, "C:/qel/PAVR", "-name PAVR_ZQ60_101", {512, 512, 500, 500, 2, 20, 1000, 3}, "NONE",
                            "demo");
    fx.addToken("TAIL_ID", 0, "Tail number of this vessel");
    fx.addToken("MRZ_INTERPOLATE", 1, "1: multibeam datagrams are processed at once");
    fx.addToken("VESSEL_NAME", "Demo Vessel", "Name of the vessel");

    // Every survey file below is written under this folder.
    const std::string data = fx.dataFolder();
    surveydb_fixture::SurveyDb::writeFile(data + "log4cplus_configurePAVR.ini", kLogConfig);
    surveydb_fixture::SurveyDb::writeFile(data + "SurveyInfo.ini",
                                          std::string("[Common]\n"
                                                      "RawDataRoot=C:/qeldata/raw\n"
                                                      "GridDataRoot=C:/qeldata/grids\n"
                                                      "CommonDataPath=C:/qeldata/common\n"
                                                      "NumGridCells=512\n"
                                                      "\n[") +
                                              kSurveyGroup + "]\nCurrentSurvey=" + kSurveyName +
                                              "\nProjection=Mercator\nGridSize=500\n");
    // The default projection file (written by the first use of the
    // projection) is the survey's projection set-up "Mercator".
    CProjection::getInstance();
    // The proj4 folder must exist before the setup file is written into it. Its contents are a
    // copy of the default projection file just produced.
    platform::makePath(data + "proj4");
    surveydb_fixture::SurveyDb::writeFile(
        data + "proj4/Mercator.projsetup",
        surveydb_fixture::SurveyDb::readFile(data + CProjection::kProjectionFileName));
    // The same folder SurveyInfo.ini names as CommonDataPath, so the geoid and tide paths main
    // builds from GetCommonDataPath find these two files.
    const std::string common = platform::mapWindowsPath("C:/qeldata/common/");
    platform::makePath(common);
    surveydb_fixture::SurveyDb::writeFile(common + "geoidmodel.geoid", geoid_model_file(cfg.line));
    surveydb_fixture::SurveyDb::writeFile(common + "predictedtide.tide", predicted_tide_file(cfg));
}

// ---------------------------------------------------------------------------
// What flowed, collected from the threads.

struct head_result {
    int fan = 0;
    int beams = 0;
    double nadir_depth = 0;  // metres below the water line
    double tide = 0;
    double geoid = 0;
    double easting = 0;  // projected position of the nadir sounding, metres
    double northing = 0;
    double latitude = 0;  // geographic position of the nadir sounding, degrees
    double longitude = 0;
    // The large default means a head without beams never beats a computed head when the nearest
    // nadir is chosen.
    double offset = 1e30;  // squared distance of the nadir sounding from the ping position, degrees
};

// Filled from two threads: the frame from the frame reader, the heads from the processing thread.
// A row is complete once its frame has arrived and at least frame_heads heads have.
struct ping_row {
    bool frame = false;
    std::uint32_t frame_heads = 0;
    std::uint32_t frame_beams = 0;
    std::int64_t frame_time_ns = 0;
    std::vector<head_result> heads;
    bool printed = false;
};

// Shared by the frame reader and the processing thread under one mutex. main waits on it until
// every ping has been printed, and collects its faults once all threads have ended.
class collector {
public:
    // One slot per ping number from 0 to count, so pings 1..count index m_done directly.
    explicit collector(const vhall_source::source_config& cfg) : m_cfg(cfg), m_done(cfg.count + 1, false) {}

    void frame(std::uint32_t ping, std::uint32_t heads, std::uint32_t beams, std::int64_t time_ns)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A frame for a ping already printed is counted as a duplicate, and no row is made again.
        if (done(ping)) {
            ++m_duplicate_frames;
            return;
        }
        ping_row& r = m_rows[ping];
        // A second frame before the ping is complete overwrites the first and is counted.
        if (r.frame)
            ++m_duplicate_frames;
        r.frame = true;
        r.frame_heads = heads;
        r.frame_beams = beams;
        r.frame_time_ns = time_ns;
        print_if_complete(ping, r);
    }

    void head(std::uint32_t ping, const head_result& h)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Late heads still count toward the totals that main checks against the expected number of
        // heads.
        ++m_heads;
        m_soundings += static_cast<std::size_t>(h.beams);
        if (done(ping)) {
            fault("ping " + std::to_string(ping) + ": a depth computation after all its heads");
            return;
        }
        ping_row& r = m_rows[ping];
        r.heads.push_back(h);
        print_if_complete(ping, r);
    }

    // Waits until every ping has been printed and `extra` holds; false on time-out.
    template <class Pred>
    bool wait(std::chrono::steady_clock::time_point deadline, Pred extra)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Wakes at least every 50 ms, because extra reads atomics that change without notifying
        // this condition variable. At the deadline it returns one last check instead of false
        // outright.
        while (!(m_printed >= m_cfg.count && extra())) {
            if (m_cv.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + 50ms)) ==
                    std::cv_status::timeout &&
                std::chrono::steady_clock::now() >= deadline)
                return m_printed >= m_cfg.count && extra();
        }
        return true;
    }

    // Prints what is left incomplete and returns the faults found.
    std::vector<std::string> finish()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Rows still in flight are printed as incomplete. They do not add to m_printed, and print
        // records their faults.
        for (auto& [ping, r] : m_rows)
            if (!r.printed)
                print(ping, r);
        return m_faults;
    }

    // Read without the mutex; main reads these only after the threads that change them have been
    // joined.
    std::size_t heads() const { return m_heads; }
    std::size_t soundings() const { return m_soundings; }
    std::size_t duplicate_frames() const { return m_duplicate_frames; }

private:
    void fault(const std::string& text) { m_faults.push_back(text); }

    // A ping of the stream that has been printed; its row is gone.
    bool done(std::uint32_t ping) const { return ping < m_done.size() && m_done[ping]; }

    // A complete ping is printed and checked, and its row let go: a long run
    // keeps only the pings in flight.
    void print_if_complete(std::uint32_t ping, ping_row& r)
    {
        // For a dual-head ping with frame_heads 2, the first head leaves the row waiting and the
        // second one prints it. A head that arrives after that is a fault, because done() is then
        // true.
        if (!r.printed && r.frame && r.heads.size() >= r.frame_heads) {
            print(ping, r);
            ++m_printed;
            // Ping numbers outside 0..count have no slot, so a repeat of such a ping makes a new
            // row.
            if (ping < m_done.size())
                m_done[ping] = true;
            // r refers into m_rows, so it must be used by print before the erase.
            m_rows.erase(ping);
            m_cv.notify_all();
        }
    }

    // One line per ping, and its checks against the scene of the source.
    void print(std::uint32_t ping, ping_row& r)
    {
        r.printed = true;
        const std::string tag = "ping " + std::to_string(ping) + ": ";
        const head_result* best = nullptr;
        // Among the heads, the one whose nadir sounding lies nearest the ping position is chosen.
        for (const head_result& h : r.heads)
            if (best == nullptr || h.offset < best->offset)
                best = &h;
        char line[256];
        if (best != nullptr) {
            std::snprintf(line, sizeof line,
                          "ping %5u  heads %u  beams %4u  nadir depth %7.2f m  tide %5.2f m  geoid %6.2f m  "
                          "E %11.2f  N %11.2f",
                          ping, r.frame_heads, r.frame_beams, best->nadir_depth, best->tide, best->geoid,
                          best->easting, best->northing);
        } else {
            std::snprintf(line, sizeof line, "ping %5u  heads %u  beams %4u  (no depths computed)", ping,
                          r.frame_heads, r.frame_beams);
        }
        std::printf("%s%s\n", line, r.frame ? "" : "  (no frame)");
        std::fflush(stdout);

        // A ping the source never sent cannot be shaped, so no further checks are made for it.
        if (ping < 1 || ping > m_cfg.count) {
            fault(tag + "not sent by the source");
            return;
        }
        const vhall_source::ping_shape shape = vhall_source::shape_of(m_cfg, ping);
        // The frame must carry heads × soundings beams; a dual ping with 256 soundings per head
        // needs 512.
        const std::uint32_t heads = shape.dual ? 2 : 1;
        if (!r.frame)
            fault(tag + "no ping frame");
        else if (r.frame_heads != heads || r.frame_beams != heads * shape.soundings ||
                 r.frame_time_ns != vhall_source::ping_time_ns(m_cfg, ping))
            fault(tag + "frame does not match the ping sent");
        if (r.heads.size() != heads)
            fault(tag + std::to_string(r.heads.size()) + " depth computations for " + std::to_string(heads) +
                  " heads");
        if (best == nullptr)
            return;
        // The seabed slopes across the track: compare with the seabed where
        // the sounding lies, not straight below the track.
        double along = 0, across = 0;
        // Finds the along and across offsets of the chosen sounding.
        m_cfg.line.track_position(best->latitude, best->longitude, along, across);
        const double seabed = m_cfg.line.seabed_depth(along, across);
        // The tolerance is 5 cm.
        if (std::fabs(best->nadir_depth - seabed) > 0.05)
            fault(tag + "nadir depth " + std::to_string(best->nadir_depth) + " m, seabed " + std::to_string(seabed) +
                  " m at " + std::to_string(across) + " m across");
        const double tide = expected_tide_m(m_cfg, vhall_source::ping_time_ns(m_cfg, ping));
        // The 0.011 m tolerance is just over the file's 1 cm rounding.
        if (std::fabs(best->tide - tide) > 0.011)
            fault(tag + "tide " + std::to_string(best->tide) + " m, predicted " + std::to_string(tide) + " m");
        // The geoid must lie between the two cross lines' undulations, 35.20 to 35.40 m, with 1e-6
        // of slack.
        if (best->geoid < kGeoid1 - 1e-6 || best->geoid > kGeoid2 + 1e-6)
            fault(tag + "geoid " + std::to_string(best->geoid) + " m outside the model");
        for (const head_result& h : r.heads)
            if (h.beams != static_cast<int>(shape.soundings))
                fault(tag + "head " + std::to_string(h.fan) + " has " + std::to_string(h.beams) + " depths");
    }

    const vhall_source::source_config m_cfg;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::map<std::uint32_t, ping_row> m_rows;  // pings in flight
    std::vector<bool> m_done;                   // by ping number: printed
    std::size_t m_printed = 0;
    std::size_t m_heads = 0;
    std::size_t m_soundings = 0;
    std::size_t m_duplicate_frames = 0;
    std::vector<std::string> m_faults;
};

// ---------------------------------------------------------------------------
// The depth computation, reporting every computed head.

class demo_depths : public CmakeDepths {
public:
    // Reports each computed head to the collector, keyed by the base's ping counter.
    explicit demo_depths(collector& c) : m_collector(c) {}

    int depthsReady() override
    {
        head_result h;
        h.beams = beamCount;
        h.tide = lastTide;
        h.geoid = lastGeoid;
        if (beamCount > 0) {
            h.fan = beams[0].fanIndex;
            // An out-of-range nadirIndex falls back to beam 0.
            const int n = nadirIndex >= 0 && nadirIndex < beamCount ? nadirIndex : 0;
            const S_oneDepth_RT& b = beams[n];
            h.nadir_depth = b.depth;
            // The default projection works in centimetres.
            h.easting = b.easting / 100.0;
            h.northing = b.northing / 100.0;
            h.latitude = b.beamLatitude;
            h.longitude = b.beamLongitude;
            // Squared degrees, with no scaling for latitude. It only ranks the heads of one ping,
            // where that is enough.
            const double dlat = b.beamLatitude - pingLatitude, dlon = b.beamLongitude - pingLongitude;
            h.offset = dlat * dlat + dlon * dlon;
        }
        m_collector.head(static_cast<std::uint32_t>(lastPingCounter), h);
        // Reporting comes first; the base's own handling then runs, and its result is returned
        // unchanged.
        return CmakeDepths::depthsReady();
    }

private:
    collector& m_collector;
};

// ---------------------------------------------------------------------------

std::uint32_t le32(const std::string& s)
{
    // Little-endian, with the caller making sure there are at least four bytes; the bytes 0x10 0 0
    // 0 give 16.
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    return std::uint32_t(b[0]) | (std::uint32_t(b[1]) << 8) | (std::uint32_t(b[2]) << 16) | (std::uint32_t(b[3]) << 24);
}

} // namespace

int main(int argc, char** argv)
{
    options opt;
    // Bad arguments exit with 2 before anything is set up.
    if (!parse(argc, argv, opt))
        return usage();
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    QCoreApplication app(argc, argv);
    log4cplus::Initializer log4cplusInit;

    vhall_source::source_config cfg;
    cfg.count = opt.count;
    cfg.rate_hz = opt.rate_hz;
    cfg.heads = opt.heads;
    cfg.junk = 1;  // one datagram without '#', which must be dropped
    const vhall_source::stream_summary expected = vhall_source::summarize(cfg);

    // ---- data folder, survey database, survey files --------------------------
    std::unique_ptr<surveydb_fixture::SurveyDb> fx;
    // Without the fixture there is nothing to run, so this failure ends the program. Later
    // failures are collected in faults instead, so one run reports all of them.
    try {
        fx = std::make_unique<surveydb_fixture::SurveyDb>();
        write_survey(*fx, cfg);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pavr_demo: cannot set up the survey: %s\n", e.what());
        return 1;
    }
    // Uses the configuration file that write_survey has just written.
    log4cplus::PropertyConfigurator::doConfigure(LOG4CPLUS_TEXT(fx->dataFolder() + "log4cplus_configurePAVR.ini"));
    // The warnings and errors that reach the root logger: the libraries
    // report a datagram they cannot handle that way, so a clean run has none
    // but the drops that the source provokes.
    const log_capture::LogCapture warnings(log4cplus::Logger::getRoot(), log4cplus::WARN_LOG_LEVEL);
    const log4cplus::Logger control = log4cplus::Logger::getInstance(LOG4CPLUS_TEXT("CPAVRControl"));
    std::printf("Data folder          %s\n", fx->dataFolder().c_str());

    std::vector<std::string> faults;

    // ---- survey database over ODBC --------------------------------------------
    CDBoperations db("PAVR");
    tagSounderIdentity sounder{0, 0};
    // A failed connection is recorded as a fault, and sounder stays {0, 0}.
    if (db.OpenDatabase(platform::kSurveyDsn, platform::kSurveyDbUser, platform::surveyDbPassword().c_str(),
                        nullptr) != 0) {
        faults.push_back("cannot connect to the survey database");
    } else {
        int version = 0;
        char* versionName = nullptr;
        if (db.GetDbVersion(version, versionName) == 0) {
            std::printf("Survey database      %s, version %d \"%s\"\n", platform::kSurveyDsn, version, versionName);
            delete[] versionName;
        } else {
            faults.push_back("cannot read the database version");
        }
        // A sounder type of 0 is treated as not found.
        if (db.GetSounderIdentity(sounder, kProcessName) == 0 && sounder.soundertype != 0)
            std::printf("Sounder of %s  model %d, serial number %d\n", kProcessName, sounder.soundertype,
                        sounder.serialnumber);
        else
            faults.push_back("cannot read the sounder identity");
    }
    CMessages messages;
    messages.SetDatabase(&db);
    messages.LoadMessageTypes();
    // The process's token store, also read by the depth computation's corridor and thinned sentence.
    CGetToken tokens;
    // The lambda holds tokens by reference. The processing thread, which runs the depth
    // computation, is joined before tokens goes out of scope.
    CmakeDepths::setTokenReader([&tokens](const char* name) { return tokens.getTokValueInt(name); });
    {
        std::printf("Tokens               TAIL_ID %d, MRZ_INTERPOLATE %d, VESSEL_NAME \"%s\"\n",
                    tokens.getTokValueInt("TAIL_ID"), tokens.getTokValueInt("MRZ_INTERPOLATE"),
                    tokens.getTokValueStr("VESSEL_NAME").c_str());
    }
    // The ports the model and serial number map to are only shown; the demo's source listens on an
    // ephemeral port.
    std::printf("Sounder ports        command %u, datagram source %u (the demo's source listens on an "
                "ephemeral port)\n",
                unsigned(vhall::port_for_model(sounder.soundertype, sounder.serialnumber, vhall::kPortKindCommand)),
                unsigned(vhall::port_for_model(sounder.soundertype, sounder.serialnumber,
                                               vhall::kPortKindDatagramSource)));

    // ---- projection, geoid model, predicted tide (as the start-wait job) -------
    CSurveyData survey;
    survey.LoadSurvey(kSurveyGroup);
    const QString projectionFile = survey.InstallProjectionFile();
    CProjection* projection = CProjection::getInstance();
    projection->setProjectionFilePath(projectionFile.toStdString());
    projection->readProjectionFile(projectionFile.toStdString());
    // A projection that cannot transform is recorded as a fault, and the run goes on.
    if (projection->createTransform() != 0)
        faults.push_back("projection not usable: " + projectionFile.toStdString());
    std::printf("Projection           %s -> %s (%s)\n", projection->sourceCrs().c_str(),
                projection->targetCrs().c_str(), projectionFile.toStdString().c_str());
    const std::string common = survey.GetCommonDataPath().toStdString();
    const std::string geoidPath = common + "\\geoidmodel.geoid";
    const std::string tidePath = common + "\\predictedtide.tide";
    if (readGeoidModel(geoidPath.c_str(), projection) != 0)
        faults.push_back("geoid model not read: " + geoidPath);
    if (readPredictedTide(tidePath.c_str()) != 0)
        faults.push_back("predicted tide not read: " + tidePath);
    std::printf("Geoid model          %s: %d area(s)\n", geoidPath.c_str(), areasEnabled());
    std::printf("Predicted tide       %s: %d value(s)\n", tidePath.c_str(), predictedTides.size());

    // rows is declared before depths, which holds a reference to it, so depths is destroyed first.
    collector rows(cfg);
    auto depths = std::make_unique<demo_depths>(rows);
    depths->setProjection(projection);

    // ---- the synthetic sounder ---------------------------------------------------
    std::unique_ptr<vhall_source::tcp_source> source;
    try {
        // Port 0: the source listens on an ephemeral port.
        source = std::make_unique<vhall_source::tcp_source>(cfg, 0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pavr_demo: cannot start the synthetic source: %s\n", e.what());
        return 1;
    }
    std::printf("Synthetic source     127.0.0.1:%u, %zu pings at %g Hz, %zu datagrams\n", unsigned(source->port()),
                cfg.count, cfg.rate_hz, expected.datagrams);

    // ---- the datagram road --------------------------------------------------------
    tbb::concurrent_bounded_queue<std::string*> datagramQueue;
    // Held by the processing thread around each depth computation.
    std::mutex processingMutex;

    // Atomic because the I/O and processing threads write them while main's wait predicate reads
    // them.
    std::atomic<std::size_t> received{0}, dropped{0}, queued{0}, converted{0}, conversionErrors{0};
    std::map<std::string, std::size_t> receivedByType;  // I/O thread only until it has ended
    std::atomic<std::size_t> framesReceived{0}, framesDecoded{0};
    std::atomic<std::size_t> processed{0}, handled{0}, joinErrors{0};

    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    wexa::pusocktcp::tcp_server server(io);
    wexa::pusocktcp::tcp_client_handle client(io);
    vhall2protobuf::vhall_input_buffer inputBuffer;  // I/O thread only
    vhall2protobuf::ping_frame_writer frameWriter;   // I/O thread only
    // Reused for every datagram, and touched only on the I/O thread.
    vhall2protobuf::ping_record ping;
    std::string body;

    std::mutex clientsMutex;
    std::condition_variable clientsCv;
    // Guarded by clientsMutex; main waits on clientsCv until it is above zero.
    std::size_t frameClients = 0;
    server.set_log_callback([&control](const std::string& text) { LOG4CPLUS_DEBUG(control, text); });
    // The list holds the server's current connections and is empty once the last one has gone.
    server.set_connections_callback([&](std::vector<std::string> list) {
        std::string text = list.empty() ? "No more connections to Protobuf" : "New subscribers for Protobuf data: ";
        for (const std::string& c : list)
            text += c + "  ";
        std::printf("%s\n", text.c_str());
        std::lock_guard<std::mutex> lock(clientsMutex);
        frameClients = list.size();
        clientsCv.notify_all();
    });

    client.set_log_callback([&control](const std::string& text) { LOG4CPLUS_DEBUG(control, text); });
    client.set_datagram_callback([&](std::string* datagram) {
        // The callback owns the datagram, so the unique_ptr frees it on every return path.
        std::unique_ptr<std::string> own(datagram);
        const std::size_t n = ++received;
        if (n % 100 == 0)
            LOG4CPLUS_DEBUG(control, "Received " << n << " MRZ datagrams on TCP");
        // The byte at offset 4 must be '#'. Anything shorter or different is dropped with a
        // warning, and the final check expects exactly expected.junk such warnings.
        if (own->size() < 5 || (*own)[4] != '#') {
            LOG4CPLUS_WARN(control, "Invalid datagram: # not found");
            ++dropped;
            return;
        }
        // The type is the four characters from offset 4, such as "#MRZ".
        ++receivedByType[own->substr(4, 4)];
        // The processing thread deletes each copy it pops; copies left behind at the end are
        // deleted by main.
        datagramQueue.push(new std::string(*own));  // the copy belongs to the processing thread
        ++queued;
        // Only "#MRZ" datagrams become ping frames; every datagram with '#' goes to the processing
        // queue.
        if (own->compare(4, 4, "#MRZ") != 0)
            return;
        try {
            morvik::imemstream in(own->data(), own->size());
            const vhall::dgm_header header = vhall::read_dgm_header(in);
            if (header.length < vhall::dgm_header_size)
                throw std::runtime_error("Invalid datagram length " + std::to_string(header.length));
            // The body is sized from the header's length and filled with as much as arrived, with
            // the rest left zero. If the header says 1000 bytes but only 900 came, the last 100
            // bytes of the body are zeros.
            body.assign(header.length - vhall::dgm_header_size, '\0');
            if (own->size() > vhall::dgm_header_size)
                std::memcpy(&body[0], own->data() + vhall::dgm_header_size,
                            std::min<std::size_t>(body.size(), own->size() - vhall::dgm_header_size));
            // A frame is written only when process reports that a ping record is ready.
            if (inputBuffer.process(body.data(), body.size(), header, ping)) {
                server.write(frameWriter.write(ping));
                ++converted;
            }
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(control, e.what());
            ++conversionErrors;
        }
    });

    // Started only after both callbacks are set.
    std::thread ioThread([&io] { io.run(); });

    // The processing thread: every queued datagram, partitions joined, through
    // the depth computation under the processing lock.
    std::thread processingThread([&] {
        vhall::partition_assembler assembler;
        assembler.set_log([&control](const std::string& text) { LOG4CPLUS_WARN(control, text); });
        // Counts every item taken, whichever way its handling ends.
        struct handled_mark {
            std::atomic<std::size_t>& n;
            ~handled_mark() { ++n; }
        };
        for (;;) {
            std::string* item = nullptr;
            // Blocks until an item is queued.
            datagramQueue.pop(item);
            std::unique_ptr<std::string> own(item);
            // Leaving before the mark keeps the stop item out of handled.
            if (own->size() == 9)
                break;
            // Made before the lock and the try, so it counts every item taken: joined, skipped,
            // failed or processed. Its destructor runs after the lock is released.
            const handled_mark mark{handled};
            std::lock_guard<std::mutex> lock(processingMutex);
            const std::string* whole = own.get();
            std::string joined;
            try {
                morvik::imemstream in(own->data(), own->size());
                const vhall::dgm_header header = vhall::read_dgm_header(in);
                if (vhall::is_partitioned_type(header.type)) {
                    // Returns false until the last partition of a datagram has arrived. The joined
                    // datagram is then copied into joined and used instead.
                    if (!assembler.add(in, header))
                        continue;
                    joined.assign(assembler.datagram().data(), assembler.datagram().size());
                    whole = &joined;
                }
            } catch (const std::exception& e) {
                LOG4CPLUS_WARN(control, "Processing: " << e.what());
                ++joinErrors;
                // A datagram that cannot be read or joined is counted and skipped.
                continue;
            }
            // A datagram larger than the depth buffer is skipped but still counted as handled.
            if (whole->size() > static_cast<std::size_t>(vuzoZER_Qt::kDatagramBufferSize))
                continue;
            std::memcpy(depths->datagram, whole->data(), whole->size());
            depths->datagramLength = static_cast<std::int32_t>(whole->size());
            depths->datagramArrived();
            ++processed;
        }
    });

    // The ping-frame server on an ephemeral loopback port, and its local client.
    const std::uint16_t framePort = netpeers::free_tcp_port();
    // framePort was free a moment ago; another process could take it before the server binds.
    server.start("127.0.0.1:" + std::to_string(framePort));
    std::printf("Ping-frame server    127.0.0.1:%u\n", unsigned(framePort));
    std::atomic<bool> stopReader{false};
    std::thread frameReader([&] {
        netpeers::tcp_stream s;
        // Up to 100 attempts 100 ms apart, about 10 s in all, until the server accepts or the
        // reader is told to stop.
        for (int i = 0; i < 100 && !s.valid() && !stopReader; ++i) {
            s = netpeers::tcp_connect(framePort);
            if (!s.valid())
                std::this_thread::sleep_for(100ms);
        }
        while (s.valid() && !stopReader) {
            const auto t0 = std::chrono::steady_clock::now();
            // Each frame follows a four-byte little-endian length. The short 100 ms wait lets
            // stopReader be checked often.
            std::string count = s.read_exact(4, 100ms);
            if (count.empty()) {
                // Nothing back in under 50 ms means read_exact ended early on end of stream or an
                // error, not on a time-out.
                if (std::chrono::steady_clock::now() - t0 < 50ms)
                    break;  // the server closed the connection
                continue;
            }
            // A length prefix cut short gets up to 2 s more.
            if (count.size() < 4)
                count += s.read_exact(4 - count.size(), 2000ms);
            if (count.size() < 4)
                break;
            const std::uint32_t n = le32(count);
            // A length above 64 MiB is taken as a broken stream.
            if (n > 64u * 1024 * 1024)
                break;
            const std::string frame = s.read_exact(n, 5000ms);
            if (frame.size() != n)
                break;
            ++framesReceived;
            ZqPingMessage::Serialization::Zq_ping_message msg;
            // A frame that does not parse, or whose beam data count differs from num_beams, is
            // counted as received but not decoded.
            if (!msg.ParseFromString(frame) || msg.zq_beam_data_size() != static_cast<int>(msg.num_beams()))
                continue;
            ++framesDecoded;
            // The timestamp is put together in nanoseconds from its seconds and nanos.
            rows.frame(msg.ping_cnt(), msg.num_head(), msg.num_beams(),
                       msg.timestamp().seconds() * 1000000000LL + msg.timestamp().nanos());
        }
    });
    {
        std::unique_lock<std::mutex> lock(clientsMutex);
        // The stream starts only once the server reports a client. Otherwise frames written before
        // the reader connects would reach no one.
        if (!clientsCv.wait_for(lock, 10s, [&] { return frameClients > 0; }))
            faults.push_back("no client on the ping-frame server");
    }

    // Start the stream.
    std::printf("\n");
    // Connecting to the source starts the flow of datagrams.
    client.connect("127.0.0.1:" + std::to_string(source->port()));
    // A rate of 0 counts as a one-second stream. 20 pings at 10 Hz take 2 s, so the default limit
    // is 24 s.
    const double streamSeconds = cfg.rate_hz > 0 ? static_cast<double>(cfg.count) / cfg.rate_hz : 1.0;
    const double timeout = opt.timeout_s > 0 ? opt.timeout_s : 20.0 + 2.0 * streamSeconds;
    // Complete means every ping printed, every expected datagram received, and the processing
    // thread caught up with everything queued.
    const bool complete = rows.wait(
        std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long long>(timeout * 1000)),
        [&] { return received.load() >= expected.datagrams && handled.load() >= queued.load(); });
    if (!complete)
        faults.push_back("timed out after " + std::to_string(static_cast<int>(timeout)) + " s");

    // ---- stop everything --------------------------------------------------------
    client.stop();
    // The stop order matters. Feeds stop first and the reader is joined; the stop item then goes
    // behind everything already queued, so the processing thread handles all of it before it ends.
    server.stop();
    stopReader = true;
    frameReader.join();
    datagramQueue.push(new std::string(kStopItem));
    processingThread.join();
    // Releasing the work guard and stopping the context lets io.run return, so the I/O thread can
    // be joined.
    work.reset();
    io.stop();
    ioThread.join();
    source->stop();
    std::string* left = nullptr;
    // Items queued after the stop item were never taken and are deleted here.
    while (datagramQueue.try_pop(left))
        delete left;

    // Called only after every thread has been joined, so no head or frame can arrive during the
    // final print.
    for (const std::string& f : rows.finish())
        faults.push_back(f);

    // ---- summary ----------------------------------------------------------------------
    std::string types;
    // The map is sorted, so the types are listed in order.
    for (const auto& [type, n] : receivedByType)
        types += (types.empty() ? "" : ", ") + type + " " + std::to_string(n);
    std::printf("\nSummary\n");
    std::printf("  datagrams received    %zu of %zu (%s), %zu dropped without '#'\n", received.load(),
                expected.datagrams, types.c_str(), dropped.load());
    std::printf("  pings converted       %zu of %zu, %zu conversion errors\n", converted.load(), cfg.count,
                conversionErrors.load());
    std::printf("  frames received       %zu, decoded %zu\n", framesReceived.load(), framesDecoded.load());
    std::printf("  depths computed       %zu heads, %zu soundings (%zu datagrams processed)\n", rows.heads(),
                rows.soundings(), processed.load());

    // Each count is held against what summarize said the source would send.
    if (received != expected.datagrams)
        faults.push_back("datagrams received: " + std::to_string(received.load()));
    if (dropped != expected.junk)
        faults.push_back("datagrams dropped: " + std::to_string(dropped.load()));
    if (converted != cfg.count || conversionErrors != 0)
        faults.push_back("pings converted: " + std::to_string(converted.load()));
    if (framesReceived != cfg.count || framesDecoded != cfg.count || rows.duplicate_frames() != 0)
        faults.push_back("frames decoded: " + std::to_string(framesDecoded.load()));
    if (rows.heads() != expected.heads || joinErrors != 0)
        faults.push_back("heads computed: " + std::to_string(rows.heads()));
    // Any warning or error besides the provoked drops, such as a failed join or conversion, makes
    // this count too high.
    if (warnings.size() != expected.junk)
        faults.push_back(std::to_string(warnings.size()) + " warnings or errors logged, " +
                         std::to_string(expected.junk) + " expected (the drops)");

    // Called only after the last protobuf message has been used.
    google::protobuf::ShutdownProtobufLibrary();
    if (!faults.empty()) {
        std::printf("\nFAILED\n");
        for (const std::string& f : faults)
            std::printf("  %s\n", f.c_str());
        return 1;
    }
    std::printf("\nAll datagrams flowed: %zu pings converted, decoded and computed.\n", cfg.count);
    return 0;
}
