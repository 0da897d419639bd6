#include "platform/qt/dialog_loop.h"

#include <QApplication>
#include <QCheckBox>
#include <QMessageBox>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <future>
#include <limits>
#include <list>
#include <mutex>
#include <string>

#include "platform/qt/system_language.h"

namespace quendo::platform::qt {
namespace {

QString toQt(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

int toMs(std::chrono::milliseconds timeout) {
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
      timeout.count(), 0, std::numeric_limits<int>::max()));
}

// Qt keeps references to these for the life of the application.
int qtArgc = 1;
char qtProgram[] = "quendo";
char* qtArgv[] = {qtProgram, nullptr};

}  // namespace

struct DialogLoop::Impl final : Dialogs {
  // Created: the loop's own application. Attached: none; the application
  // belongs to whoever runs its loop.
  std::unique_ptr<QApplication> app;
  // What calls are posted to: the application, or an object of this loop
  // on the application's thread (posted calls die with it).
  QObject* context = nullptr;
  std::unique_ptr<QObject> ownContext;
  std::unique_ptr<QTimer> sweep;

  ~Impl() override {
    // Widgets go before the application object they belong to.
    for (const QPointer<QMessageBox>& box : open) delete box.data();
  }

  // One dialog call waiting for the loop. `answer` is given once: by the
  // dialog, or by Quit for calls the loop will never serve.
  struct call {
    std::promise<RememberAnswer> done;
    std::once_flag once;
    void answer(RememberAnswer a) {
      std::call_once(once, [&] { done.set_value(a); });
    }
  };

  std::mutex mu;  // guards closing and waiting
  bool closing = false;
  std::list<std::shared_ptr<call>> waiting;

  // Loop thread only: the dialogs that are open, in the order they opened.
  std::list<QPointer<QMessageBox>> open;

  // Runs `show` on the loop thread and waits for the answer it gives.
  RememberAnswer onLoop(std::function<void(std::shared_ptr<call>)> show) {
    if (QThread::currentThread() == context->thread()) return {};
    auto c = std::make_shared<call>();
    std::future<RememberAnswer> result = c->done.get_future();
    {
      std::lock_guard lock(mu);
      if (closing) return {};
      waiting.push_back(c);
    }
    QMetaObject::invokeMethod(
        context, [this, c, show = std::move(show)] { show(c); }, Qt::QueuedConnection);
    RememberAnswer a = result.get();
    std::lock_guard lock(mu);
    waiting.remove(c);
    return a;
  }

  // Loop thread: shows `box` modal and on top, answers `c` when it closes,
  // and closes it by itself after `timeout` (when positive).
  void present(QMessageBox* box, const std::shared_ptr<call>& c,
               std::chrono::milliseconds timeout) {
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    box->setWindowFlags(box->windowFlags() | Qt::WindowStaysOnTopHint);
    QObject::connect(box, &QMessageBox::finished, box, [box, c] {
      const bool yes =
          box->clickedButton() != nullptr && box->clickedButton() == box->button(QMessageBox::Yes);
      const bool remember = box->checkBox() != nullptr && box->checkBox()->isChecked();
      c->answer({yes, remember});
    });
    if (timeout.count() > 0) {
      QTimer::singleShot(toMs(timeout), box, [box] { box->done(QMessageBox::No); });
    }
    open.emplace_back(box);
    box->show();
    box->raise();
    box->activateWindow();
  }

  QMessageBox* question(std::string_view title, std::string_view text) {
    auto* box = new QMessageBox(QMessageBox::Question, toQt(title), toQt(text),
                                QMessageBox::Yes | QMessageBox::No);
    // Enter alone, Esc and the close button all refuse.
    box->setDefaultButton(QMessageBox::No);
    box->setEscapeButton(QMessageBox::No);
    return box;
  }

  bool Consent(std::string_view title, std::string_view text,
               std::chrono::milliseconds timeout) override {
    return onLoop([this, t = std::string(title), x = std::string(text), timeout](auto c) {
             present(question(t, x), c, timeout);
           })
        .allowed;
  }

