// Questions and notices as Qt widgets.
//
// Qt widgets live on one thread: the process's main thread runs the event
// loop here, and every dialog call from another thread is handed to it and
// blocks only its caller until the dialog is closed. Nothing of Qt shows in
// this header, so callers need neither Qt nor its include order.
#pragma once

#include <memory>

#include "core/error.h"
#include "platform/dialogs.h"

namespace quendo::platform::qt {

class DialogLoop {
 public:
  // Starts Qt's widget support on the calling thread, which must then call
  // Run. Only one loop may exist in a process. Needs a display (or
  // QT_QPA_PLATFORM naming a platform without one).
  static Result<std::unique_ptr<DialogLoop>> Create();
  // Dialogs on the event loop of the application that already runs on the
  // calling thread (the agent window's); Run is not called then, and Quit
  // closes this loop's dialogs without ending the application. Destroy it
  // on that thread, after every thread that asks has stopped asking.
  static Result<std::unique_ptr<DialogLoop>> Attach();
  ~DialogLoop();
  DialogLoop(const DialogLoop&) = delete;
  DialogLoop& operator=(const DialogLoop&) = delete;

  // Valid as long as the loop object lives; callable from any thread but
  // the loop's own (a dialog asked from there answers No at once).
  Dialogs& dialogs();

  // Runs the event loop until Quit; on the creating thread only.
  void Run();
  // Ends Run from any thread. Open questions and every question asked
  // later answer No; open notices close. An attached loop keeps the
  // application running.
  void Quit();

 private:
  struct Impl;
  explicit DialogLoop(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quendo::platform::qt
