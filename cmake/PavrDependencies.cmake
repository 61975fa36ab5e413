# Every third-party package of the build, found once for all targets.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

find_package(Qt5 5.15 REQUIRED COMPONENTS Core Gui Widgets Network Sql Xml)
find_package(Boost 1.74 REQUIRED COMPONENTS system)
find_package(OpenSSL REQUIRED)
find_package(cpprestsdk REQUIRED)
find_package(TBB REQUIRED)
find_package(log4cplus REQUIRED)
find_package(Protobuf REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(PROJ REQUIRED CONFIG)
find_package(ODBC REQUIRED)
pkg_check_modules(ACE REQUIRED IMPORTED_TARGET ACE)

if(PAVR_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(PAVR_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

# Debian's interpreter: the one that sees python3-protobuf and python3-cbor2.
set(PAVR_PYTHON3 /usr/bin/python3 CACHE FILEPATH "python3 used by the test oracles")