  RememberAnswer ConsentRemember(std::string_view title, std::string_view instruction,
                                 std::string_view content, std::string_view verification,
                                 std::chrono::milliseconds timeout) override {
    return onLoop([this, t = std::string(title), i = std::string(instruction),
                   x = std::string(content), v = std::string(verification), timeout](auto c) {
      QMessageBox* box = question(t, i);
      box->setInformativeText(toQt(x));
      box->setCheckBox(new QCheckBox(toQt(v), box));
      present(box, c, timeout);
    });
  }

  void notice(std::string_view title, std::string_view text, std::chrono::milliseconds timeout) {
    onLoop([this, t = std::string(title), x = std::string(text), timeout](auto c) {
      auto* box = new QMessageBox(QMessageBox::Information, toQt(t), toQt(x), QMessageBox::Ok);
      present(box, c, timeout);
    });
  }

  void Notify(std::string_view title, std::string_view text) override {
    notice(title, text, std::chrono::milliseconds(0));
  }

  void NotifyTimeout(std::string_view title, std::string_view text,
                     std::chrono::milliseconds timeout) override {
    notice(title, text, timeout);
  }

  bool CloseDialog(std::string_view title) override {
    // Only the lookup runs on the loop; the dialog closes on its own time.
    return onLoop([this, t = toQt(title)](auto c) {
             for (const QPointer<QMessageBox>& box : open) {
               if (box && box->isVisible() && box->windowTitle() == t &&
                   box->standardButtons().testFlag(QMessageBox::No)) {
                 box->done(QMessageBox::No);
                 c->answer({true, false});
                 return;
               }
             }
             c->answer({false, false});
           })
        .allowed;
  }

  void quit() {
    std::list<std::shared_ptr<call>> abandoned;
    {
      std::lock_guard lock(mu);
      closing = true;
      abandoned = waiting;
    }
    for (auto& c : abandoned) c->answer({});
    QMetaObject::invokeMethod(
        context,
        [this] {
          for (const QPointer<QMessageBox>& box : open) {
            if (box) box->done(QMessageBox::No);
          }
          open.clear();
          if (app) QCoreApplication::quit();
        },
        Qt::QueuedConnection);
  }

  // Closed dialogs are deleted late; forget them as they go.
  void startSweep() {
    sweep = std::make_unique<QTimer>();
    QObject::connect(sweep.get(), &QTimer::timeout, [this] {
      open.remove_if([](const QPointer<QMessageBox>& box) { return box.isNull(); });
    });
    sweep->start(1000);
  }
};

Result<std::unique_ptr<DialogLoop>> DialogLoop::Create() {
  if (QCoreApplication::instance() != nullptr) return Error::New("dialogs: Qt already runs");
  auto impl = std::make_unique<Impl>();
  impl->app = std::make_unique<QApplication>(qtArgc, qtArgv);
  impl->context = impl->app.get();
  // Questions open and close while no other window exists; that must not
  // end the loop.
  impl->app->setQuitOnLastWindowClosed(false);
  UseSystemLanguage(*impl->app);
  return std::unique_ptr<DialogLoop>(new DialogLoop(std::move(impl)));
}

Result<std::unique_ptr<DialogLoop>> DialogLoop::Attach() {
  QCoreApplication* running = QCoreApplication::instance();
  if (running == nullptr) return Error::New("dialogs: Qt does not run");
  if (QThread::currentThread() != running->thread()) {
    return Error::New("dialogs: not on Qt's thread");
  }
  auto impl = std::make_unique<Impl>();
  impl->ownContext = std::make_unique<QObject>();
  impl->context = impl->ownContext.get();
  impl->startSweep();
  return std::unique_ptr<DialogLoop>(new DialogLoop(std::move(impl)));
}

DialogLoop::DialogLoop(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DialogLoop::~DialogLoop() = default;

Dialogs& DialogLoop::dialogs() { return *impl_; }

void DialogLoop::Run() {
  impl_->startSweep();
  QApplication::exec();
  impl_->sweep.reset();
}

void DialogLoop::Quit() { impl_->quit(); }

}  // namespace quendo::platform::qt
