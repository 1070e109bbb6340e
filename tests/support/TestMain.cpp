// Entry point for tests without Qt.
#include <gtest/gtest.h>

#include "support/TestRunner.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return zorvan::test::RunAllTests();
}
