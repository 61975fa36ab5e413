#include <tbb/concurrent_queue.h>
#include "PAVRv2/PAVRControl.h"
#include <gtest/gtest.h>
TEST(Classifier, Placeholder) { int id; std::string e; EXPECT_TRUE(CPAVRControl::ClassifyTelegram("$VTQEL,6", 8, id, e)); EXPECT_EQ(50006, id); }
