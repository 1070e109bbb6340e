// Entry point for tests that need a QApplication: the platform comes from
// QT_QPA_PLATFORM (offscreen for logic tests, xcb under Xvfb for display tests).
#include <gtest/gtest.h>

#include <QApplication>

#include "support/TestRunner.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return zorvan::test::RunAllTests();
}
