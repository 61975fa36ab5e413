#pragma once
// What the system tests share besides the process harness: each runs in a
// network namespace of its own, which ctest makes (`unshare -n`); run
// directly, they skip themselves.

#include "process_harness/process_harness.h"

#include <gtest/gtest.h>

#define REQUIRE_NETNS() \
  if (!netpeers::in_private_netns()) GTEST_SKIP() << "runs in its own network namespace (ctest)"
