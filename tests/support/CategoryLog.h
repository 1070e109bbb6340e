#pragma once
// The lines one logging category writes while an object of this class lives, for tests
// that check a log line. Lines of other categories go to the handler installed before.
// One at a time; the lines may come from any thread.
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <mutex>

namespace zorvan::test {

class CategoryLog {
 public:
  explicit CategoryLog(const char* category) : category_(category) {
    Instance() = this;
    previous_ = qInstallMessageHandler(&CategoryLog::Handle);
  }
  ~CategoryLog() {
    qInstallMessageHandler(previous_);
    Instance() = nullptr;
  }
  CategoryLog(const CategoryLog&) = delete;
  CategoryLog& operator=(const CategoryLog&) = delete;

  QStringList Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  static CategoryLog*& Instance() {
    static CategoryLog* instance = nullptr;
    return instance;
  }
  static void Handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    CategoryLog* log = Instance();
    if (log && context.category && QLatin1String(context.category) == QLatin1String(log->category_)) {
      std::lock_guard lock(log->mutex_);
      log->lines_ << text;
    } else if (log && log->previous_) {
      log->previous_(type, context, text);
    }
  }
  const char* category_;
  QtMessageHandler previous_ = nullptr;
  std::mutex mutex_;
  QStringList lines_;
};

}  // namespace zorvan::test
