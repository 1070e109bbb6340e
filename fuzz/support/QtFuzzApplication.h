#pragma once
// The application object of a fuzz target whose code needs one (libFuzzer owns main): a
// QCoreApplication (QtFuzzApplicationOf: the `App` given, such as a QGuiApplication on the
// offscreen platform) named after the target, with the log categories that would fill the
// fuzzer's output turned off. Make it once, on the first input, and keep it for the run;
// only the fuzzing thread uses it.
#include <QCoreApplication>
#include <QLoggingCategory>
#include <QString>
#include <string>

namespace zorvan::fuzz {

template <typename App>
class QtFuzzApplicationOf {
 public:
  // `logRules`: QLoggingCategory filter rules, applied once the application exists.
  QtFuzzApplicationOf(const char* name, const QString& logRules) : name_(name) {
    QLoggingCategory::setFilterRules(logRules);
  }
  QtFuzzApplicationOf(const QtFuzzApplicationOf&) = delete;
  QtFuzzApplicationOf& operator=(const QtFuzzApplicationOf&) = delete;

 private:
  // QCoreApplication keeps references to argc and argv: they live as long as it does.
  std::string name_;
  int argc_ = 1;
  char* argv_[2] = {name_.data(), nullptr};
  App app_{argc_, argv_};
};

using QtFuzzApplication = QtFuzzApplicationOf<QCoreApplication>;

}  // namespace zorvan::fuzz
